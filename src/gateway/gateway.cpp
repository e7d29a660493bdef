#include "gateway/gateway.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "guardian_core/platform/process_watch.hpp"
#include "guardian_core/util/error.hpp"
#include "guardian_core/util/fs.hpp"
#include "guardian_core/util/log.hpp"
#include "gateway/gateway_record.hpp"
#include "gateway/version.hpp"
#include "guardian_core/util/time.hpp"

namespace brivane {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using guardian_core::Error;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kGatewayTarget = "brivane_daemon::gateway";
// Without an exit notification the child is asked this often; with one, the notification is still backed by a
// question this often, in case its wake-up went to another thread of a shared loop.
constexpr auto kPollWithoutNotice = 20ms;
constexpr auto kPollWithNotice = 500ms;
constexpr auto kRestartPause = 2s;
constexpr std::uint16_t kAlternatePorts = 20;

using guardian_core::path_exists;

// Binds (and at once releases) a loopback listener; the port it got, or the error. SO_REUSEADDR as the gateway
// itself will use it, so a port whose old connections linger in TIME_WAIT after a restart still counts as free.
std::uint16_t try_bind(std::uint16_t port, boost::system::error_code& ec) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io);
  asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return 0;
  auto local = acceptor.local_endpoint(ec);
  return ec ? 0 : local.port();
}

[[noreturn]] void throw_bind_error(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) guardian_core::throw_os_error(ec.value());
  throw Error(ec.message());
}

// After a move, only `gateway_port` of what is on disk changes: the file is read afresh so that a
// `switch-version` saved meanwhile is not undone by the manager's older copy.
void save_moved_port(std::uint16_t port) {
  try {
    Config on_disk = Config::load();
    on_disk.gateway_port = port;
    Config::save(on_disk);
  } catch (const std::exception& e) {
    std::string message =
        fmt::format("Failed to save updated gateway port {}: {}", port, guardian_core::error_text(e));
    LOG_WARN(kGatewayTarget, message);
  }
}

}  // namespace

std::uint16_t choose_gateway_port(std::uint16_t preferred) {
  boost::system::error_code ec;
  // Port 0 would be "any port" to the gateway too; it is never a choice of its own.
  if (preferred != 0) {
    if (try_bind(preferred, ec) == preferred) return preferred;
    LOG_WARN(kGatewayTarget, "Default port in use, finding alternate", {"port", preferred});
    auto first = static_cast<std::uint16_t>(preferred + 1);
    auto last = static_cast<std::uint16_t>(preferred + kAlternatePorts);
    // In 16-bit arithmetic a range running past 65535 ends below where it starts and is empty; one starting
    // at 0 (preferred 65535) would only offer port 0 and the privileged ports, so it is empty too.
    if (first != 0) {
      for (std::uint32_t p = first; p <= last; ++p) {
        auto port = static_cast<std::uint16_t>(p);
        if (try_bind(port, ec) == port) {
          LOG_INFO(kGatewayTarget, "Using alternate port", {"port", port});
          return port;
        }
      }
    }
  }
  std::uint16_t assigned = try_bind(0, ec);
  if (ec) throw_bind_error(ec);
  LOG_INFO(kGatewayTarget, "Using system-assigned port", {"port", assigned});
  return assigned;
}

std::vector<std::string> gateway_arguments(const fs::path& entry, std::uint16_t port) {
  return {entry.string(), "gateway", "--port", std::to_string(port), "--allow-unconfigured", "--bind", "loopback"};
}

std::string gateway_log_file_name(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  ::tzset();
  std::tm local{};
  ::localtime_r(&t, &local);
  char date[16];
  std::strftime(date, sizeof date, "%Y-%m-%d", &local);
  return fmt::format("openclaw-{}.log", date);
}

GatewayManager::GatewayManager(Config config, StopClock stop_clock)
    : config_(std::move(config)), stop_clock_(std::move(stop_clock)) {}

std::optional<pid_t> GatewayManager::pid() const noexcept {
  if (!child_) return std::nullopt;
  return child_->pid();
}

void GatewayManager::start() {
  if (child_) {
    bool running = false;
    try {
      running = !child_->try_wait().has_value();
    } catch (const std::exception&) {
    }
    if (running) {
      LOG_WARN(kGatewayTarget, "Gateway is already running");
      return;
    }
  }

  fs::path runtime = fs::absolute(resolve_runtime_dir(config_));
  fs::path node = runtime / "node";
  fs::path entry;
  if (path_exists(runtime / "openclaw.mjs")) {
    entry = runtime / "openclaw.mjs";
  } else if (path_exists(runtime / "dist" / "index.js")) {
    entry = runtime / "dist" / "index.js";
  } else {
    throw Error(fmt::format("No entry point found in runtime at {}", runtime.string()));
  }
  if (!path_exists(node)) throw Error(fmt::format("Node binary not found: {}", node.string()));
  if (!path_exists(entry)) throw Error(fmt::format("Entry point not found: {}", entry.string()));

  std::uint16_t port = choose_gateway_port(config_.gateway_port);

  fs::path log_dir = resolve_log_dir(config_);
  guardian_core::create_dirs(log_dir);
  fs::path log_path = log_dir / gateway_log_file_name(std::chrono::system_clock::now());
  // A second start on the same day replaces that day's output. The gateway itself can write below the log
  // folder, so a link it left at this name is replaced rather than followed (its target would be truncated).
  guardian_core::UniqueFd log_file = guardian_core::open_own_file(log_path, O_TRUNC, 0666);

  guardian_core::ProcessSpec spec;
  spec.program = node.string();
  spec.args = gateway_arguments(entry, port);
  spec.cwd = runtime;
  // The pack keys are the daemon's secrets; the gateway has no use for them.
  spec.env_remove_prefixes = {"BRIVANE_PACK_"};
  spec.set_env("NODE_PATH", (runtime / "node_modules").string());
  spec.set_env("BRIVANE_PARENT_PID", std::to_string(::getpid()));
  if (const char* proxy = std::getenv("HTTP_PROXY"); proxy != nullptr && guardian_core::is_valid_utf8(proxy)) {
    spec.set_env("HTTP_PROXY", proxy);
    spec.set_env("HTTPS_PROXY", proxy);
  }
  spec.set_env("NO_PROXY", "localhost,127.0.0.1,.local");
  // Left to itself the gateway restarts after some changes to openclaw.json by starting a detached successor in
  // a session of its own, which neither the health loop nor a stop would reach; with this it restarts within its
  // own process. It reads this before guessing from the environment that a service manager runs it.
  spec.set_env("OPENCLAW_NO_RESPAWN", "1");
  spec.stdin_io = guardian_core::Stdio::inherit();
  spec.stdout_io = guardian_core::Stdio::file(log_file.get());
  spec.stderr_io = guardian_core::Stdio::file(log_file.get());
  spec.new_process_group = true;

  guardian_core::Child child =
      guardian_core::with_context("Failed to start Gateway process group", [&] { return guardian_core::spawn(spec); });
  LOG_INFO(kGatewayTarget, "Gateway process group started", {"pid", child.pid()}, {"port", port});
  child_ = std::move(child);
  // Lets the next daemon stop this gateway should this one be killed without stopping it.
  try {
    write_gateway_record(GatewayRecord{child_->pid(), child_->pid(), runtime, guardian_core::now_rfc3339()});
  } catch (const std::exception& e) {
    LOG_WARN(kGatewayTarget, "Failed to write the gateway record", {"path", gateway_record_path()},
             {"error", guardian_core::error_text(e)});
  }

  if (port != config_.gateway_port) {
    config_.gateway_port = port;
    save_moved_port(port);
  }
}

namespace {

// Waits until the child has exited, or until `deadline` when one is given; its status, or none at the deadline.
// The child's own exit notification wakes the wait, so a gateway that ends at once is seen at once (a clock of
// a test's own is only asked again after each of its pauses). Throws the OS error when the child cannot be asked.
asio::awaitable<std::optional<guardian_core::ExitStatus>> wait_for_exit(guardian_core::Child& child,
                                                                         std::optional<Clock::time_point> deadline,
                                                                         const StopClock& clock) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  std::optional<asio::posix::stream_descriptor> notice;
  if (!clock.pause) {
    if (guardian_core::UniqueFd fd = guardian_core::process_exit_notifier(child.pid())) {
      notice.emplace(executor, fd.release());
    }
  }
  asio::steady_timer timer(executor);
  for (;;) {
    if (std::optional<guardian_core::ExitStatus> status = child.try_wait()) co_return status;
    const Clock::time_point now = clock.read();
    if (deadline && now >= *deadline) co_return std::nullopt;
    Clock::duration step = notice ? kPollWithNotice : kPollWithoutNotice;
    if (deadline) step = std::min(step, *deadline - now);
    if (notice) {
      timer.expires_after(step);
      co_await (notice->async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable) ||
                timer.async_wait(asio::use_awaitable));
    } else {
      co_await clock.wait(step);
    }
  }
}

}  // namespace

asio::awaitable<void> GatewayManager::stop() {
  if (!child_) co_return;

  const pid_t group = child_->pid();
  LOG_INFO(kGatewayTarget, "Sending SIGTERM to Gateway process group...");
  child_->kill(SIGTERM, /*to_group=*/true);
  // One limit for the whole group: the gateway's own exit and then its helpers'.
  const Clock::time_point deadline = stop_clock_.read() + kGatewayStopLimit;
  std::optional<guardian_core::ExitStatus> status;
  bool asked = true;
  try {
    status = co_await wait_for_exit(*child_, deadline, stop_clock_);
  } catch (const std::exception&) {
    asked = false;
  }
  if (asked && status) {
    LOG_INFO(kGatewayTarget, "Gateway exited gracefully", {"status", status->to_string()});
    child_.reset();
    // Helpers it started stay in its group and may ignore SIGTERM; one left running could hold the port the
    // next start wants. The group's id cannot be given to a new process while any member has it, so the
    // SIGKILL reaches only them.
    if (!co_await wait_until_group_gone(group, deadline, stop_clock_)) {
      LOG_WARN(kGatewayTarget, "Gateway's process group outlived it, sending SIGKILL", {"pgid", group});
      ::killpg(group, SIGKILL);
      co_await wait_until_group_gone(group, stop_clock_.read() + kGatewayKillLimit, stop_clock_);
    }
    remove_gateway_record();
    co_return;
  }

  LOG_WARN(kGatewayTarget, "Gateway didn't exit in 15s, sending SIGKILL");
  child_->kill(SIGKILL, /*to_group=*/true);
  // Reaped by waiting on the loop rather than in a blocking wait, so no worker thread is held.
  try {
    co_await wait_for_exit(*child_, std::nullopt, stop_clock_);
  } catch (const std::exception&) {
  }
  child_.reset();
  co_await wait_until_group_gone(group, stop_clock_.read() + kGatewayKillLimit, stop_clock_);
  remove_gateway_record();
}

void GatewayManager::stop_blocking() {
  if (!child_) return;
  asio::io_context io;
  std::exception_ptr failure;
  asio::co_spawn(io, stop(), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

asio::awaitable<void> GatewayManager::restart() {
  LOG_INFO(kGatewayTarget, "Restarting Gateway...");
  co_await stop();
  asio::steady_timer pause(co_await asio::this_coro::executor, kRestartPause);
  co_await pause.async_wait(asio::use_awaitable);
  start();
}

}  // namespace brivane
