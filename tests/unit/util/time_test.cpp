/*
 * Checks the two timestamp text forms. The program form, from format_rfc3339 and now_rfc3339,
 * carries a fraction of none, 3, 6 or 9 digits and a +00:00 offset. The store form, from
 * format_store_time, truncates to milliseconds and ends in Z. The last test has SQLite's strftime
 * build a window bound with kStoreTimeFormat, then compares timestamps in both forms against that
 * bound as plain text.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <regex>
#include <string>

#include "guardian_core/util/time.hpp"

namespace {

using namespace std::chrono;
using guardian_core::format_rfc3339;
using guardian_core::format_store_time;

// Builds a UTC time from calendar fields, with nanoseconds added last; for example, 123'999'999
// stays inside its second.
sys_time<nanoseconds> at(int y, unsigned mo, unsigned d, int h, int mi, int s, long long ns = 0) {
  return sys_days(year{y} / mo / d) + hours(h) + minutes(mi) + seconds(s) + nanoseconds(ns);
}

// The fraction takes the shortest of 3, 6 or 9 digits that holds the nanoseconds exactly:
// 120'000'000 gives .120, 123'456'000 needs .123456, and 1 needs all nine.
TEST(ProgramTimeForm, FractionUsesTheFewestExactDigits) {
  struct Case {
    long long nanos;
    const char* text;
  };
  const Case cases[] = {
      {0, "2025-01-02T03:04:05+00:00"},
      {120'000'000, "2025-01-02T03:04:05.120+00:00"},
      {1'000'000, "2025-01-02T03:04:05.001+00:00"},
      {123'456'000, "2025-01-02T03:04:05.123456+00:00"},
      {1'000, "2025-01-02T03:04:05.000001+00:00"},
      {123'456'789, "2025-01-02T03:04:05.123456789+00:00"},
      {1, "2025-01-02T03:04:05.000000001+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339(time_point_cast<system_clock::duration>(at(2025, 1, 2, 3, 4, 5, c.nanos))), c.text);
  }
}

TEST(ProgramTimeForm, NowHasTheProgramShape) {
  // The current time's digits vary, so only its shape is matched.
  const std::regex shape(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00$)");
  EXPECT_TRUE(std::regex_match(guardian_core::now_rfc3339(), shape));
}

TEST(StoreTimeForm, MillisecondsTruncatedAndZ) {
  // 123'999'999 ns prints as .123, which shows truncation, not rounding.
  EXPECT_EQ(format_store_time(time_point_cast<system_clock::duration>(at(2025, 1, 2, 3, 4, 5, 123'999'999))),
            "2025-01-02T03:04:05.123Z");
  EXPECT_EQ(format_store_time(time_point_cast<system_clock::duration>(at(1999, 12, 31, 23, 59, 59))),
            "1999-12-31T23:59:59.000Z");
}

// A window bound written by SQLite in the store form orders both stored forms correctly as text, also when the
// window reaches back over midnight.
TEST(StoreTimeForm, TextComparisonAgainstASqliteWindowBound) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  auto bound = [&](const std::string& reference, const char* modifier) {
    sqlite3_stmt* stmt = nullptr;
    std::string sql = "SELECT strftime('" + std::string(guardian_core::kStoreTimeFormat) + "', ?1, ?2)";
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK);
    sqlite3_bind_text(stmt, 1, reference.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 2, modifier, -1, SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    // The column text is copied before sqlite3_finalize, which releases the statement's result
    // memory.
    std::string text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    sqlite3_finalize(stmt);
    return text;
  };

  // One reference time is midday with a fraction; the other is 00:30, where an hour back falls on
  // the previous day.
  for (auto now : {at(2025, 3, 4, 12, 0, 0, 250'000'000), at(2025, 3, 5, 0, 30, 0)}) {
    auto tp = [](sys_time<nanoseconds> t) { return time_point_cast<system_clock::duration>(t); };
    std::string lower = bound(format_store_time(tp(now)), "-1 hour");
    // With std::string ordering, a stamp 61 minutes back sorts before the one-hour bound in either
    // form, and one 59 minutes back sorts after it.
    for (auto stamp : {format_rfc3339(tp(now - minutes(61))), format_store_time(tp(now - minutes(61)))}) {
      EXPECT_LT(stamp, lower) << stamp << " vs " << lower;
    }
    for (auto stamp : {format_rfc3339(tp(now - minutes(59))), format_store_time(tp(now - minutes(59)))}) {
      EXPECT_GT(stamp, lower) << stamp << " vs " << lower;
    }
  }
  sqlite3_close(db);
}

}  // namespace
