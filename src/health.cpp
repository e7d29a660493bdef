/*
 * Watches the gateway over HTTP and asks for its recovery when it stops answering.
 * probe_gateway_health makes one GET /health on the loopback port and returns either the status
 * code or the transport error text. gateway_health_loop runs a probe after each sleep, counts
 * failed probes in a row and sends on the recovery channel once more than kMaxFailures pile up.
 * spawn_gateway_health_loop starts that loop as a named task on the configured gateway port.
 * Cancellation travels as operation_aborted, which the probe rethrows instead of counting it as a
 * failure.
 */
#include "health.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "guardian_core/log.hpp"

namespace brivane {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr std::string_view kTarget = "brivane_daemon::health";
// Failures in a row after which the gateway counts as unresponsive.
constexpr std::uint32_t kMaxFailures = 5;
// Transport failures in a row that are still logged; a gateway that is simply down stays quiet after that.
constexpr std::uint32_t kLoggedTransportFailures = 2;
// Used only to turn a failure count into seconds for the log message.
constexpr std::uint32_t kProbeIntervalSecs = 5;

// The default sleep; when the task is aborted, the wait throws operation_aborted, which ends the
// loop.
asio::awaitable<void> timer_sleep(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

asio::awaitable<HealthProbeResult> probe_gateway_health(std::uint16_t port, std::chrono::milliseconds timeout) {
  try {
    beast::tcp_stream stream(co_await asio::this_coro::executor);
    // One deadline for the whole exchange: the stream's timer is not reset between operations.
    stream.expires_after(timeout);
    co_await stream.async_connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                  asio::use_awaitable);
    http::request<http::empty_body> request{http::verb::get, "/health", 11};
    request.set(http::field::host, fmt::format("127.0.0.1:{}", port));
    request.set(http::field::user_agent, "brivane-daemon");
    co_await http::async_write(stream, request, asio::use_awaitable);
    beast::flat_buffer buffer;
    http::response_parser<http::empty_body> parser;
    // Only the status line and headers are read; the body is never consumed, and the connection is
    // closed right after.
    co_await http::async_read_header(stream, buffer, parser, asio::use_awaitable);
    boost::system::error_code ignored;
    // Shutdown errors are ignored: the status is already known.
    stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    co_return HealthProbeResult{parser.get().result_int(), {}};
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;  // the loop is being aborted
    // A passed deadline arrives here as Beast's timeout error, not operation_aborted, so it counts
    // as an ordinary failed probe.
    co_return HealthProbeResult{std::nullopt, e.code().message()};
  }
}

asio::awaitable<void> gateway_health_loop(std::uint16_t port, std::shared_ptr<RecoveryChannel> recovery_tx,
                                          HealthLoopSettings settings) {
  // Settings may bring their own sleep and probe; an empty one falls back to the timer and the
  // real HTTP probe.
  HealthSleep sleep = settings.sleep ? settings.sleep : HealthSleep(timer_sleep);
  HealthProbe probe = settings.probe ? settings.probe : HealthProbe([port, timeout = settings.probe_timeout] {
    return probe_gateway_health(port, timeout);
  });

  // Transport failures and bad statuses share this count of failures in a row; any 2xx answer
  // resets it.
  std::uint32_t failures = 0;
  bool healthy = false;
  // The initial wait happens once, and the interval also comes before the first probe, so that
  // probe runs after both.
  co_await sleep(settings.initial_wait);
  for (;;) {
    co_await sleep(settings.interval);
    HealthProbeResult result = co_await probe();
    if (!result.status) {
      ++failures;
      if (failures <= kLoggedTransportFailures) {
        LOG_WARN(kTarget, "Gateway health check failed", {"failures", failures}, {"error", result.error});
      }
    } else if (*result.status < 200 || *result.status > 299) {
      ++failures;
      LOG_WARN(kTarget, "Gateway health check: unexpected status", {"status", *result.status},
               {"failures", failures});
    } else {
      // Logged on the first healthy answer and on each return to health after failures, not on
      // every healthy probe.
      if (!healthy || failures > 0) LOG_INFO(kTarget, "Gateway health check: OK");
      healthy = true;
      failures = 0;
    }

    // With kMaxFailures 5, the sixth failure in a row triggers, and the message reads
    // "unresponsive for 30s".
    if (failures > kMaxFailures) {
      std::string message =
          fmt::format("Gateway unresponsive for {}s — triggering recovery", failures * kProbeIntervalSecs);
      LOG_ERROR(kTarget, message, {"failures", failures});
      // A request still waiting to be received already stands for this one.
      recovery_tx->try_send(boost::system::error_code{});
      // The count restarts, so another six failures are needed before the next request, and
      // transport failures are logged again.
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
