/*
 * Parses received gateway frames under a nesting bound, reads the members the session relies on,
 * and builds the request texts sent back. Parsing goes through the JSON library's event interface.
 * BoundedBuilder forwards each event to the library's own tree builder but refuses to open an
 * array or object past kMaxFrameDepth. parse_bounded turns the builder's verdict into a value, a
 * fault or a thrown error. Every reader goes through member(), which yields null for a non-object
 * or a missing name, so a frame of any shape gives an empty or default answer rather than an
 * exception.
 */
#include "adapter/frames.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "guardian_core/util/error.hpp"

namespace guardian_core::adapter {

using nlohmann::json;

namespace {

// A lasting null that member_or_null and event_payload can return by reference when nothing is
// found; a temporary would dangle once they return.
const json kNull = nullptr;

// The library's own tree builder, stopped as soon as an array or object would open past kMaxFrameDepth.
class BoundedBuilder {
 public:
  using Dom = nlohmann::detail::json_sax_dom_parser<json>;
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  BoundedBuilder(json& root, bool allow_exceptions) : dom_(root, allow_exceptions) {}

  // Values and keys change no depth and go straight to the tree builder.
  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) { return dom_.number_float(v, s); }
  bool string(string_t& v) { return dom_.string(v); }
  bool binary(binary_t& v) { return dom_.binary(v); }
  bool key(string_t& v) { return dom_.key(v); }
  // A false from a start callback stops the parse at once, so a frame past the bound is never
  // built beyond it.
  bool start_object(std::size_t n) { return open() && dom_.start_object(n); }
  bool end_object() { return close() && dom_.end_object(); }
  bool start_array(std::size_t n) { return open() && dom_.start_array(n); }
  bool end_array() { return close() && dom_.end_array(); }
  // Forwarded so the tree builder's allow_exceptions setting decides whether the parser's error is
  // thrown or the parse just fails.
  template <class Exception>
  bool parse_error(std::size_t at, const std::string& token, const Exception& ex) {
    return dom_.parse_error(at, token, ex);
  }

  bool too_deep() const { return too_deep_; }

 private:
  // depth_ counts the containers open now, and the frame's outer object makes it 1. With a bound
  // of 128, the 128th nested container still opens; the 129th finds depth_ at 128, sets too_deep_
  // and stops the parse.
  bool open() {
    if (depth_ == kMaxFrameDepth) {
      too_deep_ = true;
      return false;
    }
    ++depth_;
    return true;
  }
  // An end event only follows its own start, so depth_ comes back down without going below zero.
  bool close() {
    --depth_;
    return true;
  }

  Dom dom_;
  std::size_t depth_ = 0;
  bool too_deep_ = false;
};

// Parses `text` into `out`; false when it is not JSON or too deep (`too_deep` tells which). With
// `allow_exceptions` the parser's own error is thrown instead of returning false for text that is not JSON.
bool parse_bounded(std::string_view text, json& out, bool allow_exceptions, bool& too_deep) {
  BoundedBuilder builder(out, allow_exceptions);
  // Strict mode makes text after the first value fail too; comments are not ignored.
  const bool ok = json::sax_parse(text, &builder, json::input_format_t::json, true, false);
  too_deep = builder.too_deep();
  // A stopped parse may leave a partly built tree in `out`, so it is reset and callers never see
  // half a frame.
  if (!ok) out = nullptr;
  return ok;
}

// The base of every reader below: a pointer into `object`, null when the name is absent or
// `object` is no object.
const json* member(const json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// Both scope helpers walk kScopes, so the connect request and the signed payload list the same
// scopes in the same order; joined, the two read "operator.read,operator.write".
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

std::variant<json, FrameFault> parse_frame_text(std::string_view text) {
  json value;
  bool too_deep = false;
  // Without exceptions, both kinds of failure come back as false, and too_deep tells them apart.
  if (parse_bounded(text, value, false, too_deep)) return value;
  return too_deep ? FrameFault::TooDeep : FrameFault::NotJson;
}

json parse_frame_text_or_throw(std::string_view text) {
  json value;
  bool too_deep = false;
  // With exceptions, the parser throws for malformed text itself, so a false here can only come
  // from the depth bound.
  if (!parse_bounded(text, value, true, too_deep)) {
    throw Error(fmt::format("frame nested deeper than {} levels", kMaxFrameDepth));
  }
  return value;
}

const json& member_or_null(const json& object, std::string_view name) {
  const json* value = member(object, name);
  return value != nullptr ? *value : kNull;
}

std::string text_member(const json& frame, std::string_view name) {
  const json* value = member(frame, name);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

std::string event_name(const json& frame) {
  // `event` is tried first, so a frame with both keeps its `event`; an `event` that is not text
  // falls through to `method`.
  for (std::string_view name : {"event", "method"}) {
    const json* value = member(frame, name);
    if (value != nullptr && value->is_string()) return value->get<std::string>();
  }
  return {};
}

const json& event_payload(const json& frame) {
  // Unlike event_name, presence alone counts: a `payload` that is null, or of any other type, is
  // returned before `params` is looked at.
  for (std::string_view name : {"payload", "params"}) {
    if (const json* value = member(frame, name)) return *value;
  }
  return kNull;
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
  // A missing `ok`, the text "true" and the number 1 all give false.
  return ok != nullptr && ok->is_boolean() && ok->get<bool>();
}

std::string device_auth_payload(std::string_view device_id, std::int64_t signed_at, std::string_view token,
                                std::string_view nonce) {
  return fmt::format("v2|{}|{}|{}|{}|{}|{}|{}|{}", device_id, kClientId, kClientMode, kRole, scopes_joined(),
                     signed_at, token, nonce);
}

std::string masked_device_auth_payload(std::string_view device_id, std::int64_t signed_at, std::string_view nonce) {
  // The token slot holds kTokenMask, so the logged text lines up field for field with what was
  // signed.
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
      {"maxProtocol", kMaxProtocol},
      {"minProtocol", kMinProtocol},
      {"permissions", json::object()},
      {"role", kRole},
      {"scopes", scopes_array()},
      {"userAgent", "brivane-guardian/0.1.0"},
  };
  // `params` is moved in, so the frame holds the only copy of the token, which is the one cleared
  // below.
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
  // A float such as 15000.0, a string or a missing policy all give the default.
  if (tick == nullptr || !tick->is_number_integer()) return kDefaultTickMs;
  // Unsigned and signed values are read apart, so that -5 gives the default instead of wrapping to
  // a huge unsigned period.
  if (tick->is_number_unsigned()) {
    std::uint64_t value = tick->get<std::uint64_t>();
    return value == 0 ? kDefaultTickMs : value;
  }
  std::int64_t value = tick->get<std::int64_t>();
  return value <= 0 ? kDefaultTickMs : static_cast<std::uint64_t>(value);
}

std::optional<std::int64_t> hello_protocol(const json& hello_payload) {
  const json* protocol = member(hello_payload, "protocol");
  if (protocol == nullptr || !protocol->is_number_integer()) return std::nullopt;
  // A value above the int64 maximum cannot be read as a signed number, so it gives nothing rather
  // than a wrong version.
  if (protocol->is_number_unsigned() &&
      protocol->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  return protocol->get<std::int64_t>();
}

std::optional<std::chrono::milliseconds> starting_retry_after(const json& rejection) {
  const json* error = member(rejection, "error");
  const json* retryable = error != nullptr ? member(*error, "retryable") : nullptr;
  // Only a JSON true `retryable` means the gateway is still starting; a missing `error` or any
  // other value is an ordinary rejection.
  if (retryable == nullptr || !retryable->is_boolean() || !retryable->get<bool>()) return std::nullopt;
  const json* after = member(*error, "retryAfterMs");
  if (after == nullptr || !after->is_number()) return kDefaultRetryAfter;
  // A JSON number may be far outside any integer type: bounded as a double first.
  const double ms = std::clamp(after->get<double>(), static_cast<double>(kMinRetryAfter.count()),
                               static_cast<double>(kMaxRetryAfter.count()));
  // Clamped first, then rounded: 1e12 gives 5000, 100 gives 250 and 1234.6 gives 1235.
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(ms)));
}

}  // namespace guardian_core::adapter
