#pragma once
// The desktop's screen for one connection: the stream of a monitor, sent on
// that connection's channels and video track.

#include <optional>

#include "skrivbordsmiljo/skarmstrom.hpp"
#include "styrloop/styrloop_skrivbord.hpp"

namespace ravlon_guest::skrivbordsmiljo {

class ConnectionScreen {
public:
    // The connection's channels and track; without them no stream starts.
    explicit ConnectionScreen(const styrloop::ConnectionParts& parts);
    styrloop::StartedStream start_stream(const styrloop::StreamStart& start);

private:
    std::optional<skarmstrom::StreamPeer> peer_;
};

}  // namespace ravlon_guest::skrivbordsmiljo
