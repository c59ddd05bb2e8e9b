/*
 * Checks that is_newer compares dotted version numbers part by part as unsigned integers, where a
 * missing part and a zero part compare equal so neither side is newer. It also checks that every
 * string parse_parts refuses makes is_newer false and logs exactly one warning carrying both
 * versions.
 */
#include <gtest/gtest.h>
#include "ravlon_grund/log.hpp"

#include "ravlon_update/version.hpp"

namespace v = ravlon_update::version;

TEST(Version, Order) {
    struct Case {
        const char* available;
        const char* current;
        bool newer;
    } cases[] = {
        {"1.10", "1.9", true},        {"1.9", "1.10", false},
        {"1.2", "1.2.0", false},      {"1.2.0", "1.2", false},
        {"1.2.1", "1.2", true},       {"2", "1.99.99", true},
        {"1.2.3", "1.2.3", false},    {" 1.3 ", "1.2", true},
        {"+1.+3", "1.2", true},       {"18446744073709551615", "18446744073709551614", true},
        {"0.9.112", "0.9.111", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(v::is_newer(c.available, c.current), c.newer) << c.available << " vs " << c.current;
}

TEST(Version, UncomparableIsNotNewerAndWarns) {
    // The bad strings are a suffix, an empty string, an empty part, a trailing dot, a doubled
    // sign, an inner space, one past 2^64 − 1, a minus sign, a letter and a lone space.
    for (const char* bad : {"1.2-beta", "", "1..2", "1.", "++1", "1. 2", "18446744073709551616", "-1", "1.2a", " "}) {
        // A fresh capture per string, so the size check below counts only this string's warning.
        ravlon_grund::log::Capture capture;
        EXPECT_FALSE(v::parse_parts(bad)) << bad;
        EXPECT_FALSE(v::is_newer(bad, "1.0")) << bad;
        auto lines = capture.find("kunde inte jämföra versionerna, hoppar över uppdateringen");
        ASSERT_EQ(lines.size(), 1u) << bad;
        EXPECT_EQ(lines[0].get("available"), bad);
        EXPECT_EQ(lines[0].get("current"), "1.0");
    }
    // Leading zeros and one plus sign per part are accepted.
    EXPECT_EQ(v::parse_parts("1.+02.3"), (std::vector<std::uint64_t>{1, 2, 3}));
}
