// guardian.toml: the settings of the guardian services, loaded (or created with defaults) once at daemon start
// and written back whole whenever the start-up or an API method changes the in-memory copy. Keys are the member
// names; members are declared in the order the file lists them. A default-constructed record holds the
// defaults (WsConfig{} and LogConfig{} are the sections' named defaults).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "guardian_core/util/types.hpp"

namespace guardian_core {

struct WsConfig {
  std::uint16_t port = 18789;
  std::uint64_t max_reconnect_delay_secs = 60;  // stored only
  std::string http_base_url = "http://localhost:18789/api";
  bool operator==(const WsConfig&) const = default;
};

struct HealthConfig {
  std::uint64_t l0_interval_secs = 30;
  std::uint64_t l1_interval_secs = 10;
  std::uint64_t l2_interval_secs = 15;
  std::uint64_t l3_interval_secs = 60;
  double ram_warn_pct = 85.0;
  std::uint64_t disk_warn_bytes = 1073741824;  // 1 GiB
  double cpu_warn_pct = 90.0;
  bool operator==(const HealthConfig&) const = default;
};

struct BackupConfig {
  bool git_enabled = false;
  std::optional<std::string> git_remote_url;  // left out of the file when absent
  bool snapshot_enabled = false;
  std::uint64_t snapshot_interval_hours = 6;
  bool operator==(const BackupConfig&) const = default;
};

// Stored only: logging is set up from the command line.
struct LogConfig {
  std::string level = "info";
  bool json = true;
  std::uint64_t rotate_days = 7;
  bool operator==(const LogConfig&) const = default;
};

struct BrainConfig {
  bool local_only = false;
  std::uint32_t circuit_breaker_threshold = 5;         // stored only
  std::uint64_t circuit_breaker_half_open_secs = 30;  // stored only
  bool operator==(const BrainConfig&) const = default;
};

struct GuardianConfig {
  GuardianMode guardian_mode = kDefaultGuardianMode;
  WsConfig ws;
  HealthConfig health;
  BackupConfig backup;
  LogConfig logging;
  BrainConfig brain;
  bool operator==(const GuardianConfig&) const = default;

  // <base_dir>/config/guardian.toml
  static std::filesystem::path file_path(const std::filesystem::path& base_dir);

  // Reads the file; when it does not exist, writes the defaults there (the config folder must exist) and logs
  // "Created default configuration". A missing section takes its defaults; a present section needs every key
  // but git_remote_url; unknown keys are ignored. Throws "Failed to read {path}", "Failed to parse {path}" or
  // "Failed to write default config to {path}" with the cause nested; a failed parse yields nothing partial.
  static GuardianConfig load_or_create(const std::filesystem::path& base_dir);

  // Replaces the file with this configuration (temporary file and rename, mode 0600; the folder is not
  // created). Throws "Failed to write config to {path}" with the cause nested, or the rendering error (a text
  // that is not valid UTF-8). No locking of its own: the caller holds the configuration's lock so the file is
  // one consistent state.
  void save(const std::filesystem::path& base_dir) const;
};

}  // namespace guardian_core
