// The per-user LaunchAgent `dev.brivane.daemon`: registering it (executable copy in the daemon folder, property
// list in ~/Library/LaunchAgents, `launchctl bootstrap` and `kickstart`), unregistering it, and reporting its
// state. `launchctl` is run by name through PATH; its output is captured, never shown.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <string>
#include <string_view>

#include "cli/cli.hpp"
#include "host/daemon_config.hpp"

namespace brivane::launchd {

inline constexpr std::string_view kLabel = "dev.brivane.daemon";

// home + "Library/LaunchAgents/dev.brivane.daemon.plist"; throws "Cannot determine home directory".
std::filesystem::path plist_path();
// "gui/<effective uid>".
std::string launchd_domain();
// "gui/<effective uid>/dev.brivane.daemon".
std::string service_target();
// daemon_dir() + "brivane-daemon": the executable the LaunchAgent runs.
std::filesystem::path executable_copy_path();

// The property list text for a LaunchAgent running `executable` with the log folder and `auto_start` of
// `config`. No newline after the closing tag.
std::string render_plist(const std::filesystem::path& executable, const Config& config);

// Copies the running executable into the daemon folder (unless it is that copy), writes the property list,
// then bootstraps, enables and kickstarts the service. Throws at the first failure, leaving what was done in
// place: "Cannot determine daemon binary path", "Cannot copy daemon binary from {} to {}", "Cannot set
// executable permissions on {}", "Failed to run launchctl bootstrap" / "launchctl bootstrap failed: {}" (its
// standard error), "Failed to run launchctl kickstart" / "launchctl kickstart failed: {}", or a bare OS error.
void install_service(const Config& config);

// Disables and boots out the service and deletes the property list when there is one, then prints the
// confirmation line to `out`. Only the deletion can fail. The executable copy and the logs stay.
void uninstall_service(std::ostream& out);

// "not registered", "registered but launchctl cannot find it", "registered, running" or "registered, not
// running". Throws only "Cannot determine home directory".
std::string service_status();

// The `service enable|disable|status` command, its report on `out`.
void run_service_command(const ServiceAction& action, const Config& config, std::ostream& out);

}  // namespace brivane::launchd
