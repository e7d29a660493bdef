// The one OpenClaw gateway process the daemon runs: started from the active runtime folder on a free loopback
// port as the leader of a new process group, its output in the day's `openclaw-YYYY-MM-DD.log`; stopped by
// signalling that group. Used only by the daemon run's own task, one operation at a time (no lock inside).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "gateway/gateway_record.hpp"
#include "host/daemon_config.hpp"
#include "guardian_core/platform/process.hpp"

namespace brivane {

// The first port of P, P+1..P+20 (none when that range wraps past 65535) that binds on 127.0.0.1, else one
// the system assigns. Port 0 is never chosen. The probe listeners are closed at once: nothing is reserved.
// Throws the OS error when even the system-assigned bind fails.
std::uint16_t choose_gateway_port(std::uint16_t preferred);

// The gateway's command line after the program (`<runtime>/node`): entry, "gateway", "--port", port,
// "--allow-unconfigured", "--bind", "loopback" (without the last two a gateway may listen on every address).
std::vector<std::string> gateway_arguments(const std::filesystem::path& entry, std::uint16_t port);

// `openclaw-YYYY-MM-DD.log` for the local date (TZ honoured) of `when`.
std::string gateway_log_file_name(std::chrono::system_clock::time_point when);

class GatewayManager {
 public:
  // Takes the manager's own copy of the configuration; no gateway yet. The runtime folder is resolved from
  // `active_version` at every start, so "latest" picks up a newly installed runtime at the next restart.
  // `stop_clock` measures the stop's waits (a test's own clock; by default the steady clock).
  explicit GatewayManager(Config config, StopClock stop_clock = {});
  // Releases the child handle only: a gateway that was not stopped keeps running.
  ~GatewayManager() = default;
  GatewayManager(GatewayManager&&) noexcept = default;
  GatewayManager& operator=(GatewayManager&&) noexcept = default;
  GatewayManager(const GatewayManager&) = delete;
  GatewayManager& operator=(const GatewayManager&) = delete;

  // Spawns the gateway (no waiting). A gateway still running is left alone ("Gateway is already running").
  // Throws the runtime errors ("No entry point found in runtime at {}", "Node binary not found: {}", "Entry
  // point not found: {}"), the OS error of the port choice or the log file, or "Failed to start Gateway
  // process group" caused by the spawn error; a failed start leaves the manager as it was. When the gateway
  // had to move to another port, that port is written into `brivane.json` (only that member changes).
  void start();

  // SIGTERM to the group, then waits up to 15 s for the gateway's exit (woken by the exit itself), then SIGKILL
  // to the group and reaping. When the gateway exits in time, the other members of its group get what is left
  // of the 15 s, then the group's SIGKILL. Returns once no member lives (or 5 s after the SIGKILL). Always
  // completes; the waiting suspends the calling coroutine only.
  boost::asio::awaitable<void> stop();
  // The same, blocking the calling thread (for error paths outside the event loop).
  void stop_blocking();
  // stop, 2 s pause, start; throws the start's error.
  boost::asio::awaitable<void> restart();

  // The port the gateway was last started on (the configured one before the first start).
  std::uint16_t gateway_port() const noexcept { return config_.gateway_port; }
  // The running gateway's PID (also its process-group id), or none when no child is held.
  std::optional<pid_t> pid() const noexcept;
  const Config& config() const noexcept { return config_; }

 private:
  Config config_;
  StopClock stop_clock_;
  std::optional<guardian_core::Child> child_;
};

}  // namespace brivane
