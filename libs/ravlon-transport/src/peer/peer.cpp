#include "ravlon_transport/peer/peer.hpp"

#include <algorithm>
#include <utility>
#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ravlon_grund/besok.hpp"
#include "ravlon_grund/vantan.hpp"
#include "ravlon_transport/peer/diagnostik.hpp"
#include "ravlon_transport/peer/forbindelseloop.hpp"
#include "ravlon_transport/peer/natvag.hpp"
#include "ravlon_transport/peer/tunnel.hpp"
#include "ravlon_transport/peer/udp_blocked.hpp"

#include "../sdp_rader.hpp"
#include "handelser.hpp"

namespace ravlon_transport::peer {

namespace asio = boost::asio;
namespace rlog = ravlon_grund::log;
using Clock = std::chrono::steady_clock;
using ravlon_crypto::VerificationError;

namespace {
constexpr const char* kTarget = "ravlon_transport::peer";

PeerError verification(VerificationError e) { return PeerError{PeerError::Verification{e}}; }

// One signal to the technician. The message is built as a named value and the
// call made before it is awaited: g++ 12 destroys a class temporary that is
// passed by value inside a co_await expression twice.
asio::awaitable<signaling::SignalingResult<void>> send_payload(SignalingClient& client, SignalPayload payload) {
    signaling::ClientMessage msg{signaling::ClientMessage::Signal{std::move(payload)}};
    auto sending = signaling::send_client_message(client.stream, std::move(msg), client.send_timeout);
    co_return co_await std::move(sending);
}

template <typename T>
tl::unexpected<PeerError> failed(T kind) {
    return tl::unexpected(PeerError{std::move(kind)});
}
}  // namespace

// ---------------------------------------------------------------- PeerError

std::string PeerError::display() const {
    return std::visit(
        [](const auto& k) -> std::string {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, Signaling>)
                return k.error.display();
            else if constexpr (std::is_same_v<K, Webrtc>)
                return fmt::format("WebRTC-fel: {}", k.text);
            else if constexpr (std::is_same_v<K, Verification>)
                return fmt::format("handskakningen kunde inte verifieras: {}",
                                   ravlon_crypto::display_verification_error(k.error));
            else if constexpr (std::is_same_v<K, Timeout>)
                return "motparten svarade aldrig";
            else if constexpr (std::is_same_v<K, PeerLeft>)
                return "motparten lämnade innan förbindelsen kom upp";
            else if constexpr (std::is_same_v<K, MotpartenBorta>)
                return "motparten försvann under uppkopplingen";
            else if constexpr (std::is_same_v<K, Omstartad>)
                return "uppkopplingen började om medan den pågick";
            else if constexpr (std::is_same_v<K, NyttErbjudande>)
                return "ett nytt erbjudande kom";
            else if constexpr (std::is_same_v<K, ConnectionFailed>)
                return "förbindelsen kunde inte etableras";
            else if constexpr (std::is_same_v<K, CertificateMismatch>)
                return "motpartens DTLS-certifikat stämmer inte med erbjudandets fingeravtryck";
            else if constexpr (std::is_same_v<K, SetupCapReached>)
                return "motparten försvann och kom tillbaka för många gånger, förbindelsen kom aldrig upp";
            else if constexpr (std::is_same_v<K, UdpBlocked>)
                return fmt::format("Nätet släpper inte igenom UDP-trafik. Kundens it-avdelning måste tillåta UDP {}",
                                   k.mal);
            else
                return fmt::format("meddelandet är för stort ({} bytes, taket är {})", k.size, k.max);
        },
        kind);
}

std::string_view PeerError::variant_name() const {
    static constexpr std::string_view names[] = {
        "Signaling",      "Webrtc",         "Verification",     "Timeout",    "PeerLeft", "MotpartenBorta",
        "Omstartad",      "NyttErbjudande", "ConnectionFailed", "UdpBlocked", "TooLarge", "CertificateMismatch",
        "SetupCapReached"};
    return names[kind.index()];
}

std::string display_peer_error(const PeerError& e) { return e.display(); }

PeerError peer_error_from_webrtc(const ravlon_grund::Error& e) { return PeerError{PeerError::Webrtc{e.display()}}; }

// ---------------------------------------------------------------- media

CodecCapability h264_codec() {
    return CodecCapability{"video/H264",
                           90000,
                           0,
                           "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640034",
                           {{"nack", ""}, {"nack", "pli"}, {"ccm", "fir"}},
                           102};
}

namespace {
using sdp::for_each_line;

// Calls `f` with each line of the first video section after its m= line.
template <typename F>
void for_each_first_video_line(std::string_view text, F f) {
    bool in_video = false;
    for_each_line(text, [&](std::string_view line) {
        if (line.starts_with("m=")) {
            if (in_video) return false;
            in_video = line.starts_with("m=video ");
            return true;
        }
        if (in_video) f(line);
        return true;
    });
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}
}  // namespace

bool has_video_section(std::string_view sdp) {
    bool found = false;
    for_each_line(sdp, [&](std::string_view line) {
        if (line.starts_with("m=video ")) found = true;
        return !found;
    });
    return found;
}

namespace {

// How well our encoder serves an offered H.264 format: High where offered
// (OpenH264 with CABAC), else Constrained Baseline, which it also makes;
// lower is better.
int profile_rank(const std::vector<std::pair<std::string, std::string>>& params) {
    for (const auto& [key, value] : params) {
        if (!iequals(key, "profile-level-id") || value.size() != 6) continue;
        const int idc = static_cast<int>(std::strtol(value.substr(0, 2).c_str(), nullptr, 16));
        const int constraints = static_cast<int>(std::strtol(value.substr(2, 2).c_str(), nullptr, 16));
        if (idc == 0x64) return 0;
        if (idc == 0x42 && (constraints & 0x40) != 0) return 1;  // constrained baseline
        if (idc == 0x42) return 2;
        if (idc == 0x4D) return 3;  // main decoders take a constrained-baseline stream
        return 5;
    }
    return 4;  // no profile named: baseline by default
}

std::vector<std::pair<std::string, std::string>> fmtp_params(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find(';', pos);
        if (end == std::string_view::npos) end = text.size();
        auto item = text.substr(pos, end - pos);
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        const auto eq = item.find('=');
        if (eq != std::string_view::npos && eq > 0) {
            std::string key(item.substr(0, eq));
            const bool seen =
                std::any_of(out.begin(), out.end(), [&](const auto& kv) { return iequals(kv.first, key); });
            if (!seen) out.emplace_back(std::move(key), std::string(item.substr(eq + 1)));
        }
        pos = end + 1;
    }
    return out;
}

}  // namespace

std::optional<H264Format> choose_h264_format(std::string_view sdp) {
    // The first video section's H.264 formats, in offer order, with their parameters.
    std::vector<H264Format> formats;
    std::vector<std::pair<int, std::string>> fmtps;
    for_each_first_video_line(sdp, [&](std::string_view line) {
        if (line.starts_with("a=rtpmap:")) {
            auto rest = line.substr(9);
            auto space = rest.find(' ');
            if (space == std::string_view::npos) return;
            auto codec = rest.substr(space + 1);
            auto slash = codec.find('/');
            if (iequals(codec.substr(0, slash), "H264")) {
                int pt = std::atoi(std::string(rest.substr(0, space)).c_str());
                if (pt >= 0 && pt <= 127) formats.push_back(H264Format{pt, {}, false});
            }
        } else if (line.starts_with("a=fmtp:")) {
            auto rest = line.substr(7);
            const auto space = rest.find(' ');
            if (space == std::string_view::npos) return;
            fmtps.emplace_back(std::atoi(std::string(rest.substr(0, space)).c_str()),
                               std::string(rest.substr(space + 1)));
        }
    });
    std::optional<H264Format> best;
    int best_score = 0;
    for (auto& f : formats) {
        for (const auto& [pt, text] : fmtps)
            if (pt == f.payload_type) f.fmtp = fmtp_params(text);
        const bool mode1 = std::any_of(f.fmtp.begin(), f.fmtp.end(), [](const auto& kv) {
            return iequals(kv.first, "packetization-mode") && kv.second == "1";
        });
        const int rank = profile_rank(f.fmtp);
        f.high_profile = rank == 0;
        const int score = (mode1 ? 0 : 10) + rank;
        if (!best || score < best_score) {
            best = f;
            best_score = score;
        }
    }
    return best;
}

OfferedVideoSection offered_video_section(std::string_view sdp) {
    static constexpr std::string_view kTaken[] = {webrtc::kExtensionMid, webrtc::kExtensionRtpStreamId,
                                                  webrtc::kExtensionRepairedRtpStreamId, webrtc::kExtensionTransportCc,
                                                  webrtc::kExtensionPlayoutDelay};
    OfferedVideoSection out;
    for_each_first_video_line(sdp, [&](std::string_view line) {
        if (line.starts_with("a=mid:")) out.mid = std::string(line.substr(6));
        if (!line.starts_with("a=extmap:")) return;
        // "a=extmap:<id>[/<direction>] <uri> [<attributes>]"
        auto rest = line.substr(9);
        const auto space = rest.find(' ');
        if (space == std::string_view::npos) return;
        const auto id_text = rest.substr(0, space);
        const auto uri = rest.substr(space + 1);
        // Only the plain form: the stack reads a direction or attributes as
        // another kind of value, which would not match ours, and then
        // answers without any video format at all.
        if (uri.find(' ') != std::string_view::npos) return;
        if (id_text.empty() || id_text.size() > 2 ||
            !std::all_of(id_text.begin(), id_text.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return;
        const int id = std::atoi(std::string(id_text).c_str());
        const bool taken = std::find(std::begin(kTaken), std::end(kTaken), uri) != std::end(kTaken);
        const bool repeated = std::any_of(out.extensions.begin(), out.extensions.end(),
                                          [&](const auto& e) { return e.id == id || e.uri == uri; });
        if (taken && !repeated && id >= 1 && id <= 14)
            out.extensions.push_back({static_cast<std::uint8_t>(id), std::string(uri)});
    });
    return out;
}

std::optional<int> offered_h264_payload_type(std::string_view sdp) {
    auto format = choose_h264_format(sdp);
    if (!format) return std::nullopt;
    return format->payload_type;
}

// ---------------------------------------------------------------- signal handling

namespace {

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
    media.screen = ScreenTrackSlot{*track, (*track)->ssrc(), format->high_profile};
}

asio::awaitable<PeerResult<void>> handle_offer(SignalPayload payload, webrtc::PeerConnection& pc,
                                               SignalingClient& client, ravlon_crypto::PairingContext& pairing,
                                               MediaState& media) {
    auto& offer = std::get<SignalPayload::Offer>(payload.kind);
    if (pairing.offer_sdp) co_return failed(PeerError::NyttErbjudande{std::move(payload)});

    if (auto counted = ravlon_crypto::handshake_table().begin_handshake(pairing.session, pairing.code); !counted)
        co_return tl::unexpected(verification(counted.error()));
    auto start = ravlon_crypto::start_pairing(pairing.session, pairing.code);
    const ravlon_crypto::PakeMessage own_message = start.message;
    auto key = ravlon_crypto::finish_pairing(std::move(start.state), offer.pake);
    if (!key) co_return tl::unexpected(verification(VerificationError::Pake));

    pairing.offer_sdp = offer.sdp;
    pairing.confirmed = false;
    const std::string filtered = natvag::strip_tailscale_candidates(offer.sdp);
    const bool video = has_video_section(filtered);

    auto remote_set = pc.set_remote_description("offer", filtered);
    auto remote = co_await std::move(remote_set);
    if (!remote) co_return tl::unexpected(peer_error_from_webrtc(remote.error()));

    if (video && !media.codecs.empty() && !media.screen) add_screen_track(filtered, pc, media);

    auto answer = co_await pc.create_answer();
    if (!answer) co_return tl::unexpected(peer_error_from_webrtc(answer.error()));
    auto local_set = pc.set_local_description("answer", *answer);
    auto local = co_await std::move(local_set);
    if (!local) co_return tl::unexpected(peer_error_from_webrtc(local.error()));

    auto auth = ravlon_crypto::make_fingerprint_auth(*key, true, *answer);
    if (!auth) co_return tl::unexpected(verification(auth.error()));
    pairing.binding_key = *key;

    SignalPayload reply{
        SignalPayload::Answer{*answer, std::vector<std::uint8_t>(own_message.begin(), own_message.end()), *auth}};
    auto sending = send_payload(client, std::move(reply));
    auto sent = co_await std::move(sending);
    if (!sent) co_return failed(PeerError::Signaling{std::move(sent.error())});
    co_return PeerResult<void>{};
}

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
    auto handling = handle_offer(std::move(payload), pc, client, pairing, media);
    co_return co_await std::move(handling);
}

// ---------------------------------------------------------------- signal feed

SignalFeed start_signal_feed(asio::any_io_executor executor, std::shared_ptr<SignalingClient> client) {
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
            const bool last = !ev || std::holds_alternative<signaling::SignalEvent::PeerAway>(ev->kind) ||
                              std::holds_alternative<signaling::SignalEvent::PeerLeft>(ev->kind);
            if (!q->push(std::move(ev)) || last) break;
        }
        q->close();
    };
    asio::co_spawn(executor, read(client, feed.events), asio::detached);
    return feed;
}

// ---------------------------------------------------------------- channels

PeerResult<webrtc::DataChannelPtr> take_channel_by_label(const std::vector<AnnouncedChannel>& channels,
                                                         std::string_view label) {
    for (const auto& c : channels)
        if (c.label == label) return c.channel;
    return failed(PeerError::Webrtc{fmt::format("motparten öppnade aldrig {}", label)});
}

asio::awaitable<std::size_t> buffered_amount(const webrtc::DataChannelPtr& channel) {
    auto amount = channel->buffered_amount();
    co_return amount ? static_cast<std::size_t>(*amount) : 0;
}

namespace {

std::uint64_t unsent_amount(const webrtc::DataChannel& channel) {
    auto amount = channel.unsent_amount();
    return amount ? *amount : 0;
}

// The stack tells neither the drain nor the close to a waiter: looked at often.
constexpr auto kLook = std::chrono::milliseconds(5);

// Waits, until `end`, for the transport to take what was sent on an open
// channel. Not the buffered amount: the stack counts a message gone once it
// passed it on, and a close that overtakes it there throws it away.
asio::awaitable<void> until_taken(const webrtc::DataChannel& channel, ravlon_grund::Clock& clock,
                                  ravlon_grund::Clock::Instant end) {
    while (channel.ready_state() == webrtc::DataChannelState::Open && unsent_amount(channel) > 0 && clock.now() < end)
        co_await clock.sleep_for(kLook);
}

asio::awaitable<void> log_unsent(std::string_view line, const webrtc::DataChannelPtr& channel) {
    const std::size_t buffered = co_await buffered_amount(channel);
    auto label = channel->label();
    LOG_DEBUG(kTarget, line, rlog::field("kanal", label ? *label : std::string("?")), rlog::field("buffrat", buffered),
              rlog::field("osant", unsent_amount(*channel)));
}

}  // namespace

asio::awaitable<bool> close_when_sent(const webrtc::DataChannelPtr& channel, ravlon_grund::Clock& clock,
                                      std::chrono::milliseconds limit) {
    using webrtc::DataChannelState;
    const auto start = clock.now();
    const auto end = start + limit;
    auto state = channel->ready_state();
    if (state == DataChannelState::Connecting || state == DataChannelState::Closed)
        co_return state == DataChannelState::Closed;
    co_await log_unsent("kanalen stängs när det sista har gått", channel);
    co_await until_taken(*channel, clock, end);
    const std::uint64_t left = unsent_amount(*channel);
    if ((state = channel->ready_state()) == DataChannelState::Open) channel->close();
    while ((state = channel->ready_state()) != DataChannelState::Closed && clock.now() < end)
        co_await clock.sleep_for(kLook);
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start);
    LOG_DEBUG(kTarget, "kanalens stängning", rlog::field("stangd", state == DataChannelState::Closed),
              rlog::field("osant_vid_stangning", left), rlog::field("ms", waited.count()));
    co_return state == DataChannelState::Closed;
}

asio::awaitable<bool> deliver_before_leaving(const webrtc::DataChannelPtr& channel,
                                             const webrtc::DataChannelPtr& barrier, ravlon_grund::Clock& clock,
                                             std::chrono::milliseconds limit) {
    if (barrier->ready_state() != webrtc::DataChannelState::Open)
        co_return co_await close_when_sent(channel, clock, limit);
    co_await log_unsent("det sista på kanalen ska fram", channel);
    const auto start = clock.now();
    // The close's reset carries the last message number handed out: it must
    // come after the channel's last message has one.
    co_await until_taken(*channel, clock, start + limit);
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start);
    co_return co_await close_when_sent(barrier, clock, std::max(limit - spent, std::chrono::milliseconds(0)));
}

asio::awaitable<std::optional<ravlon_proto::proto::ControlMessage>> receive_control_messages(
    const channel::ChannelQueue& queue) {
    co_return co_await receive_decoded<ravlon_proto::proto::ControlMessage>(
        queue, ravlon_proto::proto::kLabelControl, ravlon_proto::proto::decode_control_message);
}

asio::awaitable<std::optional<ravlon_proto::proto::InputEvent>> receive_input_events(
    const channel::ChannelQueue& queue) {
    co_return co_await receive_decoded<ravlon_proto::proto::InputEvent>(queue, ravlon_proto::proto::kLabelInput,
                                                                        ravlon_proto::proto::decode_input_event);
}

PeerResult<void> send_guest_message(webrtc::DataChannel& channel, const ravlon_proto::proto::GuestMessage& msg) {
    auto bytes = ravlon_proto::proto::encode_for_data_channel(msg);
    if (!bytes) return failed(PeerError::TooLarge{bytes.error().size, bytes.error().max});
    if (auto sent = channel.send(*bytes); !sent) return tl::unexpected(peer_error_from_webrtc(sent.error()));
    return {};
}

// ---------------------------------------------------------------- set-up

namespace {}  // namespace

webrtc::Config stack_config(const std::vector<signaling::IceServer>& servers) {
    webrtc::Config config;
    auto escape = [](std::string_view s) {
        std::string out;
        for (unsigned char ch : s) {
            if (std::isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~')
                out.push_back(static_cast<char>(ch));
            else
                out += fmt::format("%{:02X}", ch);
        }
        return out;
    };
    for (const auto& server : servers) {
        for (const auto& url : server.urls) {
            if (url.starts_with("stun:")) {
                if (!config.stun_server) {
                    std::string rest = url.substr(5);
                    if (rest.find(':') == std::string::npos) rest += ":3478";
                    config.stun_server = "stun://" + rest;
                } else {
                    LOG_DEBUG(kTarget, "bara en STUN-server används, hoppar över", rlog::field("url", url));
                }
            } else if (url.starts_with("turn:") || url.starts_with("turns:")) {
                const bool secure = url.starts_with("turns:");
                std::string rest = url.substr(secure ? 6 : 5);
                auto q = rest.find('?');
                std::string hostport = rest.substr(0, q);
                std::string query = q == std::string::npos ? "" : rest.substr(q);
                if (hostport.find(':') == std::string::npos) hostport += secure ? ":5349" : ":3478";
                config.turn_servers.push_back(fmt::format("{}://{}:{}@{}{}", secure ? "turns" : "turn",
                                                          escape(server.username.value_or("")),
                                                          escape(server.credential.value_or("")), hostport, query));
            }
        }
    }
    return config;
}

bool relay_forced_by_environment() {
    const char* v = std::getenv("RAVLON_TVINGA_RELA");
    return v && std::string_view(v) == "1";
}

namespace {

// What the set-up loop keeps about one build.
struct Build {
    webrtc::PeerConnectionPtr pc;
    ravlon_crypto::PairingContext pairing;
    MediaState media;
    std::vector<AnnouncedChannel> channels;
    bool connected = false;
    bool all_channels = false;
    bool fingerprint_checked = false;
};

PeerResult<webrtc::PeerConnectionPtr> build_connection(asio::any_io_executor ex, const JoinData& join) {
    webrtc::Config config = stack_config(join.ice_servers);
    if (relay_forced_by_environment()) {
        LOG_INFO(kTarget, "tvingat relä: bara reläkandidater används");
        config.relay_only = true;
    }
    for (const auto& ep : tunnel::choose_bind_addresses(natvag::enumerate_adapters()))
        config.bind_addresses.push_back(ep.address().to_string());
    auto pc = webrtc::PeerConnection::create(ex, config);
    if (!pc) return tl::unexpected(peer_error_from_webrtc(pc.error()));
    return *pc;
}

// The DTLS check webrtcbin leaves out: the certificate the technician showed
// must be the one its offer names. Its own error: the pairing itself held.
PeerResult<void> check_certificate(const Build& b, const webrtc::Bytes& der) {
    auto fingerprint = ravlon_crypto::extract_fingerprint(*b.pairing.offer_sdp);
    if (!fingerprint) return tl::unexpected(verification(VerificationError::NoFingerprint));
    if (!ravlon_crypto::certificate_matches_fingerprint(der, *fingerprint)) {
        LOG_WARN(kTarget, "motpartens DTLS-certifikat stämmer inte med erbjudandets fingeravtryck");
        return failed(PeerError::CertificateMismatch{});
    }
    return {};
}

bool is_channel_label(std::string_view label) {
    return std::find(std::begin(kChannelLabels), std::end(kChannelLabels), label) != std::end(kChannelLabels);
}

bool all_labels(const std::vector<AnnouncedChannel>& channels) {
    return std::all_of(std::begin(kChannelLabels), std::end(kChannelLabels), [&](std::string_view l) {
        return std::any_of(channels.begin(), channels.end(), [&](const auto& c) { return c.label == l; });
    });
}

struct Flags {
    bool reflexive = false;
    bool relay = false;
};

std::string_view candidate_type(std::string_view candidate) {
    auto pos = candidate.find(" typ ");
    if (pos == std::string_view::npos) return {};
    auto rest = candidate.substr(pos + 5);
    return rest.substr(0, rest.find(' '));
}

// One turn's wait: the deadline, then signalling, then the connection's events.
struct Waited {
    enum { Deadline, Signal, Event } what;
    std::optional<SignalItem> signal = {};        // none: the reader ended
    std::optional<webrtc::PeerEvent> event = {};  // none: the event queue ended
};

std::optional<Waited> ready_now(Clock::time_point deadline, const SignalFeed& feed, webrtc::PeerConnection& pc) {
    if (Clock::now() >= deadline) return Waited{Waited::Deadline};
    if (auto s = feed.events->try_pop()) return Waited{Waited::Signal, std::move(*s)};
    if (feed.events->is_closed() && feed.events->size() == 0) return Waited{Waited::Signal};
    if (auto e = pc.events().try_pop()) return Waited{Waited::Event, {}, std::move(*e)};
    if (pc.events().is_closed()) return Waited{Waited::Event};
    return std::nullopt;
}

// Everything the wait handed over, the first to finish first: a queue whose
// pop lost the race may already have taken its item, which comes back here.
// The deadline counts only when nothing came.
asio::awaitable<std::vector<Waited>> wait_turn(Clock::time_point deadline, const SignalFeed& feed,
                                               webrtc::PeerConnection& pc) {
    if (auto ready = ready_now(deadline, feed, pc)) co_return std::vector<Waited>{std::move(*ready)};
    auto timer = ravlon_grund::real_clock().sleep_until(deadline);
    auto signal = feed.events->pop();
    auto event = pc.events().pop();
    auto raced = co_await ravlon_grund::first_of(std::move(timer), std::move(signal), std::move(event));
    auto& [quiet, s, e] = raced.values;
    std::vector<Waited> out;
    if (s) out.push_back(Waited{Waited::Signal, std::move(*s)});
    if (e) out.push_back(Waited{Waited::Event, {}, std::move(*e)});
    if (out.size() == 2 && raced.first == 2) std::swap(out[0], out[1]);
    if (out.empty() && quiet) out.push_back(Waited{Waited::Deadline});
    co_return out;
}

// What a step of the set-up gives: the outcome that ends it, or nothing.
using Outcome = std::optional<PeerResult<void>>;
template <typename T>
Outcome ends(T kind) {
    return PeerResult<void>(tl::unexpected(PeerError{std::move(kind)}));
}

// The set-up of one build, one named step per source. Each step gives the
// outcome that ends the set-up, or nothing to go on.
class SetupRun {
public:
    SetupRun(Build& b, SignalFeed& feed, Clock::time_point& deadline, Clock::duration full, Clock::time_point last_end,
             Flags& flags)
        : b_(b), feed_(feed), deadline_(deadline), full_(full), last_end_(last_end), flags_(flags) {}

    // Success when connected, all four channels, confirmed and the certificate checked.
    asio::awaitable<PeerResult<void>> run(std::optional<SignalPayload> pending) {
        if (pending) {
            auto handling = handle_signal(std::move(*pending), *b_.pc, *feed_.client, b_.pairing, b_.media);
            if (auto r = co_await std::move(handling); !r) co_return r;
        }
        for (;;) {
            auto turns = co_await wait_turn(deadline_, feed_, *b_.pc);
            for (Waited& w : turns) {
                Outcome outcome;
                switch (w.what) {
                    case Waited::Deadline: co_return failed(PeerError::Timeout{});
                    case Waited::Signal: outcome = co_await on_signal(std::move(w.signal)); break;
                    case Waited::Event: outcome = co_await on_event(std::move(w.event)); break;
                }
                if (!outcome) outcome = after_turn();
                if (outcome) co_return std::move(*outcome);
            }
        }
    }

private:
    asio::awaitable<Outcome> on_signal(std::optional<SignalItem> item) {
        SignalStep step = read_signal(std::move(item));
        switch (step.kind) {
            case SignalStep::Skipped: break;  // the set-up's deadline is its own
            case SignalStep::Ended: co_return ends(PeerError::Signaling{std::move(*step.error)});
            case SignalStep::Payload: {
                auto handling = handle_signal(std::move(*step.payload), *b_.pc, *feed_.client, b_.pairing, b_.media);
                if (auto r = co_await std::move(handling); !r) co_return r;
                break;
            }
            case SignalStep::Away: co_return ends(PeerError::MotpartenBorta{step.restarting});
            case SignalStep::Returned: deadline_ = std::min(Clock::now() + full_, last_end_); break;
            case SignalStep::Left: co_return ends(PeerError::PeerLeft{});
        }
        co_return std::nullopt;
    }

    asio::awaitable<Outcome> on_event(std::optional<webrtc::PeerEvent> event) {
        EventStep step = read_event(std::move(event));
        switch (step.kind) {
            case EventStep::Ended: co_return ends(PeerError::ConnectionFailed{});
            case EventStep::OwnCandidate: {
                auto type = candidate_type(step.candidate->candidate);
                if (type == "srflx" || type == "prflx") flags_.reflexive = true;
                if (type == "relay") flags_.relay = true;
                auto sending = send_payload(*feed_.client, std::move(*step.signal));
                if (auto sent = co_await std::move(sending); !sent)
                    co_return ends(PeerError::Signaling{std::move(sent.error())});
                break;
            }
            case EventStep::Channel: take_channel(step.channel); break;
            case EventStep::State:
                if (ends_connection(step.state)) co_return ends(PeerError::ConnectionFailed{});
                if (step.state == webrtc::PeerConnectionState::Connected) b_.connected = true;
                break;
        }
        co_return std::nullopt;
    }

    void take_channel(const webrtc::DataChannelPtr& channel) {
        auto label = channel->label();
        if (!label) {
            LOG_WARN(kTarget, "kanal utan läsbar etikett", rlog::field("err", label.error()));
            return;
        }
        LOG_DEBUG(kTarget, "motparten öppnade en kanal", rlog::field("label", *label));
        // Only the first channel of each label is ever taken; any other would
        // only hold what is sent on it, so it is closed at once.
        if (!is_channel_label(*label) || take_channel_by_label(b_.channels, *label)) {
            LOG_DEBUG(kTarget, "kanalen används inte, stängs", rlog::field("label", *label));
            channel->close();
            return;
        }
        b_.channels.push_back({*label, channel});
        b_.all_channels = all_labels(b_.channels);
    }

    // As soon as DTLS knows the technician's certificate, before anything can
    // pass over the connection; nothing while it does not know it yet. Every
    // turn asks: DTLS is up before the technician's channels are announced and
    // before the connection state moves, so the first of those turns checks.
    Outcome check_certificate_once() {
        if (b_.fingerprint_checked || !b_.pairing.offer_sdp) return std::nullopt;
        auto der = b_.pc->remote_certificate_der();
        if (!der) return std::nullopt;
        if (auto checked = check_certificate(b_, *der); !checked) return checked;
        b_.fingerprint_checked = true;
        return std::nullopt;
    }

    Outcome after_turn() {
        if (auto outcome = check_certificate_once()) return outcome;
        if (b_.connected && b_.all_channels && b_.pairing.confirmed && b_.fingerprint_checked)
            return PeerResult<void>{};
        return std::nullopt;
    }

    Build& b_;
    SignalFeed& feed_;
    Clock::time_point& deadline_;
    Clock::duration full_;
    Clock::time_point last_end_;
    Flags& flags_;
};

asio::awaitable<PeerResult<std::vector<webrtc::DataChannelPtr>>> take_open_channels(const Build& b,
                                                                                    Clock::time_point deadline) {
    std::vector<webrtc::DataChannelPtr> out;
    for (auto label : kChannelLabels) {
        auto ch = take_channel_by_label(b.channels, label);
        if (!ch) co_return tl::unexpected(ch.error());
        out.push_back(*ch);
    }
    for (;;) {
        bool all_open = true;
        for (const auto& ch : out) {
            auto s = ch->ready_state();
            if (s == webrtc::DataChannelState::Closing || s == webrtc::DataChannelState::Closed)
                co_return failed(PeerError::ConnectionFailed{});
            if (s != webrtc::DataChannelState::Open) all_open = false;
        }
        if (all_open) co_return out;
        if (Clock::now() >= deadline) co_return failed(PeerError::Timeout{});
        // The stack tells no channel's opening; it comes within a few turns.
        co_await ravlon_grund::real_clock().sleep_for(std::chrono::milliseconds(10));
    }
}

// A failed set-up gives up its signalling connection as well: the reader still
// waits on it, so the socket is closed under it (on its strand, as dropping a
// WebSocket does) and the reader ends.
void close_signals(const SignalFeed& feed) {
    if (feed.client && feed.client->stream.impl()) signaling::WebSocket closing(feed.client->stream.impl());
}

// The failure path: the pairs ICE tried, then close, then the UDP verdict. A
// time-out at the set-up's cap (`capped`) came from the technician's returns,
// whatever the candidates say.
asio::awaitable<PeerError> after_failure(PeerError e, webrtc::PeerConnectionPtr pc, Flags flags, std::string mal,
                                         bool capped) {
    if (auto stats = pc->stats()) {
        auto reporting = natvag::report_ice_failure(std::move(e), *stats);
        e = co_await std::move(reporting);
    }
    pc->close();
    if (capped && std::holds_alternative<PeerError::Timeout>(e.kind)) co_return PeerError{PeerError::SetupCapReached{}};
    SetupFailure kind = SetupFailure::Other;
    if (std::holds_alternative<PeerError::Timeout>(e.kind)) kind = SetupFailure::Timeout;
    if (std::holds_alternative<PeerError::ConnectionFailed>(e.kind)) kind = SetupFailure::ConnectionFailed;
    if (warn_udp_blocked(kind, flags.reflexive, flags.relay, mal) == UdpVerdict::UdpBlocked)
        co_return PeerError{PeerError::UdpBlocked{mal}};
    co_return e;
}

// The connection from here on: the connection loop and, beside it, the path
// monitor, which holds the statistics only weakly and ends with the loop.
std::unique_ptr<ConnectionLoop> start_connection_tasks(asio::any_io_executor ex, SignalFeed feed,
                                                       const webrtc::PeerConnectionPtr& pc) {
    LoopOptions options;
    options.path_monitor = natvag::MonitorTiming{};
    return ConnectionLoop::start(ex, std::move(feed), pc, pc->stats(), options);
}

}  // namespace

asio::awaitable<PeerResult<Connection>> connect(JoinData join, SignalingClient client, std::uint32_t code,
                                                std::vector<ravlon_proto::proto::VideoCodec> codecs,
                                                ConnectOptions options) {
    auto ex = co_await asio::this_coro::executor;
    // The deadline runs from the call.
    const auto started = Clock::now();
    SignalFeed feed = start_signal_feed(ex, std::make_shared<SignalingClient>(std::move(client)));
    options.deadline -= Clock::now() - started;
    auto connecting = connect_with_feed(std::move(join), std::move(feed), code, std::move(codecs), options);
    co_return co_await std::move(connecting);
}

asio::awaitable<PeerResult<Connection>> connect_with_feed(JoinData join, SignalFeed feed, std::uint32_t code,
                                                          std::vector<ravlon_proto::proto::VideoCodec> codecs,
                                                          ConnectOptions options) {
    auto ex = co_await asio::this_coro::executor;
    const std::string mal = udp_target_text_of(join.ice_servers);
    Clock::time_point deadline = Clock::now() + options.deadline;
    const Clock::time_point last_end = Clock::now() + options.deadline * kSetupDeadlines;
    Flags flags;
    std::optional<SignalPayload> pending;

    for (;;) {
        auto pc = build_connection(ex, join);
        if (!pc) {
            close_signals(feed);
            co_return tl::unexpected(pc.error());
        }
        Build b;
        b.pc = *pc;
        b.pairing.session = join.session.value;
        b.pairing.code = code;
        b.media.codecs = codecs;

        SetupRun setup(b, feed, deadline, options.deadline, last_end, flags);
        auto outcome = co_await setup.run(std::exchange(pending, std::nullopt));
        if (!outcome) {
            if (auto* again = std::get_if<PeerError::NyttErbjudande>(&outcome.error().kind)) {
                LOG_INFO(kTarget, "nytt erbjudande, börjar om med en ny förbindelse");
                pending = std::move(again->offer);
                b.pc->close();
                continue;
            }
            close_signals(feed);
            auto failing = after_failure(std::move(outcome.error()), b.pc, flags, mal, deadline >= last_end);
            PeerError failure = co_await std::move(failing);
            co_return tl::unexpected(std::move(failure));
        }
        auto channels = co_await take_open_channels(b, deadline);
        if (!channels) {
            close_signals(feed);
            auto failing = after_failure(std::move(channels.error()), b.pc, flags, mal, deadline >= last_end);
            PeerError failure = co_await std::move(failing);
            co_return tl::unexpected(std::move(failure));
        }

        auto loop = start_connection_tasks(ex, std::move(feed), b.pc);
        auto& ch = *channels;
        auto connected = [&](std::size_t i) {
            return ConnectedChannel{std::string(kChannelLabels[i]), ch[i], channel::open_channel_queue(ex, ch[i])};
        };
        co_return Connection{b.pc,         connected(0),       connected(1),   connected(2),
                             connected(3), std::move(b.media), std::move(loop)};
    }
}

}  // namespace ravlon_transport::peer
