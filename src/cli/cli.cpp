/*
 * Builds the CLI11 command tree and parses the arguments into a `Cli` whose `command` variant
 * names the subcommand that was reached. Options are bound to locals, which are copied into the
 * chosen command struct once parsing succeeds. CLI11's help, version and parse-error exceptions
 * are turned into `CliExit` statuses, each after printing its text. A separate `help` subcommand
 * walks the names it is given through the tree and prints that command's own help.
 */
#include "cli/cli.hpp"

#include <iostream>

#include <CLI/CLI.hpp>

namespace brivane {

namespace {

// CLI11 has no `help` subcommand of its own; the one below answers like --help on the command it names, with
// the help of that command itself (CLI11's `help()` gives that of the subcommand that was parsed, which after
// `help` is `help`'s own).
std::string help_of(const CLI::App& command) {
  // The full invocation path is built from the command up through its parents. For `enable` the
  // result is "<app name> service enable", which the formatter shows on the usage line.
  std::string path = command.get_name();
  for (const CLI::App* up = command.get_parent(); up != nullptr; up = up->get_parent()) {
    path = up->get_name() + " " + path;
  }
  return command.get_formatter()->make_help(&command, path, CLI::AppFormatMode::Normal);
}

}  // namespace

std::variant<Cli, CliExit> parse_cli(int argc, const char* const* argv) {
  CLI::App app{"Brivane Daemon — Managed runtime guardian for OpenClaw", "brivane-daemon"};
  app.set_version_flag("-V,--version", kVersion);
  // Exactly one top-level subcommand is required, so a bare invocation or two subcommands is a
  // parse error with status 2.
  app.require_subcommand(1);

  Cli cli;
  // `capture_default_str` makes the help text show the initial "info" from `Cli` as the default.
  app.add_option("--log-level", cli.log_level, "Log level override")->option_text("LOG_LEVEL")->capture_default_str();

  bool foreground = false;
  auto* run = app.add_subcommand("run", "Run the daemon (guardian mode)");
  run->add_flag("--foreground", foreground, "Run in foreground (don't daemonize)");

  bool skip_env_check = false;
  auto* setup = app.add_subcommand("setup", "Installer mode — setup runtime and register service");
  setup->add_flag("--skip-env-check", skip_env_check, "Skip environment detection");

  auto* service = app.add_subcommand("service", "Manage launchd service registration");
  service->require_subcommand(1);
  auto* service_enable = service->add_subcommand("enable", "Register with launchd for auto-start");
  auto* service_disable = service->add_subcommand("disable", "Unregister from launchd");
  auto* service_status = service->add_subcommand("status", "Show launchd registration status");

  auto* status = app.add_subcommand("status", "Check daemon and gateway status");
  auto* verify = app.add_subcommand("verify", "Verify runtime integrity");
  auto* restart = app.add_subcommand("restart-gateway", "Restart the gateway");

  std::string version;
  auto* switch_version = app.add_subcommand("switch-version", "Switch runtime version");
  // This positional is required, so `switch-version` without a version fails parsing.
  switch_version->add_option("version", version, "Version to switch to")->required()->option_text("VERSION");

  auto* packs = app.add_subcommand("packs", "Manage optional packs");
  packs->require_subcommand(1);
  auto* packs_list = packs->add_subcommand("list", "List available and installed packs");
  std::string install_name, uninstall_name;
  auto* packs_install = packs->add_subcommand("install", "Install a pack");
  packs_install->add_option("name", install_name)->required()->option_text("NAME");
  auto* packs_uninstall = packs->add_subcommand("uninstall", "Uninstall a pack");
  packs_uninstall->add_option("name", uninstall_name)->required()->option_text("NAME");
  std::vector<std::string> capabilities;
  auto* packs_check = packs->add_subcommand("check", "Check which packs are needed for capabilities");
  // This positional is not required, so `packs check` alone yields an empty capability list.
  packs_check->add_option("capabilities", capabilities)->option_text("CAPABILITIES...");

  std::vector<std::string> help_path;
  auto* help = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  help->add_option("command", help_path)->option_text("COMMAND...");

  // CLI11 derives its help and version signals from `ParseError`. They must be caught ahead of the
  // generic handler, or they would print as errors with status 2.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help() << std::flush;
    return CliExit{0};
  } catch (const CLI::CallForAllHelp&) {
    std::cout << app.help("", CLI::AppFormatMode::All) << std::flush;
    return CliExit{0};
  } catch (const CLI::CallForVersion&) {
    std::cout << "brivane-daemon " << kVersion << "\n" << std::flush;
    return CliExit{0};
  } catch (const CLI::ParseError& error) {
    std::cerr << "error: " << error.what() << "\n\n";
    // The usage of the innermost command that was reached helps most.
    const CLI::App* reached = &app;
    // Descends through the first parsed subcommand at each level. For `packs install` with no
    // name, it ends at `install` and prints that command's usage.
    for (;;) {
      auto subs = reached->get_subcommands();
      if (subs.empty()) break;
      reached = subs.front();
    }
    std::cerr << reached->help() << std::flush;
    return CliExit{2};
  }

  // `help` is the one required top-level subcommand when it parses, so it is handled before the
  // command mapping below.
  if (help->parsed()) {
    const CLI::App* target = &app;
    for (const auto& name : help_path) {
      const CLI::App* next = nullptr;
      try {
        // CLI11 throws for an unknown name; the empty catch leaves `next` null, so unknown names
        // share the error path below.
        next = target->get_subcommand(name);
      } catch (const CLI::OptionNotFound&) {
      }
      if (next == nullptr) {
        // An unknown name anywhere in the path prints the top-level help and gives status 2.
        std::cerr << "error: unrecognized subcommand '" << name << "'\n\n" << help_of(app) << std::flush;
        return CliExit{2};
      }
      target = next;
    }
    std::cout << help_of(*target) << std::flush;
    return CliExit{0};
  }

  // Only one top-level subcommand can be parsed, and `service` and `packs` each require one of
  // their own, so at most one branch matches. If none did, `command` would keep its default
  // alternative, `cmd::Run{false}`.
  if (run->parsed()) cli.command = cmd::Run{foreground};
  else if (setup->parsed()) cli.command = cmd::Setup{skip_env_check};
  else if (service_enable->parsed()) cli.command = ServiceAction{cmd::ServiceEnable{}};
  else if (service_disable->parsed()) cli.command = ServiceAction{cmd::ServiceDisable{}};
  else if (service_status->parsed()) cli.command = ServiceAction{cmd::ServiceStatus{}};
  else if (status->parsed()) cli.command = cmd::Status{};
  else if (verify->parsed()) cli.command = cmd::Verify{};
  else if (restart->parsed()) cli.command = cmd::RestartGateway{};
  else if (switch_version->parsed()) cli.command = cmd::SwitchVersion{version};
  else if (packs_list->parsed()) cli.command = PacksAction{cmd::PacksList{}};
  else if (packs_install->parsed()) cli.command = PacksAction{cmd::PacksInstall{install_name}};
  else if (packs_uninstall->parsed()) cli.command = PacksAction{cmd::PacksUninstall{uninstall_name}};
  else if (packs_check->parsed()) cli.command = PacksAction{cmd::PacksCheck{capabilities}};
  return cli;
}

}  // namespace brivane
