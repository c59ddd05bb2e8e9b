#include "ravlon_transport/webrtc/webrtc.hpp"

#include <chrono>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <iterator>
#include <set>
#include <exception>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <gst/gst.h>
#include "ravlon_grund/log.hpp"
#include "ravlon_grund/testing/korning.hpp"
#include "ravlon_grund/testing/miljo.hpp"
#include "ravlon_grund/testing/tempmapp.hpp"
#include "ravlon_grund/testing/tradar.hpp"
#include "ravlon_grund/vantan.hpp"
#include "ravlon_stream/stream.hpp"
#include "ravlon_transport/video.hpp"

#include "../src/webrtc/webrtc_sdp.hpp"

namespace {

namespace asio = boost::asio;
namespace webrtc = ravlon_transport::webrtc;
namespace rs = ravlon_stream::stream;
using namespace std::chrono_literals;

using ravlon_grund::testing::run;

TEST(WebrtcSdp, MediaSections) {
    const std::string sdp =
        "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=ice-ufrag:sess\r\n"
        "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:video0\r\n"
        "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=ice-ufrag:own\r\na=mid:application1\r\n"
        "m=audio 9 RTP/AVP 0\n";
    auto sections = webrtc::media_sections(sdp);
    ASSERT_EQ(sections.size(), 3u);
    EXPECT_EQ(sections[0].mid, "video0");
    EXPECT_EQ(sections[0].ufrag, "sess");
    EXPECT_EQ(sections[1].mid, "application1");
    EXPECT_EQ(sections[1].ufrag, "own");
    EXPECT_EQ(sections[2].mid, "");
}

// A first start in a new home folder must not scan every plugin on the
// computer for a registry before the first connection: the stack's own
// plugins are loaded by name, and nothing is written to the cache folder.
TEST(WebrtcStart, NoRegistryInANewHome) {
    if (gst_is_initialized()) GTEST_SKIP() << "GStreamer already started in this process";
    ravlon_grund::testing::TempDir home("ravlon-hem");
    ravlon_grund::testing::EnvSetting home_var("HOME", home.path().string());
    ravlon_grund::testing::EnvSetting cache_var("XDG_CACHE_HOME", (home / ".cache").string());
    ravlon_grund::testing::EnvSetting registry_var("GST_REGISTRY_1_0", std::nullopt);
    ravlon_grund::testing::EnvSetting registry_old_var("GST_REGISTRY", std::nullopt);
    ravlon_grund::testing::EnvSetting disable_var("GST_REGISTRY_DISABLE", std::nullopt);
    ASSERT_TRUE(webrtc::ensure_gstreamer());
    EXPECT_EQ(std::getenv("GST_REGISTRY_DISABLE"), nullptr) << "left for the programs we start";
    for (const char* element : {"webrtcbin", "nicesrc", "nicesink", "dtlssrtpenc", "dtlssrtpdec", "sctpenc", "sctpdec",
                                "rtpbin", "rtpfunnel", "rtprtxsend", "rtpstorage", "appsrc", "appsink", "queue"}) {
        GstElementFactory* f = gst_element_factory_find(element);
        EXPECT_NE(f, nullptr) << element;
        if (f) gst_object_unref(f);
    }
    EXPECT_FALSE(std::filesystem::exists(home / ".cache" / "gstreamer-1.0"));
}

TEST(WebrtcSdp, CompleteAnswer) {
    const std::string head = "v=0\r\ns=-\r\nt=0 0\r\n";
    // What a browser may send us at, in kbit/s: from a start that carries a
    // moving screen, as low as a lossy link needs, to a ceiling.
    const std::string rates = "x-google-min-bitrate=100;x-google-start-bitrate=2000;x-google-max-bitrate=2500";
    const std::string video =
        "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:0\r\na=rtpmap:96 H264/90000\r\n"
        "a=rtcp-fb:96 nack pli\r\na=rtcp-fb:96 transport-cc\r\n";
    const std::string cc = "a=extmap:4 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n";
    const std::string cc_directed =
        "a=extmap:4/recvonly http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01 x\r\n";
    const std::string plain_video =
        "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:0\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 " + rates +
        "\r\na=rtcp-fb:96 nack pli\r\n";
    const std::string app = "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:1\r\n";
    const webrtc::TrackIdentity ours{"0", "ravlon-skarm", "ravlon-skarm-video"};
    const std::string msid = "a=msid:ravlon-skarm ravlon-skarm-video\r\n";
    const std::string video_with_msid =
        "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:0\r\n" + msid + "a=rtpmap:96 H264/90000\r\na=rtcp-fb:96 nack pli\r\n";
    const std::string completed_video = "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:0\r\n" + msid +
                                        "a=rtpmap:96 H264/90000\r\na=fmtp:96 " + rates +
                                        "\r\na=rtcp-fb:96 nack pli\r\n";
    struct Case {
        const char* name;
        std::string answer;
        std::optional<webrtc::TrackIdentity> track;
        std::string completed;
    };
    const Case cases[] = {
        {"no extension: no transport-cc; msid after the mid", head + video + app, ours, head + completed_video + app},
        {"with the extension neither it nor the feedback", head + video + cc + app, ours, head + completed_video + app},
        {"nor with a direction and attributes", head + video + cc_directed + app, ours, head + completed_video + app},
        {"no track: no msid", head + video + cc + app, std::nullopt, head + plain_video + app},
        {"an msid already there is not repeated", head + video_with_msid + app, ours, head + completed_video + app},
        {"no mid known: the first video section", head + video + app,
         webrtc::TrackIdentity{"", "ravlon-skarm", "ravlon-skarm-video"}, head + completed_video + app},
        {"LF lines stay LF", "v=0\nm=video 9 X 96\na=mid:v\na=rtpmap:96 H264/90000\na=rtcp-fb:96 transport-cc\n",
         webrtc::TrackIdentity{"v", "s", "t"},
         "v=0\nm=video 9 X 96\na=mid:v\na=msid:s t\na=rtpmap:96 H264/90000\na=fmtp:96 " + rates + "\n"},
        {"an H.264 fmtp line takes the rates after its own parameters",
         head + "m=video 9 X 96\r\na=mid:0\r\na=rtpmap:96 h264/90000\r\n"
                "a=fmtp:96 packetization-mode=1;profile-level-id=42e01f\r\n",
         std::nullopt,
         head +
             "m=video 9 X 96\r\na=mid:0\r\na=rtpmap:96 h264/90000\r\n"
             "a=fmtp:96 packetization-mode=1;profile-level-id=42e01f;" +
             rates + "\r\n"},
        {"other codecs, and H.264 outside a video section, keep their lines",
         head + "m=video 9 X 98 96\r\na=mid:0\r\na=rtpmap:98 VP8/90000\r\na=fmtp:98 x=1\r\n"
                "a=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1\r\n"
                "m=audio 9 X 97\r\na=mid:1\r\na=rtpmap:97 H264/90000\r\na=fmtp:97 y=2\r\n",
         std::nullopt,
         head +
             "m=video 9 X 98 96\r\na=mid:0\r\na=rtpmap:98 VP8/90000\r\na=fmtp:98 x=1\r\n"
             "a=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1;" +
             rates + "\r\nm=audio 9 X 97\r\na=mid:1\r\na=rtpmap:97 H264/90000\r\na=fmtp:97 y=2\r\n"},
        {"no retransmission format, nor its stream",
         head + "m=video 9 UDP/TLS/RTP/SAVPF 96 97 102 103\r\na=mid:0\r\n" + msid +
             "a=rtpmap:96 H264/90000\r\na=rtcp-fb:96 nack pli\r\na=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=96\r\n"
             "a=rtpmap:102 H264/90000\r\na=rtpmap:103 rtx/90000\r\na=fmtp:103 apt=102\r\n"
             "a=ssrc-group:FID 111 222\r\na=ssrc:111 cname:c\r\na=ssrc:222 cname:c\r\na=ssrc:2220 cname:c\r\n" +
             app,
         ours,
         head + "m=video 9 UDP/TLS/RTP/SAVPF 96 102\r\na=mid:0\r\n" + msid + "a=rtpmap:96 H264/90000\r\na=fmtp:96 " +
             rates + "\r\na=rtcp-fb:96 nack pli\r\na=rtpmap:102 H264/90000\r\na=fmtp:102 " + rates +
             "\r\na=ssrc:111 cname:c\r\na=ssrc:2220 cname:c\r\n" + app},
    };
    for (const auto& c : cases) EXPECT_EQ(webrtc::complete_answer(c.answer, c.track), c.completed) << c.name;
}

// What the stack is handed of the technician's offer: transport-wide
// congestion control nowhere, wherever and however it is written.
TEST(WebrtcSdp, WithoutTransportCc) {
    const std::string uri = "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
    struct Case {
        const char* name;
        std::string sdp;
        std::string stack;
    };
    const Case cases[] = {
        {"a browser's video section",
         "v=0\r\nm=video 9 X 96 97\r\na=extmap:3 " + uri +
             "\r\na=extmap:9 urn:ietf:params:rtp-hdrext:sdes:mid\r\na=rtcp-fb:96 transport-cc\r\n"
             "a=rtcp-fb:96 nack\r\na=rtcp-fb:97 transport-cc\r\n",
         "v=0\r\nm=video 9 X 96 97\r\na=extmap:9 urn:ietf:params:rtp-hdrext:sdes:mid\r\na=rtcp-fb:96 nack\r\n"},
        {"at session level, with a direction and attributes, feedback for every format",
         "v=0\r\na=extmap:1/sendrecv " + uri + " x\r\nm=video 9 X 96\r\na=rtcp-fb:* transport-cc\r\n",
         "v=0\r\nm=video 9 X 96\r\n"},
        {"LF lines stay LF", "v=0\na=extmap:2 " + uri + "\nm=audio 9 X 111\n", "v=0\nm=audio 9 X 111\n"},
        {"nothing of it: unchanged", "v=0\r\nm=video 9 X 96\r\na=rtcp-fb:96 ccm fir\r\n",
         "v=0\r\nm=video 9 X 96\r\na=rtcp-fb:96 ccm fir\r\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(webrtc::without_transport_cc(c.sdp), c.stack) << c.name;
}

TEST(WebrtcSdp, AnswerFormatTakesOnlyTheH264Parameters) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> fmtp;
        std::string fields;
    };
    const Case cases[] = {
        {"a browser's",
         {{"level-asymmetry-allowed", "1"}, {"packetization-mode", "1"}, {"profile-level-id", "42e01f"}},
         ",packetization-mode=(string)1,profile-level-id=(string)42e01f"},
        {"caps fields of their own are left out",
         {{"payload", "99"},
          {"clock-rate", "8000"},
          {"encoding-name", "VP8"},
          {"Profile-Level-Id", "640034"},
          {"sprop-parameter-sets", "Z0IAH5WoFAFuQA==,aM48gA=="}},
         ",profile-level-id=(string)640034"},
        {"a value that is not plain",
         {{"packetization-mode", "1,payload=9"}, {"profile-level-id", "42e01f"}},
         ",profile-level-id=(string)42e01f"},
        {"none: ours", {}, ",packetization-mode=(string)1,profile-level-id=(string)640034"},
    };
    for (const auto& c : cases) EXPECT_EQ(webrtc::answer_format_fields(c.fmtp), c.fields) << c.name;
}

TEST(WebrtcState, NamesFollowTheNumbering) {
    EXPECT_EQ(webrtc::state_name(webrtc::PeerConnectionState{0}), "Unspecified");
    EXPECT_EQ(webrtc::state_name(webrtc::PeerConnectionState{3}), "Connected");
    EXPECT_EQ(webrtc::state_name(webrtc::PeerConnectionState{6}), "Closed");
}

// Passes every local candidate of `from` to `to` until `from`'s events end or
// `stop` is set; connection states and channels go into the out-parameters.
asio::awaitable<void> pump(webrtc::PeerConnectionPtr from, webrtc::PeerConnectionPtr to,
                           webrtc::PeerConnectionState& state, std::vector<webrtc::DataChannelPtr>& channels) {
    for (;;) {
        auto ev = co_await from->events().pop();
        if (!ev) co_return;
        if (auto* c = std::get_if<webrtc::LocalCandidate>(&*ev)) {
            (void)to->add_ice_candidate(c->sdp_mline_index.value_or(0), c->candidate);
        } else if (auto* ch = std::get_if<webrtc::DataChannelPtr>(&*ev)) {
            channels.push_back(*ch);
        } else {
            state = std::get<webrtc::PeerConnectionState>(*ev);
        }
    }
}

// Two connections in this process, over loopback only.
TEST(WebrtcPeer, OfferAnswerAndAMessage) {
    asio::io_context io;
    webrtc::Config config;
    config.bind_addresses = {"127.0.0.1"};
    auto offerer = webrtc::PeerConnection::create(io.get_executor(), config);
    auto answerer = webrtc::PeerConnection::create(io.get_executor(), config);
    ASSERT_TRUE(offerer) << offerer.error().display();
    ASSERT_TRUE(answerer) << answerer.error().display();
    auto a = *offerer;
    auto b = *answerer;
    auto sent = a->create_data_channel("ravlon.control");
    ASSERT_TRUE(sent) << sent.error().display();

    webrtc::PeerConnectionState state_a{}, state_b{};
    std::vector<webrtc::DataChannelPtr> got_a, got_b;
    std::string received;
    run(io, [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(ex, pump(a, b, state_a, got_a), asio::detached);
        asio::co_spawn(ex, pump(b, a, state_b, got_b), asio::detached);
        auto offer = co_await a->create_offer();
        EXPECT_TRUE(offer) << offer.error().display();
        EXPECT_TRUE((co_await a->set_local_description("offer", *offer)));
        EXPECT_FALSE(b->has_remote_description());
        auto r = co_await b->set_remote_description("offer", *offer);
        EXPECT_TRUE(r) << r.error().display();
        EXPECT_TRUE(b->has_remote_description());
        auto answer = co_await b->create_answer();
        EXPECT_TRUE(answer) << answer.error().display();
        EXPECT_TRUE((co_await b->set_local_description("answer", *answer)));
        EXPECT_TRUE((co_await a->set_remote_description("answer", *answer)));

        // The other side sees the channel before this side hears it is
        // open, and a channel sends only once open.
        asio::steady_timer t(ex);
        for (int i = 0; i < 3000 && (got_b.empty() || (*sent)->ready_state() != webrtc::DataChannelState::Open); ++i) {
            t.expires_after(10ms);
            co_await t.async_wait(asio::use_awaitable);
        }
        EXPECT_EQ(got_b.size(), 1u);
        if (!got_b.empty()) {
            EXPECT_EQ(*got_b[0]->label(), "ravlon.control");
            const std::uint8_t msg[] = {9, 1, 2};
            EXPECT_TRUE((*sent)->send(msg));
            auto popping = got_b[0]->events().pop();
            auto ev = co_await ravlon_grund::within(std::move(popping), 30s);
            EXPECT_EQ(ev.value_or(std::nullopt).value_or(webrtc::ChannelEvent{}).data, (webrtc::Bytes{9, 1, 2}));
            auto der = a->remote_certificate_der();
            EXPECT_TRUE(der) << der.error().display();
        }
        EXPECT_EQ(b->state(), webrtc::PeerConnectionState::Connected);
        a->close();
        b->close();
    });
}

// The diagnostics hold the statistics weakly: one source per connection, let
// go of when the connection closes.
TEST(WebrtcPeer, StatisticsEndWithTheConnection) {
    asio::io_context io;
    webrtc::Config config;
    config.bind_addresses = {"127.0.0.1"};
    auto pc = webrtc::PeerConnection::create(io.get_executor(), config);
    ASSERT_TRUE(pc) << pc.error().display();
    auto stats = (*pc)->stats();
    ASSERT_TRUE(stats);
    EXPECT_EQ((*pc)->stats(), stats);
    std::weak_ptr<ravlon_transport::webrtc_stats::StatsSource> weak = stats;
    stats.reset();
    EXPECT_FALSE(weak.expired());
    (*pc)->close();
    EXPECT_TRUE(weak.expired());
    EXPECT_FALSE((*pc)->stats());
}

// A minimal RTP packet of the screen track: one small H.264 slice.
webrtc::Bytes rtp_packet(const webrtc::ScreenTrackSettings& track, std::uint16_t seq) {
    const std::uint32_t ts = seq * 3000u;
    webrtc::Bytes p = {0x80,
                       static_cast<std::uint8_t>(0x80 | track.payload_type),
                       static_cast<std::uint8_t>(seq >> 8),
                       static_cast<std::uint8_t>(seq),
                       static_cast<std::uint8_t>(ts >> 24),
                       static_cast<std::uint8_t>(ts >> 16),
                       static_cast<std::uint8_t>(ts >> 8),
                       static_cast<std::uint8_t>(ts),
                       static_cast<std::uint8_t>(track.ssrc >> 24),
                       static_cast<std::uint8_t>(track.ssrc >> 16),
                       static_cast<std::uint8_t>(track.ssrc >> 8),
                       static_cast<std::uint8_t>(track.ssrc),
                       0x41,
                       0x9a,
                       0x00,
                       0x10};
    return p;
}

// Two connections in this process for the screen track: `a` offers (with a
// track of its own, which gives the offer its video section), `b` answers
// with the screen track `ours`.
struct VideoPair {
    VideoPair() {
        webrtc::Config config;
        config.bind_addresses = {"127.0.0.1"};
        auto offerer = webrtc::PeerConnection::create(io.get_executor(), config);
        auto answerer = webrtc::PeerConnection::create(io.get_executor(), config);
        if (offerer && answerer) {
            a = *offerer;
            b = *answerer;
        }
        theirs.ssrc = 1111;
        ours.ssrc = 2222;
    }
    // Offer and answer; then waits (bounded, a minute) until `b` is
    // connected, since packets sent before the transport is up go nowhere.
    asio::awaitable<std::shared_ptr<webrtc::ScreenTrack>> connect() {
        if (!a || !b) co_return nullptr;
        auto sending = a->add_screen_track(theirs);
        if (!sending) co_return nullptr;
        their_track = *sending;
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(ex, pump(a, b, state_a, got_a), asio::detached);
        asio::co_spawn(ex, pump(b, a, state_b, got_b), asio::detached);
        auto offer = co_await a->create_offer();
        EXPECT_TRUE(offer && (co_await a->set_local_description("offer", *offer)));
        EXPECT_TRUE((co_await b->set_remote_description("offer", *offer)));
        auto track = b->add_screen_track(ours);
        EXPECT_TRUE(track) << track.error().display();
        auto answer = co_await b->create_answer();
        EXPECT_TRUE(answer && (co_await b->set_local_description("answer", *answer)));
        EXPECT_TRUE((co_await a->set_remote_description("answer", *answer)));
        if (!track) co_return nullptr;
        asio::steady_timer wait(ex);
        for (int i = 0; i < 6000 && state_b != webrtc::PeerConnectionState::Connected; ++i) {
            wait.expires_after(10ms);
            co_await wait.async_wait(asio::use_awaitable);
        }
        EXPECT_EQ(state_b, webrtc::PeerConnectionState::Connected);
        co_return *track;
    }
    // Calls `write(seq)` for 1, 2, … every 10 ms until a packet that reached
    // `a` satisfies `enough`, or for at most 30 s. Whether one did.
    asio::awaitable<bool> send_until(std::function<void(std::uint16_t)> write,
                                     std::function<bool(std::uint16_t)> enough) {
        auto ex = co_await asio::this_coro::executor;
        bool reached = false;
        auto sending = [&]() -> asio::awaitable<void> {
            asio::steady_timer t(ex);
            for (std::uint16_t seq = 1; seq < 3000; ++seq) {
                write(seq);
                t.expires_after(10ms);
                co_await t.async_wait(asio::use_awaitable);
            }
        };
        auto receiving = [&]() -> asio::awaitable<void> {
            auto remote = co_await a->tracks().pop();
            if (!remote || !remote->packets) co_return;
            while (auto packet = co_await remote->packets->pop()) {
                if (enough(packet->sequence)) {
                    reached = true;
                    co_return;
                }
            }
        };
        using namespace asio::experimental::awaitable_operators;
        auto sent = sending();
        auto taken = receiving();
        co_await (std::move(sent) || std::move(taken));
        co_return reached;
    }
    // Connects, sends as send_until() does, and closes both sides.
    bool carries(std::function<void(webrtc::ScreenTrack&, std::uint16_t)> write,
                 std::function<bool(std::uint16_t)> enough) {
        bool reached = false;
        run(io, [&]() -> asio::awaitable<void> {
            auto track = co_await connect();
            if (track) reached = co_await send_until([&](std::uint16_t seq) { write(*track, seq); }, enough);
            if (a) a->close();
            if (b) b->close();
        });
        return reached;
    }

    asio::io_context io;
    webrtc::PeerConnectionPtr a, b;
    webrtc::ScreenTrackSettings theirs, ours;
    std::shared_ptr<webrtc::ScreenTrack> their_track;
    webrtc::PeerConnectionState state_a{}, state_b{};
    std::vector<webrtc::DataChannelPtr> got_a, got_b;
};

// The screen track's packets pass the sending RTP session with their time
// known. The first packet is the one that makes the stack link up its sending
// side and ask for the pipeline's latency again; once that is answered, no
// further packet goes untimed, however long the track runs.
TEST(WebrtcPeer, SentVideoIsTimedByTheRtpSession) {
    constexpr std::string_view kUntimed =
        "Can't determine running time for this packet without knowing configured latency";
    ravlon_grund::log::Capture capture;
    VideoPair pair;
    // Twenty packets more passed the RTP session than it left untimed. A
    // packet that reached the other side has passed the sending session, and
    // that session's line about it was written first.
    const bool timed = pair.carries(
        [&](webrtc::ScreenTrack& track, std::uint16_t seq) { (void)track.write_rtp(rtp_packet(pair.ours, seq)); },
        [&](std::uint16_t seq) { return seq >= capture.find(kUntimed).size() + 20; });
    EXPECT_TRUE(timed) << "sent packets went on leaving the RTP session untimed";
}

// A description the stack refuses names no SSRC for the connection to take:
// of five sources only such a one named, those beyond the few unnamed places
// are refused once the real negotiation is done.
TEST(WebrtcPeer, ARefusedDescriptionNamesNoSources) {
    constexpr std::string_view kRefused = "paket från en okänd källa kastas";
    ravlon_grund::log::Capture capture;
    VideoPair pair;
    std::vector<webrtc::ScreenTrackSettings> sources(5, pair.theirs);
    // An answer where no offer was made: the stack refuses it.
    std::string answer = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n";
    for (std::uint32_t n = 0; n < 32; ++n) answer += "a=ssrc:" + std::to_string(5000 + n) + " cname:x\r\n";
    for (std::uint32_t n = 0; n < sources.size(); ++n) sources[n].ssrc = 5000 + n;
    bool refused = false;
    run(pair.io, [&]() -> asio::awaitable<void> {
        EXPECT_FALSE((co_await pair.b->set_remote_description("answer", answer)));
        auto track = co_await pair.connect();
        if (track && pair.their_track) {
            asio::steady_timer wait(co_await asio::this_coro::executor);
            for (std::uint16_t seq = 1; seq < 3000 && !refused; ++seq) {
                (void)pair.their_track->write_rtp(rtp_packet(sources[seq % sources.size()], seq));
                wait.expires_after(10ms);
                co_await wait.async_wait(asio::use_awaitable);
                refused = !capture.find(kRefused).empty();
            }
        }
        pair.a->close();
        pair.b->close();
    });
    EXPECT_TRUE(refused) << "all five sources were taken";
}

// A technician who missed a packet asks for it again, and may ask twice: the
// same packet, same sequence number and same bytes, passes the SRTP step each
// time, and the track goes on carrying the packets after it.
TEST(WebrtcPeer, AResentPacketPassesTheSrtpStep) {
    ravlon_grund::log::Capture capture;
    VideoPair pair;
    const bool carried_on = pair.carries(
        [&](webrtc::ScreenTrack& track, std::uint16_t seq) {
            (void)track.write_rtp(rtp_packet(pair.ours, seq));
            if (seq == 20) {
                for (int again = 0; again < 2; ++again) (void)track.write_rtp(rtp_packet(pair.ours, 19));
            }
        },
        [](std::uint16_t seq) { return seq >= 60; });
    EXPECT_TRUE(carried_on) << "the packets after the resend did not arrive";
    EXPECT_TRUE(capture.find("fel i GStreamer").empty());
}

// A packet goes again while it is one of the newest 128 the SRTP step
// protected; one further back is not written at all, so the branch never
// stops for it.
TEST(WebrtcPeer, OnlyPacketsInsideTheSrtpWindowGoAgain) {
    ravlon_grund::log::Capture capture;
    VideoPair pair;
    std::optional<bool> inside, outside;
    const bool carried_on = pair.carries(
        [&](webrtc::ScreenTrack& track, std::uint16_t seq) {
            (void)track.write_rtp(rtp_packet(pair.ours, seq));
            if (seq != 200) return;
            if (auto again = track.write_again(rtp_packet(pair.ours, seq - (webrtc::kRepeatWindow - 1))))
                inside = *again;
            if (auto again = track.write_again(rtp_packet(pair.ours, seq - webrtc::kRepeatWindow))) outside = *again;
        },
        [](std::uint16_t seq) { return seq >= 260; });
    EXPECT_TRUE(carried_on) << "the packets after the resends did not arrive";
    EXPECT_EQ(inside, true);
    EXPECT_EQ(outside, false);
    EXPECT_TRUE(capture.find("fel i GStreamer").empty());
}

// A packet the SRTP step refuses (its sequence number far behind those it has
// protected) stops the track's branch with an error. The error is logged,
// the next write starts the branch again and asks for a keyframe, and the
// packets after it arrive.
TEST(WebrtcPeer, AStoppedBranchIsStartedAgain) {
    ravlon_grund::log::Capture capture;
    VideoPair pair;
    rs::StreamShared shared;
    const bool carried_on = pair.carries(
        [&](webrtc::ScreenTrack& track, std::uint16_t seq) {
            // Packets far ahead, so that one from the start lies behind the window.
            (void)ravlon_transport::video::write_packet(track, rtp_packet(pair.ours, seq + 1000), shared);
            if (seq == 20) (void)track.write_rtp(rtp_packet(pair.ours, 1));
        },
        [](std::uint16_t seq) { return seq >= 1060; });
    EXPECT_TRUE(carried_on) << "the packets after the error did not arrive";
    EXPECT_FALSE(capture.find("fel i GStreamer").empty());
    EXPECT_FALSE(capture.find("videogrenen startades om").empty());
    EXPECT_TRUE(shared.keyframe_wanted.load());
}

// Each connection's ICE agent has its own thread and sockets; they must go
// with the connection, or every session leaves them behind. Only this
// connection's own thread counts: an agent of an earlier connection in this
// process may still be ending meanwhile.
TEST(WebrtcPeer, ClosingEndsTheIceAgent) {
    const std::string ice_thread = "webrtc:ice";
    const std::set<int> before = ravlon_grund::testing::thread_ids_named(ice_thread);
    asio::io_context io;
    webrtc::Config config;
    config.bind_addresses = {"127.0.0.1"};
    std::set<int> ours;
    {
        auto pc = webrtc::PeerConnection::create(io.get_executor(), config);
        ASSERT_TRUE(pc) << pc.error().display();
        auto channel = (*pc)->create_data_channel("ravlon.control");
        ASSERT_TRUE(channel) << channel.error().display();
        run(io, [&]() -> asio::awaitable<void> {
            auto offer = co_await (*pc)->create_offer();
            EXPECT_TRUE(offer) << offer.error().display();
            if (offer) {
                EXPECT_TRUE((co_await (*pc)->set_local_description("offer", *offer)));
            }
        });
        std::ranges::set_difference(ravlon_grund::testing::thread_ids_named(ice_thread), before,
                                    std::inserter(ours, ours.end()));
        EXPECT_EQ(ours.size(), 1u) << "the connection's own ICE thread";
        (*pc)->close();
    }
    EXPECT_EQ(ravlon_grund::testing::wait_threads_gone(ours), std::set<int>{})
        << "ICE threads left behind by the closed connection";
}

}  // namespace
