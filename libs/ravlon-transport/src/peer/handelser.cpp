// Namespace ravlon_transport::peer: the common reading of signals and peer events.
#include "handelser.hpp"

#include "ravlon_grund/besok.hpp"
#include "ravlon_grund/log.hpp"
#include "ravlon_transport/peer/natvag.hpp"

namespace ravlon_transport::peer {

namespace {

namespace rlog = ravlon_grund::log;
constexpr std::string_view kTarget = "ravlon_transport::peer";

// Checks run in order: a remote description must be set, the media section comes from the
// candidate's index or else from its mid, and that index must be below the remote media count. For
// example, with two remote sections, index 2 fails with "mediesektion 2 finns inte". Only then
// does the candidate reach the connection, whose own result is returned.
ravlon_grund::Result<void> checked_add(const SignalPayload::IceCandidate& c, webrtc::PeerConnection& pc) {
    if (!pc.has_remote_description()) return ravlon_grund::fail("ingen fjärrbeskrivning är satt");
    std::optional<std::uint16_t> mline = c.sdp_mline_index;
    // An explicit index wins; the mid is looked up only when no index came with the candidate.
    if (!mline && c.sdp_mid) mline = pc.remote_mline_for_mid(*c.sdp_mid);
    if (!mline) return ravlon_grund::fail("kandidaten hör inte till någon mediesektion");
    if (*mline >= pc.remote_media_count()) return ravlon_grund::fail("mediesektion {} finns inte", *mline);
    return pc.add_ice_candidate(*mline, c.candidate);
}

}  // namespace

void add_remote_candidate(const SignalPayload::IceCandidate& c, webrtc::PeerConnection& pc,
                          std::string_view failure_text) {
    LOG_DEBUG(kTarget, "motpartens ICE-kandidat", rlog::field("candidate", c.candidate));
    // Overlay candidates are dropped before any check, so they never reach the connection.
    if (natvag::is_tailscale_candidate(c.candidate)) {
        LOG_DEBUG(kTarget, "motpartens Tailscale-kandidat kastas", rlog::field("candidate", c.candidate));
        return;
    }
    // A failed add is only logged at DEBUG; the caller carries on either way.
    if (auto added = checked_add(c, pc); !added)
        LOG_DEBUG(kTarget, std::string(failure_text), rlog::field("err", added.error()));
}

SignalStep read_signal(std::optional<SignalItem> item) {
    using signaling::SignalEvent;
    // A missing item and a failed read both become Ended; only the missing one reports
    // Disconnected.
    if (!item) return SignalStep{SignalStep::Ended, SignalingError{SignalingError::Disconnected{}}};
    // A skipped frame carries neither error nor payload.
    if (std::holds_alternative<SignalSkipped>(*item)) return SignalStep{SignalStep::Skipped};
    auto& result = std::get<0>(*item);
    if (!result) return SignalStep{SignalStep::Ended, std::move(result.error())};
    // Every kind named: a new one does not build until it says what it does.
    return std::visit(ravlon_grund::Overloaded{
                          [](SignalEvent::Signal& ev) {
                              return SignalStep{SignalStep::Payload, std::nullopt, std::move(ev.payload)};
                          },
                          [](const SignalEvent::PeerAway& ev) {
                              // Only PeerAway sets `restarting`; every other step leaves it false.
                              return SignalStep{SignalStep::Away, std::nullopt, std::nullopt, ev.restarting};
                          },
                          [](const SignalEvent::PeerReturned&) { return SignalStep{SignalStep::Returned}; },
                          [](const SignalEvent::PeerLeft&) { return SignalStep{SignalStep::Left}; },
                      },
                      result->kind);
}

EventStep read_event(std::optional<webrtc::PeerEvent> event) {
    // A default EventStep has kind Ended, which stands for the closed event queue.
    if (!event) return EventStep{};
    return std::visit(
        [](auto& ev) -> EventStep {
            using E = std::decay_t<decltype(ev)>;
            EventStep step;
            if constexpr (std::is_same_v<E, webrtc::LocalCandidate>) {
                LOG_DEBUG(kTarget, "egen ICE-kandidat", rlog::field("candidate", ev.candidate));
                step.kind = EventStep::OwnCandidate;
                step.signal = SignalPayload{SignalPayload::IceCandidate{ev.candidate, ev.sdp_mid, ev.sdp_mline_index}};
                // The candidate is moved only after its fields were copied into the signal payload
                // above.
                step.candidate = std::move(ev);
            } else if constexpr (std::is_same_v<E, webrtc::DataChannelPtr>) {
                step.kind = EventStep::Channel;
                step.channel = std::move(ev);
            } else {
                // Any alternative other than a local candidate or a data channel is treated as a
                // connection state.
                LOG_DEBUG(kTarget, "förbindelsens tillstånd ändrades", rlog::field("state", webrtc::state_name(ev)));
                step.kind = EventStep::State;
                step.state = ev;
            }
            return step;
        },
        *event);
}

// Only Failed and Closed count as the end; Disconnected and every other state return false.
bool ends_connection(webrtc::PeerConnectionState state) {
    return state == webrtc::PeerConnectionState::Failed || state == webrtc::PeerConnectionState::Closed;
}

}  // namespace ravlon_transport::peer
