// Repeated warnings: one line a second from one place, the next telling how many were held back.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "guardian_core/util/log.hpp"
#include "log_capture.hpp"

namespace {

using namespace std::chrono_literals;
using guardian_core::log::RateLimit;

TEST(RateLimit, LetsOneThroughASecondAndCountsTheRest) {
  struct Step {
    std::chrono::milliseconds at;
    bool written;
    std::uint64_t suppressed;  // reported by a line written
  };
  const std::vector<Step> steps = {
      {0ms, true, 0},    {1ms, false, 0},   {500ms, false, 0}, {999ms, false, 0}, {1000ms, true, 3},
      {1001ms, false, 0}, {5000ms, true, 1}, {6000ms, true, 0},
  };
  RateLimit limit;
  const RateLimit::Clock::time_point start{std::chrono::hours(1)};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.at.count());
    std::uint64_t suppressed = 99;
    EXPECT_EQ(limit.admit(start + step.at, suppressed), step.written);
    if (step.written) {
      EXPECT_EQ(suppressed, step.suppressed);
    }
  }
}

void warn_here(int n) { LOG_WARN("test::site", "Unknown agent", {"n", n}); }
void warn_elsewhere() { LOG_WARN("test::site", "Unknown agent"); }

TEST(RateLimit, HoldsBackRepeatsOfEachPlaceUnderALoggerThatLimits) {
  testing_support::LogCapture logs(true);
  for (int i = 0; i < 200; ++i) warn_here(i);
  warn_elsewhere();
  auto records = logs.records();
  // Each place gets its first line through; of 200 in a row only the few that straddle a second can follow.
  ASSERT_GE(records.size(), 2u);
  EXPECT_LT(records.size(), 100u);
  EXPECT_EQ(records.front().field("n"), "0");
  EXPECT_EQ(records.front().field("suppressed"), "");
  EXPECT_EQ(records.back().field("n"), "");

  // A logger installed afresh starts every place afresh; one that does not limit sees every line.
  testing_support::LogCapture fresh;
  for (int i = 0; i < 5; ++i) warn_here(i);
  EXPECT_EQ(fresh.records().size(), 5u);
}

TEST(RateLimit, TheLineAfterARunOfRepeatsCarriesTheirCount) {
  testing_support::LogCapture logs(true);
  guardian_core::log::dispatch_counted(guardian_core::log::Level::Warn, "t", "m", 0, {{"a", 1}});
  guardian_core::log::dispatch_counted(guardian_core::log::Level::Warn, "t", "m", 41, {{"a", 1}});
  auto records = logs.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].fields.size(), 1u);
  EXPECT_EQ(records[1].field("a"), "1");
  EXPECT_EQ(records[1].field("suppressed"), "41");
}

}  // namespace
