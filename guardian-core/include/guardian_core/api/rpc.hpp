// The JSON-RPC 2.0 records of guardian.sock: the request read from each line, the response written for it and
// the error object inside a response.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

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

// A request's id as it is answered. A number keeps the text it was sent as: JSON allows numbers that no value
// of the JSON library holds exactly (99999999999999999999, -0) and spellings that a value does not keep (1e2).
struct RpcId {
  nlohmann::json value;
  // A number's text as it was read; empty for the other kinds and for ids built here, written from `value`.
  std::string number_text;

  // Not explicit: any JSON value is an id.
  RpcId(nlohmann::json id_value, std::string text = {})
      : value(std::move(id_value)), number_text(std::move(text)) {}
  bool operator==(const RpcId&) const = default;
};

struct RpcRequest {
  std::string jsonrpc;
  // Absent when the request had no id or a JSON null one; any other value is echoed unchanged.
  std::optional<RpcId> id;
  std::string method;
  // JSON null when absent.
  nlohmann::json params;

  // Reads one request: an object (members by name, unknown ones ignored) or an array
  // [jsonrpc, id, method, params?]. The whole text is read: throws JsonParseError for malformed JSON (trailing
  // text, a NUL byte inside or after the value, a member given twice and nesting deeper than 128 levels
  // included) and for a value that is not a request; the message names the problem and, where known, its line
  // and column.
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
  std::optional<RpcId> id;
  std::optional<nlohmann::json> result;
  std::optional<RpcError> error;

  static RpcResponse success(std::optional<RpcId> id, nlohmann::json value);
  // (Named `failure` because `error` is the member it fills.)
  static RpcResponse failure(std::optional<RpcId> id, std::int32_t code, std::string message);
};

// The response as compact JSON text without the trailing newline. Never throws on text that is not valid
// UTF-8 (such bytes come out as U+FFFD), so every answer can be written.
std::string serialize_response(const RpcResponse& response);
// The same text appended to `out`.
void append_response(const RpcResponse& response, std::string& out);
// Appends the text of a success response with this id up to its result, which the caller writes next (a value's
// JSON text) and closes with '}'.
void append_result_opening(const std::optional<RpcId>& id, std::string& out);

// Writes a JSON object straight into text, member by member, as append_response writes the same object built as a
// value. Members must come in ascending order of their names, the order such an object keeps; names are written
// as they stand and must need no escaping. Texts are written as the JSON library's writer writes them (bytes
// that are not valid UTF-8 become U+FFFD).
class JsonObjectText {
 public:
  explicit JsonObjectText(std::string& out) : out_(out) {}
  JsonObjectText(const JsonObjectText&) = delete;
  JsonObjectText& operator=(const JsonObjectText&) = delete;

  JsonObjectText& add(std::string_view name, bool value);
  JsonObjectText& add(std::string_view name, std::int64_t value);
  JsonObjectText& add(std::string_view name, std::uint64_t value);
  JsonObjectText& add(std::string_view name, std::string_view text);
  JsonObjectText& add(std::string_view name, const char* text) { return add(name, std::string_view(text)); }
  JsonObjectText& add(std::string_view name, std::nullptr_t);
  template <typename Integer>
    requires std::is_integral_v<Integer> && (!std::is_same_v<Integer, bool>)
  JsonObjectText& add(std::string_view name, Integer value) {
    if constexpr (std::is_signed_v<Integer>) return add(name, static_cast<std::int64_t>(value));
    else return add(name, static_cast<std::uint64_t>(value));
  }
  template <typename T>
  JsonObjectText& add(std::string_view name, const std::optional<T>& value) {
    return value ? add(name, *value) : add(name, nullptr);
  }
  // Writes the closing brace (the whole of an object without members); nothing may be added after it.
  void close();

 private:
  void open_member(std::string_view name);

  std::string& out_;
  bool first_ = true;
};

}  // namespace guardian_core
