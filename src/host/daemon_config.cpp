/*
 * Locates the per-user paths and reads and writes brivane.json. load chooses between the defaults
 * and the file, checks that the bytes are UTF-8, and hands them to parse, which reads each known
 * key through a strict JSON reader into a Config. serialize writes the same keys back in one fixed
 * order and layout, and save writes that text atomically with owner-only mode. The path helpers
 * all derive from guardian_core::base_dir, so they share its failure when no home directory is
 * found.
 */
#include "host/daemon_config.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <limits>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "guardian_core/util/error.hpp"
#include "guardian_core/util/fs.hpp"
#include "guardian_core/util/json_record.hpp"
#include "guardian_core/util/json_strict.hpp"
#include "guardian_core/util/log.hpp"
#include "guardian_core/util/text.hpp"

namespace brivane {

namespace fs = std::filesystem;
using guardian_core::Error;
using nlohmann::json;

namespace {

constexpr std::string_view kDaemonConfigTarget = "brivane_daemon::config";

// Writes one object member; `value` must already be JSON text. For example, key gateway_port with
// value "18789" and two-space indent gives `  "gateway_port": 18789,` and a newline, with no comma
// when `last` is set.
void append_member(std::string& out, std::string_view indent, std::string_view key, const std::string& value,
                   bool last = false) {
  out += fmt::format("{}{}: {}{}\n", indent, json(key).dump(), value, last ? "" : ",");
}

// An absent value becomes the literal null; a present one is quoted and escaped by the JSON
// library.
std::string json_text_or_null(const std::optional<std::string>& value) {
  return value ? json(*value).dump() : std::string("null");
}

}  // namespace

fs::path base_dir() { return guardian_core::base_dir(); }
fs::path daemon_dir() { return base_dir() / "daemon"; }
fs::path config_path() { return base_dir() / "brivane.json"; }

fs::path resolve_log_dir(const Config& config) {
  // A set log_dir wins even when empty; check_log_dir is what refuses that case.
  if (config.log_dir) return *config.log_dir;
  return guardian_core::default_log_dir();
}

void check_log_dir(const Config& config) {
  // Only an empty path is refused; an unset log_dir falls back to the default folder.
  if (config.log_dir && config.log_dir->empty()) {
    throw Error(fmt::format("Invalid log_dir in {}: an empty path names no folder", config_path().string()));
  }
}

Config Config::parse(std::string_view text, const fs::path& path) {
  return guardian_core::with_context(fmt::format("Failed to parse {}", path.string()), [&] {
    guardian_core::StrictJson doc = guardian_core::parse_json_strict(
        text, [](std::string_view pointer) { return pointer.empty() || pointer == "/user_preferences"; });
    Config config;
    guardian_core::RecordReader root(doc.value, "struct Config", &doc);
    root.read("active_version", config.active_version);
    root.read("previous_version", config.previous_version);
    root.read("gateway_port", config.gateway_port, "u16");
    root.read("auto_start", config.auto_start);
    // The JSON holds the folder as text, and it becomes a path only when present.
    std::optional<std::string> log_dir;
    root.read("log_dir", log_dir);
    if (log_dir) config.log_dir = fs::path(*log_dir);
    // user_preferences is read only when the key exists; otherwise both preferences keep their
    // empty defaults.
    if (const json* prefs = root.find("user_preferences")) {
      guardian_core::RecordReader reader = root.nested(*prefs, "user_preferences", "struct UserPreferences");
      reader.read("scenario", config.user_preferences.scenario);
      reader.read("llm_provider", config.user_preferences.llm_provider);
    }
    root.read("manifest_url", config.manifest_url);
    root.read("update_check_interval_hours", config.update_check_interval_hours, "u64");
    root.read("update_check_enabled", config.update_check_enabled);
    return config;
  });
}

Config Config::load() {
  fs::path path = config_path();
  // Through links: a link that leads nowhere is no file either. Any other trouble reaching the file (no
  // permission, a loop of links) is reported by the read.
  struct stat info {};
  // Only ENOENT means "no file"; with any other stat error the code goes on to the read, whose
  // error then carries the cause.
  if (::stat(path.c_str(), &info) != 0 && errno == ENOENT) {
    LOG_INFO(kDaemonConfigTarget, "No config found, using defaults");
    return Config{};
  }
  std::string text = guardian_core::with_context(fmt::format("Failed to read {}", path.string()), [&] {
    std::string bytes = guardian_core::read_file(path);
    // Not UTF-8 is a read failure, as for any text file, before the JSON reader sees the bytes.
    if (!guardian_core::is_valid_utf8(bytes)) throw Error("stream did not contain valid UTF-8");
    return bytes;
  });
  // Parsed outside the read's context, so a syntax or type error reads "Failed to parse", not
  // "Failed to read".
  Config config = parse(text, path);
  LOG_INFO(kDaemonConfigTarget, "Config loaded", {"path", path});
  return config;
}

std::string Config::serialize(const Config& config) {
  std::string out = "{\n";
  append_member(out, "  ", "active_version", json(config.active_version).dump());
  append_member(out, "  ", "previous_version", json_text_or_null(config.previous_version));
  append_member(out, "  ", "gateway_port", fmt::format("{}", config.gateway_port));
  append_member(out, "  ", "auto_start", config.auto_start ? "true" : "false");
  append_member(out, "  ", "log_dir",
                config.log_dir ? json(config.log_dir->string()).dump() : std::string("null"));
  std::string prefs = "{\n";
  append_member(prefs, "    ", "scenario", json_text_or_null(config.user_preferences.scenario));
  append_member(prefs, "    ", "llm_provider", json_text_or_null(config.user_preferences.llm_provider), true);
  prefs += "  }";
  append_member(out, "  ", "user_preferences", prefs);
  // Unlike the other optional members, an unset manifest_url is left out instead of written as
  // null.
  if (config.manifest_url) append_member(out, "  ", "manifest_url", json(*config.manifest_url).dump());
  append_member(out, "  ", "update_check_interval_hours", fmt::format("{}", config.update_check_interval_hours));
  // The last member carries no comma, and the closing brace is added without a trailing newline.
  append_member(out, "  ", "update_check_enabled", config.update_check_enabled ? "true" : "false", true);
  out += "}";
  return out;
}

void Config::save(const Config& config) {
  fs::path path = config_path();
  // The base folder may not exist yet on a first save, and the atomic write needs its parent
  // directory.
  guardian_core::create_owner_only_dir(path.parent_path());  // the base folder
  guardian_core::write_file_atomic(path, serialize(config), 0600);
  LOG_INFO(kDaemonConfigTarget, "Config saved", {"path", path});
}

}  // namespace brivane
