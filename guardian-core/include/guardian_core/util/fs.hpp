// Small file helpers shared by every module that keeps state on disk.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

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

// The whole file as bytes; throws the OS error (no context) on failure, including when `path` is a folder.
std::string read_file(const std::filesystem::path& path);

// Creates `path` and its missing parents; throws the OS error (no context) on failure.
void create_dirs(const std::filesystem::path& path);

}  // namespace guardian_core
