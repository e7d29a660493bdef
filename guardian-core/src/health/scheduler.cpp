/*
 * Runs the four layered health checks from one coroutine, each on its own period, and turns their
 * results into incidents in the store. HealthTicks keeps each layer's next due time. The loop
 * takes one due layer and runs its check, or else sleeps on a timer until the earliest tick. An
 * unhealthy result opens at most one incident per incident type, remembered in a map that lives as
 * long as the loop, and a healthy result of that type resolves it. Layers 1 to 3 are skipped while
 * a lower layer last reported unhealthy.
 */
#include <algorithm>
#include <random>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "guardian_core/util/error.hpp"
#include "guardian_core/health/scheduler.hpp"
#include "guardian_core/util/ids.hpp"
#include "guardian_core/util/log.hpp"

namespace guardian_core {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kSchedulerTarget = "guardian_core::health::scheduler";

// Compact JSON with members in name order; "" when it cannot be written (a text that is not UTF-8).
std::string evidence_text(const nlohmann::json& evidence) {
  try {
    return evidence.dump();
  } catch (const std::exception&) {
    return {};
  }
}

// Writes the resolved status, with the check's healthy message as the note.
void resolve_incident(const HealthCheckResult& result, const std::string& incident_id,
                      const GuardianContext& context) {
  LOG_INFO(kSchedulerTarget, "Health restored — auto-resolving incident", {"level", to_string(result.level)},
           {"incident_id", incident_id});
  try {
    context.store->with_connection([&](sqlite::Connection& c) {
      update_incident_status(c, incident_id, IncidentStatus::resolved,
                             fmt::format("Auto-resolved: {}", result.message));
    });
  } catch (const std::exception&) {
    // Dropped on purpose: the entry is already forgotten, and the row may simply keep its old status.
  }
}

// Inserts a detected incident and records its id under the incident type only after the insert
// succeeded. A failed insert therefore leaves the type free, and the next unhealthy result tries
// again. The guardian mode is read from config at this moment.
void open_incident(OpenIncidents& open_incidents, const HealthCheckResult& result, const GuardianContext& context) {
  GuardianMode mode = context.config->read([](const GuardianConfig& config) { return config.guardian_mode; });
  std::string incident_id = new_id();
  // A check that set no severity gets medium, and severity text the parser does not know also
  // becomes medium.
  std::string severity = result.severity.value_or("medium");
  LOG_WARN(kSchedulerTarget, "Health probe unhealthy — creating incident", {"level", to_string(result.level)},
           {"message", result.message}, {"severity", severity}, {"incident_id", incident_id});
  try {
    with_context("Failed to create incident", [&] {
      NewIncident row;
      row.incident_id = incident_id;
      row.type = result.incident_type;
      row.severity = try_parse_severity(severity).value_or(Severity::medium);
      row.status = IncidentStatus::detected;
      // Evidence that cannot be dumped is stored as an empty string.
      row.evidence = evidence_text(result.evidence);
      row.guardian_mode = mode;
      context.store->with_connection([&](sqlite::Connection& c) { insert_incident(c, row); });
    });
    open_incidents[result.incident_type] = incident_id;
  } catch (const std::exception& e) {
    LOG_WARN(kSchedulerTarget, "Failed to create incident", {"error", error_message(e)});
  }
}

}  // namespace

// Keeps one incident per type: e.g. a first unhealthy gateway_hang opens one, repeats are skipped
// while it stays in the map, and the next healthy gateway_hang resolves it and frees the type.
asio::awaitable<void> handle_check_result(OpenIncidents& open_incidents, const HealthCheckResult& result,
                                          const GuardianContext& context) {
  if (result.healthy) {
    if (auto open = open_incidents.find(result.incident_type); open != open_incidents.end()) {
      // The id is moved out before erase invalidates the iterator. The entry is removed before the
      // store write, so a failed resolve is never retried.
      std::string incident_id = std::move(open->second);
      open_incidents.erase(open);
      resolve_incident(result, incident_id, context);
    }
    LOG_DEBUG(kSchedulerTarget, "Probe healthy", {"level", to_string(result.level)}, {"message", result.message});
  } else if (open_incidents.contains(result.incident_type)) {
    LOG_DEBUG(kSchedulerTarget, "Incident already open, skipping duplicate", {"level", to_string(result.level)},
              {"incident_type", result.incident_type});
  } else {
    open_incident(open_incidents, result, context);
  }
  co_return;
}

// Order matters: the vector index is the layer the scheduler switches on, from 0 for system to 3
// for quality.
std::vector<std::unique_ptr<HealthCheck>> make_health_checks(std::uint16_t gateway_port, const HealthConfig& health,
                                                             const GuardianContext& context) {
  std::vector<std::unique_ptr<HealthCheck>> checks;
  checks.push_back(std::make_unique<SystemCheck>(health.ram_warn_pct, health.disk_warn_bytes, health.cpu_warn_pct));
  checks.push_back(std::make_unique<GatewayCheck>(gateway_port));
  checks.push_back(std::make_unique<SessionCheck>(context.store));
  checks.push_back(std::make_unique<QualityCheck>(context.store));
  return checks;
}

// Seconds times the given length of one second, e.g. 30 with a one-second unit gives 30 seconds; a
// non-positive unit is taken as one clock tick.
HealthTicks::Clock::duration health_period(std::uint64_t secs, HealthTicks::Clock::duration second) {
  using Duration = HealthTicks::Clock::duration;
  // A period of 0 would make a layer due forever and starve the others; one second is the shortest we serve.
  secs = std::max<std::uint64_t>(secs, 1);
  auto unit = static_cast<std::uint64_t>(std::max<Duration::rep>(second.count(), 1));
  auto longest = static_cast<std::uint64_t>(Duration::max().count());
  // A huge period (9223372036854775807 is a natural "never") must not wrap into a negative one that is always
  // due: it saturates at the longest duration the clock can hold.
  return secs > longest / unit ? Duration::max() : Duration(static_cast<Duration::rep>(secs * unit));
}

// Every layer is due at start, so the first passes run each check once.
HealthTicks::HealthTicks(Clock::time_point start, std::array<Clock::duration, 4> periods) : periods_(periods) {
  next_.fill(start);
}

// Scans the layers round-robin from scan_start and takes the first that is due. It moves that
// layer's tick forward by one period from its last due time, not from now. A layer late by several
// periods therefore stays due and runs again on the following passes. With next at t, a 60s period
// and now at t+150s, the due times become t+60s and then t+120s before the layer waits.
std::optional<std::size_t> HealthTicks::take_due(Clock::time_point now, std::size_t scan_start) {
  for (std::size_t step = 0; step < next_.size(); ++step) {
    std::size_t layer = (scan_start + step) % next_.size();
    if (next_[layer] <= now) {
      // Saturating: a tick beyond the clock's range never falls due rather than wrapping into the past.
      bool fits = periods_[layer] <= Clock::time_point::max() - next_[layer];
      next_[layer] = fits ? next_[layer] + periods_[layer] : Clock::time_point::max();
      return layer;
    }
  }
  return std::nullopt;
}

// Earliest tick over the four layers; the array is never empty.
HealthTicks::Clock::time_point HealthTicks::next_due() const { return *std::min_element(next_.begin(), next_.end()); }

asio::awaitable<void> run_health_scheduler(GuardianContext context) {
  co_await run_health_scheduler(std::move(context), HealthSchedulerOptions{});
}

asio::awaitable<void> run_health_scheduler(GuardianContext context, HealthSchedulerOptions options) {
  LOG_INFO(kSchedulerTarget, "Health check scheduler starting");
  // Config is read once, so changes made after start do not reach this run.
  auto [port, health] = context.config->read(
      [](const GuardianConfig& config) { return std::make_pair(config.ws.port, config.health); });

  auto checks = options.make_checks ? options.make_checks(port, health, context)
                                    : make_health_checks(port, health, context);
  // The loop indexes checks by layer, so exactly four are needed.
  if (checks.size() != 4) throw Error(fmt::format("Expected 4 health checks, got {}", checks.size()));
  // Without a supplied picker, each pass starts its scan at a random layer, so no layer always
  // wins when several are due.
  if (!options.scan_start) {
    options.scan_start = [engine = std::mt19937(std::random_device{}())]() mutable {
      return std::uniform_int_distribution<std::size_t>(0, 3)(engine);
    };
  }

  HealthTicks ticks(HealthTicks::Clock::now(), {health_period(health.l0_interval_secs, options.second),
                                                 health_period(health.l1_interval_secs, options.second),
                                                 health_period(health.l2_interval_secs, options.second),
                                                 health_period(health.l3_interval_secs, options.second)});

  // Assumed healthy until their checks report, so higher layers are not suppressed before the
  // lower ones first run.
  bool l0_healthy = true;
  bool l1_healthy = true;
  OpenIncidents open_incidents;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);

  for (;;) {
    // A run of overdue ticks may not suspend at all (suppressed layers, the store checks), so every pass
    // gives the other handlers of this thread a turn (with one worker thread the shutdown signal is among
    // them) and looks for cancellation itself.
    co_await asio::post(executor, asio::use_awaitable);
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      throw boost::system::system_error(asio::error::operation_aborted);
    }
    // The modulo keeps any picker's value within the four layers.
    std::optional<std::size_t> layer = ticks.take_due(HealthTicks::Clock::now(), options.scan_start() % 4);
    if (!layer) {
      // Nothing is due: sleep until the earliest tick, then look again.
      timer.expires_at(ticks.next_due());
      co_await timer.async_wait(asio::use_awaitable);
      continue;
    }
    HealthCheck& check = *checks[*layer];
    switch (*layer) {
      case 0: {
        HealthCheckResult result = co_await check.check();
        // Recorded before the result is handled, so the flag gates the later passes.
        l0_healthy = result.healthy;
        co_await handle_check_result(open_incidents, result, context);
        break;
      }
      case 1: {
        if (!l0_healthy) {
          LOG_DEBUG(kSchedulerTarget, "L1 suppressed — L0 unhealthy");
          break;
        }
        HealthCheckResult result = co_await check.check();
        // Updated even inside the grace window, so layers 2 and 3 stay suppressed while the
        // gateway starts.
        l1_healthy = result.healthy;
        // An unhealthy result during a recent gateway start is dropped. Healthy results still go
        // through and can resolve an open gateway incident.
        if (!result.healthy && context.gateway_starts &&
            context.gateway_starts->starting(options.gateway_start_grace)) {
          LOG_DEBUG(kSchedulerTarget, "L1 unhealthy during gateway start grace", {"detail", result.message});
          break;
        }
        co_await handle_check_result(open_incidents, result, context);
        break;
      }
      // Layers 2 and 3 need both lower layers healthy.
      default: {
        if (!l0_healthy || !l1_healthy) {
          LOG_DEBUG(kSchedulerTarget, *layer == 2 ? "L2 suppressed — lower layer unhealthy"
                                         : "L3 suppressed — lower layer unhealthy");
          break;
        }
        HealthCheckResult result = co_await check.check();
        co_await handle_check_result(open_incidents, result, context);
        break;
      }
    }
  }
}

}  // namespace guardian_core
