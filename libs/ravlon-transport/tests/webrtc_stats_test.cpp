#include "ravlon_transport/webrtc/webrtc_stats.hpp"
#include "ravlon_transport/webrtc/webrtc.hpp"

#include <gst/gst.h>
#include <gtest/gtest.h>

using namespace ravlon_transport::webrtc_stats;

namespace {

RawCandidate cand(CandidateType t, std::string proto, std::string addr, std::uint16_t port) {
    const bool v6 = addr.find(':') != std::string::npos;
    return RawCandidate{Candidate{t, std::move(proto), std::move(addr), port}, v6};
}

std::vector<std::string> ids(const Report& r) {
    std::vector<std::string> out;
    for (const auto& e : r.entries) out.push_back(e.id);
    return out;
}

}  // namespace

TEST(WebrtcStats, ReportWithoutSelectedPairListsWhatIceCouldTry) {
    const std::vector<RawCandidate> local = {cand(CandidateType::Host, "udp", "10.0.0.1", 1),
                                             cand(CandidateType::Host, "udp", "fd00::1", 2),
                                             cand(CandidateType::Host, "tcp", "10.0.0.1", 3)};
    const std::vector<RawCandidate> remote = {cand(CandidateType::Host, "udp", "10.0.0.2", 4),
                                              cand(CandidateType::Relay, "udp", "10.0.0.3", 5)};
    Traffic traffic;
    traffic.packets_in = 3;
    const Report r = build_report({}, local, remote, std::nullopt, traffic, std::nullopt);
    EXPECT_EQ(ids(r), (std::vector<std::string>{"transport", "par-0", "par-1", "lokal-0", "lokal-1", "lokal-2",
                                                "motpart-0", "motpart-1"}));
    const auto& t = std::get<Transport>(r.entries[0].stats);
    EXPECT_FALSE(t.selected_candidate_pair_id);
    EXPECT_EQ(t.received, 3u);
    const auto& p1 = std::get<CandidatePair>(r.entries[2].stats);
    EXPECT_EQ(p1.local_candidate_id, "lokal-0");
    EXPECT_EQ(p1.remote_candidate_id, "motpart-1");
    EXPECT_EQ(p1.state, PairState::Unspecified);
    EXPECT_FALSE(p1.packets_sent);
    EXPECT_FALSE(p1.requests_sent);
}

TEST(WebrtcStats, SelectedPairCarriesTrafficAndRtt) {
    const std::vector<RawCandidate> local = {cand(CandidateType::Host, "udp", "10.0.0.1", 1)};
    const std::vector<RawCandidate> remote = {cand(CandidateType::Host, "udp", "10.0.0.2", 4)};
    Traffic traffic{5, 6, 500, 600, std::chrono::system_clock::time_point(std::chrono::seconds(9))};
    // The remote end of the chosen pair was learnt from a check: it is in no list.
    const auto chosen = std::make_pair(local[0], cand(CandidateType::Prflx, "udp", "10.0.0.9", 7));
    const Report r = build_report({}, local, remote, chosen, traffic, 0.02);
    EXPECT_EQ(ids(r), (std::vector<std::string>{"transport", "par-0", "lokal-0", "motpart-0", "motpart-1"}));
    EXPECT_EQ(std::get<Transport>(r.entries[0].stats).selected_candidate_pair_id, "par-0");
    const auto& p = std::get<CandidatePair>(r.entries[1].stats);
    EXPECT_EQ(p.local_candidate_id, "lokal-0");
    EXPECT_EQ(p.remote_candidate_id, "motpart-1");
    EXPECT_EQ(std::get<RemoteCandidate>(r.entries[4].stats).type, CandidateType::Prflx);
    EXPECT_EQ(p.state, PairState::Succeeded);
    EXPECT_TRUE(p.nominated);
    EXPECT_EQ(p.packets_received, 5u);
    EXPECT_EQ(p.packets_sent, 6u);
    EXPECT_EQ(p.bytes_received, 500u);
    EXPECT_EQ(p.bytes_sent, 600u);
    EXPECT_DOUBLE_EQ(p.current_round_trip_time, 0.02);
    EXPECT_EQ(p.last_activity, traffic.last_receive);
}

TEST(WebrtcStats, AttachesToAWebrtcbin) {
    ASSERT_TRUE(ravlon_transport::webrtc::ensure_gstreamer());
    GstElement* bin = gst_element_factory_make("webrtcbin", nullptr);
    ASSERT_NE(bin, nullptr);
    gst_object_ref_sink(bin);
    {
        auto stats = GstStats::attach(bin);
        ASSERT_TRUE(stats) << stats.error().display();
        // Nothing negotiated yet: no transport to find, so no candidates.
        const Report r = (*stats)->collect();
        ASSERT_EQ(r.entries.size(), 1u);
        EXPECT_FALSE(std::get<Transport>(r.entries[0].stats).selected_candidate_pair_id);
        EXPECT_EQ(std::get<Transport>(r.entries[0].stats).received, 0u);
    }
    gst_object_unref(bin);
    EXPECT_FALSE(GstStats::attach(nullptr));
}

// ---------------------------------------------------------------------------
// Against two real webrtcbins in this process, joined by a data channel.

#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "ravlon_grund/log.hpp"

#include "ravlon_transport/peer/diagnostik.hpp"

namespace {

struct Side {
    GstElement* pipeline = nullptr;
    GstElement* bin = nullptr;
    Side* other = nullptr;

    Side() {
        pipeline = gst_pipeline_new(nullptr);
        bin = gst_element_factory_make("webrtcbin", nullptr);
        g_object_set(bin, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
        gst_bin_add(GST_BIN(pipeline), bin);
        g_signal_connect(bin, "on-ice-candidate", G_CALLBACK(on_candidate), this);
        gst_element_set_state(pipeline, GST_STATE_PLAYING);
    }
    ~Side() {
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);
    }
    static void on_candidate(GstElement*, guint mline, gchar* candidate, gpointer user) {
        auto* self = static_cast<Side*>(user);
        g_signal_emit_by_name(self->other->bin, "add-ice-candidate", mline, candidate);
    }
    GstWebRTCSessionDescription* create(const char* what) {
        GstPromise* p = gst_promise_new();
        g_signal_emit_by_name(bin, what == std::string("offer") ? "create-offer" : "create-answer", nullptr, p);
        gst_promise_wait(p);
        GstWebRTCSessionDescription* desc = nullptr;
        gst_structure_get(gst_promise_get_reply(p), what, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr);
        gst_promise_unref(p);
        return desc;
    }
    void set(const char* which, GstWebRTCSessionDescription* desc) {
        GstPromise* p = gst_promise_new();
        g_signal_emit_by_name(bin, which, desc, p);
        gst_promise_wait(p);
        gst_promise_unref(p);
    }
    GstWebRTCPeerConnectionState state() const {
        GstWebRTCPeerConnectionState s{};
        g_object_get(bin, "connection-state", &s, nullptr);
        return s;
    }
};

template <typename F>
bool wait_until(F done, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace

TEST(WebrtcStats, ReadsTheChosenPathOfARealConnection) {
    ASSERT_TRUE(ravlon_transport::webrtc::ensure_gstreamer());
    Side offerer, answerer;
    offerer.other = &answerer;
    answerer.other = &offerer;
    // Attached before anything exists: the transport is found later.
    auto stats = GstStats::attach(answerer.bin);
    ASSERT_TRUE(stats);

    GstWebRTCDataChannel* channel = nullptr;
    g_signal_emit_by_name(offerer.bin, "create-data-channel", "prov", nullptr, &channel);
    ASSERT_NE(channel, nullptr);
    GstWebRTCSessionDescription* offer = offerer.create("offer");
    ASSERT_NE(offer, nullptr);
    offerer.set("set-local-description", offer);
    answerer.set("set-remote-description", offer);
    GstWebRTCSessionDescription* answer = answerer.create("answer");
    ASSERT_NE(answer, nullptr);
    answerer.set("set-local-description", answer);
    offerer.set("set-remote-description", answer);
    gst_webrtc_session_description_free(offer);
    gst_webrtc_session_description_free(answer);

    // The bounds only end a hang: a busy machine may be slow to connect, and
    // must not pass for one without a usable interface.
    if (!wait_until([&] { return answerer.state() == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED; },
                    std::chrono::seconds(90)))
        GTEST_SKIP() << "no usable interface for a local ICE connection here";
    ASSERT_TRUE(wait_until(
        [&] {
            GstWebRTCDataChannelState s{};
            g_object_get(channel, "ready-state", &s, nullptr);
            return s == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
        },
        std::chrono::seconds(60)));
    Report r;
    ASSERT_TRUE(wait_until(
        [&] {
            g_signal_emit_by_name(channel, "send-string", "hej");
            r = (*stats)->collect();
            const auto& t = std::get<Transport>(r.entries[0].stats);
            // Counting starts when the transport is first found, so wait for
            // traffic both ways after that.
            return t.selected_candidate_pair_id && t.received.value_or(0) > 0 && t.sent.value_or(0) > 0;
        },
        std::chrono::seconds(60)));
    const auto& t = std::get<Transport>(r.entries[0].stats);
    const Entry* pair = r.find(*t.selected_candidate_pair_id);
    ASSERT_NE(pair, nullptr);
    const auto& p = std::get<CandidatePair>(pair->stats);
    EXPECT_EQ(ravlon_transport::natvag::describe_candidate(r, p.local_candidate_id), "host/udp");
    EXPECT_EQ(ravlon_transport::natvag::describe_candidate(r, p.remote_candidate_id), "host/udp");
    EXPECT_GT(p.bytes_received.value_or(0), 0u);
    EXPECT_GT(p.packets_sent.value_or(0), 0u);
    EXPECT_TRUE(p.last_activity);
    // No video goes out here, so there is no RTCP round trip.
    EXPECT_EQ(p.current_round_trip_time, 0.0);
    const auto* local = std::get_if<LocalCandidate>(&r.find(p.local_candidate_id)->stats);
    ASSERT_NE(local, nullptr);
    EXPECT_TRUE(local->address);
    EXPECT_NE(local->port, 0);

    // The path monitor and the drop snapshot on the real report.
    namespace rlog = ravlon_grund::log;
    rlog::Capture cap;
    std::shared_ptr<StatsSource> source = *stats;
    stats->reset();
    boost::asio::io_context io;
    boost::asio::co_spawn(io, ravlon_transport::natvag::log_connection_drop(source, "Disconnected"),
                          boost::asio::detached);
    std::weak_ptr<StatsSource> weak = source;
    boost::asio::co_spawn(io, ravlon_transport::natvag::monitor_connection_path(weak, {{}, std::chrono::hours(1)}),
                          boost::asio::detached);
    // Both tasks' reports are in once their lines are; the monitor then sleeps
    // and goes with the io_context.
    for (int i = 0; i < 500 && (cap.find("förbindelsens väg").empty() || cap.find("egen kandidat").empty()); ++i)
        io.run_one_for(std::chrono::milliseconds(20));
    auto path = cap.find("förbindelsens väg");
    ASSERT_EQ(path.size(), 1u);
    EXPECT_EQ(path[0].get("lokal"), "host");
    EXPECT_EQ(path[0].get("motpart"), "host");
    EXPECT_EQ(path[0].get("protokoll"), "udp");
    EXPECT_EQ(path[0].get("rela"), "false");
    auto drop = cap.find("förbindelsen tappade, så såg den ut");
    ASSERT_EQ(drop.size(), 1u);
    EXPECT_NE(drop[0].get("par_in"), "");
    EXPECT_NE(drop[0].get("tyst_ms"), "");
    int chosen = 0;
    for (const auto& line : cap.find("egen kandidat")) chosen += line.get("vald") == "true";
    EXPECT_EQ(chosen, 1);
    gst_object_unref(channel);
}
