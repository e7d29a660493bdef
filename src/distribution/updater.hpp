// The runtime-update check: while the daemon runs, fetch the maker's signed runtime-update manifest at a fixed
// interval, verify its Ed25519 signature over the manifest's canonical JSON form, compare its version with the
// runtime in use and log the outcome. Nothing is downloaded or installed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "host/daemon_config.hpp"

namespace brivane {

// The maker's update server, and the manifest location used when `manifest_url` is not set.
inline constexpr std::string_view kUpdateServerUrl = "https://updates.brivane.dev";
inline constexpr std::string_view kDefaultManifestUrl = "https://updates.brivane.dev/updates/runtime-manifest.json";

// The key that manifests must be signed with (Ed25519 public key, hex). Only the daemon's own code chooses it:
// no file or environment variable can replace the trust anchor of the update check.
inline constexpr std::string_view kDefaultManifestPublicKeyHex =
    "cb4dea99e242f027df243c86486a2fbbe02426651c8258358f8fd8d372381ab5";

// The platform key looked up in a manifest's `platforms`.
inline constexpr std::string_view kUpdatePlatform = "darwin-x64";

struct PlatformEntry {
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;
};

struct UpdateManifest {
  std::string version;
  std::optional<std::string> node_version;
  std::optional<std::string> released_at;
  std::map<std::string, PlatformEntry> platforms;
  std::string signature;
  std::optional<std::string> changelog;

  // Throws the decoder's error ("missing field `version`", "invalid type: …").
  static UpdateManifest decode(const nlohmann::json& value);
};

struct UpToDate {
  bool operator==(const UpToDate&) const = default;
};
struct UpdateAvailable {
  std::string current;
  std::string latest;
  std::string platform;
  std::uint64_t size = 0;
  bool operator==(const UpdateAvailable&) const = default;
};
struct UpdateCheckFailed {
  std::string reason;
  bool operator==(const UpdateCheckFailed&) const = default;
};
using UpdateCheckOutcome = std::variant<UpToDate, UpdateAvailable, UpdateCheckFailed>;

// The body of the update-check task the daemon run spawns: update_check_loop with the built-in manifest key.
// Never returns (ends only by cancellation or with the process).
boost::asio::awaitable<void> update_check_task(Config config, std::string url, std::uint64_t interval_hours);

// How long the loop waits before each check: `interval_hours` hours, saturating for absurd values; 0 waits
// one hour, so that no setting makes the daemon ask the update server without pause.
std::uint64_t update_check_wait_seconds(std::uint64_t interval_hours);

// How the loop waits a number of seconds; tests pass one that records the waits instead of sleeping.
using UpdateWait = std::function<boost::asio::awaitable<void>(std::uint64_t seconds)>;

// Forever: wait update_check_wait_seconds(interval_hours) (no check at start), check, log the outcome.
// `wait` defaults to a timer on the task's executor.
boost::asio::awaitable<void> update_check_loop(Config config, std::string url, std::uint64_t interval_hours,
                                               std::string public_key_hex = std::string(kDefaultManifestPublicKeyHex),
                                               UpdateWait wait = {});

// One check; every failure becomes UpdateCheckFailed with its reason.
boost::asio::awaitable<UpdateCheckOutcome> check_for_update(
    Config config, std::string url, std::string public_key_hex = std::string(kDefaultManifestPublicKeyHex));

// Logs an outcome at INFO ("Runtime is up to date", "Update available") or WARN ("Update check failed").
void log_update_outcome(const UpdateCheckOutcome& outcome);

// Checks the manifest's top-level `signature` (standard base64 of 64 bytes) over canonical_json of the manifest
// without that member. Throws "Missing signature field", "Invalid base64 signature", "Invalid signature bytes",
// the key's "Invalid hex byte: {}{}", "Public key must be 32 bytes" or "Invalid Ed25519 public key",
// "Manifest must be a JSON object" or "Ed25519 verify failed".
void verify_manifest_signature(const nlohmann::json& manifest,
                               std::string_view public_key_hex = kDefaultManifestPublicKeyHex);

// Compact JSON with members ordered by their keys' bytes, integers in plain digits, other numbers in their
// shortest round-trip form ("0.0", "2.5", "1e+16", "1.5e-6") and only the short escapes plus \u00XX.
std::string canonical_json(const nlohmann::json& value);

// Parses manifest text as one JSON value: the last of a member given twice counts; nesting is bounded.
nlohmann::json parse_manifest_text(std::string_view text);

}  // namespace brivane
