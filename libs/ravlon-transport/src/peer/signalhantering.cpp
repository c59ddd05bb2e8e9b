// Namespace ravlon_transport::peer. The technician's signals during the
// set-up (the offer with its pairing message, the confirmation, candidates)
// and the feed that reads them off the signalling connection.
#include "ravlon_transport/peer/peer.hpp"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ravlon_grund/besok.hpp"
#include "ravlon_transport/peer/natvag.hpp"

#include "handelser.hpp"
#include "peer_stod.hpp"

namespace ravlon_transport::peer {

namespace asio = boost::asio;
namespace rlog = ravlon_grund::log;
using ravlon_crypto::VerificationError;
using namespace detail;

namespace {
// Log target shared by every message this file writes.
constexpr const char* kTarget = "ravlon_transport::peer";
}  // namespace

namespace {

// Fills the four bytes of a 32-bit value straight from the OS random source, so any value, zero
// included, can come out; the screen track takes it as its SSRC.
std::uint32_t random_ssrc() {
    std::uint32_t v = 0;
    ravlon_crypto::os_random().fill(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(&v), sizeof v));
    return v;
}

void add_screen_track(std::string_view filtered_offer, webrtc::PeerConnection& pc, MediaState& media) {
    auto format = choose_h264_format(filtered_offer);
    auto section = offered_video_section(filtered_offer);
    ravlon_grund::Result<std::shared_ptr<webrtc::ScreenTrack>> track =
        format ? pc.add_screen_track(webrtc::ScreenTrackSettings{format->payload_type, random_ssrc(), "ravlon-skarm",
                                                                 "ravlon-skarm-video", format->fmtp,
                                                                 std::move(section.mid), std::move(section.extensions)})
               : ravlon_grund::fail("erbjudandet har ingen H.264-videokodek");
    if (!track) {
        LOG_WARN(kTarget, "kunde inte lägga till videospåret, skickar kakel", rlog::field("err", track.error()));
        return;
    }
    LOG_INFO(kTarget, "skickar skärmen som video", rlog::field("kodek", "H264"));
    // format is certain to hold here, because the track result only succeeds when a format was
    // found. The SSRC is read back from the track rather than reused from the random draw, and
    // high_profile records whether the chosen format was ranked High.
    media.screen = ScreenTrackSlot{*track, (*track)->ssrc(), format->high_profile};
}

// Each step must come in this order. The handshake is counted in the table before any pairing
// work. The PAKE is finished against the technician's message. The remote description is set
// before the screen track is added, and the track is added before create_answer so the answer
// carries it. The fingerprint auth is computed over that answer, and only then is the reply sent.
asio::awaitable<PeerResult<void>> handle_offer(SignalPayload payload, webrtc::PeerConnection& pc,
                                               SignalingClient& client, ravlon_crypto::PairingContext& pairing,
                                               MediaState& media) {
    // std::get throws unless the payload is an Offer; handle_signal only sends offers down this
    // path.
    auto& offer = std::get<SignalPayload::Offer>(payload.kind);
    // Once an offer has been recorded, any later offer is handed back unchanged as NyttErbjudande
    // instead of being paired again.
    if (pairing.offer_sdp) co_return failed(PeerError::NyttErbjudande{std::move(payload)});

    if (auto counted = ravlon_crypto::handshake_table().begin_handshake(pairing.session, pairing.code); !counted)
        co_return tl::unexpected(verification(counted.error()));
    auto start = ravlon_crypto::start_pairing(pairing.session, pairing.code);
    // Our own PAKE message is copied before start.state is moved into finish_pairing, because the
    // reply has to carry it.
    const ravlon_crypto::PakeMessage own_message = start.message;
    auto key = ravlon_crypto::finish_pairing(std::move(start.state), offer.pake);
    if (!key) co_return tl::unexpected(verification(VerificationError::Pake));

    // offer_sdp keeps the unfiltered text, which is what handle_confirmation later verifies
    // against. It is set before the WebRTC steps, so if one of them fails, the next offer is still
    // refused as NyttErbjudande.
    pairing.offer_sdp = offer.sdp;
    pairing.confirmed = false;
    // The stack and the H.264 and section readings all see the text with Tailscale candidates
    // stripped, never the raw offer.
    const std::string filtered = natvag::strip_tailscale_candidates(offer.sdp);
    const bool video = has_video_section(filtered);

    auto remote_set = pc.set_remote_description("offer", filtered);
    auto remote = co_await std::move(remote_set);
    if (!remote) co_return tl::unexpected(peer_error_from_webrtc(remote.error()));

    // A screen track is added only when the offer has a video section, a codec list is configured
    // and no track exists yet.
    if (video && !media.codecs.empty() && !media.screen) add_screen_track(filtered, pc, media);

    auto answer = co_await pc.create_answer();
    if (!answer) co_return tl::unexpected(peer_error_from_webrtc(answer.error()));
    auto local_set = pc.set_local_description("answer", *answer);
    auto local = co_await std::move(local_set);
    if (!local) co_return tl::unexpected(peer_error_from_webrtc(local.error()));

    // The answer side signs with the flag true over its answer; the technician's confirmation is
    // checked with false over the offer.
    auto auth = ravlon_crypto::make_fingerprint_auth(*key, true, *answer);
    if (!auth) co_return tl::unexpected(verification(auth.error()));
    // The key is stored only after the auth succeeds. Until then handle_confirmation rejects every
    // confirmation as Mismatch.
    pairing.binding_key = *key;

    SignalPayload reply{
        SignalPayload::Answer{*answer, std::vector<std::uint8_t>(own_message.begin(), own_message.end()), *auth}};
    auto sending = send_payload(client, std::move(reply));
    auto sent = co_await std::move(sending);
    // A failed send is wrapped as a Signaling error; the pairing state set above stays as it is.
    if (!sent) co_return failed(PeerError::Signaling{std::move(sent.error())});
    co_return PeerResult<void>{};
}

// Needs both a recorded offer and a binding key. Without them the result is Mismatch. A
// confirmation that arrives before our answer is ready fails in the same way. Only a verified auth
// marks the pairing confirmed and confirms the handshake in the table.
PeerResult<void> handle_confirmation(const SignalPayload::Bekraftelse& b, ravlon_crypto::PairingContext& pairing) {
    if (!pairing.offer_sdp || !pairing.binding_key) return tl::unexpected(verification(VerificationError::Mismatch));
    if (auto ok = ravlon_crypto::verify_fingerprint_auth(*pairing.binding_key, false, *pairing.offer_sdp, b.auth); !ok)
        return tl::unexpected(verification(ok.error()));
    pairing.confirmed = true;
    ravlon_crypto::handshake_table().confirm_handshake(pairing.session, pairing.code);
    return {};
}

}  // namespace

asio::awaitable<PeerResult<void>> handle_signal(SignalPayload payload, webrtc::PeerConnection& pc,
                                                SignalingClient& client, ravlon_crypto::PairingContext& pairing,
                                                MediaState& media) {
    // Everything but an offer is answered here; an offer goes on to the pairing.
    using Answered = std::optional<PeerResult<void>>;
    // nullopt means the signal is an offer. An Answer is dropped with a warning and still counts
    // as success. A candidate is added with only a failure text passed along, and its result is
    // success whatever happens.
    Answered answered =
        std::visit(ravlon_grund::Overloaded{
                       [](const SignalPayload::Offer&) -> Answered { return std::nullopt; },
                       [](const SignalPayload::Answer&) -> Answered {
                           LOG_WARN(kTarget, "en signal som inte hör till rollen kastas");
                           return PeerResult<void>{};
                       },
                       [&](const SignalPayload::Bekraftelse& b) -> Answered { return handle_confirmation(b, pairing); },
                       [&](const SignalPayload::IceCandidate& c) -> Answered {
                           add_remote_candidate(c, pc, "kunde inte lägga till ICE-kandidat");
                           return PeerResult<void>{};
                       },
                   },
                   payload.kind);
    if (answered) co_return std::move(*answered);
    // The payload is moved whole into handle_offer, so that a repeated offer can be returned
    // inside NyttErbjudande.
    auto handling = handle_offer(std::move(payload), pc, client, pairing, media);
    co_return co_await std::move(handling);
}

// ---------------------------------------------------------------- signal feed

SignalFeed start_signal_feed(asio::any_io_executor executor, std::shared_ptr<SignalingClient> client) {
    // The feed and the reader coroutine share both the client and the queue through shared_ptrs.
    // The detached reader therefore keeps them alive after the returned feed is dropped.
    SignalFeed feed{client, std::make_shared<webrtc::Queue<SignalItem>>(executor)};
    auto read = [](std::shared_ptr<SignalingClient> c,
                   std::shared_ptr<webrtc::Queue<SignalItem>> q) -> asio::awaitable<void> {
        // Runs on the connection's strand; a push never blocks.
        const signaling::SkippedFrameHook skipped = [q] { q->push(SignalItem{SignalSkipped{}}); };
        for (;;) {
            // No limit of our own (the waiting side keeps the time); named
            // first: g++ 12 mishandles by-value coroutine arguments in co_await.
            std::optional<std::chrono::steady_clock::duration> unbounded;
            auto reading = signaling::receive_event(*c, unbounded, skipped);
            auto ev = co_await std::move(reading);
            // An error, PeerAway or PeerLeft ends the reading, but the item is still pushed first
            // so the consumer learns why the feed stopped.
            const bool last = !ev || std::holds_alternative<signaling::SignalEvent::PeerAway>(ev->kind) ||
                              std::holds_alternative<signaling::SignalEvent::PeerLeft>(ev->kind);
            // A push that reports false also ends the loop.
            if (!q->push(std::move(ev)) || last) break;
        }
        // The queue is closed on every exit from the loop, so a waiting consumer is not left
        // hanging.
        q->close();
    };
    // The reader runs detached; its only output is the queue.
    asio::co_spawn(executor, read(client, feed.events), asio::detached);
    return feed;
}

}  // namespace ravlon_transport::peer
