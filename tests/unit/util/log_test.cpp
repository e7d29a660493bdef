// The limit of each place that logs: a burst gets through, the rest is held back and counted, and the count is
// written by the place's next line or, when it falls quiet, by flush_held.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "guardian_core/util/log.hpp"
#include "log_capture.hpp"

namespace {

using namespace std::chrono_literals;
using guardian_core::log::kSiteBurst;
using guardian_core::log::RateLimit;
using testing_support::CapturedRecord;

TEST(RateLimit, LetsABurstThroughAWindowAndCountsTheRest) {
  struct Step {
    std::chrono::milliseconds at;  // negative: take_held instead of admit
    bool written;
    std::uint64_t suppressed;  // reported by a line written, or taken
  };
  struct Case {
    const char* name;
    std::uint64_t burst;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"one a second",
       1,
       {{0ms, true, 0},
        {1ms, false, 0},
        {500ms, false, 0},
        {999ms, false, 0},
        {1000ms, true, 3},
        {1001ms, false, 0},
        {5000ms, true, 1},
        {6000ms, true, 0}}},
      {"a burst, then the window's count at the next line",
       3,
       {{0ms, true, 0},
        {1ms, true, 0},
        {2ms, true, 0},
        {3ms, false, 0},
        {900ms, false, 0},
        {1000ms, true, 2},
        {1001ms, true, 0}}},
      // The window opens with the first line after the last one ended, not on a fixed beat.
      {"the window follows the lines",
       2,
       {{0ms, true, 0}, {1ms, true, 0}, {2ms, false, 0}, {2500ms, true, 1}, {3000ms, true, 0}, {3499ms, false, 0},
        {3500ms, true, 1}}},
      {"quiet after a burst: the count is taken once, then not again",
       2,
       {{0ms, true, 0},
        {1ms, true, 0},
        {2ms, false, 0},
        {3ms, false, 0},
        {-1ms, false, 2},
        {-1ms, false, 0},
        {10ms, false, 0},
        {2000ms, true, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RateLimit limit(1s, c.burst);
    const RateLimit::Clock::time_point start{std::chrono::hours(1)};
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.at.count());
      if (step.at < 0ms) {
        EXPECT_EQ(limit.take_held(), step.suppressed);
        continue;
      }
      std::uint64_t suppressed = 0;
      EXPECT_EQ(limit.admit(start + step.at, suppressed), step.written);
      EXPECT_EQ(suppressed, step.suppressed);
    }
  }
}

std::vector<CapturedRecord> with_message(const testing_support::LogCapture& logs, std::string_view message) {
  std::vector<CapturedRecord> out;
  for (auto& r : logs.records()) {
    if (r.message == message) out.push_back(std::move(r));
  }
  return out;
}

void info_here(int n) { LOG_INFO("test::site", "Tool call", {"n", n}); }
void warn_built(int n) {
  // A message built at run time: the count written later must not rely on this text staying alive.
  LOG_WARN("test::site", fmt::format("Unknown agent {}", n % 1), {"n", n});
}
void error_elsewhere(int n) { LOG_ERROR("test::other", "Frame refused", {"n", n}); }

TEST(SiteLimit, ABurstFromOnePlaceIsWrittenWhole) {
  testing_support::LogCapture logs;
  for (int i = 0; i < static_cast<int>(kSiteBurst); ++i) info_here(i);
  auto records = logs.records();
  ASSERT_EQ(records.size(), kSiteBurst);
  for (int i = 0; i < static_cast<int>(kSiteBurst); ++i) {
    EXPECT_EQ(records[static_cast<size_t>(i)].field("n"), std::to_string(i));
    EXPECT_EQ(records[static_cast<size_t>(i)].field("suppressed"), "");
  }
  guardian_core::log::flush_held();
  EXPECT_EQ(logs.records().size(), kSiteBurst);  // nothing held, nothing to write
}

TEST(SiteLimit, AFloodIsBoundedAndItsCountWrittenWithoutThePlaceSpeakingAgain) {
  constexpr int kFlood = 10000;
  testing_support::LogCapture logs;
  for (int i = 0; i < kFlood; ++i) {
    warn_built(i);
    if (i < 5) error_elsewhere(i);
  }
  auto flood = with_message(logs, "Unknown agent 0");
  // A burst per window; the flood may straddle a few windows on a slow machine, never many.
  ASSERT_GE(flood.size(), kSiteBurst);
  EXPECT_LT(flood.size(), 10 * kSiteBurst);
  EXPECT_EQ(flood.front().field("n"), "0");
  EXPECT_EQ(flood.front().level, guardian_core::log::Level::Warn);

  // Another place keeps its own limit: its lines are all there.
  EXPECT_EQ(with_message(logs, "Frame refused").size(), 5u);

  guardian_core::log::flush_held();
  flood = with_message(logs, "Unknown agent 0");
  const CapturedRecord& count = flood.back();
  EXPECT_EQ(count.level, guardian_core::log::Level::Warn);
  EXPECT_EQ(count.target, "test::site");
  EXPECT_EQ(count.field("n"), "");
  EXPECT_NE(count.field("suppressed"), "");
  EXPECT_EQ(testing_support::lines_accounted_for(flood, "n"), static_cast<std::uint64_t>(kFlood));

  // Each held line is counted once: a second flush has nothing to add.
  const size_t lines = logs.records().size();
  guardian_core::log::flush_held();
  EXPECT_EQ(logs.records().size(), lines);
}

TEST(SiteLimit, ANewLoggerStartsEveryPlaceAfresh) {
  {
    testing_support::LogCapture first;
    for (int i = 0; i < 100; ++i) info_here(i);
    ASSERT_LT(first.records().size(), 100u);
  }
  testing_support::LogCapture logs;
  guardian_core::log::flush_held();  // what the first logger held back is not this one's to report
  EXPECT_TRUE(logs.records().empty());
  for (int i = 0; i < 5; ++i) info_here(i);
  auto records = logs.records();
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records.front().field("suppressed"), "");
}

// The logger hears of records held back once until flush_held runs, whichever places and how many records:
// that is what arms the daemon's log writer, which otherwise sleeps.
TEST(SiteLimit, TheLoggerIsToldOfTheFirstRecordHeldBackSinceTheLastFlush) {
  testing_support::LogCapture logs;
  for (int i = 0; i < static_cast<int>(kSiteBurst); ++i) info_here(i);
  guardian_core::log::flush_held();
  EXPECT_EQ(logs.held_back_calls(), 0u);  // a burst that fits holds nothing back

  for (int i = 0; i < 1000; ++i) {
    warn_built(i);
    error_elsewhere(i);
  }
  EXPECT_EQ(logs.held_back_calls(), 1u);
  guardian_core::log::flush_held();
  EXPECT_EQ(logs.held_back_calls(), 1u);  // writing the counts holds nothing back

  for (int i = 0; i < 1000; ++i) warn_built(i);  // still in the place's window: all held back
  EXPECT_EQ(logs.held_back_calls(), 2u);
  guardian_core::log::flush_held();
  guardian_core::log::flush_held();
  EXPECT_EQ(logs.held_back_calls(), 2u);
}

TEST(SiteLimit, TheCountGoesAsAFieldOfItsOwn) {
  testing_support::LogCapture logs;
  guardian_core::log::dispatch_counted(guardian_core::log::Level::Warn, "t", "m", 0, {{"a", 1}});
  guardian_core::log::dispatch_counted(guardian_core::log::Level::Warn, "t", "m", 41, {{"a", 1}});
  auto records = logs.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].fields.size(), 1u);
  EXPECT_EQ(records[1].field("a"), "1");
  EXPECT_EQ(records[1].field("suppressed"), "41");
}

}  // namespace
