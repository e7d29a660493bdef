// Small file helpers shared by every module that keeps state on disk.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>

#include "guardian_core/util/unique_fd.hpp"

namespace guardian_core {

// The current user's home directory: HOME when set and not empty, else the user database entry's home when
// not empty; throws Error("Cannot determine home directory") otherwise.
std::filesystem::path home_dir();

// The program's state folder, "~/Library/Application Support/Brivane" (on every OS).
std::filesystem::path base_dir();

// The default log folder, "~/Library/Logs/Brivane".
std::filesystem::path default_log_dir();

// Whether anything (a dangling symbolic link aside) is at `path`; an error to find out counts as nothing.
bool path_exists(const std::filesystem::path& path) noexcept;

// Replaces `path` with `bytes` atomically: writes a temporary file with `mode` in the same folder, flushes it
// and renames it over `path`, so a reader or a crash never sees a half-written file. Throws the OS error
// (no context) on failure; the temporary file is removed then.
void write_file_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0600);

// A fresh name beside `target` for a file that is renamed onto `target` once complete:
// "<name>.tmp-<pid>-<random hex>". A process killed in between leaves it behind.
std::filesystem::path temporary_path_for(const std::filesystem::path& target);
// Whether `file_name` is one of temporary_path_for's names for a file called `target_name`.
bool is_temporary_name_for(std::string_view file_name, std::string_view target_name) noexcept;

// Whether `name` names one entry of a folder, never the folder itself, its parent or a path deeper down: not
// empty, not "." or "..", and without a "/" or a NUL (which would cut the path short).
bool is_single_folder_name(std::string_view name) noexcept;

// Opens a file of ours for writing (created with `mode` before the umask when missing; `flags` may add O_APPEND
// or O_TRUNC) without ever writing through a name someone planted there: a symbolic link, a name that shares
// its file with another (a hard link) or anything but a regular file is removed and a new file created in its
// place, so whatever it led to stays untouched. A folder there is an error. Throws the OS error (no context).
UniqueFd open_own_file(const std::filesystem::path& path, int flags, mode_t mode);

// How much of a file the program reads at most: far more than any file it reads needs, little enough that a
// link to a device or an endless file cannot fill memory.
inline constexpr std::size_t kMaxReadBytes = std::size_t{16} << 20;

// Opens the regular file at `path` for reading; a symbolic link is followed. The open cannot hang (non-blocking,
// so a FIFO without a writer or a device waiting for a carrier returns at once), and anything but a regular
// file is refused before a byte is read: a folder with the OS error EISDIR, a FIFO, socket or device with
// "not a regular file". `info`, when given, receives the open file's status. Throws with no context.
UniqueFd open_regular_file(const std::filesystem::path& path, struct stat* info = nullptr);

// The rest of the open file `fd`, at most `max_bytes`: a longer file is an error naming the bound ("file is
// larger than the limit of 16 MiB (16777216 bytes)") rather than a partial read. Throws with no context.
std::string read_bounded(int fd, std::size_t max_bytes = kMaxReadBytes);

// The whole regular file at `path` as bytes (open_regular_file, then read_bounded); throws the OS error or one
// of the errors above, with no context, so callers name the file in their own read error.
std::string read_file(const std::filesystem::path& path, std::size_t max_bytes = kMaxReadBytes);

// Creates `path` and its missing parents; throws the OS error (no context) on failure.
void create_dirs(const std::filesystem::path& path);

// create_dirs, then makes the folder `path` itself owner-only: created with mode 0700, or, when it exists,
// stripped of its group and other permission bits. A symbolic link at `path` is left as it is (it leads to a
// folder someone chose). Throws the OS error (no context).
void create_owner_only_dir(const std::filesystem::path& path);

}  // namespace guardian_core
