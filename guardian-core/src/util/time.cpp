/*
 * Formats system-clock instants as UTC timestamps. split breaks an instant into calendar date,
 * time of day and nanoseconds, date_and_time prints the shared date-and-time part, and each public
 * formatter adds its own fraction and zone suffix.
 */
#include "guardian_core/util/time.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace guardian_core {

namespace {

using std::chrono::system_clock;

struct Parts {
  std::chrono::year_month_day date;
  std::chrono::hh_mm_ss<std::chrono::seconds> time;
  std::int64_t nanos;  // within the second, 0..999'999'999
};

// Flooring to days and seconds, rather than truncating, keeps a time before the epoch on the right
// calendar day, with a non-negative time of day and nanos.
Parts split(system_clock::time_point time) {
  using namespace std::chrono;
  auto ns = time_point_cast<nanoseconds>(time);
  auto day = floor<days>(ns);
  auto second = floor<seconds>(ns);
  return {year_month_day(day), hh_mm_ss<seconds>(second - day), (ns - second).count()};
}

std::string date_and_time(const Parts& p) {
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(p.date.year()),
                     static_cast<unsigned>(p.date.month()), static_cast<unsigned>(p.date.day()), p.time.hours().count(),
                     p.time.minutes().count(), p.time.seconds().count());
}

}  // namespace

std::string format_rfc3339(system_clock::time_point time) {
  Parts p = split(time);
  std::string fraction;
  // Trailing zero groups are dropped: nanos 250'000'000 gives ".250", 1'000 gives ".000001", 1'500
  // keeps all nine digits, and 0 gives no fraction at all.
  if (p.nanos == 0) {
  } else if (p.nanos % 1'000'000 == 0) {
    fraction = fmt::format(".{:03}", p.nanos / 1'000'000);
  } else if (p.nanos % 1'000 == 0) {
    fraction = fmt::format(".{:06}", p.nanos / 1'000);
  } else {
    fraction = fmt::format(".{:09}", p.nanos);
  }
  return date_and_time(p) + fraction + "+00:00";
}

std::string now_rfc3339() { return format_rfc3339(system_clock::now()); }

std::string format_store_time(system_clock::time_point time) {
  Parts p = split(time);
  // Always three digits, truncated: nanos 999'999'999 prints ".999" and never rounds up into the
  // next second.
  return fmt::format("{}.{:03}Z", date_and_time(p), p.nanos / 1'000'000);
}

}  // namespace guardian_core
