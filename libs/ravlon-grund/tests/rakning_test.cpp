/*
 * Drives RefusalTally and LineTally with instants counted from a zero clock instant, so every
 * expected count follows from the step times alone. A tally logs the first event at once, then
 * gives the count piled up since then once an interval has passed. due, settle and rest report and
 * flush what still waits.
 */
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ravlon_grund/rakning.hpp"

TEST(RefusalTally, LogsTheFirstAtOnceThenOneLineWithTheCountPerInterval) {
    using std::chrono::milliseconds;
    const ravlon_grund::Clock::Instant t0{};
    ravlon_grund::RefusalTally tally(std::chrono::seconds(5));
    struct Step {
        milliseconds at;
        std::optional<std::uint64_t> logged;
    } steps[] = {
        {milliseconds(0), 1},    {milliseconds(1), std::nullopt},    {milliseconds(4999), std::nullopt},
        {milliseconds(5000), 3}, {milliseconds(5001), std::nullopt}, {milliseconds(20000), 2},
    };
    // At 5000 ms the count 3 covers the refusals at 1, 4999 and 5000 ms; at 20000 ms, 2 covers
    // those at 5001 and 20000 ms.
    for (const auto& s : steps) EXPECT_EQ(tally.refused(t0 + s.at), s.logged) << s.at.count();
}

// 20,000 refusals in 4 s and then none: the first is logged at once, the
// other 19,999 once the interval has passed, and nothing after that.
TEST(RefusalTally, ABurstThatEndsHasItsLastCountLoggedWhenTheIntervalHasPassed) {
    using std::chrono::milliseconds;
    const ravlon_grund::Clock::Instant t0{};
    ravlon_grund::RefusalTally tally(std::chrono::seconds(5));
    EXPECT_EQ(tally.due(), std::nullopt);
    EXPECT_EQ(tally.refused(t0), 1u);
    EXPECT_EQ(tally.due(), std::nullopt) << "nothing waits after a logged one";
    // i / 5 spreads the 19,999 further refusals over 0 to 3999 ms, all inside the first interval.
    for (int i = 1; i < 20'000; ++i) EXPECT_EQ(tally.refused(t0 + milliseconds(i / 5)), std::nullopt);
    // Due falls one interval after the logged first refusal, not after the last of the burst.
    EXPECT_EQ(tally.due(), t0 + milliseconds(5000));
    struct Step {
        milliseconds at;
        std::optional<std::uint64_t> settled;
    } steps[] = {{milliseconds(4000), std::nullopt},
                 {milliseconds(4999), std::nullopt},
                 {milliseconds(5000), 19'999},
                 {milliseconds(60000), std::nullopt}};
    // Settling before the due instant gives nothing; at it, the whole waiting count comes out
    // once, and a later settle finds nothing left.
    for (const auto& s : steps) EXPECT_EQ(tally.settle(t0 + s.at), s.settled) << s.at.count();
    // The next one is logged at once: the last line lies an interval back.
    EXPECT_EQ(tally.refused(t0 + milliseconds(60000)), 1u);
    EXPECT_EQ(tally.refused(t0 + milliseconds(60001)), std::nullopt);
    // rest hands over what waits without being given a time, and leaves the tally empty.
    EXPECT_EQ(tally.rest(), 1u) << "what the source's end finds";
    EXPECT_EQ(tally.rest(), std::nullopt);
}

// Lines tallied per kind: another kind is logged at once, every line names
// how many it stands for and carries the latest fields, and what is unlogged
// when the tally goes is logged then.
TEST(LineTally, CountsEachKindApartAndLogsTheRestAtTheEnd) {
    namespace rlog = ravlon_grund::log;
    using std::chrono::milliseconds;
    const ravlon_grund::Clock::Instant t0{};
    rlog::Capture capture;
    {
        ravlon_grund::LineTally lines(std::chrono::seconds(5));
        for (int i = 0; i < 1000; ++i)
            lines.log(t0 + milliseconds(i), rlog::Level::Info, "prov", "styrning", {rlog::field("allowed", i % 2)});
        lines.log(t0 + milliseconds(1000), rlog::Level::Debug, "prov", "paus");
        lines.log(t0 + milliseconds(1001), rlog::Level::Debug, "prov", "paus");
        // The first styrning line was logged at 0 ms, so the 999 after it are due one interval
        // later.
        EXPECT_EQ(lines.due(), t0 + milliseconds(5000));
        lines.settle(t0 + milliseconds(5000));
        // What still waits is the paus at 1001 ms, due an interval after the paus logged at 1000
        // ms.
        EXPECT_EQ(lines.due(), t0 + milliseconds(6000));
    }
    const auto records = capture.records();
    struct Line {
        std::string message;
        rlog::Level level;
        std::string allowed;
        std::string antal;
    };
    std::vector<Line> got;
    for (const auto& r : records) got.push_back({r.message, r.level, r.get("allowed"), r.get("antal")});
    // The third line carries allowed from i = 999 and counts the 999 lines after the first; the
    // last paus comes out when the tally is destroyed.
    const std::vector<Line> want{{"styrning", rlog::Level::Info, "0", "1"},
                                 {"paus", rlog::Level::Debug, "", "1"},
                                 {"styrning", rlog::Level::Info, "1", "999"},
                                 {"paus", rlog::Level::Debug, "", "1"}};
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].message, want[i].message) << i;
        EXPECT_EQ(got[i].level, want[i].level) << i;
        EXPECT_EQ(got[i].allowed, want[i].allowed) << i;
        EXPECT_EQ(got[i].antal, want[i].antal) << i;
    }
}
