// The daemon's own watchdog of the gateway: probes GET http://127.0.0.1:{port}/health every 5 s and, after
// more than 5 failures in a row, asks the daemon run to restart the gateway with one message on the recovery
// channel. A gateway that has not yet answered 2xx once may still be starting: until then a probe without an
// answer counts only from 2 minutes after the loop started (an answer with another status counts at once).
// Independent of the guardian's L1 check, which only records incidents.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

#include "host/daemon_config.hpp"
#include "guardian_core/net/http_probe.hpp"
#include "guardian_core/util/task.hpp"

namespace brivane {

// Bounded to 1 by its creator (`RecoveryChannel(executor, 1)`): requests made while one is still unreceived
// collapse into it. Messages carry no data.
using RecoveryChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

using HealthProbe = std::function<boost::asio::awaitable<guardian_core::HttpProbeResult>()>;
using HealthSleep = std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)>;
using HealthClock = std::function<std::chrono::steady_clock::time_point()>;

struct HealthLoopSettings {
  std::chrono::milliseconds initial_wait{10'000};
  std::chrono::milliseconds interval{5'000};
  std::chrono::milliseconds probe_timeout{3'000};
  // How long after the loop's start a probe without an answer begins to count, while no 2xx has been seen.
  std::chrono::milliseconds start_grace{120'000};
  // Called once, on the loop's thread, when the gateway first answers 2xx: the loop is the one started with
  // the gateway, so this is that start's first healthy answer. It must not block.
  std::function<void()> on_first_healthy;
  // Tests swap these in; empty means the real HTTP probe, a steady timer and the steady clock.
  HealthProbe probe;
  HealthSleep sleep;
  HealthClock now;
};

// The loop body: never returns; ends only by cancellation.
boost::asio::awaitable<void> gateway_health_loop(std::uint16_t port, std::shared_ptr<RecoveryChannel> recovery_tx,
                                                 HealthLoopSettings settings = {});

// Starts the loop on its own strand for `config.gateway_port`; abort the handle to end it (abort never waits).
guardian_core::TaskHandle spawn_gateway_health_loop(const boost::asio::any_io_executor& executor, const Config& config,
                                                    std::shared_ptr<RecoveryChannel> recovery_tx,
                                                    HealthLoopSettings settings = {});

}  // namespace brivane
