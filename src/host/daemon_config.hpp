// The daemon's own configuration `brivane.json` in the per-user base directory, and the fixed per-user paths.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace brivane {

struct UserPreferences {
  std::optional<std::string> scenario;
  std::optional<std::string> llm_provider;
  bool operator==(const UserPreferences&) const = default;
};

struct Config {
  std::string active_version = "latest";
  std::optional<std::string> previous_version;
  std::uint16_t gateway_port = 18789;
  bool auto_start = true;
  std::optional<std::filesystem::path> log_dir;
  UserPreferences user_preferences;
  std::optional<std::string> manifest_url;
  std::uint64_t update_check_interval_hours = 6;
  bool update_check_enabled = true;

  bool operator==(const Config&) const = default;

  // Reads `config_path()`; a missing file gives the defaults (and is not created). Throws "Failed to read {}"
  // or "Failed to parse {}" with the cause.
  static Config load();
  // Parses the text of a `brivane.json` (`path` names it in errors).
  static Config parse(std::string_view text, const std::filesystem::path& path);
  // Writes `config_path()` in the canonical layout, atomically (temporary file + rename), mode 0600.
  static void save(const Config& config);
  // The canonical layout `save` writes (no trailing newline).
  static std::string serialize(const Config& config);
};

// "~/Library/Application Support/Brivane"; throws "Cannot determine home directory".
std::filesystem::path base_dir();
// base_dir() / "daemon".
std::filesystem::path daemon_dir();
// base_dir() / "brivane.json".
std::filesystem::path config_path();
// config.log_dir when set, else "~/Library/Logs/Brivane".
std::filesystem::path resolve_log_dir(const Config& config);
// Refuses a `log_dir` that names no folder (empty text), for the commands that create files in it, before
// they write anything: throws "Invalid log_dir in {brivane.json path}: an empty path names no folder".
void check_log_dir(const Config& config);

}  // namespace brivane
