// The `run` command: the daemon itself. Takes the single-instance lock, starts the gateway, opens the guardian
// services and their tasks, then supervises until SIGTERM or SIGINT.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "guardian_core/adapter/adapter.hpp"
#include "guardian_core/context/context.hpp"
#include "guardian_core/util/task.hpp"

namespace brivane {

struct Config;

// What the start of the guardian services leaves running.
struct GuardianServices {
  guardian_core::GuardianContext context;
  // Declared before the tasks: the adapter's handle refers to this loop, which must outlive it.
  std::shared_ptr<guardian_core::AdapterLoop> adapter_loop;
  guardian_core::TaskHandle rpc_server;
  guardian_core::TaskHandle health_scheduler;
  guardian_core::TaskHandle adapter;
};

// Creates the base folders, opens the event store and guardian.toml, brings guardian.toml's `ws` section in
// line with `gateway_port`, builds the shared context and spawns the guardian tasks.
GuardianServices start_guardian_services(const boost::asio::any_io_executor& executor, std::uint16_t gateway_port);

// Returns after a clean shutdown; throws the error of a failed start-up (the PID file is removed either way).
boost::asio::awaitable<void> run_daemon(const Config& config, bool foreground);

}  // namespace brivane
