// The health scheduler: one long-running task that runs the four health checks on their periods, keeps the
// upper layers quiet while a lower one is unhealthy, and turns results into incidents. An unhealthy result
// opens a `detected` incident unless this scheduler already has one of that type open; the next healthy
// result of that type resolves it ("Auto-resolved: {message}"). It never acts on the gateway itself.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "guardian_core/context/context.hpp"
#include "guardian_core/health/checks.hpp"

namespace guardian_core {

// Incident type → id of the incident this scheduler opened and has not yet resolved. Memory only: incidents
// left open by an earlier daemon run are neither resolved nor counted as duplicates.
using OpenIncidents = std::map<std::string, std::string>;

// Handles one result as described above. Never throws: a failed insert is logged at WARN and retried with the
// next unhealthy result of its type; a failed auto-resolve is dropped (the entry is forgotten either way).
boost::asio::awaitable<void> handle_check_result(OpenIncidents& open_incidents, const HealthCheckResult& result,
                                                 const GuardianContext& context);

// SystemCheck, GatewayCheck, SessionCheck and QualityCheck, in that order.
std::vector<std::unique_ptr<HealthCheck>> make_health_checks(std::uint16_t gateway_port, const HealthConfig& health,
                                                             const GuardianContext& context);

// The due ticks of the four layer timers. Each timer is anchored at `start`: tick k of layer i falls due at
// start + k × period[i]. Overdue ticks are all served, one per call, never skipped.
class HealthTicks {
 public:
  using Clock = std::chrono::steady_clock;

  HealthTicks(Clock::time_point start, std::array<Clock::duration, 4> periods);

  // Scans the layers cyclically from `scan_start` (0–3) and consumes the tick of the first one due at `now`;
  // nothing when none is due.
  std::optional<std::size_t> take_due(Clock::time_point now, std::size_t scan_start);
  // When the earliest pending tick falls due.
  Clock::time_point next_due() const;

 private:
  std::array<Clock::duration, 4> periods_;
  std::array<Clock::time_point, 4> next_;
};

// The period of a layer configured as `secs` seconds of length `second`: 0 counts as 1, and a period longer
// than the clock can hold saturates (that layer then runs once at start and never again).
HealthTicks::Clock::duration health_period(std::uint64_t secs, HealthTicks::Clock::duration second);

struct HealthSchedulerOptions {
  // The length of one configured second; tests shrink it.
  std::chrono::steady_clock::duration second = std::chrono::seconds(1);
  // Builds the checks (L0, L1, L2, L3); make_health_checks when empty.
  std::function<std::vector<std::unique_ptr<HealthCheck>>(std::uint16_t, const HealthConfig&,
                                                          const GuardianContext&)>
      make_checks;
  // The layer each scan starts from, 0–3; uniformly random when empty.
  std::function<std::size_t()> scan_start;
  // How long after a gateway (re)start an unhealthy L1 result opens no incident: a gateway that is still
  // coming up is not hung.
  std::chrono::steady_clock::duration gateway_start_grace = std::chrono::seconds(10);
};

// The task body: reads the gateway port and the health section once, then serves ticks until cancelled. L1 runs
// on its ticks as always, but while the context's `gateway_starts` says the gateway is starting (a restart under
// way, or less than the grace since its start) an unhealthy L1 result only logs a DEBUG line.
boost::asio::awaitable<void> run_health_scheduler(GuardianContext context);
boost::asio::awaitable<void> run_health_scheduler(GuardianContext context, HealthSchedulerOptions options);

}  // namespace guardian_core
