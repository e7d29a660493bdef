// The command line: `brivane-daemon [--log-level LEVEL] <command>`.
#pragma once

#include <string>
#include <variant>
#include <vector>

namespace brivane {

inline constexpr const char* kVersion = "0.1.0";

namespace cmd {
struct Run { bool foreground = false; };
struct Setup { bool skip_env_check = false; };
struct ServiceEnable {};
struct ServiceDisable {};
struct ServiceStatus {};
struct Status {};
struct Verify {};
struct RestartGateway {};
struct SwitchVersion { std::string version; };
struct PacksList {};
struct PacksInstall { std::string name; };
struct PacksUninstall { std::string name; };
struct PacksCheck { std::vector<std::string> capabilities; };
}  // namespace cmd

using ServiceAction = std::variant<cmd::ServiceEnable, cmd::ServiceDisable, cmd::ServiceStatus>;
using PacksAction = std::variant<cmd::PacksList, cmd::PacksInstall, cmd::PacksUninstall, cmd::PacksCheck>;
using CliCommand = std::variant<cmd::Run, cmd::Setup, ServiceAction, cmd::Status, cmd::Verify, cmd::RestartGateway,
                                cmd::SwitchVersion, PacksAction>;

struct Cli {
  std::string log_level = "info";
  CliCommand command;
};

// A parse that ends the process before any command runs: help or version (printed to standard output, status 0)
// or a usage error (printed with the usage to standard error, status 2).
struct CliExit {
  int status;
};

// Parses the process arguments; prints help, version and usage errors itself.
std::variant<Cli, CliExit> parse_cli(int argc, const char* const* argv);

}  // namespace brivane
