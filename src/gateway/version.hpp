// Runtime versions: which folder below `runtime/` a configured `active_version` stands for ("latest" being the
// highest-versioned folder present), and the `switch-version` command that records a new active version.
#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "host/daemon_config.hpp"

namespace brivane {

// One unsigned number per dot-separated piece of a folder name; a piece that is not a number
// ("+"-prefixed digits up to 4294967295) counts as 0. Never empty.
std::vector<std::uint32_t> parse_version(std::string_view name);

// Orders folder names by their version lists (a shorter list that is a prefix is lower), then, for equal lists,
// by the names' bytes (ill-formed UTF-8 replaced by U+FFFD).
std::strong_ordering compare_runtime_versions(std::string_view a, std::string_view b);

// Throws when `version` is not a single folder name ("", ".", "..", or holding "/" or NUL), so that a
// configured or typed version can never name a folder outside `runtime/`.
void check_version_name(std::string_view version);

// `base_dir()/runtime/<version>`; "latest" is the highest real sub-folder of `runtime` (symbolic links are
// never chosen) or `runtime/latest` when there is none. Existence is not checked. Throws "Cannot determine
// home directory" or the error of `check_version_name`.
std::filesystem::path resolve_runtime_dir(std::string_view version);
std::filesystem::path resolve_runtime_dir(const Config& config);

// The `switch-version VERSION` command: checks `runtime/VERSION` for `node`, `openclaw.mjs` and
// `package.json`, records VERSION as `active_version` (the old one as `previous_version`) in `brivane.json` and
// prints "✅ Switched from {} to {}". Throws "Version {} not found at {}", "Version {} is missing critical file: {}"
// or the save's error; `brivane.json` is left as it was on every failure before the save.
void switch_version(const Config& config, std::string_view version);

}  // namespace brivane
