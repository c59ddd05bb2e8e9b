#include <ravlon_transport/webrtc/webrtc.hpp>

#include <chrono>
#include <exception>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <ravlon_grund/testing/korning.hpp>
#include <ravlon_grund/testing/tradar.hpp>

#include "../src/webrtc/webrtc_sdp.hpp"


namespace {

namespace asio = boost::asio;
namespace webrtc = ravlon_transport::webrtc;
using namespace std::chrono_literals;

template <typename F>
void run(asio::io_context& io, F body) {
    ravlon_grund::testing::run(io, body());
}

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

        asio::steady_timer t(ex);
        for (int i = 0; i < 1000 && got_b.empty(); ++i) {
            t.expires_after(10ms);
            co_await t.async_wait(asio::use_awaitable);
        }
        EXPECT_EQ(got_b.size(), 1u);
        if (!got_b.empty()) {
            EXPECT_EQ(*got_b[0]->label(), "ravlon.control");
            const std::uint8_t msg[] = {9, 1, 2};
            EXPECT_TRUE((*sent)->send(msg));
            auto ev = co_await got_b[0]->events().pop();
            EXPECT_EQ(ev.value_or(webrtc::ChannelEvent{}).data, (webrtc::Bytes{9, 1, 2}));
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

// Each connection's ICE agent has its own thread and sockets; they must go
// with the connection, or every session leaves them behind.
TEST(WebrtcPeer, ClosingEndsTheIceAgent) {
    const std::string ice_thread = "webrtc:ice";
    const int before = ravlon_grund::testing::threads_named(ice_thread);
    asio::io_context io;
    webrtc::Config config;
    config.bind_addresses = {"127.0.0.1"};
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
        EXPECT_EQ(ravlon_grund::testing::threads_named(ice_thread), before + 1);
        (*pc)->close();
    }
    EXPECT_EQ(ravlon_grund::testing::wait_threads_named(ice_thread, before), before);
}

}  // namespace

