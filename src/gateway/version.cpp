/*
 * Finds and switches the runtime folder under base_dir()/runtime. Folder names are compared as
 * versions: each name is split at its dots, each piece is read as a number, and the raw names
 * break ties. resolve_runtime_dir maps a name to its folder, or for "latest" picks the highest
 * real folder. switch_version checks that a folder holds node, openclaw.mjs and package.json
 * before saving it as the active version, with the old one kept as the previous version.
 */
#include "gateway/version.hpp"

#include <charconv>
#include <cstdio>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "guardian_core/util/fs.hpp"
#include "guardian_core/util/error.hpp"
#include "guardian_core/util/log.hpp"
#include "guardian_core/platform/process.hpp"

namespace brivane {

namespace fs = std::filesystem;
using guardian_core::Error;

namespace {

constexpr std::string_view kVersionTarget = "brivane_daemon::version";

// A piece that is empty, holds any non-digit or does not fit in 32 bits reads as 0; a leading '+'
// is dropped, so "+7" is 7, while "7a" and "-1" are 0.
std::uint32_t parse_piece(std::string_view piece) {
  if (piece.starts_with('+')) piece.remove_prefix(1);
  if (piece.empty()) return 0;
  for (char c : piece)
    if (c < '0' || c > '9') return 0;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  if (ec != std::errc() || end != piece.data() + piece.size()) return 0;
  return value;
}

using guardian_core::path_exists;

fs::path runtime_root() { return base_dir() / "runtime"; }

}  // namespace

// Splits at every dot and keeps empty pieces: "1.2" gives [1, 2], "1..3" gives [1, 0, 3], "v1.2"
// gives [0, 2] and "" gives [0].
std::vector<std::uint32_t> parse_version(std::string_view name) {
  std::vector<std::uint32_t> list;
  for (;;) {
    size_t dot = name.find('.');
    list.push_back(parse_piece(name.substr(0, dot)));
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  return list;
}

std::strong_ordering compare_runtime_versions(std::string_view a, std::string_view b) {
  // Lexicographic order of the lists is the rule: the first differing element decides, a prefix is lower.
  if (auto order = parse_version(a) <=> parse_version(b); order != 0) return order;
  // Equal lists fall back to comparing the names as bytes: "1.02" and "1.2" both give [1, 2], and
  // "1.02" sorts first since '0' < '2'.
  std::string ta = guardian_core::utf8_lossy(a);
  std::string tb = guardian_core::utf8_lossy(b);
  return std::string_view(ta) <=> std::string_view(tb);
}

void check_version_name(std::string_view version) {
  if (!guardian_core::is_single_folder_name(version)) {
    throw Error(fmt::format("Invalid runtime version {:?}: a version must be a single folder name inside {}", version,
                            runtime_root().string()));
  }
}

fs::path resolve_runtime_dir(std::string_view version) {
  fs::path root = runtime_root();
  // Any other name must be a single folder name; whether that folder exists is not checked here.
  if (version != "latest") {
    check_version_name(version);
    return root / fs::path(std::string(version));
  }
  std::optional<fs::path> best;
  std::string best_name;
  std::error_code ec;
  // A missing or unreadable root leaves ec set, so the loop never runs and the result is
  // root/latest.
  fs::directory_iterator it(root, ec);
  // An error while advancing also ends the scan, keeping the best folder found so far.
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    // A link counts as a link even when it points to a folder: only real folders are runtimes.
    fs::file_status status = it->symlink_status(entry_ec);
    if (entry_ec || !fs::is_directory(status)) continue;
    std::string name = it->path().filename().string();
    // Ties go to the later entry, as an ascending stable sort would leave it last.
    if (!best || compare_runtime_versions(name, best_name) >= 0) {
      best = it->path();
      best_name = std::move(name);
    }
  }
  if (best) return *best;
  // With no real folder under the root, the result is a path that need not exist.
  return root / "latest";
}

fs::path resolve_runtime_dir(const Config& config) { return resolve_runtime_dir(config.active_version); }

void switch_version(const Config& config, std::string_view version) {
  check_version_name(version);
  fs::path target = runtime_root() / fs::path(std::string(version));
  if (!path_exists(target)) throw Error(fmt::format("Version {} not found at {}", version, target.string()));
  // These files are only checked for existence, not for their kind.
  for (const char* file : {"node", "openclaw.mjs", "package.json"}) {
    if (!path_exists(target / file)) throw Error(fmt::format("Version {} is missing critical file: {}", version, file));
  }
  // Works on a copy: the caller's config stays unchanged, and only the saved file changes.
  Config updated = config;
  std::string old = updated.active_version;
  // Switching to the current version sets the previous version to that same name.
  updated.previous_version = old;
  updated.active_version = std::string(version);
  Config::save(updated);
  LOG_INFO(kVersionTarget, "Switched runtime version", {"from", old}, {"to", version});
  fmt::print("✅ Switched from {} to {}\n", old, version);
  std::fflush(stdout);
}

}  // namespace brivane
