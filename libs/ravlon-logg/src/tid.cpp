/*
 * Converts between day numbers since 1970-01-01 and proleptic Gregorian dates with integer
 * arithmetic over 400-year eras of 146097 days, using years that start in March so the leap day
 * falls last. format_local_timestamp uses these conversions three times: once for the UTC year,
 * once for the two summer-time boundaries from last_sunday_day_number, and once more for the local
 * date after the offset.
 */
#include "ravlon_logg/tid.hpp"

#include <fmt/format.h>

namespace ravlon_logg::logg {
namespace {

// Division rounding towards negative infinity.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    // Example: floor_div(-1, 400) is -1, where plain division gives 0.
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

}  // namespace

CivilDate civil_from_days(std::int64_t z) {
    // Day -719468 is 0000-03-01 (days_from_civil(0, 3, 1) gives it), so z counts days from the
    // start of a March-based year 0.
    z += 719468;
    const std::int64_t era = floor_div(z, 146097);
    const std::int64_t doe = z - era * 146097;
    // Corrects for the leap days inside the era so that yoe runs 0-399. Example: day 0 gives era
    // 4, doe 135080, yoe 369 and doy 306, and comes out as 1970-01-01.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    // mp 0 is March and mp 10 is January. January and February belong to the next calendar year,
    // hence the +1 below.
    const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // January and February count as months of the year before, matching civil_from_days.
    y -= m <= 2 ? 1 : 0;
    const std::int64_t era = floor_div(y, 400);
    const std::int64_t yoe = y - era * 400;
    const std::int64_t mp = m > 2 ? m - 3 : m + 9;
    const std::int64_t doy = (153 * mp + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

std::int64_t last_sunday_day_number(std::int64_t year, unsigned month) {
    // Day 31 is only valid here for 31-day months, such as March and October.
    const std::int64_t last = days_from_civil(year, month, 31);
    // 1970-01-01 was a Thursday: (day + 4) mod 7 is the weekday with Sunday as 0.
    std::int64_t weekday = (last + 4) % 7;
    // C++ % keeps the sign of the dividend, so days before 1970 need this correction.
    if (weekday < 0) weekday += 7;
    return last - weekday;
}

timespec as_timespec(std::chrono::system_clock::time_point t) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    // Floor division keeps tv_nsec in [0, 1e9) before 1970 too.
    std::int64_t secs = ns / 1'000'000'000;
    std::int64_t rest = ns % 1'000'000'000;
    if (rest < 0) {
        rest += 1'000'000'000;
        --secs;
    }
    return timespec{static_cast<time_t>(secs), static_cast<long>(rest)};
}

void format_local_timestamp(std::string& sink, const timespec& utc) {
    std::int64_t secs = utc.tv_sec;
    std::int64_t micros = utc.tv_nsec / 1000;
    if (secs < 0) secs = 0, micros = 0;

    // The boundaries are fixed UTC instants, so the year of the UTC day picks them. At 00:59:59
    // UTC on the March boundary day the offset is still 1, and from 01:00:00 UTC it is 2.
    const std::int64_t year = civil_from_days(secs / 86400).year;
    const std::int64_t start = last_sunday_day_number(year, 3) * 86400 + 3600;
    const std::int64_t end = last_sunday_day_number(year, 10) * 86400 + 3600;
    const int offset = (secs >= start && secs < end) ? 2 : 1;

    // secs is not negative, so local is not negative either, and / and % below give the right day
    // and time of day.
    const std::int64_t local = secs + offset * 3600;
    const CivilDate date = civil_from_days(local / 86400);
    const std::int64_t tod = local % 86400;
    // The offset is always 1 or 2, so it prints as "+01:00" or "+02:00".
    fmt::format_to(std::back_inserter(sink), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}+{:02}:00", date.year,
                   date.month, date.day, tod / 3600, tod / 60 % 60, tod % 60, micros, offset);
}

}  // namespace ravlon_logg::logg
