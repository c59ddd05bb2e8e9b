#include "ravlon_transport/webrtc_stats.hpp"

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
    gst_init(nullptr, nullptr);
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
