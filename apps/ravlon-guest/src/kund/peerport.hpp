#pragma once
// namespace ravlon_guest::main: the session's real peer port, the transport's
// peer connection under the runner's PeerPort, and the control loop run on it
// against the given desktop.

#include <memory>
#include <string>

#include "aterkomst.hpp"
#include "kund/korare.hpp"
#include "kund/overgang.hpp"
#include "ravlon_transport/peer/peer.hpp"
#include "sessionstyper.hpp"
#include "styrloop/styrloop_skrivbord.hpp"

namespace ravlon_guest::main {

// How a failed set-up counts for the runner.
PeerFailure peer_failure_of(const ravlon_transport::peer::PeerError& error);

// The peer port over peer::connect and the control loop. A technician switch
// joins through `signaling` at `endpoint`; the customer's restart preparation
// writes `traces`; the loop reaches the customer's desktop through `desktop`,
// which must outlive the port and makes what each connection needs.
std::unique_ptr<PeerPort> real_peer_port(SignalingPort& signaling, std::string endpoint, reboot::RestartTraces traces,
                                         styrloop::Desktop& desktop,
                                         std::shared_ptr<overgang::HandoverSystem> elevation = nullptr);

}  // namespace ravlon_guest::main
