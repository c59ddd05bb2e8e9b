/*
 * Tests the local timestamp formatter and the civil-date helpers it rests on. The expected strings
 * show +01:00 switching to +02:00 at 01:00 UTC on the last Sunday of March and back on the last
 * Sunday of October, fractions truncated to microseconds, and times before 1970 shown as the
 * epoch. The date table checks that civil_from_days and days_from_civil undo each other and that
 * last_sunday_day_number finds the switch days.
 */
#include <string>

#include <gtest/gtest.h>

#include "ravlon_logg/tid.hpp"

namespace logg = ravlon_logg::logg;

namespace {

// Builds seconds since the epoch from a UTC date and time, so each case states the UTC instant
// directly.
std::int64_t utc(std::int64_t y, unsigned mo, unsigned d, int h, int mi, int s) {
    return logg::days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
}

std::string stamp(std::int64_t secs, long nanos = 0) {
    std::string out;
    logg::format_local_timestamp(out, timespec{static_cast<time_t>(secs), nanos});
    return out;
}

}  // namespace

// The pairs either side of 01:00 UTC check both switches: in March 02:00 local is skipped, and in
// October 02:00 local comes twice with different offsets.
TEST(Timestamp, Table) {
    struct Case {
        std::int64_t secs;
        long nanos;
        const char* expected;
    } cases[] = {
        {utc(2026, 3, 29, 0, 59, 59), 0, "2026-03-29T01:59:59.000000+01:00"},
        {utc(2026, 3, 29, 1, 0, 0), 0, "2026-03-29T03:00:00.000000+02:00"},
        {utc(2026, 10, 25, 0, 59, 59), 0, "2026-10-25T02:59:59.000000+02:00"},
        {utc(2026, 10, 25, 1, 0, 0), 0, "2026-10-25T02:00:00.000000+01:00"},
        {utc(2028, 2, 29, 22, 59, 59), 999999999, "2028-02-29T23:59:59.999999+01:00"},  // leap day, truncated
        {utc(2028, 2, 29, 23, 0, 0), 0, "2028-03-01T00:00:00.000000+01:00"},
        {utc(2026, 12, 31, 23, 30, 0), 1500, "2027-01-01T00:30:00.000001+01:00"},
        {-1, 500000000, "1970-01-01T01:00:00.000000+01:00"},  // before 1970: the epoch
        {-86400LL * 400, 0, "1970-01-01T01:00:00.000000+01:00"},
        {0, 0, "1970-01-01T01:00:00.000000+01:00"},
    };
    // 1500 ns is shown as .000001 and 999999999 ns as .999999, so fractions are cut, never rounded
    // up into the next second.
    for (const auto& c : cases) EXPECT_EQ(stamp(c.secs, c.nanos), c.expected) << c.secs;
}

// Day 0 is 1970-01-01; -719469 lands on 29 February of year 0, showing year 0 is a leap year, and
// 20541 is the 2026 March switch day.
TEST(Timestamp, CivilFromDaysAndLastSunday) {
    struct Case {
        std::int64_t days;
        logg::CivilDate date;
    } cases[] = {
        {0, {1970, 1, 1}},      {-1, {1969, 12, 31}},   {-719468, {0, 3, 1}},      {-719469, {0, 2, 29}},
        {11016, {2000, 2, 29}}, {20541, {2026, 3, 29}}, {-141427, {1582, 10, 15}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(logg::civil_from_days(c.days), c.date) << c.days;
        EXPECT_EQ(logg::days_from_civil(c.date.year, c.date.month, c.date.day), c.days);
    }
    EXPECT_EQ(logg::civil_from_days(logg::last_sunday_day_number(2026, 3)), (logg::CivilDate{2026, 3, 29}));
    EXPECT_EQ(logg::civil_from_days(logg::last_sunday_day_number(2026, 10)), (logg::CivilDate{2026, 10, 25}));
    EXPECT_EQ(logg::civil_from_days(logg::last_sunday_day_number(2027, 3)), (logg::CivilDate{2027, 3, 28}));
    EXPECT_EQ(logg::civil_from_days(logg::last_sunday_day_number(1969, 10)), (logg::CivilDate{1969, 10, 26}));
}
