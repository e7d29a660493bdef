// resource.estimate against a real event store, resource.hardware from prepared /proc files.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/methods/handlers.hpp"
#include "guardian_core/platform/system_metrics.hpp"
#include "guardian_core/util/fs.hpp"
#include "method_test_support.hpp"
#include "temp_home.hpp"

namespace {

using namespace guardian_core;
using nlohmann::json;
using method_testing::MethodTest;

// Builds "w0", "w1", and so on, joined by separator. For example, words(3) gives "w0 w1 w2", and n
// ≤ 0 gives an empty string.
std::string words(int n, std::string_view separator = " ") {
  std::string text;
  for (int i = 0; i < n; ++i) {
    if (i > 0) text += separator;
    text += "w" + std::to_string(i);
  }
  return text;
}

// Remaining budget per seeded agent: roomy 2000−1500 = 500, spent 100−500 = −400, and fresh 5000.
// unlimited has no budget, and unreadable has no token_used.
class ResourceMethods : public MethodTest {
 protected:
  void SetUp() override {
    MethodTest::SetUp();
    sql("INSERT INTO agent (agent_id, name, workspace_path, token_budget, token_used) VALUES "
        "('roomy', 'roomy', '/w/roomy', 2000, 1500),"
        "('spent', 'spent', '/w/spent', 100, 500),"
        "('unlimited', 'unlimited', '/w/unlimited', NULL, 700),"
        "('fresh', 'fresh', '/w/fresh', 5000, 0),"
        "('unreadable', 'unreadable', '/w/unreadable', 100, NULL)");
  }
};

TEST_F(ResourceMethods, EstimateTable) {
  // Dumped keys come out sorted, so suggestion is always last. These two tails finish each
  // expected text.
  constexpr const char* kNull = R"("suggestion":null})";
  constexpr const char* kSuggest = R"("suggestion":"Consider using a smaller model tier"})";
  // expected is the full dump text, so key order and number formatting are checked along with the
  // values.
  struct Case {
    const char* name;
    json params;
    std::string expected;
  };
  // over_budget is true only when the estimate exceeds what remains. For roomy, 1000 > 500 is
  // over. For fresh, 5000 against 5000 is not over. The zero-width case joins 11 words into one,
  // which gives the 1000 floor. unreadable is answered like an unknown agent, with remaining 0 and
  // never over.
  const std::vector<Case> cases = {
      {"no params", json::object(),
       std::string(R"({"budget_remaining":0,"estimated_cost_usd":0.003,"estimated_tokens":1000,"over_budget":false,)") +
           kNull},
      {"params not an object", json::array({"a b c"}),
       std::string(R"({"budget_remaining":0,"estimated_cost_usd":0.003,"estimated_tokens":1000,"over_budget":false,)") +
           kNull},
      {"25 words", {{"description", words(25)}},
       std::string(
           R"({"budget_remaining":0,"estimated_cost_usd":0.007500000000000001,"estimated_tokens":2500,"over_budget":false,)") +
           kNull},
      {"runs of ASCII and Unicode white space split words", {{"description", "  " + words(11, " \t\n\u3000\u00a0 ") + "\u2029 "}},
       std::string(R"({"budget_remaining":0,"estimated_cost_usd":0.0033,"estimated_tokens":1100,"over_budget":false,)") +
           kNull},
      {"a zero-width space is no white space", {{"description", words(11, "\u200b")}},
       std::string(R"({"budget_remaining":0,"estimated_cost_usd":0.003,"estimated_tokens":1000,"over_budget":false,)") +
           kNull},
      {"10 words against 500 remaining", {{"description", words(10)}, {"agent_id", "roomy"}},
       std::string(R"({"budget_remaining":500,"estimated_cost_usd":0.003,"estimated_tokens":1000,"over_budget":true,)") +
           kSuggest},
      {"budget 100, used 500: remaining is negative", {{"agent_id", "spent"}},
       std::string(R"({"budget_remaining":-400,"estimated_cost_usd":0.003,"estimated_tokens":1000,"over_budget":true,)") +
           kSuggest},
      {"no budget is never over it", {{"agent_id", "unlimited"}, {"description", words(40)}},
       std::string(R"({"budget_remaining":-700,"estimated_cost_usd":0.012,"estimated_tokens":4000,"over_budget":false,)") +
           kNull},
      {"within the budget", {{"agent_id", "fresh"}, {"description", words(50)}},
       std::string(R"({"budget_remaining":5000,"estimated_cost_usd":0.015000000000000001,"estimated_tokens":5000,"over_budget":false,)") +
           kNull},
      {"an unknown agent is no agent", {{"agent_id", "nobody"}},
       std::string(R"({"budget_remaining":0,"estimated_cost_usd":0.003,"estimated_tokens":1000,"over_budget":false,)") +
           kNull},
      {"an unreadable row is no agent", {{"agent_id", "unreadable"}, {"description", words(20)}},
       std::string(R"({"budget_remaining":0,"estimated_cost_usd":0.006,"estimated_tokens":2000,"over_budget":false,)") +
           kNull},
      {"ids are case-sensitive", {{"agent_id", "Spent"}},
       std::string(R"({"budget_remaining":0,"estimated_cost_usd":0.003,"estimated_tokens":1000,"over_budget":false,)") +
           kNull},
      {"an id that is no text is no agent", {{"agent_id", 1}, {"description", 7}},
       std::string(R"({"budget_remaining":0,"estimated_cost_usd":0.003,"estimated_tokens":1000,"over_budget":false,)") +
           kNull},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call("resource.estimate", c.params).dump(), c.expected);
  }
}

// huge gives INT64_MAX − (−5), which would pass INT64_MAX and is held at INT64_MAX. deep gives
// INT64_MIN − 1, which is held at INT64_MIN.
TEST_F(ResourceMethods, ExtremeStoredFiguresSaturateInsteadOfOverflowing) {
  sql("INSERT INTO agent (agent_id, name, workspace_path, token_budget, token_used) VALUES "
      "('huge', 'huge', '/w', 9223372036854775807, -5), ('deep', 'deep', '/w', -9223372036854775808, 1)");
  EXPECT_EQ(call("resource.estimate", {{"agent_id", "huge"}})["budget_remaining"], INT64_MAX);
  EXPECT_EQ(call("resource.estimate", {{"agent_id", "deep"}})["budget_remaining"], INT64_MIN);
}

// A metrics source that counts the CPU-usage readings it is asked for.
class CountingMetrics final : public SystemMetrics {
 public:
  // With the expected dump, 8 GiB gives total_ram_mb 8192. The third figure, 2 GiB plus one byte,
  // gives free_ram_mb 2048, so the extra byte is dropped in the MiB conversion.
  MemoryFigures memory() override { return {8ull << 30, 6ull << 30, (2ull << 30) + 1}; }
  // Each call counts one reading and reports two CPUs with identical times.
  std::vector<CpuTimes> cpu_times() override {
    ++usage_readings;
    return {{50, 100}, {50, 100}};
  }
  std::string cpu_brand() override { return "Apple M3 Pro"; }
  std::size_t cpu_count() override { return 12; }
  // These filesystem figures still dump as disk_free_gb 0.0.
  std::optional<RootFsFigures> root_filesystem() override { return RootFsFigures{1, 4096}; }
  // Read by the test after hardware_facts to show cpu_times() was never called.
  int usage_readings = 0;
};

// hardware_facts must get its facts without any CPU-usage reading. The brand string here is what
// makes is_apple_silicon true.
TEST(ResourceHardware, LeavesTheCpuSamplingOfTheHealthCheckAlone) {
  CountingMetrics metrics;
  EXPECT_EQ(hardware_facts(metrics).dump(),
            R"({"cpu_brand":"Apple M3 Pro","cpu_cores":12,"disk_free_gb":0.0,"free_ram_mb":2048,)"
            R"("is_apple_silicon":true,"total_ram_mb":8192})");
  EXPECT_EQ(metrics.usage_readings, 0);
}

TEST(ResourceHardware, FromProcFiles) {
  // Two processors, both with a model name line, which becomes cpu_brand.
  const std::string x86_cpuinfo =
      "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz\n\n"
      "processor\t: 1\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz\n\n";
  // There is no model name line, so cpu_brand comes out empty.
  const std::string arm_cpuinfo =
      "processor\t: 0\nBogoMIPS\t: 48.00\nFeatures\t: fp asimd\nCPU implementer\t: 0x41\nCPU part\t: 0xd0c\n\n";
  // One aggregate cpu line plus one cpuN line per core. The expected dumps give 2 cores for this
  // text and 4 for four_cpus.
  const std::string two_cpus = "cpu  2 0 2 10 0 0 0 0\ncpu0 1 0 1 5 0 0 0 0\ncpu1 1 0 1 5 0 0 0 0\nintr 1\n";
  const std::string four_cpus = two_cpus + "cpu2 1 0 1 5 0 0 0 0\ncpu3 1 0 1 5 0 0 0 0\n";
  struct Case {
    const char* name;
    std::string cpuinfo;
    std::string stat;
    std::string meminfo;
    std::string expected;
  };
  // Meminfo traced: 16384000 kB / 1024 = 16000 MB total, and 8192000 / 1024 = 8000 free. For ARM,
  // 1048575 / 1024 truncates to 1023. Without MemAvailable, free is MemFree + Buffers + Cached =
  // 409600 kB = 400 MB. The last two cases read 1024 kB as 1 MB and missing figures as 0.
  const std::vector<Case> cases = {
      {"x86", x86_cpuinfo, two_cpus,
       "MemTotal:       16384000 kB\nMemFree:         1024000 kB\nMemAvailable:    8192000 kB\n",
       R"({"cpu_brand":"Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz","cpu_cores":2,"disk_free_gb":0.0,)"
       R"("free_ram_mb":8000,"is_apple_silicon":false,"total_ram_mb":16000})"},
      {"ARM without a model name", arm_cpuinfo, four_cpus,
       "MemTotal:        4194304 kB\nMemFree:          524288 kB\nMemAvailable:    1048575 kB\n",
       R"({"cpu_brand":"","cpu_cores":4,"disk_free_gb":0.0,"free_ram_mb":1023,"is_apple_silicon":false,)"
       R"("total_ram_mb":4096})"},
      {"meminfo without MemAvailable", x86_cpuinfo, two_cpus,
       "MemTotal:        2097152 kB\nMemFree:          102400 kB\nBuffers:           51200 kB\nCached:           "
       "256000 kB\n",
       R"({"cpu_brand":"Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz","cpu_cores":2,"disk_free_gb":0.0,)"
       R"("free_ram_mb":400,"is_apple_silicon":false,"total_ram_mb":2048})"},
      {"a brand naming M2 anywhere", "model name\t: Virtual CPU M2-class\n", two_cpus, "MemTotal: 1024 kB\n",
       R"({"cpu_brand":"Virtual CPU M2-class","cpu_cores":2,"disk_free_gb":0.0,"free_ram_mb":0,)"
       R"("is_apple_silicon":true,"total_ram_mb":1})"},
      {"lower-case apple is not the mark", "model name\t: apple pie m1\n", two_cpus, "",
       R"({"cpu_brand":"apple pie m1","cpu_cores":2,"disk_free_gb":0.0,"free_ram_mb":0,)"
       R"("is_apple_silicon":false,"total_ram_mb":0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh temporary home, so one case's files never leak into the next.
    testing_support::TempHome home;
    const std::filesystem::path proc = home.path() / "proc";
    create_dirs(proc);
    write_file_atomic(proc / "cpuinfo", c.cpuinfo);
    write_file_atomic(proc / "stat", c.stat);
    write_file_atomic(proc / "meminfo", c.meminfo);
    // The metrics object reads the prepared files under the temporary folder instead of the
    // machine's own.
    auto metrics = make_linux_system_metrics(LinuxMetricsPaths{proc, home.path()});
    EXPECT_EQ(hardware_facts(*metrics).dump(), c.expected);
  }
}

// On the real machine only plausible bounds can be checked, but disk_free_gb still dumps as 0.0.
TEST_F(ResourceMethods, HardwareAnswersForThisMachine) {
  const json facts = call("resource.hardware");
  EXPECT_GE(facts["cpu_cores"].get<int>(), 1);
  EXPECT_GT(facts["total_ram_mb"].get<std::int64_t>(), 0);
  EXPECT_EQ(facts["disk_free_gb"].dump(), "0.0");
}

}  // namespace
