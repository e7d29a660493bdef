#include "host/daemon.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <mutex>
#include <optional>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "host/daemon_config.hpp"
#include "host/descriptor_limit.hpp"
#include "gateway/gateway.hpp"
#include "gateway/gateway_record.hpp"
#include "guardian_core/platform/process_resources.hpp"
#include "guardian_core/util/error.hpp"
#include "guardian_core/util/fs.hpp"
#include "guardian_core/config/guardian_config.hpp"
#include "guardian_core/health/scheduler.hpp"
#include "guardian_core/util/log.hpp"
#include "guardian_core/adapter/adapter.hpp"
#include "guardian_core/api/rpc_server.hpp"
#include "guardian_core/store/store.hpp"
#include "guardian_core/util/run_blocking.hpp"
#include "guardian_core/util/worker_pool.hpp"
#include "gateway/health_loop.hpp"
#include "host/lock.hpp"
#include "host/stale_files.hpp"
#include "distribution/updater.hpp"
#include "gateway/version.hpp"

namespace brivane {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using guardian_core::Error;

namespace {

constexpr std::string_view kDaemonTarget = "brivane_daemon";
// How long the shutdown gives the aborted tasks to reach their end, so that nothing they log follows the last
// line. They end at whatever they wait on next; only blocking work they wait for can hold them up.
constexpr std::chrono::seconds kTasksEndLimit{1};

// What the supervisor waits for, in the order it examines them.
enum Event : size_t { kSigterm = 0, kSigint = 1, kSigusr1 = 2, kRecovery = 3, kEventCount = 4 };

// Gathers the four sources into one wait. Each source has a pump that keeps one wait outstanding and marks its
// event ready; the supervisor takes one ready event per pass. A source that fires again before the supervisor
// took it stays one pending event.
class EventBoard : public std::enable_shared_from_this<EventBoard> {
 public:
  explicit EventBoard(const asio::any_io_executor& executor) : wake_(executor, 1) {}

  void mark(Event event) {
    {
      std::lock_guard lock(mutex_);
      ready_[event] = true;
    }
    wake_.try_send(boost::system::error_code{});
  }

  // Waits until at least one event is ready, then takes one, starting the scan at a random source so that
  // none of several ready ones is always preferred.
  asio::awaitable<Event> next() {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        size_t start = std::uniform_int_distribution<size_t>(0, kEventCount - 1)(rng_);
        for (size_t i = 0; i < kEventCount; ++i) {
          size_t e = (start + i) % kEventCount;
          if (ready_[e]) {
            ready_[e] = false;
            co_return static_cast<Event>(e);
          }
        }
      }
      co_await wake_.async_receive(asio::use_awaitable);
    }
  }

  // Takes a pending SIGTERM or SIGINT, if any, leaving the other events pending.
  std::optional<Event> take_stop() {
    std::lock_guard lock(mutex_);
    for (Event e : {kSigterm, kSigint}) {
      if (ready_[e]) {
        ready_[e] = false;
        return e;
      }
    }
    return std::nullopt;
  }

  void close() { wake_.close(); }

 private:
  std::mutex mutex_;
  std::array<bool, kEventCount> ready_{};
  std::mt19937 rng_{std::random_device{}()};
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wake_;
};

asio::awaitable<void> pump_signal(std::shared_ptr<asio::signal_set> signals, std::shared_ptr<EventBoard> board,
                                  Event event) {
  for (;;) {
    auto [ec, number] = co_await signals->async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    (void)number;
    board->mark(event);
  }
}

std::string_view shutdown_message(Event event) {
  return event == kSigterm ? "Received SIGTERM, shutting down..." : "Received SIGINT, shutting down...";
}

// The first healthy answer of each gateway the daemon starts ends the WebSocket client's backoff wait.
HealthLoopSettings health_loop_settings(const guardian_core::GuardianContext& context) {
  HealthLoopSettings settings;
  settings.on_first_healthy = [wake = context.connect_wake] { wake->gateway_ready(); };
  return settings;
}

asio::awaitable<void> pump_recovery(std::shared_ptr<RecoveryChannel> recovery, std::shared_ptr<EventBoard> board) {
  for (;;) {
    auto [ec] = co_await recovery->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    board->mark(kRecovery);
  }
}

}  // namespace

GuardianServices start_guardian_services(const asio::any_io_executor& executor, std::uint16_t gateway_port) {
  fs::path base = guardian_core::base_dir();
  guardian_core::with_context(fmt::format("Failed to create directory: {}", base.string()),
                              [&] { guardian_core::create_owner_only_dir(base); });
  for (const char* folder : {"data", "config", "logs", "backups/snapshots", "runtime"}) {
    fs::path path = base / folder;
    guardian_core::with_context(fmt::format("Failed to create directory: {}", path.string()),
                                [&] { guardian_core::create_dirs(path); });
  }
  auto store = guardian_core::EventStore::open(base);
  guardian_core::GuardianConfig config = guardian_core::GuardianConfig::load_or_create(base);

  std::string api_url = fmt::format("http://127.0.0.1:{}/api", gateway_port);
  if (config.ws.port != gateway_port || config.ws.http_base_url != api_url) {
    config.ws.port = gateway_port;
    config.ws.http_base_url = api_url;
    config.save(base);
  }

  GuardianServices services{guardian_core::GuardianContext::create(base, std::move(store), std::move(config)), {}, {},
                            {}, {}};
  // The daemon run has just started the gateway; the health scheduler must know before its first L1 run.
  services.context.gateway_starts->started();
  // Each long-running task on a worker of its own where there are several, for its whole life.
  services.rpc_server = guardian_core::spawn_task(
      guardian_core::next_worker_executor(executor),
      [](guardian_core::GuardianContext ctx) -> asio::awaitable<void> {
        try {
          co_await guardian_core::run_rpc_server(std::move(ctx));
        } catch (const std::exception& e) {
          if (guardian_core::is_cancellation(e)) throw;
          LOG_ERROR("brivane_daemon", "guardian RPC server failed", {"error", guardian_core::error_text(e)});
        }
      }(services.context),
      "rpc_server");
  services.health_scheduler = guardian_core::spawn_task(guardian_core::next_worker_executor(executor),
                                                        guardian_core::run_health_scheduler(services.context),
                                                        "health_scheduler");
  // The adapter never shares a worker with guardian.sock: it has a thread of its own.
  services.adapter_loop = std::make_shared<guardian_core::AdapterLoop>();
  services.adapter = guardian_core::spawn_task(services.adapter_loop->executor(),
                                               guardian_core::run_adapter(services.context), "adapter",
                                               guardian_core::TaskExecutor::Serial);
  LOG_INFO(kDaemonTarget, "Guardian services started", {"path", base});
  return services;
}

asio::awaitable<void> run_daemon(const Config& config, bool foreground) {
  (void)foreground;  // the daemon never forks or detaches
  auto executor = co_await asio::this_coro::executor;
  check_log_dir(config);

  // Caught before the PID file exists: from then on `restart-gateway` and launchd may signal us, and a signal
  // with its default action would end the process with the gateway running on, orphaned. What arrives during
  // start-up is only marked, and a SIGTERM or SIGINT is looked for at two points, not after every step: once a
  // gateway left over by an earlier daemon is stopped (before a new one starts), and once the new gateway has
  // started; at either the start-up ends there. One that comes later, while the guardian services start, stays
  // pending and is taken by the supervisor loop's first pass. A SIGUSR1 always waits for the supervisor loop.
  std::array<std::shared_ptr<asio::signal_set>, 3> signals;
  const int numbers[3] = {SIGTERM, SIGINT, SIGUSR1};
  for (size_t i = 0; i < 3; ++i) {
    signals[i] = std::make_shared<asio::signal_set>(executor);
    boost::system::error_code ec;
    signals[i]->add(numbers[i], ec);
    if (ec) throw boost::system::system_error(ec);
  }
  auto board = std::make_shared<EventBoard>(executor);
  for (size_t i = 0; i < 3; ++i) {
    asio::co_spawn(executor, pump_signal(signals[i], board, static_cast<Event>(i)), asio::detached);
  }
  // Ends the run during start-up the way a shutdown from the loop does: whatever was started is stopped, the
  // same lines are logged, and the PID lock goes as the run returns.
  auto stopped_during_start_up = [&](Event event) {
    LOG_INFO(kDaemonTarget, shutdown_message(event));
    guardian_core::log::write_last(guardian_core::log::Level::Info, kDaemonTarget, "Daemon stopped cleanly");
    for (auto& s : signals) s->cancel();
    board->close();
  };
  // Every client connection takes a descriptor.
  raise_descriptor_limit();
  // What a large answer took goes back to the system once it is freed, not only up to the allocator.
  guardian_core::fix_allocator_thresholds();

  PidLock lock = PidLock::acquire();
  LOG_INFO(kDaemonTarget, "Single-instance lock acquired");
  remove_stale_temporary_files();

  fs::path runtime = resolve_runtime_dir(config);
  LOG_INFO(kDaemonTarget, "Using runtime", {"path", runtime}, {"version", config.active_version});

  // A daemon killed without unwinding left its gateway running: it goes before another one starts.
  co_await stop_leftover_gateway();
  if (std::optional<Event> stop = board->take_stop()) {
    stopped_during_start_up(*stop);
    co_return;
  }

  GatewayManager gateway(config);
  gateway.start();
  LOG_INFO(kDaemonTarget, "Gateway started", {"port", gateway.gateway_port()},
           {"pid", static_cast<std::int64_t>(gateway.pid().value_or(0))});
  if (std::optional<Event> stop = board->take_stop()) {
    co_await gateway.stop();
    stopped_during_start_up(*stop);
    co_return;
  }

  // From here on a failed start-up stops the gateway it started, so that launchd retries do not pile up
  // orphaned gateways holding ports.
  GuardianServices services;
  std::shared_ptr<RecoveryChannel> recovery;
  guardian_core::TaskHandle health_loop;
  std::exception_ptr start_failure;
  try {
    // Opening the store runs its integrity check, which takes as long as the store is big: off the workers.
    auto start = [&executor, port = gateway.gateway_port()] { return start_guardian_services(executor, port); };
    services = co_await guardian_core::run_blocking(std::move(start));

    recovery = std::make_shared<RecoveryChannel>(executor, 1);
    health_loop = spawn_gateway_health_loop(guardian_core::next_worker_executor(executor), gateway.config(),
                                            recovery, health_loop_settings(services.context));

    if (config.update_check_enabled) {
      std::string url = config.manifest_url.value_or(std::string(kDefaultManifestUrl));
      // Never aborted: it ends with the process.
      guardian_core::spawn_task(guardian_core::next_worker_executor(executor),
                                update_check_task(config, url, config.update_check_interval_hours), "update_check");
      LOG_INFO(kDaemonTarget, "Update check loop started", {"interval_hours", config.update_check_interval_hours},
               {"url", config.manifest_url.value_or("(default)")});
    }
  } catch (...) {
    start_failure = std::current_exception();
  }
  if (start_failure) {
    co_await gateway.stop();
    std::rethrow_exception(start_failure);
  }
  // A stop that came while the services started is taken by the loop's first pass.
  asio::co_spawn(executor, pump_recovery(recovery, board), asio::detached);

  for (;;) {
    Event event = co_await board->next();
    if (event == kSigterm || event == kSigint) {
      LOG_INFO(kDaemonTarget, shutdown_message(event));
      break;
    }
    bool after_signal = event == kSigusr1;
    if (after_signal) {
      LOG_INFO(kDaemonTarget, "Received SIGUSR1, restarting gateway...");
    } else {
      LOG_WARN(kDaemonTarget, "Health loop requested gateway recovery");
    }
    health_loop.abort();
    services.context.gateway_starts->restarting();
    services.context.connect_wake->gateway_starting();
    try {
      co_await gateway.restart();
      services.context.gateway_starts->started();
    } catch (const std::exception& e) {
      services.context.gateway_starts->start_failed();
      LOG_ERROR(kDaemonTarget, after_signal ? "Gateway restart failed" : "Gateway recovery failed",
                {"error", guardian_core::error_text(e)});
    }
    health_loop = spawn_gateway_health_loop(guardian_core::next_worker_executor(executor), gateway.config(),
                                            recovery, health_loop_settings(services.context));
  }

  co_await gateway.stop();
  health_loop.abort();
  services.rpc_server.abort();
  services.health_scheduler.abort();
  services.adapter.abort();
  // A task that was started on its worker but had not begun yet never begins; one that was running ends at its
  // next wait. Waited for, up to a limit, so that nothing of them follows the last line.
  const auto tasks_end = std::chrono::steady_clock::now() + kTasksEndLimit;
  for (const guardian_core::TaskHandle* task : {&health_loop, &services.rpc_server, &services.health_scheduler}) {
    co_await task->wait_finished(std::max(tasks_end - std::chrono::steady_clock::now(),
                                          std::chrono::steady_clock::duration::zero()));
  }
  // The WebSocket client it spawned runs on the adapter's own thread, stopped here within what is left of the
  // same limit. A frame it is still parsing or handling then (a huge one takes seconds) is cut off, as by a
  // kill: its store writes are in transactions of their own, so the store stays whole, and the last line
  // closes the log to it. The handle goes first, since its strand belongs to that loop.
  services.adapter = {};
  if (!services.adapter_loop->stop(std::max(tasks_end - std::chrono::steady_clock::now(),
                                            std::chrono::steady_clock::duration::zero()))) {
    LOG_WARN(kDaemonTarget, "Gateway adapter still busy with a frame; not waiting for it");
  }
  // Nothing of another thread follows it, and the counts of what was held back come before it.
  guardian_core::log::write_last(guardian_core::log::Level::Info, kDaemonTarget, "Daemon stopped cleanly");

  for (auto& s : signals) s->cancel();
  recovery->close();
  board->close();
}

}  // namespace brivane
