/*
 * Sets up the peer connection with the technician and hands back a Connection once it is usable.
 * connect starts the signal feed and passes the remaining time to connect_with_feed. That function
 * builds a connection and lets a SetupRun drive signals and connection events until four
 * conditions hold: connected, every labelled channel taken, pairing confirmed and certificate
 * checked. It then waits for those channels to open and starts the connection loop. A new offer
 * discards the build and starts another with that offer; any other failure closes the signalling
 * and goes through the ICE report and the UDP verdict.
 */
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
#include "peer_stod.hpp"

namespace ravlon_transport::peer {

namespace asio = boost::asio;
namespace rlog = ravlon_grund::log;
using Clock = ravlon_grund::Clock;
using Instant = Clock::Instant;
using ravlon_crypto::VerificationError;
using namespace detail;

namespace {
constexpr const char* kTarget = "ravlon_transport::peer";
}  // namespace

// ---------------------------------------------------------------- PeerError

std::string PeerError::display() const {
    // Each alternative gets its own text; the last branch takes every alternative not named above
    // and reads its size and max.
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
    // Indexed by kind.index(), so the names must follow the order in which the variant declares
    // its alternatives, one name per alternative.
    static constexpr std::string_view names[] = {
        "Signaling",      "Webrtc",         "Verification",     "Timeout",    "PeerLeft", "MotpartenBorta",
        "Omstartad",      "NyttErbjudande", "ConnectionFailed", "UdpBlocked", "TooLarge", "CertificateMismatch",
        "SetupCapReached"};
    return names[kind.index()];
}

std::string display_peer_error(const PeerError& e) { return e.display(); }

PeerError peer_error_from_webrtc(const ravlon_grund::Error& e) { return PeerError{PeerError::Webrtc{e.display()}}; }
// ---------------------------------------------------------------- set-up

namespace {}  // namespace

// Only the first stun: URL is used, with port 3478 added when none is given. Every turn:/turns:
// URL is kept, with 3478 or 5349 added and the credentials put in as user:password@. URLs of other
// schemes are dropped.
webrtc::Config stack_config(const std::vector<signaling::IceServer>& servers) {
    webrtc::Config config;
    // Percent-encodes all but letters, digits and -._~, so a ':' or '@' in a credential stays out
    // of the URL's structure; "a:b" becomes "a%3Ab".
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
    // Only the exact value "1" forces relay; an unset, empty or other value does not.
    return v && std::string_view(v) == "1";
}

namespace {

// What the set-up loop keeps about one build.
struct Build {
    webrtc::PeerConnectionPtr pc;
    ravlon_crypto::PairingContext pairing;
    MediaState media;
    std::vector<AnnouncedChannel> channels;
    // connected is set by the Connected state, all_channels by take_channel once every label is
    // held, and fingerprint_checked by check_certificate_once.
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
    // check_certificate_once calls this only once offer_sdp is set. An offer without a fingerprint
    // fails as a Verification error, not as CertificateMismatch.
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

// True when each label in kChannelLabels appears at least once; extra entries do not matter.
bool all_labels(const std::vector<AnnouncedChannel>& channels) {
    return std::all_of(std::begin(kChannelLabels), std::end(kChannelLabels), [&](std::string_view l) {
        return std::any_of(channels.begin(), channels.end(), [&](const auto& c) { return c.label == l; });
    });
}

// Shared by every build of one connect_with_feed call: whether any own candidate was reflexive or
// relayed, which after_failure passes to the UDP verdict.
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

// Checks without waiting, in a fixed order: a passed deadline wins over anything queued, then a
// queued signal, the feed's end, a queued event and the event queue's end. A closed feed counts as
// ended only once it is empty, so signals still queued are read first.
std::optional<Waited> ready_now(Clock& clock, Instant deadline, const SignalFeed& feed, webrtc::PeerConnection& pc) {
    if (clock.now() >= deadline) return Waited{Waited::Deadline};
    if (auto s = feed.events->try_pop()) return Waited{Waited::Signal, std::move(*s)};
    if (feed.events->is_closed() && feed.events->size() == 0) return Waited{Waited::Signal};
    if (auto e = pc.events().try_pop()) return Waited{Waited::Event, {}, std::move(*e)};
    if (pc.events().is_closed()) return Waited{Waited::Event};
    return std::nullopt;
}

// Everything the wait handed over, the first to finish first: a queue whose
// pop lost the race may already have taken its item, which comes back here.
// The deadline counts only when nothing came.
asio::awaitable<std::vector<Waited>> wait_turn(Clock& clock, Instant deadline, const SignalFeed& feed,
                                               webrtc::PeerConnection& pc) {
    // When something is ready, only that one item comes back; anything else waits for a later
    // turn.
    if (auto ready = ready_now(clock, deadline, feed, pc)) co_return std::vector<Waited>{std::move(*ready)};
    auto timer = clock.sleep_until(deadline);
    auto signal = feed.events->pop();
    auto event = pc.events().pop();
    auto raced = co_await ravlon_grund::first_of(std::move(timer), std::move(signal), std::move(event));
    auto& [quiet, s, e] = raced.values;
    std::vector<Waited> out;
    if (s) out.push_back(Waited{Waited::Signal, std::move(*s)});
    if (e) out.push_back(Waited{Waited::Event, {}, std::move(*e)});
    // With both present, out holds the signal first, so they are swapped when the event's pop
    // (index 2) finished first.
    if (out.size() == 2 && raced.first == 2) std::swap(out[0], out[1]);
    // A timer that fired alongside a signal or event is ignored here; the next turn's ready_now
    // then reports the passed deadline.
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
    // deadline is shared with connect_with_feed and moved by returns. full is one deadline's
    // length, last_end is the cap no move may pass, and flags are kept across builds.
    SetupRun(Build& b, SignalFeed& feed, Clock& clock, Instant& deadline, Clock::Duration full, Instant last_end,
             Flags& flags)
        : b_(b), feed_(feed), clock_(clock), deadline_(deadline), full_(full), last_end_(last_end), flags_(flags) {}

    // Success when connected, all four channels, confirmed and the certificate checked.
    asio::awaitable<PeerResult<void>> run(std::optional<SignalPayload> pending) {
        // An offer carried over from the previous build is handled before the first wait, so the
        // new connection answers it; a failed handling ends the run with that error.
        if (pending) {
            auto handling = handle_signal(std::move(*pending), *b_.pc, *feed_.client, b_.pairing, b_.media);
            if (auto r = co_await std::move(handling); !r) co_return r;
        }
        for (;;) {
            auto turns = co_await wait_turn(clock_, deadline_, feed_, *b_.pc);
            // The items of one turn are handled in order; the first outcome ends the run, and any
            // later item of that turn is not handled.
            for (Waited& w : turns) {
                Outcome outcome;
                switch (w.what) {
                    case Waited::Deadline: co_return failed(PeerError::Timeout{});
                    case Waited::Signal: outcome = co_await on_signal(std::move(w.signal)); break;
                    case Waited::Event: outcome = co_await on_event(std::move(w.event)); break;
                }
                // Runs only when the step itself did not end the set-up, so success and the
                // certificate are checked after every signal and event.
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
            // A return gives a full deadline from now, but never past last_end: with 30 s per
            // deadline, a return at 20 s moves it to 50 s unless last_end comes first.
            case SignalStep::Returned: deadline_ = std::min(clock_.now() + full_, last_end_); break;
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
                // srflx and prflx both count as reflexive; these flags only ever go from false to
                // true.
                if (type == "srflx" || type == "prflx") flags_.reflexive = true;
                if (type == "relay") flags_.relay = true;
                // Each own candidate goes to the technician as it comes; a failed send ends the
                // set-up as a Signaling error.
                auto sending = send_payload(*feed_.client, std::move(*step.signal));
                if (auto sent = co_await std::move(sending); !sent)
                    co_return ends(PeerError::Signaling{std::move(sent.error())});
                break;
            }
            case EventStep::Channel: take_channel(step.channel); break;
            case EventStep::State:
                if (ends_connection(step.state)) co_return ends(PeerError::ConnectionFailed{});
                // Nothing in this run clears connected once a Connected state has set it.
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
        // Recomputed after each kept channel, so it turns true with the one that completes the set
        // of labels.
        b_.all_channels = all_labels(b_.channels);
    }

    // As soon as DTLS knows the technician's certificate, before anything can
    // pass over the connection; nothing while it does not know it yet. Every
    // turn asks: DTLS is up before the technician's channels are announced and
    // before the connection state moves, so the first of those turns checks.
    Outcome check_certificate_once() {
        // Without the offer SDP there is no fingerprint to compare, so the check waits for a later
        // turn; once it passes, the flag stops all further checks.
        if (b_.fingerprint_checked || !b_.pairing.offer_sdp) return std::nullopt;
        auto der = b_.pc->remote_certificate_der();
        if (!der) return std::nullopt;
        if (auto checked = check_certificate(b_, *der); !checked) return checked;
        b_.fingerprint_checked = true;
        return std::nullopt;
    }

    Outcome after_turn() {
        if (auto outcome = check_certificate_once()) return outcome;
        // All four must hold in the same turn; the certificate check runs first, so a mismatch
        // ends the set-up even in a turn that would otherwise succeed.
        if (b_.connected && b_.all_channels && b_.pairing.confirmed && b_.fingerprint_checked)
            return PeerResult<void>{};
        return std::nullopt;
    }

    Build& b_;
    SignalFeed& feed_;
    Clock& clock_;
    Instant& deadline_;
    Clock::Duration full_;
    Instant last_end_;
    Flags& flags_;
};

// Returns the channels in kChannelLabels order, which connect_with_feed indexes by; a missing
// label fails with take_channel_by_label's error. It then polls every 10 ms, fails with
// ConnectionFailed as soon as any channel is Closing or Closed, and with Timeout at the deadline.
asio::awaitable<PeerResult<std::vector<webrtc::DataChannelPtr>>> take_open_channels(const Build& b, Clock& clock,
                                                                                    Instant deadline) {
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
        if (clock.now() >= deadline) co_return failed(PeerError::Timeout{});
        // The stack tells no channel's opening; it comes within a few turns.
        co_await clock.sleep_for(std::chrono::milliseconds(10));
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
    // The statistics are reported while the connection is still open, and report_ice_failure's
    // result replaces e.
    if (auto stats = pc->stats()) {
        auto reporting = natvag::report_ice_failure(std::move(e), *stats);
        e = co_await std::move(reporting);
    }
    pc->close();
    // A Timeout at the cap becomes SetupCapReached and skips the UDP verdict.
    if (capped && std::holds_alternative<PeerError::Timeout>(e.kind)) co_return PeerError{PeerError::SetupCapReached{}};
    SetupFailure kind = SetupFailure::Other;
    if (std::holds_alternative<PeerError::Timeout>(e.kind)) kind = SetupFailure::Timeout;
    if (std::holds_alternative<PeerError::ConnectionFailed>(e.kind)) kind = SetupFailure::ConnectionFailed;
    // The verdict weighs the failure kind against whether any reflexive or relay candidate was
    // seen; on UdpBlocked, the error carries mal, the target text taken from the ICE servers.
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
    const auto started = options.clock->now();
    SignalFeed feed = start_signal_feed(ex, std::make_shared<SignalingClient>(std::move(client)));
    // Time spent starting the feed comes off the deadline: 30 s with 200 ms spent passes 29.8 s
    // on.
    options.deadline -= options.clock->now() - started;
    auto connecting = connect_with_feed(std::move(join), std::move(feed), code, std::move(codecs), options);
    co_return co_await std::move(connecting);
}

asio::awaitable<PeerResult<Connection>> connect_with_feed(JoinData join, SignalFeed feed, std::uint32_t code,
                                                          std::vector<ravlon_proto::proto::VideoCodec> codecs,
                                                          ConnectOptions options) {
    auto ex = co_await asio::this_coro::executor;
    const std::string mal = udp_target_text_of(join.ice_servers);
    Clock& clock = *options.clock;
    const Instant start = clock.now();
    Instant deadline = start + options.deadline;
    // Returns can move the deadline at most to kSetupDeadlines deadlines after start.
    const Instant last_end = start + options.deadline * kSetupDeadlines;
    // Only a deadline that returns moved can have reached the cap.
    auto capped = [&] { return deadline >= last_end && deadline > start + options.deadline; };
    // flags and pending outlive each build: a rebuilt connection keeps the candidate types seen
    // before, and pending carries a new offer into the next build.
    Flags flags;
    std::optional<SignalPayload> pending;

    for (;;) {
        auto pc = build_connection(ex, join);
        if (!pc) {
            close_signals(feed);
            co_return tl::unexpected(pc.error());
        }
        // Each build gets a fresh pairing context with session and code, plus the codecs; deadline
        // is not reset by a rebuild.
        Build b;
        b.pc = *pc;
        b.pairing.session = join.session.value;
        b.pairing.code = code;
        b.media.codecs = codecs;

        SetupRun setup(b, feed, clock, deadline, options.deadline, last_end, flags);
        // pending is handed over and cleared in one step, so each offer goes to only one build.
        auto outcome = co_await setup.run(std::exchange(pending, std::nullopt));
        if (!outcome) {
            // A new offer is no failure: the old connection is closed while the signal feed stays
            // open, and the next build starts by handling that offer.
            if (auto* again = std::get_if<PeerError::NyttErbjudande>(&outcome.error().kind)) {
                LOG_INFO(kTarget, "nytt erbjudande, börjar om med en ny förbindelse");
                pending = std::move(again->offer);
                b.pc->close();
                continue;
            }
            // Any other failure closes the signalling first, so the reader ends, then goes through
            // after_failure with this build's connection and the shared flags.
            close_signals(feed);
            auto failing = after_failure(std::move(outcome.error()), b.pc, flags, mal, capped());
            PeerError failure = co_await std::move(failing);
            co_return tl::unexpected(std::move(failure));
        }
        // The channels must open by the same deadline the set-up used, returns included.
        auto channels = co_await take_open_channels(b, clock, deadline);
        if (!channels) {
            close_signals(feed);
            auto failing = after_failure(std::move(channels.error()), b.pc, flags, mal, capped());
            PeerError failure = co_await std::move(failing);
            co_return tl::unexpected(std::move(failure));
        }

        auto loop = start_connection_tasks(ex, std::move(feed), b.pc);
        auto& ch = *channels;
        // One unread budget is shared by all four channel queues.
        auto unread = channel::make_unread_budget();
        auto connected = [&](std::size_t i) {
            return ConnectedChannel{std::string(kChannelLabels[i]), ch[i],
                                    channel::open_channel_queue(ex, ch[i], unread)};
        };
        // Indexes 0 to 3 follow kChannelLabels, as take_open_channels returned them.
        co_return Connection{b.pc,         connected(0),       connected(1),   connected(2),
                             connected(3), std::move(b.media), std::move(loop)};
    }
}

}  // namespace ravlon_transport::peer
