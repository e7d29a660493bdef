#include "host/launchd.hpp"

#include <unistd.h>

#include <ostream>
#include <system_error>
#include <variant>
#include <vector>


#include <fmt/format.h>

#include "guardian_core/util/error.hpp"
#include "guardian_core/util/fs.hpp"
#include "guardian_core/util/log.hpp"
#include "guardian_core/platform/executable_path.hpp"
#include "guardian_core/platform/process.hpp"

namespace brivane::launchd {

namespace fs = std::filesystem;
using guardian_core::Error;

namespace {

constexpr std::string_view kLaunchdTarget = "brivane_daemon::launchd";
constexpr std::string_view kLaunchdPath = "/usr/local/bin:/usr/bin:/bin:/opt/homebrew/bin";

// The three characters that would end or break an XML text node.
std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// A control character cannot stand in an XML property list (most are not even allowed as entities), and one
// that could would give launchd a path other than the one meant. Checked before anything is written.
void check_plist_path(const std::string& path) {
  bool control = false;
  std::string shown;
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f) {
      control = true;
      shown += fmt::format("\\x{:02x}", c);
    } else {
      shown += static_cast<char>(c);
    }
  }
  if (control) throw Error(fmt::format("Cannot write a control character into the LaunchAgent property list: {}", shown));
}

[[noreturn]] void throw_error_code(const std::error_code& ec) { guardian_core::throw_os_error(ec.value()); }

fs::path current_executable() { return guardian_core::current_executable_path(); }

// The running executable is the copy when the paths match component by component, or when they name the same
// file by different spellings (a symbolic link on the way to HOME, say).
bool is_same_file(const fs::path& a, const fs::path& b) {
  if (a == b) return true;
  std::error_code ec;
  return fs::equivalent(a, b, ec);
}

// Puts a copy of `source` at `target` under a temporary name first and renames it into place, so launchd never
// starts a half-written program and a copy that is still running (busy text file) can be replaced.
void replace_with_copy(const fs::path& source, const fs::path& target) {
  fs::path temporary = guardian_core::temporary_path_for(target);
  std::error_code ec;
  fs::copy_file(source, temporary, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::rename(temporary, target, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    throw_error_code(ec);
  }
}

guardian_core::ProcessOutput launchctl(std::vector<std::string> args) {
  return guardian_core::run_command("launchctl", std::move(args));
}

// For the steps whose outcome does not matter (unloading what may not be loaded, enabling, disabling).
void launchctl_ignoring_result(std::vector<std::string> args) {
  try {
    launchctl(std::move(args));
  } catch (const std::exception&) {
  }
}

void launchctl_checked(std::string_view step, std::vector<std::string> args) {
  guardian_core::ProcessOutput output =
      guardian_core::with_context(fmt::format("Failed to run launchctl {}", step), [&] { return launchctl(args); });
  if (!output.success()) {
    throw Error(fmt::format("launchctl {} failed: {}", step, guardian_core::utf8_lossy(output.stderr_bytes)));
  }
}

bool plist_exists(const fs::path& plist) {
  std::error_code ec;
  return fs::exists(plist, ec);
}

}  // namespace

fs::path plist_path() {
  return guardian_core::home_dir() / "Library" / "LaunchAgents" / fmt::format("{}.plist", kLabel);
}

std::string launchd_domain() { return fmt::format("gui/{}", ::geteuid()); }

std::string service_target() { return fmt::format("{}/{}", launchd_domain(), kLabel); }

fs::path executable_copy_path() { return daemon_dir() / "brivane-daemon"; }

std::string render_plist(const fs::path& executable, const Config& config) {
  const std::string log_dir = resolve_log_dir(config).string();
  return fmt::format(
      R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
    <key>Label</key>
    <string>{label}</string>

    <key>ProgramArguments</key>
    <array>
        <string>{program}</string>
        <string>run</string>
        <string>--foreground</string>
    </array>

    <key>RunAtLoad</key>
    <{run_at_load}/>

    <key>KeepAlive</key>
    <true/>

    <key>ThrottleInterval</key>
    <integer>10</integer>

    <key>StandardOutPath</key>
    <string>{stdout_path}</string>

    <key>StandardErrorPath</key>
    <string>{stderr_path}</string>

    <key>EnvironmentVariables</key>
    <dict>
        <key>PATH</key>
        <string>{path}</string>
    </dict>

    <key>ProcessType</key>
    <string>Background</string>

    <key>SoftResourceLimits</key>
    <dict>
        <key>NumberOfFiles</key>
        <integer>8192</integer>
    </dict>
</dict>
</plist>)",
      fmt::arg("label", xml_escape(kLabel)), fmt::arg("program", xml_escape(executable.string())),
      fmt::arg("run_at_load", config.auto_start ? "true" : "false"),
      fmt::arg("stdout_path", xml_escape(log_dir + "/daemon-launchd-stdout.log")),
      fmt::arg("stderr_path", xml_escape(log_dir + "/daemon-launchd-stderr.log")),
      fmt::arg("path", xml_escape(kLaunchdPath)));
}

void install_service(const Config& config) {
  const fs::path plist = plist_path();
  const std::string domain = launchd_domain();
  const std::string target = service_target();
  check_log_dir(config);
  const std::string log_dir = resolve_log_dir(config).string();
  for (const std::string& path : {executable_copy_path().string(), log_dir + "/daemon-launchd-stdout.log",
                                  log_dir + "/daemon-launchd-stderr.log"}) {
    check_plist_path(path);
  }

  guardian_core::create_dirs(plist.parent_path());
  guardian_core::create_dirs(resolve_log_dir(config));
  // Unloads an earlier registration so that bootstrap below loads the new property list.
  launchctl_ignoring_result({"bootout", domain, plist.string()});

  const fs::path copy = executable_copy_path();
  guardian_core::create_owner_only_dir(base_dir());
  guardian_core::create_dirs(copy.parent_path());
  const fs::path running = guardian_core::with_context("Cannot determine daemon binary path", current_executable);
  if (!is_same_file(running, copy)) {
    guardian_core::with_context(
        fmt::format("Cannot copy daemon binary from {} to {}", running.string(), copy.string()),
        [&] { replace_with_copy(running, copy); });
  }
  guardian_core::with_context(fmt::format("Cannot set executable permissions on {}", copy.string()), [&] {
    std::error_code ec;
    fs::permissions(copy, static_cast<fs::perms>(0755), fs::perm_options::replace, ec);
    if (ec) throw_error_code(ec);
  });

  // launchd refuses property lists that others may write to.
  guardian_core::write_file_atomic(plist, render_plist(copy, config), 0644);
  LOG_INFO(kLaunchdTarget, "Plist written", {"path", plist});

  launchctl_checked("bootstrap", {"bootstrap", domain, plist.string()});
  // Clears a disabled mark left by an earlier `service disable`.
  launchctl_ignoring_result({"enable", target});
  launchctl_checked("kickstart", {"kickstart", "-k", target});
  LOG_INFO(kLaunchdTarget, "Service registered with launchd");
}

void uninstall_service(std::ostream& out) {
  const fs::path plist = plist_path();
  const std::string domain = launchd_domain();
  const std::string target = service_target();

  if (plist_exists(plist)) {
    launchctl_ignoring_result({"disable", target});
    launchctl_ignoring_result({"bootout", domain, plist.string()});
    std::error_code ec;
    fs::remove(plist, ec);
    if (ec) throw_error_code(ec);
    LOG_INFO(kLaunchdTarget, "Service unregistered from launchd");
  } else {
    LOG_INFO(kLaunchdTarget, "No plist found — service was not registered");
  }
  out << "✅ Service disabled — daemon will not auto-start\n";
}

std::string service_status() {
  if (!plist_exists(plist_path())) return "not registered";
  guardian_core::ProcessOutput output;
  try {
    output = launchctl({"print", service_target()});
  } catch (const std::exception&) {
    return "registered but launchctl cannot find it";
  }
  if (!output.success()) return "registered but launchctl cannot find it";
  std::string text = guardian_core::utf8_lossy(output.stdout_bytes);
  if (text.find("state = running") != std::string::npos || text.find("pid = ") != std::string::npos) {
    return "registered, running";
  }
  return "registered, not running";
}

void run_service_command(const ServiceAction& action, const Config& config, std::ostream& out) {
  if (std::holds_alternative<cmd::ServiceEnable>(action)) {
    install_service(config);
    out << "✅ Service enabled — daemon will auto-start on login\n";
  } else if (std::holds_alternative<cmd::ServiceDisable>(action)) {
    uninstall_service(out);
  } else {
    out << service_status() << '\n';
  }
}

}  // namespace brivane::launchd
