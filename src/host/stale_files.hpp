// Leftovers of processes that were killed while saving: the temporary files that an atomic write renames into
// place once complete (`guardian_core::temporary_path_for`).
#pragma once

#include <chrono>

namespace brivane {

// A temporary file this old belongs to no save still under way.
inline constexpr std::chrono::minutes kStaleTemporaryAge{10};

// Removes the temporary files of the files this program saves atomically (`brivane.json`, `guardian.toml`,
// the PID file, the gateway record, the executable copy and the LaunchAgent property list) that were last
// changed more than `kStaleTemporaryAge` before `now`. Only regular files of exactly that naming go; failures
// are ignored. Returns how many were removed.
int remove_stale_temporary_files(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace brivane
