/*
 * Runs the one-time setup in order: an optional environment report, a check that the runtime
 * folder exists, then service registration. The short overload wires in the system probes and the
 * launchd installer. The long overload takes both as parameters so they can be replaced.
 */
#include "cli/setup.hpp"

#include <filesystem>
#include <ostream>
#include <system_error>

#include "host/launchd.hpp"
#include "gateway/version.hpp"

namespace brivane {

int run_setup(const Config& config, bool skip_env_check, std::ostream& out, std::ostream& err) {
  return run_setup(config, skip_env_check, out, err, env_detect::system_probes(), launchd::install_service);
}

int run_setup(const Config& config, bool skip_env_check, std::ostream& out, std::ostream& err,
              const env_detect::EnvProbes& probes, const ServiceInstaller& install) {
  out << "🦀 Brivane Setup\n\n";
  if (!skip_env_check) {
    out << "━━━ Environment Detection ━━━━━━━━━━━━━━━━━━━━━━━━━━━━\n";
    out.flush();  // the checks can take seconds; the header shows what is being waited for
    for (const env_detect::EnvCheck& check : env_detect::run_all_checks(probes)) {
      out << env_detect::format_check_line(check) << '\n';
    }
    out << '\n';
  }

  std::filesystem::path runtime = resolve_runtime_dir(config);
  std::error_code ec;
  // With the `error_code` overload, a failure to check counts as absent, so it gives status 1
  // instead of throwing.
  if (!std::filesystem::exists(runtime, ec)) {
    out.flush();
    err << "❌ Runtime not found at " << runtime.string() << "\n"
        << "   Run `make build` first to create the runtime package.\n";
    return 1;
  }
  out << "✅ Runtime verified at " << runtime.string() << "\n\n"
      << "━━━ Service Registration ━━━━━━━━━━━━━━━━━━━━━━━━━━━━\n";
  // Flushing first makes the registration header visible before the installer runs or throws.
  out.flush();

  // An installer error propagates out, and none of the success lines are printed.
  install(config);

  out << "✅ Daemon registered with launchd\n\n"
      << "🎉 Setup complete! The daemon will start automatically.\n"
      << "   To start now: launchctl start dev.brivane.daemon\n";
  return 0;
}

}  // namespace brivane
