#pragma once
// Namespace ravlon_transport::peer.
// What the set-up and the connection loop both make of the technician's
// signals and of the stack's events: one reading of each, so that the checks
// cannot drift apart. Each loop then decides only what its own state needs.

#include <optional>
#include <string_view>

#include "ravlon_transport/peer/peer.hpp"
#include "ravlon_transport/signaling/signaling.hpp"
#include "ravlon_transport/webrtc/webrtc.hpp"

namespace ravlon_transport::peer {

// The technician's candidate: logged, overlay candidates dropped, the others
// added after the checks webrtcbin would make silently (it holds a candidate
// without a description and reports nothing back). A failure is logged at
// DEBUG with `failure_text`, which the set-up and the loop word differently.
void add_remote_candidate(const SignalPayload::IceCandidate& c, webrtc::PeerConnection& pc,
                          std::string_view failure_text);

// One signalling item as both loops see it.
struct SignalStep {
    enum Kind {
        Skipped,   // a frame the reader skipped (a ping)
        Ended,     // the reader ended or failed: `error`
        Payload,   // a signal: `payload`
        Away,      // PeerAway: `restarting`
        Returned,  // PeerReturned
        Left,      // PeerLeft
    } kind = Skipped;
    std::optional<SignalingError> error = {};
    std::optional<SignalPayload> payload = {};
    bool restarting = false;
};
// `item` none: the reader ended.
SignalStep read_signal(std::optional<SignalItem> item);

// One peer event as both loops see it.
struct EventStep {
    enum Kind {
        OwnCandidate,  // logged; `signal` carries it to the technician
        Channel,       // `channel`, the technician's data channel
        State,         // `state`, logged
        Ended,         // the event queue ended
    } kind = Ended;
    std::optional<SignalPayload> signal = {};
    std::optional<webrtc::LocalCandidate> candidate = {};
    webrtc::DataChannelPtr channel = {};
    webrtc::PeerConnectionState state = webrtc::PeerConnectionState::Unspecified;
};
// `event` none: the event queue ended.
EventStep read_event(std::optional<webrtc::PeerEvent> event);

// A state after which the connection is gone.
bool ends_connection(webrtc::PeerConnectionState state);

}  // namespace ravlon_transport::peer
