#pragma once
// Time stamps in Central European time (UTC+1, UTC+2 in summer time),
// computed from UTC whatever time zone the machine is set to. Summer time runs
// from 01:00 UTC on the last Sunday of March to 01:00 UTC on the last Sunday
// of October.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>

namespace ravlon_logg::logg {

struct CivilDate {
    std::int64_t year;
    unsigned month;  // 1-12
    unsigned day;    // 1-31
    bool operator==(const CivilDate&) const = default;
};

// Day number since 1970-01-01 (may be negative) to a proleptic Gregorian date.
CivilDate civil_from_days(std::int64_t days);
// The inverse: the day number of a date.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);
// Day number of the last Sunday of a 31-day month.
std::int64_t last_sunday_day_number(std::int64_t year, unsigned month);

// A calendar instant as seconds and nanoseconds since the epoch (UTC).
timespec as_timespec(std::chrono::system_clock::time_point t);

// Appends "YYYY-MM-DDTHH:MM:SS.uuuuuu+0H:00" for the UTC instant `utc`.
// Microseconds are truncated; a time before 1970 is stamped as 1970-01-01 UTC.
void format_local_timestamp(std::string& sink, const timespec& utc);

}  // namespace ravlon_logg::logg
