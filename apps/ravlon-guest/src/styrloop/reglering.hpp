#pragma once
// The part of a running screen stream that the control loop drives: its
// shared flags and the regulation from the technician's reports. The stream
// start builds the capture around one of these.

#include <cstdint>
#include <memory>

#include "ravlon_stream/qos.hpp"
#include "ravlon_stream/stream.hpp"
#include "styrloop/styrloop_skrivbord.hpp"

namespace ravlon_guest::styrloop {

class RegulatedStream : public StreamHandle {
public:
    // start_kbps and inherited as the stream start chose them.
    RegulatedStream(std::shared_ptr<ravlon_stream::stream::StreamShared> shared, std::uint32_t start_kbps,
                    bool inherited, proto::Quality preset, Instant now);

    void want_keyframe() override;
    void set_paused(bool paused) override;
    void set_monitor(std::uint32_t monitor) override;
    void set_quality(proto::Quality preset, Instant now) override;
    void video_delay(std::uint32_t queue_ms, Instant now) override;
    void video_loss(std::uint16_t promille, std::uint16_t olagad_promille, Instant now) override;

    const std::shared_ptr<ravlon_stream::stream::StreamShared>& shared() const { return shared_; }
    const ravlon_stream::qos::Reglering& regulation() const { return regulation_; }

private:
    std::shared_ptr<ravlon_stream::stream::StreamShared> shared_;
    ravlon_stream::qos::Reglering regulation_;
};

}  // namespace ravlon_guest::styrloop
