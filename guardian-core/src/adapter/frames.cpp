#include "adapter/frames.hpp"

#include <fmt/format.h>

namespace guardian_core::adapter {

using nlohmann::json;

namespace {

const json* member(const json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

json scopes_array() {
  json scopes = json::array();
  for (std::string_view scope : kScopes) scopes.push_back(scope);
  return scopes;
}

std::string scopes_joined() {
  std::string out;
  for (std::string_view scope : kScopes) {
    if (!out.empty()) out += ',';
    out += scope;
  }
  return out;
}

}  // namespace

std::string text_member(const json& frame, std::string_view name) {
  const json* value = member(frame, name);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

std::string event_name(const json& frame) {
  for (std::string_view name : {"event", "method"}) {
    const json* value = member(frame, name);
    if (value != nullptr && value->is_string()) return value->get<std::string>();
  }
  return {};
}

json event_payload(const json& frame) {
  for (std::string_view name : {"payload", "params"}) {
    if (const json* value = member(frame, name)) return *value;
  }
  return nullptr;
}

std::optional<std::string> first_string(const json& object, std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    const json* value = member(object, name);
    if (value != nullptr && value->is_string()) return value->get<std::string>();
  }
  return std::nullopt;
}

bool is_ok(const json& frame) {
  const json* ok = member(frame, "ok");
  return ok != nullptr && ok->is_boolean() && ok->get<bool>();
}

std::string device_auth_payload(std::string_view device_id, std::int64_t signed_at, std::string_view token,
                                std::string_view nonce) {
  return fmt::format("v2|{}|{}|{}|{}|{}|{}|{}|{}", device_id, kClientId, kClientMode, kRole, scopes_joined(),
                     signed_at, token, nonce);
}

std::string masked_device_auth_payload(std::string_view device_id, std::int64_t signed_at, std::string_view nonce) {
  return device_auth_payload(device_id, signed_at, kTokenMask, nonce);
}

std::string connect_request_text(const DeviceAuth& device, std::string_view token) {
  json params = {
      {"auth", {{"token", token}}},
      {"caps", json::array()},
      {"client", {{"id", kClientId}, {"mode", kClientMode}, {"platform", "macos"}, {"version", "0.1.0"}}},
      {"commands", json::array()},
      {"device",
       {{"id", device.id},
        {"nonce", device.nonce},
        {"publicKey", device.public_key},
        {"signature", device.signature},
        {"signedAt", device.signed_at}}},
      {"locale", "en-US"},
      {"maxProtocol", 3},
      {"minProtocol", 3},
      {"permissions", json::object()},
      {"role", kRole},
      {"scopes", scopes_array()},
      {"userAgent", "brivane-guardian/0.1.0"},
  };
  json frame = {{"id", kConnectRequestId}, {"method", "connect"}, {"params", std::move(params)}, {"type", "req"}};
  std::string text = frame.dump();
  // The frame held the token too; clear its copy before the value goes.
  frame["params"]["auth"]["token"].get_ref<std::string&>().assign(token.size(), '\0');
  return text;
}

std::string request_text(std::string_view id, std::string_view method) {
  return json{{"id", id}, {"method", method}, {"params", json::object()}, {"type", "req"}}.dump();
}

std::uint64_t hello_tick_interval_ms(const json& hello_payload) {
  const json* policy = member(hello_payload, "policy");
  const json* tick = policy != nullptr ? member(*policy, "tickIntervalMs") : nullptr;
  if (tick == nullptr || !tick->is_number_integer()) return kDefaultTickMs;
  if (tick->is_number_unsigned()) {
    std::uint64_t value = tick->get<std::uint64_t>();
    return value == 0 ? kDefaultTickMs : value;
  }
  std::int64_t value = tick->get<std::int64_t>();
  return value <= 0 ? kDefaultTickMs : static_cast<std::uint64_t>(value);
}

std::string mask_secret(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + kTokenMask.size())) {
    text.replace(at, secret.size(), kTokenMask);
  }
  return text;
}

}  // namespace guardian_core::adapter
