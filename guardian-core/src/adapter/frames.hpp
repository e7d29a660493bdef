// Gateway frames (`GatewayFrame`): one JSON object per WebSocket text message, of `type` "req" (RequestFrame:
// `id`, `method`, `params`), "res" (ResponseFrame: `id`, `ok`, `payload`) or "event" (EventFrame: `event`,
// `payload`). Frames we send are compact with the members of every object in ascending byte order of their
// names (nlohmann::json keeps objects sorted that way), because the gateway checks the text exactly. Frames we
// receive may have any order and unknown members.
//
// Everything here is pure: building the texts we send and reading the members we rely on.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace guardian_core::adapter {

// How we introduce ourselves; the signed payload repeats these.
inline constexpr std::string_view kClientId = "openclaw-macos";
inline constexpr std::string_view kClientMode = "ui";
inline constexpr std::string_view kRole = "operator";
inline constexpr std::string_view kScopes[] = {"operator.read", "operator.write"};
inline constexpr std::string_view kConnectRequestId = "init-1";
// The protocol versions we offer: a gateway of 2026.3 speaks 3 only, one of 2026.5.12 on speaks 4 only, and
// each picks the version it speaks when it lies in this range.
inline constexpr int kMinProtocol = 3;
inline constexpr int kMaxProtocol = 4;
// How long a gateway that refuses `connect` while it starts is given before the next one: what it asks for
// within these bounds, the default when it names no number.
inline constexpr std::chrono::milliseconds kMinRetryAfter{250};
inline constexpr std::chrono::milliseconds kMaxRetryAfter{5000};
inline constexpr std::chrono::milliseconds kDefaultRetryAfter{1000};
// Keep-alive period when the hello does not name a usable one.
inline constexpr std::uint64_t kDefaultTickMs = 15000;
// What stands where the token was in what is logged (the signed text, a rejection that quotes it).
inline constexpr std::string_view kTokenMask = "<token>";
// The deepest nesting of arrays and objects a received frame may have (the frame itself is level 1). A deeper
// frame is taken as one that is not JSON: values are walked recursively (copied, compared, written out), and
// a walk a hundred thousand levels deep ends the process on a stack overflow.
inline constexpr std::size_t kMaxFrameDepth = 128;

// The `device` member of the connect request.
struct DeviceAuth {
  std::string id;          // device id: SHA-256 hex of the public key
  std::string nonce;       // the challenge's nonce ("" when it had none)
  std::string public_key;  // base64url, no padding
  std::string signature;   // base64url, no padding
  std::int64_t signed_at = 0;  // milliseconds since the Unix epoch
};

// Why the text of a message is not a frame.
enum class FrameFault { NotJson, TooDeep };

// Parses the text of one received message: the JSON value, or why it is none. Nesting is counted as it is
// read, so a frame past kMaxFrameDepth costs no more than its reading up to that level.
std::variant<nlohmann::json, FrameFault> parse_frame_text(std::string_view text);
// The same, throwing: the parser's own error for text that is not JSON, an Error naming the bound for text
// nested deeper.
nlohmann::json parse_frame_text_or_throw(std::string_view text);

// The member `name` of `frame` when it is a JSON string, else "" (also when `frame` is not an object).
std::string text_member(const nlohmann::json& frame, std::string_view name);
// `event` when it is text, else `method` when that is text, else "".
std::string event_name(const nlohmann::json& frame);
// `payload` when present (any type), else `params`, else null; the frame's own value, not a copy.
const nlohmann::json& event_payload(const nlohmann::json& frame);
// The member `name` of `object` in place, or null when it is missing (or `object` is no object).
const nlohmann::json& member_or_null(const nlohmann::json& object, std::string_view name);
// The first of `names` whose member in `object` is text; nothing when none is (or `object` is no object).
std::optional<std::string> first_string(const nlohmann::json& object, std::initializer_list<std::string_view> names);
// True when `frame` has `ok` and it is JSON true (the text "true" is not).
bool is_ok(const nlohmann::json& frame);

// "v2|{device_id}|openclaw-macos|ui|operator|operator.read,operator.write|{signed_at}|{token}|{nonce}".
std::string device_auth_payload(std::string_view device_id, std::int64_t signed_at, std::string_view token,
                                std::string_view nonce);
// The same with the token field replaced by kTokenMask, for the log.
std::string masked_device_auth_payload(std::string_view device_id, std::int64_t signed_at, std::string_view nonce);

// The `connect` request text (RequestFrame "init-1" with ConnectParams).
std::string connect_request_text(const DeviceAuth& device, std::string_view token);
// A RequestFrame with an empty `params` object.
std::string request_text(std::string_view id, std::string_view method);

// The keep-alive period named by a hello-ok payload: `policy.tickIntervalMs` when it is a non-negative JSON
// integer, else kDefaultTickMs. A zero period cannot drive a timer and also gives kDefaultTickMs.
std::uint64_t hello_tick_interval_ms(const nlohmann::json& hello_payload);
// The protocol version a hello-ok payload names: its `protocol` when that is a JSON integer that fits, else
// nothing.
std::optional<std::int64_t> hello_protocol(const nlohmann::json& hello_payload);

// For a rejection of `connect` (a ResponseFrame whose `ok` is not true): when its `error.retryable` is JSON true
// the gateway is still starting, and this is the wait it asks for before the next attempt, its
// `error.retryAfterMs` held within kMinRetryAfter..kMaxRetryAfter (kDefaultRetryAfter when that is missing or no
// number). Nothing for any other rejection.
std::optional<std::chrono::milliseconds> starting_retry_after(const nlohmann::json& rejection);

}  // namespace guardian_core::adapter
