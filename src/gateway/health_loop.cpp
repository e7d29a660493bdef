#include "gateway/health_loop.hpp"

#include <fmt/format.h>

#include "guardian_core/util/log.hpp"
#include "guardian_core/util/sleep.hpp"

namespace brivane {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kHealthLoopTarget = "brivane_daemon::health";
// Failures in a row after which the gateway counts as unresponsive.
constexpr std::uint32_t kMaxFailures = 5;
// Transport failures in a row that are still logged; a gateway that is simply down stays quiet after that.
constexpr std::uint32_t kLoggedTransportFailures = 2;
constexpr std::uint32_t kProbeIntervalSecs = 5;

}  // namespace

asio::awaitable<void> gateway_health_loop(std::uint16_t port, std::shared_ptr<RecoveryChannel> recovery_tx,
                                          HealthLoopSettings settings) {
  HealthSleep sleep = settings.sleep ? settings.sleep : HealthSleep([](std::chrono::milliseconds duration) {
    return guardian_core::sleep_for(duration);
  });
  HealthProbe probe = settings.probe ? settings.probe : HealthProbe([port, timeout = settings.probe_timeout] {
    return guardian_core::http_probe(port, {.host = "127.0.0.1", .timeout = timeout});
  });
  HealthClock now = settings.now ? settings.now : HealthClock([] { return std::chrono::steady_clock::now(); });
  const std::chrono::steady_clock::time_point started = now();

  // Failures that count toward recovery.
  std::uint32_t failures = 0;
  // Failed probes in a row, counted or not: what decides whether one without an answer is still logged.
  std::uint32_t failed_in_a_row = 0;
  bool healthy = false;
  // Whether this loop has ever seen a 2xx; a recovery request does not clear it.
  bool answered_once = false;
  co_await sleep(settings.initial_wait);
  for (;;) {
    co_await sleep(settings.interval);
    const std::chrono::steady_clock::time_point sent = now();
    guardian_core::HttpProbeResult result = co_await probe();
    if (!result.status) {
      ++failed_in_a_row;
      // A gateway that never answered may still be starting: its silence counts only after the grace.
      if (answered_once || sent - started >= settings.start_grace) ++failures;
      if (failed_in_a_row <= kLoggedTransportFailures) {
        LOG_WARN(kHealthLoopTarget, "Gateway health check failed", {"failures", failures}, {"error", result.error});
      }
    } else if (*result.status < 200 || *result.status > 299) {
      ++failed_in_a_row;
      ++failures;
      LOG_WARN(kHealthLoopTarget, "Gateway health check: unexpected status", {"status", *result.status},
               {"failures", failures});
    } else {
      if (!healthy || failures > 0) LOG_INFO(kHealthLoopTarget, "Gateway health check: OK");
      healthy = true;
      if (!answered_once && settings.on_first_healthy) settings.on_first_healthy();
      answered_once = true;
      failures = 0;
      failed_in_a_row = 0;
    }

    if (failures > kMaxFailures) {
      std::string message =
          fmt::format("Gateway unresponsive for {}s — triggering recovery", failures * kProbeIntervalSecs);
      LOG_ERROR(kHealthLoopTarget, message, {"failures", failures});
      // A request still waiting to be received already stands for this one.
      recovery_tx->try_send(boost::system::error_code{});
      failures = 0;
      failed_in_a_row = 0;
      healthy = false;
    }
  }
}

guardian_core::TaskHandle spawn_gateway_health_loop(const asio::any_io_executor& executor, const Config& config,
                                                    std::shared_ptr<RecoveryChannel> recovery_tx,
                                                    HealthLoopSettings settings) {
  return guardian_core::spawn_task(
      executor, gateway_health_loop(config.gateway_port, std::move(recovery_tx), std::move(settings)),
      "gateway health loop");
}

}  // namespace brivane
