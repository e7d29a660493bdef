/*
 * Checks the Linux metrics source by pointing it at a fake proc directory, filled with
 * hand-written meminfo, stat and cpuinfo files, so memory, per-CPU tick counts and the CPU brand
 * can be compared with known numbers. One test reads the real machine instead. cpu_usage_between
 * is checked as a pure function of two readings. available_disk_bytes is checked against a stub
 * that returns fixed root-filesystem figures. Each metrics object is built from a proc path
 * followed by a second path, which is "/" wherever root-filesystem figures are wanted.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <limits>

#include "guardian_core/platform/system_metrics.hpp"
#include "temp_dir.hpp"
#include "temp_home.hpp"

namespace {

using guardian_core::LinuxMetricsPaths;
using guardian_core::make_linux_system_metrics;

using testing_support::write_text;

// Each test gets a fresh temporary home, and SetUp creates an empty proc directory in it, so files
// written by one test never reach another.
class LinuxMetricsTest : public ::testing::Test {
 protected:
  std::filesystem::path proc() const { return home_.path() / "proc"; }
  void SetUp() override { std::filesystem::create_directories(proc()); }
  testing_support::TempHome home_;
};

TEST_F(LinuxMetricsTest, MemoryUsesMemAvailable) {
  write_text(proc() / "meminfo",
        "MemTotal:       16384000 kB\nMemFree:          100000 kB\nMemAvailable:    4096000 kB\nCached: 1 kB\n");
  // With MemAvailable present, MemFree and Cached are ignored: used is total minus available,
  // (16384000 - 4096000) kB = 12288000 kB.
  auto memory = make_linux_system_metrics({proc(), "/"})->memory();
  EXPECT_EQ(memory.total_bytes, 16384000ull * 1024);
  EXPECT_EQ(memory.available_bytes, 4096000ull * 1024);
  EXPECT_EQ(memory.used_bytes, (16384000ull - 4096000ull) * 1024);
}

// Without MemAvailable, available is MemFree + Buffers + Cached = 100 + 50 + 250 = 400 kB, and
// used is 1000 - 400 = 600 kB.
TEST_F(LinuxMetricsTest, MemoryWithoutMemAvailableCountsReclaimableCaches) {
  write_text(proc() / "meminfo", "MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 50 kB\nCached: 250 kB\n");
  auto memory = make_linux_system_metrics({proc(), "/"})->memory();
  EXPECT_EQ(memory.available_bytes, 400ull * 1024);
  EXPECT_EQ(memory.used_bytes, 600ull * 1024);
}

// Neither path exists, so every figure comes out zero or empty instead of throwing. cpu_count
// still reports at least one CPU. With no filesystem figures, available disk is the uint64
// maximum.
TEST_F(LinuxMetricsTest, UnreadableFilesGiveZerosNotErrors) {
  auto metrics = make_linux_system_metrics({proc() / "missing", home_.path() / "missing"});
  auto memory = metrics->memory();
  EXPECT_EQ(memory.total_bytes, 0u);
  EXPECT_EQ(memory.used_bytes, 0u);
  EXPECT_TRUE(metrics->cpu_times().empty());
  EXPECT_EQ(metrics->cpu_brand(), "");
  EXPECT_GE(metrics->cpu_count(), 1u);
  EXPECT_FALSE(metrics->root_filesystem().has_value());
  EXPECT_EQ(guardian_core::available_disk_bytes(*metrics), std::numeric_limits<std::uint64_t>::max());
}

TEST_F(LinuxMetricsTest, CpuUsageIsMeasuredBetweenReadings) {
  // user nice system idle iowait irq softirq steal guest guest_nice
  write_text(proc() / "stat",
        "cpu  200 0 100 700 0 0 0 0 0 0\n"
        "cpu0 100 0 50 350 0 0 0 0 0 0\n"
        "cpu1 100 0 50 350 0 0 0 0 0 0\n"
        "intr 12345\n");
  // cpu_count counts only the cpu0 and cpu1 lines; the aggregate "cpu" line and the "intr" line
  // are not entries.
  auto metrics = make_linux_system_metrics({proc(), "/"});
  EXPECT_EQ(metrics->cpu_count(), 2u);
  auto boot = metrics->cpu_times();
  ASSERT_EQ(boot.size(), 2u);
  // Busy is user + nice + system = 100 + 0 + 50 = 150, and total adds idle: 150 + 350 = 500.
  EXPECT_EQ(boot[0].busy, 150u);
  EXPECT_EQ(boot[0].total, 500u);

  // cpu0: 100 more jiffies, 90 busy; cpu1: 100 more, all idle or waiting on I/O.
  write_text(proc() / "stat",
        "cpu  290 0 100 800 0 0 0 0 0 0\n"
        "cpu0 190 0 50 360 0 0 0 0 0 0\n"
        "cpu1 100 0 50 400 50 0 0 0 0 0\n");
  // Readings keep no baseline: a reader in between (another method asking for the figures) changes nothing
  // for the window of the first.
  auto between = metrics->cpu_times();
  auto later = metrics->cpu_times();
  ASSERT_EQ(later.size(), 2u);
  EXPECT_EQ(later[0].busy, between[0].busy);
  EXPECT_EQ(later[1].total, between[1].total);
  // cpu0 goes from busy 150 of 500 to busy 240 of 600, so 90 of 100 new ticks were busy: 90%. cpu1
  // keeps busy at 150 while idle and iowait add 100 ticks, so iowait counts as not busy: 0%.
  auto usage = guardian_core::cpu_usage_between(boot, later);
  ASSERT_EQ(usage.size(), 2u);
  EXPECT_FLOAT_EQ(usage[0], 90.0f);
  EXPECT_FLOAT_EQ(usage[1], 0.0f);

  // No time passed: no division by zero.
  usage = guardian_core::cpu_usage_between(later, later);
  // Equal readings give a zero tick difference, and the result is 0 rather than a division by
  // zero.
  EXPECT_FLOAT_EQ(usage[0], 0.0f);
}

// Traced: (40-10)/(200-100) = 30% and 25/100 = 25%. A CPU with no earlier reading gets 0. The
// result has one entry per CPU in the later reading. Counters that drop give 0, and busy ticks
// beyond the elapsed total are capped at 100%.
TEST(CpuUsageBetween, EdgesOfTwoReadings) {
  using guardian_core::CpuTimes;
  struct Case {
    const char* name;
    std::vector<CpuTimes> before, after;
    std::vector<float> expected;
  } cases[] = {
      {"busy share of the elapsed ticks", {{10, 100}, {0, 0}}, {{40, 200}, {25, 100}}, {30.0f, 25.0f}},
      {"a CPU that came online meanwhile", {{10, 100}}, {{20, 200}, {50, 100}}, {10.0f, 0.0f}},
      {"a CPU that went offline", {{10, 100}, {10, 100}}, {{60, 200}}, {50.0f}},
      {"counters that went back", {{500, 1000}}, {{10, 100}}, {0.0f}},
      {"busy ticks beyond the total", {{0, 100}}, {{500, 200}}, {100.0f}},
      {"nothing readable", {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(guardian_core::cpu_usage_between(c.before, c.after), c.expected);
  }
}

// Only the first "model name" line is taken; vendor_id and the second processor's model name are
// skipped.
TEST_F(LinuxMetricsTest, CpuBrandIsTheFirstModelName) {
  write_text(proc() / "cpuinfo",
        "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Xeon(R) CPU @ 2.20GHz\n"
        "processor\t: 1\nmodel name\t: other\n");
  EXPECT_EQ(make_linux_system_metrics({proc(), "/"})->cpu_brand(), "Intel(R) Xeon(R) CPU @ 2.20GHz");
}

// Reads the real machine, so only relations that hold anywhere are checked: nonzero memory, one
// tick entry per counted CPU, and readable root-filesystem figures.
TEST(SystemMetrics, RealSourceReadsThisMachine) {
  auto metrics = guardian_core::system_metrics();
  EXPECT_GT(metrics->memory().total_bytes, 0u);
  EXPECT_EQ(metrics->cpu_times().size(), metrics->cpu_count());
  auto fs = metrics->root_filesystem();
  ASSERT_TRUE(fs.has_value());
  // Two readings of a disk other processes write to meanwhile: the same figure give or take what they wrote.
  const double reading = static_cast<double>(guardian_core::available_disk_bytes());
  // Compares the no-argument available_disk_bytes with available blocks times fragment size from
  // the figures read just before, within 1 GiB.
  EXPECT_NEAR(reading, static_cast<double>(fs->available_blocks * fs->fragment_size), 1024.0 * 1024 * 1024);
}

// A SystemMetrics stub whose root_filesystem returns the figures given to it. Every other method
// returns an empty or minimal value, so available_disk_bytes is tested on its own.
class FixedFs final : public guardian_core::SystemMetrics {
 public:
  explicit FixedFs(std::optional<guardian_core::RootFsFigures> fs) : fs_(fs) {}
  guardian_core::MemoryFigures memory() override { return {}; }
  std::vector<guardian_core::CpuTimes> cpu_times() override { return {}; }
  std::string cpu_brand() override { return {}; }
  std::size_t cpu_count() override { return 1; }
  std::optional<guardian_core::RootFsFigures> root_filesystem() override { return fs_; }

 private:
  std::optional<guardian_core::RootFsFigures> fs_;
};

// 0xFFFFFFFF blocks of 4096 bytes is about 2^44 bytes, which needs a 64-bit product. kMax/2 blocks
// of 4 bytes overflow 64 bits and saturate to kMax. Missing figures also give kMax.
TEST(AvailableDiskBytes, MultipliesIn64BitsAndSaturates) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::optional<guardian_core::RootFsFigures> fs;
    std::uint64_t expected;
  } cases[] = {
      {guardian_core::RootFsFigures{0xFFFFFFFFu, 4096}, 0xFFFFFFFFull * 4096},  // past 32 bits
      {guardian_core::RootFsFigures{0, 4096}, 0},
      {guardian_core::RootFsFigures{kMax / 2, 4}, kMax},
      {std::nullopt, kMax},
  };
  for (const auto& c : cases) {
    FixedFs metrics(c.fs);
    EXPECT_EQ(guardian_core::available_disk_bytes(metrics), c.expected);
  }
}

}  // namespace
