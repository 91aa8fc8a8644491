/*
 * Splits a system-clock time point into UTC calendar fields and prints them in two layouts. Both
 * go through utc_fields, so they agree on the same instant.
 */
#include "manager/timefmt.hpp"

#include <fmt/format.h>

namespace orvn {

namespace {

using Clock = std::chrono::system_clock;

struct UtcFields {
  int year;
  unsigned month, day;
  // Wide enough for the chrono counts, which the braced return must take without narrowing.
  long long hour, minute, second;
};

// Civil calendar arithmetic rather than gmtime_r: no time zone state, and
// every time point has a value.
UtcFields utc_fields(Clock::time_point time) {
  // Floor rounds towards the past, where a plain cast rounds towards zero: half a second before
  // the epoch becomes 1969-12-31 23:59:59, and seconds - day is never negative.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  const auto day = std::chrono::floor<std::chrono::days>(seconds);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss time_of_day{seconds - day};
  return {static_cast<int>(date.year()),     static_cast<unsigned>(date.month()),
          static_cast<unsigned>(date.day()),  time_of_day.hours().count(),
          time_of_day.minutes().count(),      time_of_day.seconds().count()};
}

}  // namespace

std::string format_rfc3339_utc(Clock::time_point time) {
  const UtcFields f = utc_fields(time);
  // Zero padding keeps the width fixed for years 0 to 9999, so these texts sort in time order.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", f.year, f.month, f.day, f.hour,
                     f.minute, f.second);
}

std::string utc_now_rfc3339() { return format_rfc3339_utc(Clock::now()); }

std::string format_compact_utc(Clock::time_point time) {
  const UtcFields f = utc_fields(time);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", f.year, f.month, f.day, f.hour, f.minute,
                     f.second);
}

std::string utc_now_compact() { return format_compact_utc(Clock::now()); }

}  // namespace orvn
