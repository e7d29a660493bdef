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

  std::uint32_t failures = 0;
  bool healthy = false;
  co_await sleep(settings.initial_wait);
  for (;;) {
    co_await sleep(settings.interval);
    guardian_core::HttpProbeResult result = co_await probe();
    if (!result.status) {
      ++failures;
      if (failures <= kLoggedTransportFailures) {
        LOG_WARN(kHealthLoopTarget, "Gateway health check failed", {"failures", failures}, {"error", result.error});
      }
    } else if (*result.status < 200 || *result.status > 299) {
      ++failures;
      LOG_WARN(kHealthLoopTarget, "Gateway health check: unexpected status", {"status", *result.status},
               {"failures", failures});
    } else {
      if (!healthy || failures > 0) LOG_INFO(kHealthLoopTarget, "Gateway health check: OK");
      healthy = true;
      failures = 0;
    }

    if (failures > kMaxFailures) {
      std::string message =
          fmt::format("Gateway unresponsive for {}s — triggering recovery", failures * kProbeIntervalSecs);
      LOG_ERROR(kHealthLoopTarget, message, {"failures", failures});
      // A request still waiting to be received already stands for this one.
      recovery_tx->try_send(boost::system::error_code{});
      failures = 0;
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
