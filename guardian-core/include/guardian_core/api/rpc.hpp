// The JSON-RPC 2.0 records of guardian.sock: the request read from each line, the response written for it and
// the error object inside a response.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace guardian_core {

// The error codes the server answers with.
namespace rpc_code {
inline constexpr std::int32_t kParseError = -32700;
inline constexpr std::int32_t kInvalidRequest = -32600;
inline constexpr std::int32_t kMethodNotFound = -32601;
inline constexpr std::int32_t kInternalError = -32603;
inline constexpr std::int32_t kAuthFailed = -32000;
}  // namespace rpc_code

struct RpcRequest {
  std::string jsonrpc;
  // Absent when the request had no id or a JSON null one; any other value is echoed unchanged.
  std::optional<nlohmann::json> id;
  std::string method;
  // JSON null when absent.
  nlohmann::json params;

  // Reads one request: an object (members by name, unknown ones ignored) or an array
  // [jsonrpc, id, method, params?]. Throws JsonParseError for malformed JSON (trailing text, a member given
  // twice and nesting deeper than 128 levels included) and for a value that is not a request; the message
  // names the problem and, where known, its line and column.
  static RpcRequest parse(std::string_view text);
};

struct RpcError {
  std::int32_t code = 0;
  std::string message;
  std::optional<nlohmann::json> data;
};

// Written members keep this order; absent optional members are left out.
struct RpcResponse {
  std::string jsonrpc = "2.0";
  std::optional<nlohmann::json> id;
  std::optional<nlohmann::json> result;
  std::optional<RpcError> error;

  static RpcResponse success(std::optional<nlohmann::json> id, nlohmann::json value);
  // (Named `failure` because `error` is the member it fills.)
  static RpcResponse failure(std::optional<nlohmann::json> id, std::int32_t code, std::string message);
};

// The response as compact JSON text without the trailing newline. Never throws on text that is not valid
// UTF-8 (such bytes come out as U+FFFD), so every answer can be written.
std::string serialize_response(const RpcResponse& response);

}  // namespace guardian_core
