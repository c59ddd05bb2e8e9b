#include "ravlon_stream/stream.hpp"

#include <chrono>

#include <gtest/gtest.h>
#include "ravlon_grund/log.hpp"

namespace rlog = ravlon_grund::log;
namespace stream = ravlon_stream::stream;
using namespace std::chrono_literals;

namespace {

TEST(Fas, DebugFormAndOutOfRange) {
    const std::pair<std::uint8_t, const char*> rows[] = {{0, "Bygger"}, {1, "Fangar"}, {2, "Kodar"},   {3, "Lamnar"},
                                                         {4, "Pausad"}, {5, "Bygger"}, {255, "Bygger"}};
    for (auto [n, name] : rows) EXPECT_EQ(stream::fas_debug(n), name) << int(n);
}

TEST(SetPhase, StoresWholeMillisecondsSinceStart) {
    const auto t0 = stream::Clock::now();
    stream::StreamShared s(t0);
    stream::set_phase(s, stream::Fas::Kodar, t0 + 1234ms + 999us);
    EXPECT_EQ(s.phase_ms.load(), 1234u);
    EXPECT_EQ(s.phase.load(), 2u);
    stream::set_phase(s, stream::Fas::Pausad, t0 - 5ms);  // a clock reading before the start counts as 0
    EXPECT_EQ(s.phase_ms.load(), 0u);
}

TEST(SessionOperations, PauseAndPresentationTable) {
    struct Row {
        const char* what;
        bool start_paused;
        int op;  // 0 set_paused(arg), 1 presentation(on = arg, view_paused)
        bool arg, view_paused;
        bool paused, keyframe;
    };
    const Row rows[] = {
        {"resume", true, 0, false, false, false, true},
        {"pause", false, 0, true, false, true, false},
        {"presentation on", false, 1, true, false, true, false},
        {"presentation off, view running", true, 1, false, false, false, true},
        {"presentation off, view paused", true, 1, false, true, true, false},
    };
    for (const Row& row : rows) {
        stream::StreamShared s;
        s.paused = row.start_paused;
        if (row.op == 0) {
            stream::set_paused(&s, row.arg);
        } else {
            stream::presentation(&s, row.arg, row.view_paused);
        }
        EXPECT_EQ(s.paused.load(), row.paused) << row.what;
        EXPECT_EQ(s.keyframe_wanted.load(), row.keyframe) << row.what;
    }
    // Without a stream nothing happens (and nothing crashes).
    stream::set_paused(nullptr, false);
    stream::presentation(nullptr, false, false);
    stream::select_monitor(nullptr, 2);
    stream::request_keyframe(nullptr);
}

TEST(SessionOperations, RequestKeyframeLogsAndSetsTheFlag) {
    rlog::Capture capture;
    stream::StreamShared s;
    stream::request_keyframe(&s);
    EXPECT_TRUE(s.keyframe_wanted.load());
    const auto lines = capture.find("skickar en ny helbild på begäran");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, rlog::Level::Debug);
    EXPECT_EQ(lines[0].target, "ravlon_guest");
    stream::select_monitor(&s, 3);
    EXPECT_EQ(s.monitor.load(), 3u);
}

TEST(FetchMax, OnlyRaises) {
    std::atomic<std::uint64_t> peak{100};
    stream::fetch_max(peak, std::uint64_t{50});
    EXPECT_EQ(peak.load(), 100u);
    stream::fetch_max(peak, std::uint64_t{150});
    EXPECT_EQ(peak.load(), 150u);
}

}  // namespace
