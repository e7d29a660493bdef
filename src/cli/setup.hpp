// The `setup` command: the installer step a user runs once. It reports the environment checks, confirms that
// the configured runtime folder is there, and registers the daemon with launchd.
#pragma once

#include <functional>
#include <iosfwd>

#include "host/daemon_config.hpp"
#include "host/env_detect.hpp"

namespace brivane {

// What setup calls to register the service; `launchd::install_service` unless a test swaps it.
using ServiceInstaller = std::function<void(const Config& config)>;

// Prints the banner and, unless `skip_env_check`, the five check lines on `out`; then checks the runtime folder
// of `active_version` and registers the service. The checks never stop it. Returns the exit status: 1 after
// "❌ Runtime not found at {}" and its hint on `err` (nothing is registered), else 0. Throws the error of
// `resolve_runtime_dir` or of the installer.
int run_setup(const Config& config, bool skip_env_check, std::ostream& out, std::ostream& err);
int run_setup(const Config& config, bool skip_env_check, std::ostream& out, std::ostream& err,
              const env_detect::EnvProbes& probes, const ServiceInstaller& install);

}  // namespace brivane
