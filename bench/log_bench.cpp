// What the limit of each place that logs costs per line: a line written through its place's limit against the
// same line with no limit at all (how every INFO line went before places were limited), and a line held back
// in a flood, on one thread and on four at once. Each under a logger that only counts (the limit's cost laid
// bare) and one that formats the text and JSON lines as the daemon's does (what a line costs in practice).
// Prints nanoseconds per line and the ratios, all from one run.
//
// Run:
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRIVANE_BUILD_TESTS=OFF
//   cmake --build build/bench --target log_bench && build/bench/bench/log_bench
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iostream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "guardian_core/util/log.hpp"
#include "host/logging.hpp"

namespace {

namespace log = guardian_core::log;
using Clock = std::chrono::steady_clock;

constexpr const char* kTarget = "guardian_core::adapter::mcp_interceptor";
constexpr int kLines = 2'000'000;
constexpr int kRounds = 5;

class CountingLogger final : public log::Logger {
 public:
  explicit CountingLogger(bool format) : format_(format) {}
  bool enabled(log::Level, std::string_view) const noexcept override { return true; }
  void log(const log::Record& record) noexcept override {
    if (format_) {
      const auto now = std::chrono::system_clock::now();
      bytes_.fetch_add(brivane::format_text_line(record, now).size() +
                           brivane::format_json_line(record, now, "ThreadId(1)").size(),
                       std::memory_order_relaxed);
    }
    lines_.fetch_add(1, std::memory_order_relaxed);
  }
  std::uint64_t lines() const { return lines_.load(); }

 private:
  bool format_;
  std::atomic<std::uint64_t> lines_{0};
  std::atomic<std::uint64_t> bytes_{0};
};

// Nanoseconds per line of `lines` calls of `line` on each of `threads` threads (wall time over all lines).
double per_line_once(int threads, int lines, const std::function<void(int)>& line) {
  const auto start = Clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < lines; ++i) line(i);
    });
  }
  for (auto& w : workers) w.join();
  const std::chrono::duration<double, std::nano> spent = Clock::now() - start;
  return spent.count() / (static_cast<double>(lines) * threads);
}

// The best of a few runs: on a shared machine the slower ones measure the neighbours.
double per_line(int threads, int lines, const std::function<void(int)>& line) {
  double best = per_line_once(threads, lines, line);
  for (int round = 1; round < kRounds; ++round) best = std::min(best, per_line_once(threads, lines, line));
  return best;
}

void unlimited(int i) {
  if (log::enabled(log::Level::Info, kTarget)) {
    log::dispatch(log::Level::Info, kTarget, "MCP tool call allowed", {{"tool", "read_file"}, {"n", i}});
  }
}

// A place whose limit always has room: every line takes the path of a line written.
log::RateLimit g_roomy(std::chrono::seconds(1), std::numeric_limits<std::uint64_t>::max());
void admitted(int i) {
  if (!log::enabled(log::Level::Info, kTarget)) return;
  std::uint64_t suppressed = 0;
  if (g_roomy.admit(log::RateLimit::Clock::now(), suppressed)) {
    log::dispatch_counted(log::Level::Info, kTarget, "MCP tool call allowed", suppressed,
                          {{"tool", "read_file"}, {"n", i}});
  }
}

void flooded(int i) { LOG_INFO(kTarget, "MCP tool call allowed", {"tool", "read_file"}, {"n", i}); }

}  // namespace

int main() {
  for (bool format : {false, true}) {
    CountingLogger logger(format);
    log::install(&logger);
    const int lines = format ? kLines / 10 : kLines;
    const double bare = per_line(1, lines, unlimited);
    const double limited = per_line(1, lines, admitted);
    const std::uint64_t before_flood = logger.lines();
    const double held = per_line(1, lines, flooded);
    const std::uint64_t flood_written = logger.lines() - before_flood;
    const double held4 = per_line(4, lines, flooded);
    log::flush_held();
    log::install(nullptr);

    std::cout << fmt::format("logger that {}:\n", format ? "formats text and JSON lines" : "only counts");
    std::cout << fmt::format("  no limit (INFO before):        {:8.1f} ns/line\n", bare);
    std::cout << fmt::format("  through its place, written:    {:8.1f} ns/line  {:.2f}x no limit\n", limited,
                             limited / bare);
    std::cout << fmt::format("  flood, held back (1 thread):   {:8.1f} ns/line  {:.3f}x ({} of {} written)\n",
                             held, held / bare, flood_written, kRounds * lines);
    std::cout << fmt::format("  flood, held back (4 threads):  {:8.1f} ns/line  {:.3f}x no limit\n", held4,
                             held4 / bare);
  }
  return 0;
}
