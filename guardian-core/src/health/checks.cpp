/*
 * Measures four layers of health and reports each as a HealthCheckResult carrying the layer, an
 * incident type, a healthy flag, an optional severity, a message and JSON evidence. SystemCheck
 * samples RAM, CPU over a short window and free disk against configured limits. GatewayCheck races
 * an HTTP probe of the local gateway against a deadline. SessionCheck and QualityCheck run COUNT
 * queries through the store's connection. Each check reads its figures afresh on every run, so a
 * result rests only on that run's readings.
 */
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "guardian_core/health/checks.hpp"
#include "guardian_core/net/http_probe.hpp"
#include "guardian_core/store/store.hpp"
#include "guardian_core/util/sleep.hpp"

namespace guardian_core {

namespace asio = boost::asio;

// Labels used in logs; a value outside the four enumerators falls through the switch to "unknown".
std::string_view to_string(HealthLevel level) noexcept {
  switch (level) {
    case HealthLevel::L0:
      return "L0:System";
    case HealthLevel::L1:
      return "L1:Gateway";
    case HealthLevel::L2:
      return "L2:Session";
    case HealthLevel::L3:
      return "L3:Quality";
  }
  return "unknown";
}

// Free space on the root filesystem is available blocks times fragment size, e.g. 1,000,000 blocks
// of 4096 bytes give 4,096,000,000. Without figures it returns the largest value, so the disk
// limit is never breached, and a product that would overflow saturates at that value too.
std::uint64_t available_disk_bytes(SystemMetrics& metrics) {
  constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();
  std::optional<RootFsFigures> fs = metrics.root_filesystem();
  if (!fs) return kUnlimited;
  // The zero test guards the division; a fragment size of 0 falls through and yields 0 bytes.
  if (fs->fragment_size != 0 && fs->available_blocks > kUnlimited / fs->fragment_size) return kUnlimited;
  return fs->available_blocks * fs->fragment_size;
}

// Same figure, taken from the shared system_metrics() instance.
std::uint64_t available_disk_bytes() { return available_disk_bytes(*system_metrics()); }

namespace {

// Whole mebibytes, rounded down: 1,572,864 bytes give 1.
constexpr std::uint64_t mib(std::uint64_t bytes) { return bytes >> 20; }

std::string join_issues(const std::vector<std::string>& issues) { return fmt::format("{}", fmt::join(issues, ", ")); }

// JSON numbers cannot be NaN or infinite, so such figures are written as null.
nlohmann::json number_or_null(double value) { return std::isfinite(value) ? nlohmann::json(value) : nlohmann::json(); }

// One COUNT(*) query; a failing query counts as 0 so that the other figures still get reported.
std::int64_t count(sqlite::Connection& connection, std::string_view sql) {
  try {
    auto statement = connection.prepare(sql);
    // A query that yields no row also counts as 0.
    return statement.step() ? statement.integer(0) : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace

SystemCheck::SystemCheck(double ram_warn_pct, std::uint64_t disk_warn_bytes, double cpu_warn_pct,
                         std::shared_ptr<SystemMetrics> metrics, std::chrono::steady_clock::duration cpu_window)
    : ram_warn_pct_(ram_warn_pct),
      disk_warn_bytes_(disk_warn_bytes),
      cpu_warn_pct_(cpu_warn_pct),
      metrics_(std::move(metrics)),
      cpu_window_(cpu_window) {}

asio::awaitable<HealthCheckResult> SystemCheck::check() {
  // Memory is read once before the CPU window and disk once after it, so the three figures can be
  // up to a window apart.
  MemoryFigures memory = metrics_->memory();
  // One reading of cumulative counters says nothing about current use, and a baseline kept between runs would
  // be moved by every other reader: both readings belong to this run.
  std::vector<CpuTimes> before = metrics_->cpu_times();
  co_await sleep_for(cpu_window_);
  std::vector<float> per_cpu = cpu_usage_between(before, metrics_->cpu_times());
  double cpu_sum = 0.0;
  for (float usage : per_cpu) cpu_sum += static_cast<double>(usage);
  // Mean of the per-CPU figures, e.g. 40% and 60% give 50%; an empty list divides 0 by 1 and reads
  // as 0%.
  double cpu_pct = cpu_sum / static_cast<double>(per_cpu.empty() ? 1 : per_cpu.size());
  co_return evaluate(memory, cpu_pct, available_disk_bytes(*metrics_));
}

// All figures come in as arguments, so the verdict needs no system reads. Every limit is strict,
// so a value exactly at a warning limit is unhealthy and listed as an issue.
HealthCheckResult SystemCheck::evaluate(const MemoryFigures& memory, double cpu_pct, std::uint64_t free_disk) const {
  // Used over total as a percentage, e.g. 6 GiB used of 8 GiB gives 75.0; a zero total reads as
  // 0%.
  double ram_pct = memory.total_bytes == 0 ? 0.0
                                           : static_cast<double>(memory.used_bytes) /
                                                 static_cast<double>(memory.total_bytes) * 100.0;
  HealthCheckResult result;
  result.level = HealthLevel::L0;
  result.incident_type = "system_resource";
  result.healthy = ram_pct < ram_warn_pct_ && cpu_pct < cpu_warn_pct_ && free_disk > disk_warn_bytes_;

  std::vector<std::string> issues;
  if (ram_pct >= ram_warn_pct_) issues.push_back(fmt::format("RAM {:.1f}%", ram_pct));
  if (free_disk <= disk_warn_bytes_) issues.push_back(fmt::format("Disk {}MB free", mib(free_disk)));
  if (cpu_pct >= cpu_warn_pct_) issues.push_back(fmt::format("CPU {:.1f}%", cpu_pct));

  if (!result.healthy) {
    // The critical cut-offs are fixed, not configured: above 95% RAM or CPU, or under 100,000,000
    // bytes free. With a 90% RAM limit, 92% is high and 96% critical.
    bool critical = ram_pct > 95.0 || free_disk < 100'000'000 || cpu_pct > 95.0;
    result.severity = critical ? "critical" : "high";
  }
  // A NaN figure passes no comparison, so a result can be unhealthy without a listed issue.
  result.message = !issues.empty() ? fmt::format("WARN: {}", join_issues(issues))
                                   : fmt::format("OK: RAM {:.1f}%, CPU {:.1f}%, Disk {}MB free", ram_pct, cpu_pct,
                                                 mib(free_disk));
  // Sizes go in as whole MiB, and the percentages may be null when they are not finite.
  result.evidence = {{"memory_pct", number_or_null(ram_pct)},
                     {"memory_used_mb", mib(memory.used_bytes)},
                     {"memory_total_mb", mib(memory.total_bytes)},
                     {"cpu_pct", number_or_null(cpu_pct)},
                     {"disk_available_mb", mib(free_disk)}};
  return result;
}

namespace {

// Status and latency of one gateway probe, filled in whichever side of the race wins.
struct GatewayProbe {
  unsigned status = 0;  // 0: no response
  std::int64_t latency_ms = 0;
};

std::int64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

asio::awaitable<HealthCheckResult> GatewayCheck::check() {
  using namespace asio::experimental::awaitable_operators;
  auto start = std::chrono::steady_clock::now();
  // Named, not a temporary: g++ 12 mishandles class temporaries inside a co_await expression.
  HttpProbeOptions options{.host = "localhost", .timeout = timeouts_.request, .lookup = lookup_};
  // Whichever finishes first ends the other: index 0 holds the probe's result, index 1 the
  // deadline sleep.
  auto outcome = co_await (http_probe(port_, options) || sleep_for(timeouts_.deadline));
  // The probe swallows its own errors, so a cancelled scheduler must be noticed here rather than reported as a
  // gateway that did not answer.
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  GatewayProbe probe;
  if (outcome.index() == 0) {
    // A response without a status counts as 0; latency runs from before the probe, so the name
    // lookup is included.
    probe = {std::get<0>(outcome).status.value_or(0), elapsed_ms(start)};
  } else {
    // At the deadline no status is known, and the deadline's own count stands as the latency.
    probe = {0, timeouts_.deadline.count()};
  }

  HealthCheckResult result;
  result.level = HealthLevel::L1;
  result.incident_type = "gateway_hang";
  // Only a 2xx status is healthy: 0, 301 or 503 all give a high-severity gateway_hang.
  result.healthy = probe.status >= 200 && probe.status <= 299;
  if (result.healthy) {
    result.message = fmt::format("Gateway healthy ({}, {}ms)", probe.status, probe.latency_ms);
  } else {
    result.message = fmt::format("Gateway not responding (status={}, {}ms)", probe.status, probe.latency_ms);
    result.severity = "high";
  }
  result.evidence = {{"port", port_},
                     {"responsive", result.healthy},
                     {"status_code", probe.status},
                     {"latency_ms", probe.latency_ms}};
  co_return result;
}

// Runs three counts in one connection. Zombies are active sessions idle for over five minutes, and
// a null last_activity never counts. Orphans are active sessions whose agent is not online. Active
// is the total. A session can be both zombie and orphan, and then it counts in each.
asio::awaitable<HealthCheckResult> SessionCheck::check() {
  struct Counts {
    std::int64_t zombie, orphan, active;
  };
  Counts counts = store_->with_connection([](sqlite::Connection& c) {
    return Counts{count(c,
                        "SELECT COUNT(*) FROM session\n"
                        "WHERE status = 'active'\n"
                        "  AND last_activity IS NOT NULL\n"
                        "  AND last_activity < strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-5 minutes')"),
                  count(c,
                        "SELECT COUNT(*) FROM session s\n"
                        "WHERE s.status = 'active'\n"
                        "  AND NOT EXISTS (\n"
                        "    SELECT 1 FROM agent a WHERE a.agent_id = s.agent_id AND a.status = 'online'\n"
                        "  )"),
                  count(c, "SELECT COUNT(*) FROM session WHERE status = 'active'")};
  });

  HealthCheckResult result;
  result.level = HealthLevel::L2;
  result.incident_type = "session_leak";
  result.healthy = counts.zombie == 0 && counts.orphan == 0;
  // High outranks the healthy test: 4 orphans or 6 zombies give high, while 2 zombies and 1 orphan
  // give medium.
  if (counts.orphan > 3 || counts.zombie > 5) {
    result.severity = "high";
  } else if (!result.healthy) {
    result.severity = "medium";
  }
  std::vector<std::string> issues;
  if (counts.zombie > 0) issues.push_back(fmt::format("{} zombie", counts.zombie));
  if (counts.orphan > 0) issues.push_back(fmt::format("{} orphan", counts.orphan));
  result.message = result.healthy ? fmt::format("{} active sessions OK", counts.active)
                                  : fmt::format("Session issues: {}", join_issues(issues));
  result.evidence = {{"active_sessions", counts.active},
                     {"zombie_sessions", counts.zombie},
                     {"orphan_sessions", counts.orphan}};
  co_return result;
}

// Counts four things: tasks finished and tasks failed within the last hour, pending or running
// tasks past half their retry budget (tasks with no budget are excluded), and running tasks not
// updated for 30 minutes.
asio::awaitable<HealthCheckResult> QualityCheck::check() {
  struct Counts {
    std::int64_t finished, failed, excessive, stale;
  };
  Counts counts = store_->with_connection([](sqlite::Connection& c) {
    return Counts{count(c,
                        "SELECT COUNT(*) FROM task\n"
                        "WHERE status IN ('completed', 'failed')\n"
                        "  AND updated_at >= strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-1 hour')"),
                  count(c,
                        "SELECT COUNT(*) FROM task\n"
                        "WHERE status = 'failed'\n"
                        "  AND updated_at >= strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-1 hour')"),
                  count(c,
                        "SELECT COUNT(*) FROM task\n"
                        "WHERE status IN ('pending', 'running')\n"
                        "  AND retry_budget > 0\n"
                        "  AND retry_count > retry_budget / 2"),
                  count(c,
                        "SELECT COUNT(*) FROM task\n"
                        "WHERE status = 'running'\n"
                        "  AND updated_at < strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-30 minutes')")};
  });

  // Failure share of the tasks finished in the hour, e.g. 3 failed of 10 gives 30%, which already
  // fails the under-30 test; with no finished tasks it reads as 0%.
  double rate = counts.finished > 0
                    ? static_cast<double>(counts.failed) / static_cast<double>(counts.finished) * 100.0
                    : 0.0;
  HealthCheckResult result;
  result.level = HealthLevel::L3;
  result.incident_type = "quality_degradation";
  result.healthy = rate < 30.0 && counts.excessive == 0 && counts.stale == 0;
  // Critical above 50% failures or beyond 5 stale tasks; any other unhealthy result, such as 40%
  // failures or one excessive retry, is medium.
  if (rate > 50.0 || counts.stale > 5) {
    result.severity = "critical";
  } else if (!result.healthy) {
    result.severity = "medium";
  }
  std::vector<std::string> issues;
  if (rate >= 30.0) issues.push_back(fmt::format("{:.0f}% failure rate", rate));
  if (counts.excessive > 0) issues.push_back(fmt::format("{} excessive retries", counts.excessive));
  if (counts.stale > 0) issues.push_back(fmt::format("{} stale tasks", counts.stale));
  // The healthy message shows failed over finished counts, e.g. 2/10.
  result.message = result.healthy ? fmt::format("Quality OK: {}/{} tasks, {:.0f}% fail rate", counts.failed,
                                                counts.finished, rate)
                                  : fmt::format("Quality degradation: {}", join_issues(issues));
  result.evidence = {{"total_tasks_1h", counts.finished},
                     {"failed_tasks_1h", counts.failed},
                     {"failure_rate_pct", rate},
                     {"excessive_retries", counts.excessive},
                     {"stale_running_tasks", counts.stale}};
  co_return result;
}

}  // namespace guardian_core
