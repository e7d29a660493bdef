// The JSON-RPC methods of guardian.sock: one table of the 28 method names and their handlers, looked up by exact
// name, the parameter readers every handler shares, and the handlers that report on and steer the daemon
// itself. A handler of another area is declared in that area's header and takes its place in the table in
// methods.cpp; until then its name answers that the method is not available yet.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace guardian_core {

struct GuardianContext;

// One call as its handler sees it.
struct MethodCall {
  std::chrono::steady_clock::duration uptime;  // since the JSON-RPC server started
  const nlohmann::json& params;                // JSON null when the request had none
  std::string_view method;
  const GuardianContext& ctx;
};

// Returns the result; throws an Error whose outermost message the client receives. Runs on the connection's
// task and may block it (and only it).
using MethodHandler = nlohmann::json (*)(const MethodCall& call);

struct MethodEntry {
  std::string_view name;
  MethodHandler handler;
};

// The 28 methods, in the order names are compared.
std::span<const MethodEntry> method_table() noexcept;

// Runs the handler whose name equals `method` byte for byte. Throws Error("Method not found: {method}") for
// any other name, or what the handler throws.
nlohmann::json dispatch_method(std::chrono::steady_clock::duration uptime, const nlohmann::json& params,
                               std::string_view method, const GuardianContext& ctx);

// Parameter members by name. A member that is absent or of another JSON type gives nothing; `params` that is
// not an object has no members. An integer is a JSON number without a fraction that fits 64 signed bits.
std::optional<std::string> param_text(const nlohmann::json& params, std::string_view name);
std::optional<bool> param_bool(const nlohmann::json& params, std::string_view name);
std::optional<std::int64_t> param_integer(const nlohmann::json& params, std::string_view name);
const nlohmann::json* param_object(const nlohmann::json& params, std::string_view name);

// {"pid", "pong": true}
nlohmann::json handle_guardian_ping(const MethodCall& call);
// Mode, lifecycle phase, uptime, pid, agent count and the adapter's view of the gateway. Never fails on the
// store: the agent count is 0 then.
nlohmann::json handle_guardian_status(const MethodCall& call);
// Constant build facts.
nlohmann::json handle_guardian_version(const MethodCall& call);
// Sets guardian_mode (Autonomous only with "confirm": true), records it in the store, saves guardian.toml.
nlohmann::json handle_guardian_set_mode(const MethodCall& call);
// Lifecycle phase and gateway link.
nlohmann::json handle_health_status(const MethodCall& call);
// Sets the backup switches and remote that are given, saves guardian.toml.
nlohmann::json handle_backup_configure(const MethodCall& call);
// Sets brain.local_only, saves guardian.toml, records it in the store.
nlohmann::json handle_privacy_set_local_only(const MethodCall& call);

}  // namespace guardian_core
