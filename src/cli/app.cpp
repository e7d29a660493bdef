/*
 * Runs one invocation of the program. `async_main` parses the command line and returns at once
 * with the exit status of a help, version or usage exit. Otherwise it starts logging at the chosen
 * level, loads the configuration and hands both to `dispatch`. `dispatch` awaits the two commands
 * that suspend and runs every other command synchronously inside a visitor. `worker_thread_count`
 * chooses how many worker threads the runtime gets.
 */
#include "cli/app.hpp"

#include <cstdlib>
#include <iostream>

#include <fmt/format.h>

#include "cli/cli.hpp"
#include "cli/commands.hpp"
#include "host/daemon_config.hpp"
#include "host/daemon.hpp"
#include "guardian_core/platform/process_resources.hpp"
#include "guardian_core/util/error.hpp"
#include "guardian_core/util/log.hpp"
#include "host/launchd.hpp"
#include "host/logging.hpp"
#include "distribution/packs.hpp"
#include "cli/setup.hpp"
#include "gateway/version.hpp"

namespace brivane {

namespace asio = boost::asio;
using guardian_core::Error;

namespace {

// Each lambda's call operator becomes one overload of a single visitor, so `std::visit` picks the
// lambda whose parameter matches the active alternative.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
// This deduction guide lets `Overloaded{...}` be built from lambdas without naming their types.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// `std::visit` compiles only when every `CliCommand` alternative has a case, which is why `Run`
// and `PacksAction` still appear in the visitor as empty lambdas.
asio::awaitable<int> dispatch(const Cli& cli, const Config& config) {
  if (const auto* run = std::get_if<cmd::Run>(&cli.command)) {
    co_await run_daemon(config, run->foreground);
    co_return 0;
  }
  if (const auto* packs = std::get_if<PacksAction>(&cli.command)) {
    co_await run_packs_command(*packs);
    co_return 0;
  }
  // Commands whose lambda leaves `status` alone exit with 0, so their failures reach the caller
  // only as thrown errors.
  int status = 0;
  std::visit(Overloaded{
                 [](const cmd::Run&) {},  // handled above: it is the one command that suspends
                 [&](const cmd::Setup& c) { status = run_setup(config, c.skip_env_check, std::cout, std::cerr); },
                 [&](const ServiceAction& a) { launchd::run_service_command(a, config, std::cout); },
                 [&](const cmd::Status&) { show_status(config, std::cout); },
                 [&](const cmd::Verify&) { status = verify_runtime(config, std::cout, std::cerr); },
                 [](const cmd::RestartGateway&) { send_gateway_restart(std::cout, std::cerr); },
                 [&](const cmd::SwitchVersion& c) { switch_version(config, c.version); },
                 [](const PacksAction&) {},  // handled above: it awaits its download
             },
             cli.command);
  co_return status;
}

}  // namespace

unsigned worker_thread_count() {
  // The value is used only when `strtoul` consumes the whole string and the result is between 1
  // and 1024. "8" gives 8, while "8x", "0" or "2000" fall back to the CPU count.
  if (const char* env = std::getenv("BRIVANE_WORKER_THREADS"); env != nullptr && *env != '\0') {
    char* end = nullptr;
    unsigned long n = std::strtoul(env, &end, 10);
    if (end != nullptr && *end == '\0' && n > 0 && n <= 1024) return static_cast<unsigned>(n);
  }
  // The CPUs we may run on, not the machine's: under `taskset` or a cpuset, more workers than CPUs only queue
  // behind each other.
  return guardian_core::usable_cpu_count();
}

asio::awaitable<int> async_main(int argc, const char* const* argv) {
  auto parsed = parse_cli(argc, argv);
  if (auto* exit = std::get_if<CliExit>(&parsed)) co_return exit->status;
  const Cli& cli = std::get<Cli>(parsed);

  // The guard is held in a local so it lives until the command has finished and `async_main`
  // returns.
  LogGuard guard = init_logging(cli.log_level);
  LOG_INFO("brivane_daemon", "Brivane Daemon starting", {"version", kVersion});
  // Loading comes after logging is set up so that the "No config found" or "Config loaded" line is
  // recorded.
  Config config = Config::load();
  co_return co_await dispatch(cli, config);
}

}  // namespace brivane
