/*
 * Fetches a signed runtime-update manifest, checks it and reports how its version compares with
 * the runtime in use. check_for_update runs fixed stages in order: a size- and time-bounded HTTP
 * fetch, a strict parse, the Ed25519 check over the canonical JSON of the manifest without its
 * `signature` member, then decoding into UpdateManifest. A failure at any of these stages becomes
 * an UpdateCheckFailed whose reason is prefixed with that stage. The canonical text comes from
 * append_canonical, with append_string and append_double, so a signer must produce the same bytes
 * for the same value. update_check_loop waits first, then checks and logs, forever, through an
 * injectable wait that defaults to timer_wait.
 */
#include "distribution/updater.hpp"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <limits>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "guardian_core/util/error.hpp"
#include "guardian_core/util/log.hpp"
#include "guardian_core/platform/process.hpp"
#include "distribution/http_fetch.hpp"
#include "guardian_core/util/json_record.hpp"
#include "guardian_core/util/json_strict.hpp"
#include "distribution/pack_crypto.hpp"
#include "gateway/version.hpp"

namespace brivane {

using guardian_core::RecordReader;

namespace asio = boost::asio;
using guardian_core::Error;
using nlohmann::json;

namespace {

constexpr std::string_view kUpdaterTarget = "brivane_daemon::updater";
// Passed to http_get as the limit for each manifest fetch.
constexpr std::chrono::seconds kFetchTimeout{30};
// A manifest is a few kilobytes; a body without end must not fill the daemon's memory.
constexpr std::uint64_t kMaxManifestBytes = std::uint64_t{4} << 20;
// Passed to parse_json_strict as the nesting bound, which also bounds how deep append_canonical
// recurses on any value that parsed.
constexpr size_t kMaxManifestDepth = 128;

void append_string(std::string& out, const std::string& text) {
  out += '"';
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        // The cast matters where char is signed: bytes from 0x80 up would otherwise compare as
        // negative and be escaped.
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

// The shortest digits that read back as `value`, laid out positionally for decimal exponents −5…15 and in
// scientific form otherwise.
void append_double(std::string& out, double value) {
  // Keeps the sign of zero, so -0.0 and 0.0 give different canonical text.
  if (value == 0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  char buffer[64];
  // Scientific to_chars without a precision yields the shortest digits that read back as `value`;
  // the mantissa digits and the exponent are split out below and laid out again.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view sci(buffer, static_cast<size_t>(end - buffer));  // "-1.5e-06"
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  // The mantissa without its point, e.g. "15" for "1.5e-06".
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int k = 0;
  std::string_view exponent = sci.substr(e + 1);
  if (exponent.front() == '+') exponent.remove_prefix(1);
  // from_chars takes no leading '+', hence the strip above; k is the decimal exponent, -6 for
  // "1.5e-06".
  std::from_chars(exponent.data(), exponent.data() + exponent.size(), k);

  // Appended piece by piece, without string temporaries (which g++ 12 at -O3 also misreads as overlapping
  // copies).
  if (k >= -5 && k <= 15) {
    if (k >= 0) {
      // Count of digits before the point. 2.5 is "2.5e+00": digits "25", whole 1, giving "2.5";
      // 1200 is "1.2e+03": whole 4, giving "12" + "00" + ".0" = "1200.0".
      const size_t whole = static_cast<size_t>(k) + 1;
      if (digits.size() <= whole) {
        out += digits;
        out.append(whole - digits.size(), '0');
        out += ".0";
      } else {
        out.append(digits, 0, whole);
        out += '.';
        out.append(digits, whole);
      }
    } else {
      // -k-1 zeros follow "0.": 0.00015 is "1.5e-04", k -4, so three zeros and "0.00015".
      out += "0.";
      out.append(static_cast<size_t>(-k - 1), '0');
      out += digits;
    }
  } else {
    // First digit, the rest after a point, then an explicit sign and an unpadded exponent: 1e16
    // gives "1e+16" and 1.5e-6 gives "1.5e-6".
    out += digits.front();
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    fmt::format_to(std::back_inserter(out), "e{}{}", k < 0 ? '-' : '+', k < 0 ? -k : k);
  }
}

// Compact text with no whitespace, recursing into arrays and objects; any other type, such as
// binary or discarded, throws.
void append_canonical(std::string& out, const json& value) {
  switch (value.type()) {
    case json::value_t::null: out += "null"; break;
    case json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; break;
    // Signed and unsigned integers are printed apart so a value above the int64 range keeps its
    // exact digits.
    case json::value_t::number_integer: out += std::to_string(value.get<std::int64_t>()); break;
    case json::value_t::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); break;
    case json::value_t::number_float: append_double(out, value.get<double>()); break;
    case json::value_t::string: append_string(out, value.get_ref<const std::string&>()); break;
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const json& item : value) {
        if (!first) out += ',';
        first = false;
        append_canonical(out, item);
      }
      out += ']';
      break;
    }
    case json::value_t::object: {
      // nlohmann::json keeps members ordered by std::string comparison, which is byte order.
      out += '{';
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ',';
        first = false;
        append_string(out, key);
        out += ':';
        append_canonical(out, item);
      }
      out += '}';
      break;
    }
    default: throw Error("value has no JSON text form");
  }
}

// Decodes two characters at a time; the length and the point's validity are checked only
// afterwards, so empty text fails as "Public key must be 32 bytes" and a bad character fails
// before any length check.
std::string decode_manifest_key(std::string_view hex) {
  std::string key;
  for (size_t i = 0; i < hex.size(); i += 2) {
    std::string_view pair = hex.substr(i, 2);
    std::optional<unsigned char> byte = parse_hex_byte(pair);
    if (!byte) throw Error(fmt::format("Invalid hex byte: {}", pair));
    key += static_cast<char>(*byte);
  }
  if (key.size() != 32) throw Error("Public key must be 32 bytes");
  if (!is_valid_ed25519_public_key(key)) throw Error("Invalid Ed25519 public key");
  return key;
}

// The version of the runtime in use: the name of the folder `active_version` resolves to, or `active_version`
// itself when it does not resolve to a UTF-8 name.
std::string current_runtime_version(const Config& config) {
  try {
    std::string name = resolve_runtime_dir(config.active_version).filename().native();
    if (guardian_core::is_valid_utf8(name)) return name;
  } catch (const std::exception&) {
  }
  // Any failure to resolve, or a name that is not UTF-8, falls back to the configured text.
  return config.active_version;
}

// Waits `seconds` on the loop's own timer, in steps of at most a day so that no wait, however long, overflows
// the clock.
asio::awaitable<void> timer_wait(std::uint64_t seconds) {
  // The timer runs on the coroutine's own executor; zero seconds returns at once, and ten days
  // becomes ten waits of 86400 s.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  constexpr std::uint64_t kStep = 24 * 3600;
  for (std::uint64_t left = seconds; left > 0;) {
    std::uint64_t step = std::min(left, kStep);
    timer.expires_after(std::chrono::seconds(step));
    co_await timer.async_wait(asio::use_awaitable);
    left -= step;
  }
}

}  // namespace

std::uint64_t update_check_wait_seconds(std::uint64_t interval_hours) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Example: 24 hours gives 86400; hours above max/3600 saturate instead of wrapping, and
  // timer_wait then splits that wait into days.
  if (interval_hours == 0) return 3600;
  return interval_hours > kMax / 3600 ? kMax : interval_hours * 3600;
}

// RecordReader names the failing field in its errors; `platforms` must be an object, and each
// value is read as url, sha256 and size.
UpdateManifest UpdateManifest::decode(const json& value) {
  RecordReader r(value, "struct UpdateManifest");
  UpdateManifest m;
  m.version = r.text("version");
  m.node_version = r.optional_text("node_version");
  m.released_at = r.optional_text("released_at");
  const json& platforms = r.required("platforms");
  if (!platforms.is_object()) r.type_error("platforms", platforms, "a map");
  for (const auto& [key, entry] : platforms.items()) {
    RecordReader p = r.nested(entry, "platforms", "struct PlatformEntry");
    m.platforms.emplace(key, PlatformEntry{p.text("url"), p.text("sha256"), p.unsigned_integer("size")});
  }
  m.signature = r.text("signature");
  m.changelog = r.optional_text("changelog");
  return m;
}

json parse_manifest_text(std::string_view text) {
  // Read to the end of the text; a member given twice keeps its last value, as in any value passed on as it is.
  return guardian_core::parse_json_strict(text, [](std::string_view) { return false; }, kMaxManifestDepth).value;
}

std::string canonical_json(const json& value) {
  std::string out;
  append_canonical(out, value);
  return out;
}

// Signature presence and its 64-byte length are checked before the key is decoded, so a manifest
// without a signature fails as "Missing signature field" whatever the key. Every member but
// `signature`, known to UpdateManifest or not, is covered by the message.
void verify_manifest_signature(const json& manifest, std::string_view public_key_hex) {
  auto member = manifest.is_object() ? manifest.find("signature") : manifest.end();
  if (!manifest.is_object() || member == manifest.end() || !member->is_string()) throw Error("Missing signature field");
  std::string signature = guardian_core::with_context(
      "Invalid base64 signature", [&] { return decode_base64(member->get_ref<const std::string&>()); });
  if (signature.size() != 64) throw Error("Invalid signature bytes");
  std::string key = decode_manifest_key(public_key_hex);

  json unsigned_part = manifest;
  if (!unsigned_part.is_object()) throw Error("Manifest must be a JSON object");
  unsigned_part.erase("signature");
  std::string message = canonical_json(unsigned_part);
  guardian_core::with_context("Ed25519 verify failed", [&] { ed25519_verify(key, message, signature); });
}

// Parameters are taken by value because the coroutine frame outlives the caller's arguments.
asio::awaitable<UpdateCheckOutcome> check_for_update(Config config, std::string url, std::string public_key_hex) {
  HttpResponse response;
  try {
    response = co_await http_get(std::move(url), {.timeout = kFetchTimeout, .max_body_bytes = kMaxManifestBytes, .ca_file = {}});
  } catch (const HttpFetchError& e) {
    const char* stage = e.stage() == HttpFetchError::Stage::Client ? "HTTP client error" : "Network error";
    co_return UpdateCheckFailed{fmt::format("{}: {}", stage, e.message())};
  }
  // A non-success status is reported before any error reading the body.
  if (!response.is_success()) co_return UpdateCheckFailed{fmt::format("HTTP {}", http_status_text(response.status))};
  if (response.body_error) co_return UpdateCheckFailed{fmt::format("Read error: {}", *response.body_error)};
  std::string text = decode_body_text(response.body, response.content_type);

  json value;
  try {
    value = parse_manifest_text(text);
  } catch (const std::exception& e) {
    co_return UpdateCheckFailed{fmt::format("Parse error: {}", guardian_core::error_message(e))};
  }
  try {
    verify_manifest_signature(value, public_key_hex);
  } catch (const std::exception& e) {
    co_return UpdateCheckFailed{fmt::format("Signature verification failed: {}", guardian_core::error_message(e))};
  }
  UpdateManifest manifest;
  try {
    manifest = UpdateManifest::decode(value);
  } catch (const std::exception& e) {
    co_return UpdateCheckFailed{fmt::format("Manifest decode error: {}", guardian_core::error_message(e))};
  }

  std::string current = current_runtime_version(config);
  // Versions are compared as plain text, so any difference, older or newer, counts as an update;
  // when they match, a manifest without this platform's entry still gives UpToDate.
  if (manifest.version == current) co_return UpToDate{};
  auto platform = manifest.platforms.find(std::string(kUpdatePlatform));
  if (platform == manifest.platforms.end()) {
    co_return UpdateCheckFailed{fmt::format("No platform entry for {}", kUpdatePlatform)};
  }
  // The size reported is the platform entry's, in bytes.
  co_return UpdateAvailable{current, manifest.version, std::string(kUpdatePlatform), platform->second.size};
}

void log_update_outcome(const UpdateCheckOutcome& outcome) {
  if (std::holds_alternative<UpToDate>(outcome)) {
    LOG_INFO(kUpdaterTarget, "Runtime is up to date");
  } else if (const auto* available = std::get_if<UpdateAvailable>(&outcome)) {
    LOG_INFO(kUpdaterTarget, "Update available", {"current", available->current}, {"latest", available->latest},
             {"platform", available->platform}, {"download_mb", available->size / (1024 * 1024)});
  } else {
    LOG_WARN(kUpdaterTarget, "Update check failed", {"reason", std::get<UpdateCheckFailed>(outcome).reason});
  }
}

asio::awaitable<void> update_check_loop(Config config, std::string url, std::uint64_t interval_hours,
                                        std::string public_key_hex, UpdateWait wait) {
  // An empty std::function falls back to the real timer.
  if (!wait) wait = timer_wait;
  const std::uint64_t seconds = update_check_wait_seconds(interval_hours);
  for (;;) {
    co_await wait(seconds);
    LOG_INFO(kUpdaterTarget, "Checking for updates...");
    // Failures that check_for_update reports arrive as outcomes and are logged at WARN; the loop
    // then goes on to the next wait.
    log_update_outcome(co_await check_for_update(config, url, public_key_hex));
  }
}

asio::awaitable<void> update_check_task(Config config, std::string url, std::uint64_t interval_hours) {
  // Uses the built-in manifest key and the default timer wait.
  co_await update_check_loop(std::move(config), std::move(url), interval_hours);
}

}  // namespace brivane
