#pragma once
// The session's real connection: the transport's peer connection under the
// runner's ConnectionPort, and the control loop run on it. What the loop
// drives that this program does not have yet (the screen stream, input,
// clipboard, files, the elevated helper, the hand-over, the view of the
// technician's screen) is answered by stand-ins that say so in the log and,
// where the technician waits for an answer, tell him.

#include <memory>
#include <string>

#include "anslutning.hpp"
#include "aterkomst.hpp"
#include "ravlon_proto/meddelanden.hpp"
#include "ravlon_transport/peer/peer.hpp"
#include "session.hpp"

namespace ravlon_guest::main {

// How a failed set-up counts for the runner.
PeerFailure peer_failure_of(const ravlon_transport::peer::PeerError& error);

// The monitors of the X display (XRandR: connected outputs with a CRTC, in the
// server's order); an error without a display or without any.
ravlon_grund::Result<std::vector<ravlon_proto::proto::MonitorInfo>> list_x_monitors();

// The window's question for a consent.
std::string consent_question(ConsentKind kind);

// The connection port over peer::connect and the control loop. A technician
// switch joins through `signaling` at `endpoint`; the customer's restart
// preparation writes `traces`.
std::unique_ptr<ConnectionPort> peer_connection_port(SignalingPort& signaling, std::string endpoint,
                                                     reboot::RestartTraces traces);

}  // namespace ravlon_guest::main
