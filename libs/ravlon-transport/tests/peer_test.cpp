#include "ravlon_transport/peer/peer.hpp"

#include <algorithm>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include "ravlon_grund/testing/falsk_klocka.hpp"
#include "ravlon_grund/testing/korning.hpp"

#include "ravlon_grund/log.hpp"

namespace {

namespace asio = boost::asio;
namespace rlog = ravlon_grund::log;
namespace crypto = ravlon_crypto;
namespace peer = ravlon_transport::peer;
namespace webrtc = ravlon_transport::webrtc;
namespace signaling = ravlon_transport::signaling;
using peer::PeerError;

using ravlon_grund::testing::run;

struct TextCase {
    PeerError error;
    const char* text;
};

TEST(PeerError, Texts) {
    const std::vector<TextCase> cases = {
        {{PeerError::Webrtc{"x"}}, "WebRTC-fel: x"},
        {{PeerError::Verification{crypto::VerificationError::Pake}},
         "handskakningen kunde inte verifieras: motpartens PAKE-meddelande var trasigt"},
        {{PeerError::Timeout{}}, "motparten svarade aldrig"},
        {{PeerError::PeerLeft{}}, "motparten lämnade innan förbindelsen kom upp"},
        {{PeerError::MotpartenBorta{true}}, "motparten försvann under uppkopplingen"},
        {{PeerError::MotpartenBorta{false}}, "motparten försvann under uppkopplingen"},
        {{PeerError::Omstartad{}}, "uppkopplingen började om medan den pågick"},
        {{PeerError::ConnectionFailed{}}, "förbindelsen kunde inte etableras"},
        {{PeerError::UdpBlocked{"port 3478 mot t"}},
         "Nätet släpper inte igenom UDP-trafik. Kundens it-avdelning måste tillåta UDP port 3478 mot t"},
        {{PeerError::TooLarge{15361, 15360}}, "meddelandet är för stort (15361 bytes, taket är 15360)"},
        // Not the code's fault: its text must not send the customer to the code.
        {{PeerError::CertificateMismatch{}}, "motpartens DTLS-certifikat stämmer inte med erbjudandets fingeravtryck"},
        // The technician's comings and goings, not the network.
        {{PeerError::SetupCapReached{}},
         "motparten försvann och kom tillbaka för många gånger, förbindelsen kom aldrig upp"},
        {{PeerError::Signaling{signaling::SignalingError{signaling::SignalingError::Disconnected{}}}},
         "anslutningen bröts"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text) << c.error.variant_name();
    EXPECT_EQ(PeerError{PeerError::CertificateMismatch{}}.variant_name(), "CertificateMismatch");
}

class NamedChannel : public webrtc::DataChannel {
public:
    NamedChannel(asio::any_io_executor ex, std::string label) : label_(std::move(label)), events_(ex) {}
    ravlon_grund::Result<std::string> label() const override { return label_; }
    webrtc::DataChannelState ready_state() const override { return webrtc::DataChannelState::Open; }
    ravlon_grund::Result<std::uint64_t> buffered_amount() const override {
        return ravlon_grund::fail("kanalen är borta");
    }
    ravlon_grund::Result<void> send(std::span<const std::uint8_t>) override { return {}; }
    void close() override {}
    webrtc::Queue<webrtc::ChannelEvent>& events() override { return events_; }

private:
    std::string label_;
    webrtc::Queue<webrtc::ChannelEvent> events_;
};

TEST(Peer, TakeChannelByLabel) {
    asio::io_context io;
    auto first = std::make_shared<NamedChannel>(io.get_executor(), "ravlon.control");
    auto other = std::make_shared<NamedChannel>(io.get_executor(), "ravlon.input");
    auto second = std::make_shared<NamedChannel>(io.get_executor(), "ravlon.control");
    const std::vector<peer::AnnouncedChannel> list = {
        {"ravlon.control", first}, {"ravlon.input", other}, {"ravlon.control", second}};
    struct Case {
        const char* label;
        webrtc::DataChannelPtr want;
    };
    for (const Case& c : std::vector<Case>{{"ravlon.control", first},
                                           {"ravlon.input", other},
                                           {"Ravlon.Control", nullptr},
                                           {"ravlon.control ", nullptr},
                                           {"ravlon.files", nullptr}}) {
        auto got = peer::take_channel_by_label(list, c.label);
        if (c.want) {
            ASSERT_TRUE(got) << c.label;
            EXPECT_EQ(*got, c.want) << c.label;
        } else {
            ASSERT_FALSE(got) << c.label;
            EXPECT_EQ(got.error().display(), std::string("WebRTC-fel: motparten öppnade aldrig ") + c.label);
        }
    }
}

TEST(Peer, BufferedAmountOfAFailedQueryIsZero) {
    asio::io_context io;
    auto ch = std::make_shared<NamedChannel>(io.get_executor(), "ravlon.video");
    run(io, [&]() -> asio::awaitable<void> { EXPECT_EQ(co_await peer::buffered_amount(ch), 0u); });
}

// A channel whose send buffer empties by one message per look: first what the
// stack holds (its buffered amount), then what it passed on and its transport
// has not yet taken. It closes `looks_to_close` looks after close() was called
// (never when 0).
class DrainingChannel : public NamedChannel {
public:
    DrainingChannel(asio::any_io_executor ex, webrtc::DataChannelState state, int buffered, int passed_on,
                    int looks_to_close)
        : NamedChannel(ex, "ravlon.control"),
          state_(state),
          buffered_(buffered),
          passed_on_(passed_on),
          looks_to_close_(looks_to_close) {}
    webrtc::DataChannelState ready_state() const override {
        if (closing_ && looks_to_close_ > 0 && --looks_to_close_ == 0) state_ = webrtc::DataChannelState::Closed;
        return state_;
    }
    ravlon_grund::Result<std::uint64_t> buffered_amount() const override {
        return static_cast<std::uint64_t>(buffered_);
    }
    ravlon_grund::Result<std::uint64_t> unsent_amount() const override {
        if (buffered_ > 0)
            --buffered_;
        else if (passed_on_ > 0)
            --passed_on_;
        return static_cast<std::uint64_t>(buffered_ + passed_on_);
    }
    void close() override {
        closed_with_unsent_ = unsent_now();
        if (other_) other_unsent_at_close_ = other_->unsent_now();
        closing_ = true;
        state_ = webrtc::DataChannelState::Closing;
    }
    int unsent_now() const { return buffered_ + passed_on_; }
    int closed_with_unsent() const { return closed_with_unsent_; }
    bool closing() const { return closing_; }
    // What `other` had not yet sent when this one was closed.
    void watch(const DrainingChannel* other) { other_ = other; }
    int other_unsent_at_close() const { return other_unsent_at_close_; }

private:
    mutable webrtc::DataChannelState state_;
    mutable int buffered_;
    mutable int passed_on_;
    mutable int looks_to_close_;
    bool closing_ = false;
    int closed_with_unsent_ = -1;
    const DrainingChannel* other_ = nullptr;
    int other_unsent_at_close_ = -1;
};

TEST(Peer, AChannelIsClosedOnlyOnceItsLastMessageHasLeft) {
    using State = webrtc::DataChannelState;
    struct Case {
        const char* what;
        State state;
        int buffered;
        int passed_on;
        int looks_to_close;
        bool closes;  // close() is called
        bool closed;  // the result
    };
    const std::vector<Case> cases = {
        {"drains, then the far side takes the close", State::Open, 5, 0, 3, true, true},
        {"nothing buffered", State::Open, 0, 0, 1, true, true},
        {"passed on by the stack, not yet taken by its transport", State::Open, 0, 4, 1, true, true},
        {"both", State::Open, 2, 3, 1, true, true},
        {"the far side never answers: given up at the bound", State::Open, 2, 0, 0, true, false},
        {"never opened: nothing to wait for", State::Connecting, 0, 0, 1, false, false},
        {"already closed", State::Closed, 0, 0, 0, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        asio::io_context io;
        ravlon_grund::testing::FakeClock clock;
        auto ch =
            std::make_shared<DrainingChannel>(io.get_executor(), c.state, c.buffered, c.passed_on, c.looks_to_close);
        const webrtc::DataChannelPtr as_channel = ch;
        const auto start = clock.now();
        run(io, [&]() -> asio::awaitable<void> {
            EXPECT_EQ(co_await peer::close_when_sent(as_channel, clock, std::chrono::milliseconds(1000)), c.closed);
        });
        EXPECT_EQ(ch->closing(), c.closes);
        if (c.closes) {
            EXPECT_EQ(ch->closed_with_unsent(), 0);
        }
        EXPECT_LE(clock.now() - start, std::chrono::milliseconds(1010));
    }
}

TEST(Peer, VideoSection) {
    struct Case {
        const char* sdp;
        bool video;
    };
    for (const Case& c : std::vector<Case>{{"v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n", true},
                                           {"v=0\nm=video 9 UDP/TLS/RTP/SAVPF 96", true},
                                           {"v=0\r\n m=video 9 UDP/TLS/RTP/SAVPF 96\r\n", false},
                                           {"v=0\r\nM=VIDEO 9 UDP/TLS/RTP/SAVPF 96\r\n", false},
                                           {"v=0\r\nm=video\r\n", false},
                                           {"v=0\r\nm=application 9 UDP/DTLS/SCTP x\r\n", false},
                                           {"", false}})
        EXPECT_EQ(peer::has_video_section(c.sdp), c.video) << c.sdp;
}

TEST(Peer, OfferedPayloadType) {
    struct Case {
        const char* sdp;
        std::optional<int> pt;
    };
    for (const Case& c : std::vector<Case>{
             {"m=video 9 X 96 98\r\na=rtpmap:96 H264/90000\r\na=rtpmap:98 H264/90000\r\n"
              "a=fmtp:98 packetization-mode=1\r\n",
              98},
             {"m=video 9 X 96\r\na=rtpmap:96 h264/90000\r\n", 96},
             {"m=video 9 X 97\r\na=rtpmap:97 VP8/90000\r\n", std::nullopt},
             {"m=audio 9 X 96\r\na=rtpmap:96 H264/90000\r\nm=video 9 X 97\r\na=rtpmap:97 VP8/90000\r\n", std::nullopt},
         })
        EXPECT_EQ(peer::offered_h264_payload_type(c.sdp), c.pt) << c.sdp;
}

TEST(Peer, ChosenH264FormatKeepsItsOwnParameters) {
    struct Case {
        const char* name;
        const char* sdp;
        int pt;
        bool high;
        std::vector<std::pair<std::string, std::string>> fmtp;
    };
    const std::string browser =
        "m=video 9 X 102 104 106 108\r\n"
        "a=rtpmap:102 H264/90000\r\na=fmtp:102 "
        "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f\r\n"
        "a=rtpmap:104 H264/90000\r\na=fmtp:104 "
        "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
        "a=rtpmap:106 H264/90000\r\na=fmtp:106 "
        "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=4d001f\r\n"
        "a=rtpmap:108 H264/90000\r\na=fmtp:108 "
        "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=f4001f\r\n";
    const std::string with_high = browser +
                                  "a=rtpmap:110 H264/90000\r\n"
                                  "a=fmtp:110 packetization-mode=1;profile-level-id=640034;packetization-mode=0\r\n";
    const Case cases[] = {
        {"constrained baseline among baseline, main and 4:4:4",
         browser.c_str(),
         104,
         false,
         {{"level-asymmetry-allowed", "1"}, {"packetization-mode", "1"}, {"profile-level-id", "42e01f"}}},
        {"high where offered; a repeated parameter once",
         with_high.c_str(),
         110,
         true,
         {{"packetization-mode", "1"}, {"profile-level-id", "640034"}}},
        {"mode 0 only",
         "m=video 9 X 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 profile-level-id=640034\r\n",
         96,
         true,
         {{"profile-level-id", "640034"}}},
    };
    for (const auto& c : cases) {
        auto f = peer::choose_h264_format(c.sdp);
        ASSERT_TRUE(f.has_value()) << c.name;
        EXPECT_EQ(f->payload_type, c.pt) << c.name;
        EXPECT_EQ(f->high_profile, c.high) << c.name;
        EXPECT_EQ(f->fmtp, c.fmtp) << c.name;
    }
}

// An offer as the technician's console makes it: one video section, the data
// channels, and an overlay candidate line that must not reach the stack.
const std::string offer_with_video =
    "v=0\r\no=- 7146752391513115645 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=ice-options:trickle\r\n"
    "a=group:BUNDLE video0 application1\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\na=setup:actpass\r\n"
    "a=ice-ufrag:jOIJjuh1T645oLMesf7SvhgGK39vo7h/\r\na=ice-pwd:/NAwuWk/apoTTI0nxHrmJlxrasYGDJNG\r\n"
    "a=rtcp-mux\r\na=rtcp-rsize\r\na=sendrecv\r\na=rtpmap:96 H264/90000\r\na=rtcp-fb:96 nack\r\n"
    "a=rtcp-fb:96 nack pli\r\na=rtcp-fb:96 ccm fir\r\na=rtcp-fb:96 transport-cc\r\n"
    "a=fmtp:96 packetization-mode=1;profile-level-id=640034;level-asymmetry-allowed=1\r\na=mid:video0\r\n"
    "a=candidate:1 1 UDP 2015363583 100.100.1.2 40000 typ host\r\n"
    "a=fingerprint:sha-256 "
    "B2:26:C2:A3:74:FE:9C:48:38:AA:D5:0F:9D:32:D9:12:11:DC:9F:75:F4:ED:69:C0:8B:95:1F:1C:17:EC:49:D5\r\n"
    "a=rtcp-mux-only\r\n"
    "m=application 0 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=setup:actpass\r\n"
    "a=ice-ufrag:jOIJjuh1T645oLMesf7SvhgGK39vo7h/\r\na=ice-pwd:/NAwuWk/apoTTI0nxHrmJlxrasYGDJNG\r\n"
    "a=bundle-only\r\na=mid:application1\r\na=sctp-port:5000\r\n"
    "a=fingerprint:sha-256 "
    "B2:26:C2:A3:74:FE:9C:48:38:AA:D5:0F:9D:32:D9:12:11:DC:9F:75:F4:ED:69:C0:8B:95:1F:1C:17:EC:49:D5\r\n";

const std::string offer_without_video =
    "v=0\r\no=- 7146752391513115645 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=ice-options:trickle\r\n"
    "a=group:BUNDLE application0\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=setup:actpass\r\n"
    "a=ice-ufrag:jOIJjuh1T645oLMesf7SvhgGK39vo7h/\r\na=ice-pwd:/NAwuWk/apoTTI0nxHrmJlxrasYGDJNG\r\n"
    "a=mid:application0\r\na=sctp-port:5000\r\n"
    "a=fingerprint:sha-256 "
    "B2:26:C2:A3:74:FE:9C:48:38:AA:D5:0F:9D:32:D9:12:11:DC:9F:75:F4:ED:69:C0:8B:95:1F:1C:17:EC:49:D5\r\n";

// One attempt's state around a real (unconnected) peer connection. Each test
// uses its own session id: the handshake count lives as long as the process.
class HandleSignal : public ::testing::Test {
protected:
    void SetUp() override {
        static crypto::SessionIdValue next = 0x5eed0000;
        pairing.session = ++next;
        pairing.code = 12345678;
        auto made = webrtc::PeerConnection::create(io.get_executor(), {});
        ASSERT_TRUE(made) << made.error().display();
        pc = *made;
    }
    void TearDown() override {
        if (pc) pc->close();
    }

    signaling::SignalPayload offer(const std::string& sdp, std::uint32_t code) {
        auto password = crypto::pairing_password(pairing.session, code);
        auto a = crypto::start_exchange(crypto::Side::A, pairing.session, password, crypto::pake_constants::identity_a,
                                        crypto::pake_constants::identity_b, crypto::os_random());
        return {signaling::SignalPayload::Offer{sdp, {a.message.begin(), a.message.end()}}};
    }

    peer::PeerResult<void> handle(signaling::SignalPayload p) {
        peer::PeerResult<void> out;
        run(io, [&]() -> asio::awaitable<void> {
            out = co_await peer::handle_signal(std::move(p), *pc, client, pairing, media);
        });
        io.restart();
        return out;
    }

    std::uint32_t count() {
        auto locked = crypto::lock_handshake_table();
        auto* e = locked.find(pairing.session, pairing.code);
        return e ? e->count : 0;
    }

    asio::io_context io;
    webrtc::PeerConnectionPtr pc;
    signaling::SignalingClient client;  // never connected: every send fails
    crypto::PairingContext pairing;
    peer::MediaState media;
};

TEST_F(HandleSignal, AnswerIsDroppedWithAWarning) {
    rlog::Capture capture;
    auto r = handle({signaling::SignalPayload::Answer{"v=0\r\n", {}, {}}});
    EXPECT_TRUE(r);
    EXPECT_EQ(capture.find("en signal som inte hör till rollen kastas").size(), 1u);
    EXPECT_FALSE(pairing.offer_sdp);
}

TEST_F(HandleSignal, ConfirmationBeforeAnyOffer) {
    auto r = handle({signaling::SignalPayload::Bekraftelse{}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (PeerError{PeerError::Verification{crypto::VerificationError::Mismatch}}));
}

TEST_F(HandleSignal, Candidates) {
    struct Case {
        const char* candidate;
        const char* line;
    };
    for (const Case& c : std::vector<Case>{
             {"candidate:1 1 UDP 2015363583 10.200.0.2 40000 typ host", "kunde inte lägga till ICE-kandidat"},
             {"candidate:1 1 UDP 2015363583 100.64.0.1 40000 typ host", "motpartens Tailscale-kandidat kastas"},
             {"candidate:1 1 UDP 2015363583 100.127.255.255 40000 typ host", "motpartens Tailscale-kandidat kastas"},
         }) {
        rlog::Capture capture;
        auto r = handle({signaling::SignalPayload::IceCandidate{c.candidate, "video0", 0}});
        EXPECT_TRUE(r);
        EXPECT_EQ(capture.find("motpartens ICE-kandidat").size(), 1u);
        auto lines = capture.find(c.line);
        ASSERT_EQ(lines.size(), 1u) << c.candidate;
        EXPECT_EQ(lines[0].level, rlog::Level::Debug);
    }
}

TEST_F(HandleSignal, BrokenPakeMessage) {
    auto o = offer(offer_with_video, pairing.code);
    std::get<signaling::SignalPayload::Offer>(o.kind).pake.pop_back();
    auto r = handle(std::move(o));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (PeerError{PeerError::Verification{crypto::VerificationError::Pake}}));
    EXPECT_EQ(count(), 1u);
    EXPECT_FALSE(pc->has_remote_description());
}

TEST_F(HandleSignal, FourthUnconfirmedOfferIsRefusedBeforeAnySdpWork) {
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(crypto::handshake_table().begin_handshake(pairing.session, pairing.code));
    rlog::Capture capture;
    auto r = handle(offer(offer_with_video, pairing.code));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (PeerError{PeerError::Verification{crypto::VerificationError::Mismatch}}));
    EXPECT_FALSE(pc->has_remote_description());
    EXPECT_FALSE(pairing.offer_sdp);
    EXPECT_EQ(capture.find("för många handskakningar utan bekräftelse, avbryter").size(), 1u);
}

TEST_F(HandleSignal, SecondOfferIsHandedBack) {
    pairing.offer_sdp = "v=0\r\n";
    auto second = offer(offer_with_video, pairing.code);
    auto r = handle(second);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), PeerError{PeerError::NyttErbjudande{second}});
    EXPECT_EQ(count(), 0u);
    EXPECT_FALSE(pc->has_remote_description());
}

struct TrackCase {
    const char* name;
    bool video_in_offer;
    bool h264_usable;
    bool track;
};

class ScreenTrack : public HandleSignal, public ::testing::WithParamInterface<TrackCase> {};

// The answer goes as far as the send, which fails without a server.
TEST_P(ScreenTrack, AddedOnlyWithVideoAndACodec) {
    const auto& c = GetParam();
    if (c.h264_usable) media.codecs = {ravlon_proto::proto::VideoCodec::H264};
    const std::string& sdp = c.video_in_offer ? offer_with_video : offer_without_video;
    rlog::Capture capture;
    auto r = handle(offer(sdp, pairing.code));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().variant_name(), "Signaling");
    EXPECT_EQ(pairing.offer_sdp, sdp);  // stored as received, overlay line and all
    EXPECT_TRUE(pairing.binding_key);
    EXPECT_FALSE(pairing.confirmed);
    EXPECT_EQ(media.screen.has_value(), c.track);
    EXPECT_EQ(capture.find("skickar skärmen som video").size(), c.track ? 1u : 0u);
    auto answer = pc->local_description();
    ASSERT_TRUE(answer);
    auto has = [&](const char* line) { return answer->find(line) != std::string::npos; };
    if (c.track) {
        for (const char* line :
             {"a=rtcp-fb:96 nack\r\n", "a=rtcp-fb:96 nack pli\r\n", "a=rtcp-fb:96 ccm fir\r\n", "a=sendrecv\r\n"})
            EXPECT_TRUE(has(line)) << line;
        // The offer has no transport-wide-cc extension, so no feedback on it either.
        EXPECT_FALSE(has("transport-cc"));
        EXPECT_FALSE(has("a=inactive"));
    } else {
        // Without our track the technician's screen may still come to us, but
        // nothing of ours goes out.
        EXPECT_FALSE(has("a=sendrecv") || has("a=sendonly"));
    }
}

INSTANTIATE_TEST_SUITE_P(Peer, ScreenTrack,
                         ::testing::Values(TrackCase{"video_and_h264", true, true, true},
                                           TrackCase{"video_without_codec", true, false, false},
                                           TrackCase{"no_video_section", false, true, false}),
                         [](const ::testing::TestParamInfo<TrackCase>& p) { return std::string(p.param.name); });

// An offer of a browser's shape: one receiving video section with its H.264
// formats (High and Constrained Baseline, or Baseline only), each with RTX,
// the browser's header extensions or none, and the data channels.
std::string browser_offer(bool high, bool extensions, const std::string& extra_fmtp = "") {
    std::string sdp =
        "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n"
        "a=extmap-allow-mixed\r\na=msid-semantic: WMS\r\n";
    sdp += high ? "m=video 9 UDP/TLS/RTP/SAVPF 96 97 102 103\r\n" : "m=video 9 UDP/TLS/RTP/SAVPF 102 103\r\n";
    sdp +=
        "c=IN IP4 0.0.0.0\r\na=rtcp:9 IN IP4 0.0.0.0\r\na=ice-ufrag:Wb3n\r\na=ice-pwd:x9Kd2mQp7LrT4vYz8NcB1fHs\r\n"
        "a=ice-options:trickle\r\n"
        "a=fingerprint:sha-256 "
        "6B:8B:F0:65:5F:78:E2:51:3B:AC:6F:F3:3F:46:1B:35:DC:B8:5F:64:1A:24:C2:43:F0:A1:58:D0:A1:2C:19:08\r\n"
        "a=setup:actpass\r\na=mid:0\r\n";
    if (extensions)
        sdp +=
            "a=extmap:1 urn:ietf:params:rtp-hdrext:toffset\r\n"
            "a=extmap:2 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time\r\n"
            "a=extmap:3 urn:3gpp:video-orientation\r\n"
            "a=extmap:4 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
            "a=extmap:5 http://www.webrtc.org/experiments/rtp-hdrext/playout-delay\r\n"
            "a=extmap:6 http://www.webrtc.org/experiments/rtp-hdrext/video-content-type\r\n"
            "a=extmap:7 http://www.webrtc.org/experiments/rtp-hdrext/video-timing\r\n"
            "a=extmap:8 http://www.webrtc.org/experiments/rtp-hdrext/color-space\r\n"
            "a=extmap:9 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
            "a=extmap:10 urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id\r\n"
            "a=extmap:11 urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id\r\n";
    sdp += "a=recvonly\r\na=rtcp-mux\r\na=rtcp-rsize\r\n";
    auto format = [&](int pt, const char* profile) {
        sdp += fmt::format("a=rtpmap:{0} H264/90000\r\na=rtcp-fb:{0} goog-remb\r\n", pt);
        if (extensions) sdp += fmt::format("a=rtcp-fb:{} transport-cc\r\n", pt);
        sdp += fmt::format(
            "a=rtcp-fb:{0} ccm fir\r\na=rtcp-fb:{0} nack\r\na=rtcp-fb:{0} nack pli\r\n"
            "a=fmtp:{0} level-asymmetry-allowed=1;packetization-mode=1;profile-level-id={1}{2}\r\n"
            "a=rtpmap:{3} rtx/90000\r\na=fmtp:{3} apt={0}\r\n",
            pt, profile, extra_fmtp, pt + 1);
    };
    if (high) format(96, "640034");
    format(102, "42e01f");
    sdp +=
        "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=ice-ufrag:Wb3n\r\n"
        "a=ice-pwd:x9Kd2mQp7LrT4vYz8NcB1fHs\r\na=ice-options:trickle\r\n"
        "a=fingerprint:sha-256 "
        "6B:8B:F0:65:5F:78:E2:51:3B:AC:6F:F3:3F:46:1B:35:DC:B8:5F:64:1A:24:C2:43:F0:A1:58:D0:A1:2C:19:08\r\n"
        "a=setup:actpass\r\na=mid:1\r\na=sctp-port:5000\r\na=max-message-size:262144\r\n";
    return sdp;
}

// The lines of one media section of an SDP, the m= line first.
std::vector<std::string> section_lines(const std::string& sdp, std::string_view m) {
    std::vector<std::string> out;
    bool in = false;
    std::size_t pos = 0;
    while (pos < sdp.size()) {
        auto end = sdp.find("\r\n", pos);
        if (end == std::string::npos) end = sdp.size();
        std::string line = sdp.substr(pos, end - pos);
        pos = end + 2;
        if (line.starts_with("m=")) in = line.starts_with(m);
        if (in) out.push_back(line);
    }
    return out;
}

struct BrowserCase {
    const char* name;
    bool high;
    bool extensions;
    const char* extra_fmtp;
    int pt;
};

class BrowserAnswer : public HandleSignal, public ::testing::WithParamInterface<BrowserCase> {};

// The answer to a browser takes the header extensions we write (with the
// offer's ids) but not transport-wide congestion control, nor its feedback,
// names the track in an a=msid line, keeps the chosen format whatever else its fmtp says, and
// names the rates the browser is to send that format at.
TEST_P(BrowserAnswer, ExtensionsMsidAndFeedback) {
    const auto& c = GetParam();
    media.codecs = {ravlon_proto::proto::VideoCodec::H264};
    auto r = handle(offer(browser_offer(c.high, c.extensions, c.extra_fmtp), pairing.code));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().variant_name(), "Signaling");  // no server: the answer went as far as the send
    ASSERT_TRUE(media.screen);
    auto answer = pc->local_description();
    ASSERT_TRUE(answer);
    const auto video = section_lines(*answer, "m=video ");
    ASSERT_FALSE(video.empty());
    // The chosen format alone: no retransmission format (RTX), nor a stream
    // to carry it, so that only our own sender answers NACKs.
    EXPECT_EQ(video[0], fmt::format("m=video 9 UDP/TLS/RTP/SAVPF {}", c.pt));
    auto count = [&](const std::vector<std::string>& lines, auto pred) {
        return std::count_if(lines.begin(), lines.end(), pred);
    };
    EXPECT_EQ(count(video,
                    [](const std::string& l) {
                        return l.find(" rtx/") != std::string::npos || l.starts_with("a=ssrc-group:");
                    }),
              0);
    std::vector<std::string> extmaps;
    for (const auto& l : video)
        if (l.starts_with("a=extmap:")) extmaps.push_back(l);
    const std::vector<std::string> expected =
        c.extensions ? std::vector<std::string>{"a=extmap:5 http://www.webrtc.org/experiments/rtp-hdrext/playout-delay",
                                                "a=extmap:9 urn:ietf:params:rtp-hdrext:sdes:mid",
                                                "a=extmap:10 urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id",
                                                "a=extmap:11 urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id"}
                     : std::vector<std::string>{};
    std::sort(extmaps.begin(), extmaps.end(), [](const std::string& a, const std::string& b) {
        return std::stoi(a.substr(9)) < std::stoi(b.substr(9));
    });
    EXPECT_EQ(extmaps, expected);
    EXPECT_EQ(count(video, [](const std::string& l) { return l == "a=msid:ravlon-skarm ravlon-skarm-video"; }), 1);
    EXPECT_EQ(
        count(section_lines(*answer, "m=application "), [](const std::string& l) { return l.starts_with("a=msid:"); }),
        0);
    EXPECT_EQ(count(video, [](const std::string& l) { return l.find("transport-cc") != std::string::npos; }), 0);
    EXPECT_EQ(count(video, [&](const std::string& l) { return l == fmt::format("a=rtpmap:{} H264/90000", c.pt); }), 1);
    for (const auto& l : video) {
        if (!l.starts_with("a=fmtp:")) continue;
        for (const char* foreign : {"payload", "clock-rate", "encoding-name"})
            EXPECT_EQ(l.find(foreign), std::string::npos) << l;
    }
    // The stack took the answer with the rates a browser sends the chosen format at.
    EXPECT_EQ(count(video,
                    [&](const std::string& l) {
                        return l.starts_with(fmt::format("a=fmtp:{} ", c.pt)) &&
                               l.ends_with(
                                   ";x-google-min-bitrate=100;x-google-start-bitrate=2000;"
                                   "x-google-max-bitrate=2500");
                    }),
              1);
    // The sender writes what the answer took.
    std::vector<webrtc::HeaderExtension> taken;
    if (c.extensions)
        taken = {{5, std::string(webrtc::kExtensionPlayoutDelay)},
                 {9, std::string(webrtc::kExtensionMid)},
                 {10, std::string(webrtc::kExtensionRtpStreamId)},
                 {11, std::string(webrtc::kExtensionRepairedRtpStreamId)}};
    EXPECT_EQ(media.screen->track->header_extensions(), taken);
    EXPECT_EQ(media.screen->track->mid(), "0");
}

INSTANTIATE_TEST_SUITE_P(Peer, BrowserAnswer,
                         ::testing::Values(BrowserCase{"high_and_constrained_baseline_with_extensions", true, true, "",
                                                       96},
                                           BrowserCase{"high_and_constrained_baseline_without", true, false, "", 96},
                                           BrowserCase{"baseline_only_with_extensions", false, true, "", 102},
                                           BrowserCase{"baseline_only_without", false, false, "", 102},
                                           BrowserCase{"fmtp_naming_other_caps_fields", true, true,
                                                       ";payload=99;clock-rate=8000;encoding-name=VP8", 96}),
                         [](const ::testing::TestParamInfo<BrowserCase>& p) { return std::string(p.param.name); });

TEST(Peer, OfferedVideoSection) {
    struct Case {
        const char* name;
        const char* sdp;
        std::string mid;
        std::vector<webrtc::HeaderExtension> taken;
    };
    const Case cases[] = {
        {"directions, attributes, foreign uris, the two-byte range, repeats",
         "m=audio 9 X 111\r\na=mid:a\r\na=extmap:1 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
         "m=video 9 X 96\r\na=mid:v\r\na=extmap:2/recvonly urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
         "a=extmap:3 http://www.webrtc.org/experiments/rtp-hdrext/playout-delay\r\n"
         "a=extmap:15 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
         "a=extmap:4 urn:ietf:params:rtp-hdrext:toffset\r\n"
         "a=extmap:5 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
         "a=extmap:3 urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id\r\n"
         "a=extmap:x urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id\r\n"
         "a=extmap:6 urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id attr\r\n"
         "m=video 9 X 97\r\na=mid:w\r\na=extmap:7 urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id\r\n",
         "v",
         {{3, std::string(webrtc::kExtensionPlayoutDelay)}, {5, std::string(webrtc::kExtensionMid)}}},
        {"no video section", "m=application 9 X y\r\na=mid:0\r\n", "", {}},
    };
    for (const auto& c : cases) {
        auto got = peer::offered_video_section(c.sdp);
        EXPECT_EQ(got.mid, c.mid) << c.name;
        EXPECT_EQ(got.extensions, c.taken) << c.name;
    }
}

TEST_F(HandleSignal, NoSecondTrackOnALaterOffer) {
    media.codecs = {ravlon_proto::proto::VideoCodec::H264};
    auto first = handle(offer(offer_with_video, pairing.code));
    ASSERT_TRUE(media.screen);
    auto slot = media.screen->track;
    pc->close();
    auto made = webrtc::PeerConnection::create(io.get_executor(), {});
    ASSERT_TRUE(made);
    pc = *made;
    pairing = crypto::PairingContext{pairing.session, pairing.code, {}, {}, false};
    rlog::Capture capture;
    auto again = handle(offer(offer_with_video, pairing.code));
    EXPECT_EQ(media.screen->track, slot);
    EXPECT_TRUE(capture.find("skickar skärmen som video").empty());
}

}  // namespace

namespace {

TEST(Peer, StackConfig) {
    std::vector<signaling::IceServer> servers = {
        {{"stun:stun.example.net:19302", "stun:second:1"}, std::nullopt, std::nullopt},
        {{"turn:10.0.0.5?transport=udp", "turns:t.example.net:443?transport=tcp", "stuns:x:1"},
         "1700000000:kund",
         "p@ss/ord"},
    };
    auto config = peer::stack_config(servers);
    EXPECT_EQ(config.stun_server, "stun://stun.example.net:19302");
    EXPECT_EQ(config.turn_servers,
              (std::vector<std::string>{"turn://1700000000%3Akund:p%40ss%2Ford@10.0.0.5:3478?transport=udp",
                                        "turns://1700000000%3Akund:p%40ss%2Ford@t.example.net:443?transport=tcp"}));
    EXPECT_FALSE(config.relay_only);
    EXPECT_FALSE(peer::stack_config({{{"stun:h"}, {}, {}}}).turn_servers.size());
    EXPECT_EQ(peer::stack_config({{{"stun:h"}, {}, {}}}).stun_server, "stun://h:3478");
}

TEST(Peer, RelayOnlyWhenTheVariableIsExactlyOne) {
    struct Case {
        const char* value;
        bool forced;
    };
    for (const Case& c :
         std::vector<Case>{{"1", true}, {"true", false}, {" 1", false}, {"1 ", false}, {"", false}, {nullptr, false}}) {
        if (c.value)
            setenv("RAVLON_TVINGA_RELA", c.value, 1);
        else
            unsetenv("RAVLON_TVINGA_RELA");
        EXPECT_EQ(peer::relay_forced_by_environment(), c.forced) << (c.value ? c.value : "(unset)");
    }
    unsetenv("RAVLON_TVINGA_RELA");
}

}  // namespace

namespace {

using SignalItem = signaling::SignalingResult<signaling::SignalEvent>;
using namespace std::chrono_literals;

struct SetupCase {
    const char* name;
    std::optional<SignalItem> event;  // none: the feed just ends
    std::chrono::milliseconds deadline;
    PeerError want;
    bool pairs_reported = false;  // the failure report of the pairs ICE tried
    bool skipped_first = false;   // a skipped frame (a ping) comes before the event
};

// The set-up's answers to what the signalling connection says, and to a
// deadline that has already passed (no candidate of ours: blocked UDP).
class SetupOutcome : public ::testing::TestWithParam<SetupCase> {};

TEST_P(SetupOutcome, Ends) {
    const auto& c = GetParam();
    asio::io_context io;
    peer::SignalFeed feed{std::make_shared<signaling::SignalingClient>(),
                          std::make_shared<webrtc::Queue<peer::SignalItem>>(io.get_executor())};
    if (c.skipped_first) feed.events->push(peer::SignalItem{peer::SignalSkipped{}});
    if (c.event) feed.events->push(*c.event);
    feed.events->close();
    peer::JoinData join{{0x5e7u}, {}};
    ravlon_grund::testing::FakeClock clock;
    peer::ConnectOptions options;
    options.deadline = c.deadline;
    options.clock = &clock;
    rlog::Capture capture;
    std::optional<peer::PeerResult<peer::Connection>> out;
    run(io, [&]() -> asio::awaitable<void> {
        auto connecting = peer::connect_with_feed(join, feed, 12345678, {}, options);
        out = co_await std::move(connecting);
    });
    ASSERT_TRUE(out);
    ASSERT_FALSE(*out);
    EXPECT_EQ(out->error(), c.want) << out->error().display();
    EXPECT_EQ(!capture.find("uppkopplingen kom inte upp, ICE provade").empty(), c.pairs_reported);
}

const auto disconnected = signaling::SignalingError{signaling::SignalingError::Disconnected{}};

INSTANTIATE_TEST_SUITE_P(
    Peer, SetupOutcome,
    ::testing::Values(SetupCase{"away",
                                SignalItem{signaling::SignalEvent{signaling::SignalEvent::PeerAway{false}}},
                                30s,
                                {PeerError::MotpartenBorta{false}}},
                      SetupCase{"restarting",
                                SignalItem{signaling::SignalEvent{signaling::SignalEvent::PeerAway{true}}},
                                30s,
                                {PeerError::MotpartenBorta{true}}},
                      SetupCase{"left",
                                SignalItem{signaling::SignalEvent{signaling::SignalEvent::PeerLeft{}}},
                                30s,
                                {PeerError::PeerLeft{}}},
                      SetupCase{"left_after_a_ping",
                                SignalItem{signaling::SignalEvent{signaling::SignalEvent::PeerLeft{}}},
                                30s,
                                {PeerError::PeerLeft{}},
                                false,
                                true},
                      SetupCase{"signalling_error",
                                SignalItem{tl::unexpected(disconnected)},
                                30s,
                                {PeerError::Signaling{disconnected}}},
                      SetupCase{"signalling_gone", std::nullopt, 30s, {PeerError::Signaling{disconnected}}},
                      SetupCase{"deadline_without_candidates",
                                SignalItem{signaling::SignalEvent{signaling::SignalEvent::PeerLeft{}}},
                                0s,
                                {PeerError::UdpBlocked{"utgående"}},
                                true}),
    [](const ::testing::TestParamInfo<SetupCase>& p) { return std::string(p.param.name); });

// A server that says the technician came back, again and again, renews the
// set-up's deadline each time, but the set-up still ends at its cap, and says
// so: without a candidate of ours it is still not blocked UDP. On the fake
// clock a wait that nothing ends jumps to its deadline, so the server answers
// every wait with a return that comes just as the deadline does, the latest a
// renewal can be; it gives up after 100 returns.
TEST(PeerSetup, ReturnsRenewTheDeadlineOnlyUpToTheCap) {
    asio::io_context io;
    peer::SignalFeed feed{std::make_shared<signaling::SignalingClient>(),
                          std::make_shared<webrtc::Queue<peer::SignalItem>>(io.get_executor())};
    peer::JoinData join{{0x5e7u}, {}};
    ravlon_grund::testing::FakeClock clock;
    peer::ConnectOptions options;
    options.deadline = 300ms;
    options.clock = &clock;
    const auto start = clock.now();
    std::optional<peer::PeerResult<peer::Connection>> out;
    run(io, [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto server = [&]() -> asio::awaitable<void> {
            // A turn of the loop at a time: a return pushed now comes in the
            // turn in which a wait the set-up has just begun jumps.
            for (int returns = 0; !out && returns < 100;) {
                if (feed.events->size() == 0) {
                    feed.events->push(SignalItem{signaling::SignalEvent{signaling::SignalEvent::PeerReturned{}}});
                    ++returns;
                }
                co_await asio::post(ex, asio::use_awaitable);
            }
            feed.events->close();
        };
        asio::co_spawn(ex, server(), asio::detached);
        auto connecting = peer::connect_with_feed(join, feed, 12345678, {}, options);
        out = co_await std::move(connecting);
    });
    ASSERT_TRUE(out);
    ASSERT_FALSE(*out);
    EXPECT_EQ(out->error(), (PeerError{PeerError::SetupCapReached{}})) << out->error().display();
    EXPECT_EQ(clock.now() - start, 300ms * peer::kSetupDeadlines);
}

// The last message's delivery is made sure of by closing another channel
// once the message has its place in the transport; the channel that carried
// it stays open.
TEST(Peer, DeliveryBeforeLeavingClosesTheBarrierNotTheChannel) {
    using State = webrtc::DataChannelState;
    struct Case {
        const char* what;
        int buffered;
        int passed_on;
        State barrier;
        bool channel_closed;  // close() on the channel itself
    };
    const std::vector<Case> cases = {
        {"still held by the stack", 2, 0, State::Open, false},
        {"passed on, not yet taken by the transport", 0, 3, State::Open, false},
        {"no open barrier: the channel itself, once sent", 1, 2, State::Closed, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        asio::io_context io;
        ravlon_grund::testing::FakeClock clock;
        auto channel = std::make_shared<DrainingChannel>(io.get_executor(), State::Open, c.buffered, c.passed_on, 1);
        auto barrier = std::make_shared<DrainingChannel>(io.get_executor(), c.barrier, 0, 0, 1);
        barrier->watch(channel.get());
        const webrtc::DataChannelPtr as_channel = channel;
        const webrtc::DataChannelPtr as_barrier = barrier;
        run(io, [&]() -> asio::awaitable<void> {
            EXPECT_TRUE(
                co_await peer::deliver_before_leaving(as_channel, as_barrier, clock, std::chrono::milliseconds(1000)));
        });
        EXPECT_EQ(channel->closing(), c.channel_closed);
        EXPECT_EQ(barrier->closing(), !c.channel_closed);
        if (c.channel_closed) {
            EXPECT_EQ(channel->closed_with_unsent(), 0);
        } else {
            EXPECT_EQ(barrier->other_unsent_at_close(), 0);
        }
    }
}

}  // namespace
