/*
 * Tests the ICE diagnostics helpers: looking up and describing candidates by their stats id,
 * turning round-trip times into whole milliseconds, the failure report that lists candidate pairs,
 * the path monitor, and the snapshot logged when a connection drops. Each test builds webrtc_stats
 * Report values by hand and hands them out through FakeSource, one report per request. It then
 * runs the coroutine under test on a fresh io_context and checks the log records that
 * rlog::Capture collected. The connected() helper builds the chain a selected path needs: a
 * transport entry naming pair "p", which in turn names local candidate "l" and remote candidate
 * "r".
 */
#include "ravlon_transport/peer/diagnostik.hpp"

#include <deque>
#include <functional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include "ravlon_grund/testing/korning.hpp"

#include "ravlon_grund/log.hpp"

namespace rlog = ravlon_grund::log;
using namespace ravlon_transport::natvag;
using namespace ravlon_transport::webrtc_stats;

namespace {

// Hands out scripted reports; after the last one it calls `exhausted`.
class FakeSource : public StatsSource {
public:
    // Reports are handed out front to back; once the deque is empty, every further request gets a
    // default-constructed Report.
    std::deque<Report> script;
    int requests = 0;
    std::function<void()> exhausted;

    // The report is popped before `exhausted` is checked, so the callback fires in the same call
    // that hands out the last report, and again on every call after it. The path-monitor test
    // relies on this to drop the source's last owner right after the final scripted report.
    boost::asio::awaitable<Report> report() override {
        ++requests;
        Report r = script.empty() ? Report{} : std::move(script.front());
        if (!script.empty()) script.pop_front();
        if (script.empty() && exhausted) exhausted();
        co_return r;
    }
};

template <typename F>
void run(F make) {
    // Each call gets its own io_context, so no work left over from one case can run during the
    // next.
    boost::asio::io_context io;
    ravlon_grund::testing::run(io, make());
}

// Passing std::nullopt as `addr` gives a candidate with no address; the drop snapshot then logs
// "okänd" for it.
LocalCandidate local(CandidateType t, std::string proto, std::optional<std::string> addr = "10.0.0.1",
                     std::uint16_t port = 5000) {
    return LocalCandidate{Candidate{t, std::move(proto), std::move(addr), port}};
}
RemoteCandidate remote(CandidateType t, std::string proto) {
    return RemoteCandidate{Candidate{t, std::move(proto), "10.0.0.2", 6000}};
}

// A connected report: transport -> pair "p" between "l" and "r".
Report connected(CandidateType lt, CandidateType rt, double rtt, std::uint64_t sent = 0, std::uint64_t received = 0) {
    // The entry order matters: entries[0] is the transport and entries[1] is the pair, and tests
    // change them through std::get at those indexes. The transport counters 7 and 9 are the values
    // DropSnapshot expects for transport_in and transport_ut.
    Report r;
    Transport t;
    t.selected_candidate_pair_id = "p";
    t.received = 7;
    t.sent = 9;
    CandidatePair p;
    p.local_candidate_id = "l";
    p.remote_candidate_id = "r";
    p.current_round_trip_time = rtt;
    p.bytes_sent = sent;
    p.bytes_received = received;
    r.entries = {{"t", t}, {"p", p}, {"l", local(lt, "udp")}, {"r", remote(rt, "udp")}};
    return r;
}

}  // namespace

TEST(Diagnostik, CandidateLookupKeysAndDescriptions) {
    Report r;
    CandidatePair pair;
    // Candidates are found under their bare id or under the
    // RTCLocalIceCandidate_/RTCRemoteIceCandidate_ prefixed key. Id "c" also names a pair, so the
    // lookup must skip the non-candidate entry and go on to RTCRemoteIceCandidate_c.
    r.entries = {{"a", local(CandidateType::Host, "udp")},
                 {"RTCLocalIceCandidate_b", local(CandidateType::Srflx, "tcp")},
                 {"c", pair},  // not a candidate: passed over
                 {"RTCRemoteIceCandidate_c", remote(CandidateType::Relay, "udp")},
                 {"d", local(CandidateType::Unspecified, "udp")}};
    struct Case {
        std::string_view id;
        std::string described;
    };
    const Case cases[] = {
        {"a", "host/udp"}, {"b", "srflx/tcp"}, {"c", "relay/udp"}, {"d", "Unspecified/udp"}, {"x", "okänd"},
    };
    // A description is "type/protocol", with the Unspecified type spelled as its enum name. An id
    // with no entry, such as "x", gives "okänd".
    for (const auto& c : cases) EXPECT_EQ(describe_candidate(r, c.id), c.described) << c.id;
    // unknown_candidate on a failed lookup fills both fields of the description with "okänd".
    EXPECT_EQ(unknown_candidate(lookup_candidate(r, "x")), (CandidateDescription{"okänd", "okänd"}));
}

TEST(Diagnostik, RttRounding) {
    struct Case {
        double seconds;
        std::optional<std::uint32_t> ms;
    };
    // A time of zero or less means no measurement and gives nullopt. 0.0234 s is 23.4 ms and
    // becomes 23. 0.0235 s is 23.5 ms and rounds half up to 24. 0.0004 s rounds to 0, which is
    // still a value. 1e12 s is clamped to the uint32 maximum.
    const Case cases[] = {{0.0, std::nullopt}, {-1.0, std::nullopt}, {0.0234, 23u},
                          {0.0235, 24u},       {0.0004, 0u},         {1e12, 4294967295u}};
    for (const auto& c : cases) EXPECT_EQ(rtt_ms(c.seconds), c.ms) << c.seconds;
}

TEST(Diagnostik, FailureReportListsTwelveOfTwentyInOrder) {
    FakeSource src;
    Report r;
    r.entries.push_back({"l", local(CandidateType::Host, "udp")});
    // There are twenty pairs but only twelve log lines, in entry order, while the head line still
    // reports the full count "20".
    for (int i = 0; i < 20; ++i) {
        CandidatePair p;
        p.local_candidate_id = "l";
        // Pair 0 points at a remote id that has no entry, so its "motpart" is "okänd".
        p.remote_candidate_id = i == 0 ? "saknas" : fmt::format("r{}", i);
        p.state = i == 1 ? PairState::Failed : PairState::Unspecified;
        // Only pair 2 carries a request counter, so only its line has a "fragor" field.
        if (i == 2) p.requests_sent = 4;
        r.entries.push_back({fmt::format("p{}", i), p});
        // Odd pairs get relay remotes and even pairs get host remotes, which is why lines[1] and
        // lines[11] read relay/udp and lines[2] reads host/udp.
        r.entries.push_back({fmt::format("r{}", i), remote(i % 2 ? CandidateType::Relay : CandidateType::Host, "udp")});
    }
    src.script.push_back(r);
    rlog::Capture cap;
    run([&] { return log_ice_pairs(src); });

    auto head = cap.find("uppkopplingen kom inte upp, ICE provade");
    ASSERT_EQ(head.size(), 1u);
    EXPECT_EQ(head[0].get("antal"), "20");
    EXPECT_EQ(head[0].target, "ravlon_transport::natvag");
    auto lines = cap.find("kandidatpar");
    ASSERT_EQ(lines.size(), 12u);
    EXPECT_EQ(lines[0].get("motpart"), "okänd");
    EXPECT_EQ(lines[1].get("motpart"), "relay/udp");
    EXPECT_EQ(lines[1].get("tillstand"), "Failed");
    EXPECT_EQ(lines[2].get("motpart"), "host/udp");
    EXPECT_EQ(lines[2].get("fragor"), "4");
    EXPECT_EQ(lines[11].get("motpart"), "relay/udp");
    EXPECT_EQ(lines[0].get("lokal"), "host/udp");
    EXPECT_EQ(lines[0].get("nominerad"), "false");
    // Counters the stack does not give are left out, not written as 0.
    std::vector<std::string> names;
    for (const auto& [n, v] : lines[0].fields) names.push_back(n);
    // The expected fields and their order are "lokal", "motpart", "tillstand", "nominerad"; fields
    // whose counters are unset do not appear.
    EXPECT_EQ(names, (std::vector<std::string>{"lokal", "motpart", "tillstand", "nominerad"}));
}

TEST(Diagnostik, PathMonitorLogsPathChangesAndHealth) {
    struct Step {
        Report report;
        std::string message;  // "" for no line
        std::string rtt;      // expected rtt_ms, "" for absent
    };
    Report no_pair = connected(CandidateType::Host, CandidateType::Host, 0.01);
    // The first step has no selected pair, so the monitor logs nothing for it.
    std::get<Transport>(no_pair.entries[0].stats).selected_candidate_pair_id.reset();
    // Trace of the steps: the first sample with a path logs "förbindelsens väg" with no rtt,
    // because 0.0 s counts as unmeasured. The same path then gives health lines, where 0.0235 s
    // gives 24 ms and 2047 bytes gives 1 KB, since the KB values are whole kilobytes rounded down.
    // Once the remote and then the local side turn relay, each counts as a new path.
    std::vector<Step> steps = {
        {no_pair, "", ""},
        {connected(CandidateType::Host, CandidateType::Host, 0.0), "förbindelsens väg", ""},
        {connected(CandidateType::Host, CandidateType::Host, 0.0235, 4096, 2047), "förbindelsen mår", "24"},
        {connected(CandidateType::Host, CandidateType::Host, 0.5, 1 << 20, 1 << 21), "förbindelsen mår", "500"},
        {connected(CandidateType::Host, CandidateType::Relay, 0.0004), "förbindelsens väg", "0"},
        {connected(CandidateType::Relay, CandidateType::Relay, 0.0004), "förbindelsens väg", "0"},
    };
    auto owner = std::make_shared<FakeSource>();
    for (auto& s : steps) owner->script.push_back(s.report);
    std::shared_ptr<StatsSource> held = owner;
    // After owner.reset() only `held` owns the source, and `exhausted` resets it as the last
    // report is served. The source then dies and the monitor can end, so run() returns instead of
    // sampling forever.
    owner->exhausted = [&] { held.reset(); };
    owner.reset();

    rlog::Capture cap;
    run([&] {
        // Zero timings let every sample follow the last one without waiting on a timer.
        return monitor_connection_path(held, MonitorTiming{std::chrono::milliseconds(0), std::chrono::milliseconds(0)});
    });

    std::vector<rlog::Record> lines;
    for (auto& r : cap.records())
        if (r.message == "förbindelsens väg" || r.message == "förbindelsen mår") lines.push_back(r);
    std::vector<const Step*> expected;
    for (auto& s : steps)
        if (!s.message.empty()) expected.push_back(&s);
    ASSERT_EQ(lines.size(), expected.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].message, expected[i]->message) << i;
        EXPECT_EQ(lines[i].get("rtt_ms"), expected[i]->rtt) << i;
        // Path changes are logged at Info and health samples at Debug.
        EXPECT_EQ(lines[i].level, expected[i]->message == "förbindelsens väg" ? rlog::Level::Info : rlog::Level::Debug);
    }
    EXPECT_EQ(lines[0].get("lokal"), "host");
    EXPECT_EQ(lines[0].get("protokoll"), "udp");
    EXPECT_EQ(lines[0].get("rela"), "false");
    EXPECT_EQ(lines[1].get("skickat_kb"), "4");
    EXPECT_EQ(lines[1].get("mottaget_kb"), "1");
    EXPECT_EQ(lines[2].get("mottaget_kb"), "2048");
    EXPECT_EQ(lines[3].get("motpart"), "relay");
    EXPECT_EQ(lines[3].get("rela"), "true");
    EXPECT_EQ(lines[4].get("lokal"), "relay");
}

TEST(Diagnostik, PathMonitorEndsWhenTheConnectionIsGone) {
    std::weak_ptr<StatsSource> gone;
    {
        // The source is destroyed at the end of this block, so the monitor gets an expired
        // weak_ptr. The test expects it to return without logging anything.
        auto s = std::make_shared<FakeSource>();
        gone = s;
    }
    rlog::Capture cap;
    run([&] {
        return monitor_connection_path(gone, MonitorTiming{std::chrono::milliseconds(0), std::chrono::milliseconds(0)});
    });
    EXPECT_TRUE(cap.records().empty());
}

TEST(Diagnostik, DropSnapshot) {
    const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1000));
    struct Case {
        std::string name;
        bool with_pair;
        std::chrono::system_clock::time_point activity;
        std::string tyst;
    };
    // The quiet time is the report timestamp minus the pair's last activity, in whole
    // milliseconds. 1500.999 ms becomes 1500. Activity after the timestamp gives 0. Without a
    // selected pair the field is absent, and so is par_in.
    const Case cases[] = {
        {"quiet 1.5 s", true, t - std::chrono::milliseconds(1500) - std::chrono::microseconds(999), "1500"},
        {"activity after T", true, t + std::chrono::seconds(1), "0"},
        {"no selected pair", false, t, ""},
    };
    for (const auto& c : cases) {
        Report r = connected(CandidateType::Host, CandidateType::Host, 0.01);
        r.timestamp = t;
        auto& pair = std::get<CandidatePair>(r.entries[1].stats);
        pair.packets_received = 11;
        pair.packets_sent = 12;
        pair.last_activity = c.activity;
        if (!c.with_pair) std::get<Transport>(r.entries[0].stats).selected_candidate_pair_id.reset();
        // Nine local candidates with no address and ports 100 to 108 bring the local total to ten.
        // Only eight are logged: own[0] is "l", own[1] is x0 (port 100) and own[7] is x6 (port
        // 106).
        for (int i = 0; i < 9; ++i)
            r.entries.push_back({fmt::format("x{}", i), local(CandidateType::Relay, "udp", std::nullopt, 100 + i)});
        auto src = std::make_shared<FakeSource>();
        src->script.push_back(r);

        rlog::Capture cap;
        run([&] { return log_connection_drop(src, "Failed"); });
        auto head = cap.find("förbindelsen tappade, så såg den ut");
        ASSERT_EQ(head.size(), 1u) << c.name;
        EXPECT_EQ(head[0].get("tillstand"), "Failed");
        EXPECT_EQ(head[0].get("transport_in"), "7");
        EXPECT_EQ(head[0].get("transport_ut"), "9");
        EXPECT_EQ(head[0].get("tyst_ms"), c.tyst) << c.name;
        EXPECT_EQ(head[0].get("par_in"), c.with_pair ? "11" : "") << c.name;
        EXPECT_EQ(head[0].get("fragor"), "") << "the stack has no request counters";

        auto own = cap.find("egen kandidat");
        ASSERT_EQ(own.size(), 8u) << c.name;
        EXPECT_EQ(own[0].get("typ"), "host");
        EXPECT_EQ(own[0].get("adress"), "10.0.0.1");
        // "vald" is true only for the local candidate of the selected pair, so it is false
        // everywhere in the case without a pair.
        EXPECT_EQ(own[0].get("vald"), c.with_pair ? "true" : "false");
        EXPECT_EQ(own[1].get("adress"), "okänd");
        EXPECT_EQ(own[1].get("vald"), "false");
        EXPECT_EQ(own[7].get("port"), "106");
    }
}
