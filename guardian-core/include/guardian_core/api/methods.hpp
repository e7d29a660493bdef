// The JSON-RPC methods of guardian.sock: one table of the 28 method names and their handlers, looked up by exact
// name, and the parameter readers every handler shares. The handlers live one file per method family in
// api/methods/.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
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
// task: while it is suspended (awaiting `run_blocking` for an outside tool, say) only that connection waits.
// The call's references stay valid until the handler completes.
using MethodHandler = boost::asio::awaitable<nlohmann::json> (*)(const MethodCall& call);

// The same result written as JSON text at the end of `out`, for the methods asked most often: answered at once,
// without a value built first. On a throw, `out` holds a part of the text.
using MethodWriter = void (*)(const MethodCall& call, std::string& out);

struct MethodEntry {
  std::string_view name;
  MethodHandler handler;
  MethodWriter writer = nullptr;  // when the method has one; gives what `handler` gives
};

// The 28 methods, in the order names are compared.
std::span<const MethodEntry> method_table() noexcept;

// Runs the handler whose name equals `method` byte for byte. Throws Error("Method not found: {method}") for
// any other name, or what the handler throws.
boost::asio::awaitable<nlohmann::json> dispatch_method(std::chrono::steady_clock::duration uptime,
                                                       const nlohmann::json& params, std::string_view method,
                                                       const GuardianContext& ctx);

// Writes the result of the method whose name equals `method` at the end of `out` when it has a writer; false,
// with `out` unchanged, when it has none or there is no such method. Throws what the writer throws.
bool write_method_result(std::chrono::steady_clock::duration uptime, const nlohmann::json& params,
                         std::string_view method, const GuardianContext& ctx, std::string& out);

// Parameter members by name. A member that is absent or of another JSON type gives nothing; `params` that is
// not an object has no members. An integer is a JSON number without a fraction that fits 64 signed bits.
std::optional<std::string> param_text(const nlohmann::json& params, std::string_view name);
std::optional<bool> param_bool(const nlohmann::json& params, std::string_view name);
std::optional<std::int64_t> param_integer(const nlohmann::json& params, std::string_view name);
const nlohmann::json* param_object(const nlohmann::json& params, std::string_view name);

}  // namespace guardian_core
