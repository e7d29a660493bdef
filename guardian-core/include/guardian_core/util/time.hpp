// The two UTC text forms of timestamps kept side by side in the event store. Both begin with the same
// date-and-time shape, so comparing them as text orders them by instant to the millisecond.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace guardian_core {

// The program form: RFC 3339 with offset +00:00 and the fraction of a second left out when zero, otherwise in
// 3, 6 or 9 digits, the fewest that are exact ("2025-01-02T03:04:05.120+00:00").
std::string format_rfc3339(std::chrono::system_clock::time_point time);
std::string now_rfc3339();

// The store form, as SQLite's strftime(kStoreTimeFormat, 'now') writes it: milliseconds (truncated) and "Z"
// ("2025-01-02T03:04:05.123Z").
std::string format_store_time(std::chrono::system_clock::time_point time);

// The strftime format of the store form, for SQL column defaults and for window bounds such as
// strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-5 minutes').
inline constexpr std::string_view kStoreTimeFormat = "%Y-%m-%dT%H:%M:%fZ";

}  // namespace guardian_core
