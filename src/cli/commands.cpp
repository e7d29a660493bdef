/*
 * Implements the operator reports. `show_status` combines the PID file, a blocking HTTP probe of
 * the gateway, fields of the configuration and the launchd state. `verify_runtime` checks that the
 * runtime's required files exist, and `send_gateway_restart` signals a live daemon. Two helpers
 * turn numbers into readable text: `reason_phrase` names HTTP statuses and `describe_errno` names
 * OS errors. Every function writes whole lines to the streams it is given.
 */
#include "cli/commands.hpp"

#include <signal.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <functional>
#include <utility>
#include <filesystem>
#include <ostream>
#include <string_view>
#include <system_error>

#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "guardian_core/util/fs.hpp"
#include "guardian_core/util/log.hpp"
#include "guardian_core/net/http_probe.hpp"
#include "host/launchd.hpp"
#include "host/lock.hpp"
#include "gateway/version.hpp"

namespace brivane {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace fs = std::filesystem;

namespace {

// The files the gateway cannot start without, checked in this order after the manifest.
constexpr std::array<std::string_view, 4> kRuntimeFiles = {"node", "openclaw.mjs", "dist/entry.js", "package.json"};

// Registered codes Beast's table does not know.
constexpr std::pair<unsigned, std::string_view> kMissingReasons[] = {
    {103, "Early Hints"},
    {418, "I'm a teapot"},
    {425, "Too Early"},
};

// The registered reason phrase of an HTTP status, or none. Beast also names a few codes that are no standard's
// (nginx's 444 and 499, 599); those count as unnamed.
std::optional<std::string_view> reason_phrase(unsigned code) {
  for (const auto& [known, reason] : kMissingReasons) {
    if (known == code) return reason;
  }
  // Beast would give these codes names of its own, so they are cut off here.
  if (code == 444 || code == 499 || code == 599) return std::nullopt;
  http::status status = http::int_to_status(code);
  if (status == http::status::unknown) return std::nullopt;
  // Beast's string view is rewrapped by its data and size as a `std::string_view`; for example,
  // 503 yields "Service Unavailable".
  auto reason = http::obsolete_reason(status);
  return std::string_view(reason.data(), reason.size());
}

std::string daemon_status_line() {
  std::optional<std::uint32_t> pid = read_pid();
  // There are three outcomes: no PID file, a live daemon, or a PID file whose process is not a
  // live daemon.
  if (!pid) return "  Daemon:  🔴 not running";
  if (is_daemon_process_alive(*pid)) return fmt::format("  Daemon:  🟢 running (PID {})", *pid);
  return fmt::format("  Daemon:  🔴 stale PID file (PID {})", *pid);
}

std::string runtime_path_text(const Config& config) {
  try {
    // Any `std::exception` from resolving the runtime folder shows as "N/A", so the rest of the
    // report still prints.
    return resolve_runtime_dir(config).string();
  } catch (const std::exception&) {
    return "N/A";
  }
}

using guardian_core::path_exists;

}  // namespace

std::string gateway_status_line(std::optional<unsigned> status, std::uint16_t port) {
  if (!status) return fmt::format("  Gateway: 🔴 not responding (port {})", port);
  // Every 2xx status counts as healthy. 503 prints "🟡 responding but status 503 Service
  // Unavailable", and 444 prints "444 <unknown status code>".
  if (*status >= 200 && *status <= 299) return fmt::format("  Gateway: 🟢 healthy (port {})", port);
  return fmt::format("  Gateway: 🟡 responding but status {} {} (port {})", *status,
                     reason_phrase(*status).value_or("<unknown status code>"), port);
}

void show_status(const Config& config, std::ostream& out, std::chrono::milliseconds probe_timeout,
                 const std::function<std::string()>& launchd_state) {
  out << "Brivane Daemon Status\n";
  // The 21 box-drawing characters match the length of the 21-character title above them.
  for (int i = 0; i < 21; ++i) out << "─";
  out << '\n';
  out << daemon_status_line() << '\n';
  out << gateway_status_line(guardian_core::http_probe_blocking(config.gateway_port, {.host = "127.0.0.1", .timeout = probe_timeout}).status,
                                config.gateway_port) << '\n';
  out << "  Runtime: v" << config.active_version << '\n';
  out << "  Path:    " << runtime_path_text(config) << '\n';
  // Whatever happens next, the lines above are already out; a state that cannot be determined leaves no
  // half line behind.
  out.flush();
  // A non-empty injected function replaces the real launchd query.
  std::string state = launchd_state ? launchd_state() : launchd::service_status();
  out << "  launchd: " << state << '\n';
}

int verify_runtime(const Config& config, std::ostream& out, std::ostream& err) {
  fs::path runtime = resolve_runtime_dir(config);
  out << "Verifying runtime at " << runtime.string() << "...\n";
  // A missing manifest ends the check before any per-file line is printed.
  if (!path_exists(runtime / "manifest.json")) {
    out.flush();
    err << "❌ manifest.json not found\n";
    return 1;
  }
  bool complete = true;
  // Every file is checked even after a miss, so the report lists all of the missing ones.
  for (std::string_view name : kRuntimeFiles) {
    if (path_exists(runtime / name)) {
      out << "  ✅ " << name << '\n';
    } else {
      out << "  ❌ " << name << " — MISSING\n";
      complete = false;
    }
  }
  out << '\n' << (complete ? "✅ Runtime integrity OK" : "❌ Runtime integrity FAILED — consider rebuilding") << '\n';
  return complete ? 0 : 1;
}

void send_gateway_restart(std::ostream& out, std::ostream& err) {
  std::optional<std::uint32_t> pid = read_pid();
  if (!pid) {
    err << "❌ Daemon is not running (no PID file found)\n";
    return;
  }
  // Also what keeps the signal from ever reaching a process that merely reuses a dead daemon's PID.
  if (!is_daemon_process_alive(*pid)) {
    err << fmt::format("❌ Daemon PID file is stale (PID {})\n", *pid);
    return;
  }
  LOG_INFO("brivane_daemon", "Sending SIGUSR1 to running daemon for gateway restart", {"pid", *pid});
  // `errno` is read in the failure branch straight after `kill`, before anything else can
  // overwrite it.
  if (::kill(static_cast<pid_t>(*pid), SIGUSR1) == 0) {
    out << fmt::format("✅ Restart signal sent to daemon (PID {})\n", *pid);
  } else {
    err << fmt::format("❌ Failed to send signal: {}\n", describe_errno(errno));
  }
}

std::string describe_errno(int errnum) {
  const char* name = nullptr;
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 32))
  // glibc 2.32 and later can name any error number; other libraries get names only for the three
  // cases below.
  name = ::strerrorname_np(errnum);
#else
  // The errors kill(2) can give.
  switch (errnum) {
    case EPERM: name = "EPERM"; break;
    case ESRCH: name = "ESRCH"; break;
    case EINVAL: name = "EINVAL"; break;
    default: break;
  }
#endif
  // Error 1 gives "EPERM: Operation not permitted". Without a known name, for example 9999 on a
  // non-glibc system, the label becomes "UnknownErrno(9999)".
  std::string label = name != nullptr ? name : fmt::format("UnknownErrno({})", errnum);
  return fmt::format("{}: {}", label, std::strerror(errnum));
}

}  // namespace brivane
