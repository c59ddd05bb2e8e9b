#include <chrono>
#include <optional>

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
    for (const auto& s : steps) EXPECT_EQ(tally.refused(t0 + s.at), s.logged) << s.at.count();
}
