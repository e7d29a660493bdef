#include "guardian_core/util/fs.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "guardian_core/util/error.hpp"

namespace guardian_core {

namespace fs = std::filesystem;

fs::path home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return fs::path(home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* result = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr && *result->pw_dir != '\0') {
    return fs::path(result->pw_dir);
  }
  throw Error("Cannot determine home directory");
}

fs::path base_dir() { return home_dir() / "Library" / "Application Support" / "Brivane"; }

fs::path default_log_dir() { return home_dir() / "Library" / "Logs" / "Brivane"; }

bool path_exists(const fs::path& path) noexcept {
  std::error_code ec;
  return fs::exists(path, ec);
}

namespace {

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os_error();
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

fs::path temporary_path_for(const fs::path& target) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  fs::path tmp = target;
  tmp += fmt::format(".tmp-{}-{:x}", ::getpid(), rng());
  return tmp;
}

bool is_single_folder_name(std::string_view name) noexcept {
  constexpr std::string_view kLeaving("/\0", 2);
  return !name.empty() && name != "." && name != ".." && name.find_first_of(kLeaving) == std::string_view::npos;
}

bool is_temporary_name_for(std::string_view file_name, std::string_view target_name) noexcept {
  constexpr std::string_view kMark = ".tmp-";
  if (!file_name.starts_with(target_name)) return false;
  std::string_view rest = file_name.substr(target_name.size());
  if (!rest.starts_with(kMark)) return false;
  rest.remove_prefix(kMark.size());
  size_t dash = rest.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash + 1 == rest.size()) return false;
  auto all_of = [](std::string_view text, auto&& pred) {
    for (char c : text)
      if (!pred(c)) return false;
    return true;
  };
  return all_of(rest.substr(0, dash), [](char c) { return c >= '0' && c <= '9'; }) &&
         all_of(rest.substr(dash + 1), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

void write_file_atomic(const fs::path& path, std::string_view bytes, mode_t mode) {
  fs::path tmp = temporary_path_for(path);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) throw_os_error();
  try {
    if (::fchmod(fd, mode) != 0) throw_os_error();
    write_all(fd, bytes);
    if (::fsync(fd) != 0) throw_os_error();
    if (::close(fd) != 0) {
      fd = -1;
      throw_os_error();
    }
    fd = -1;
    if (::rename(tmp.c_str(), path.c_str()) != 0) throw_os_error();
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
}

namespace {

// "16 MiB (16777216 bytes)" for a whole number of mebibytes, "33 bytes" otherwise.
std::string describe_size(std::size_t bytes) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  if (bytes >= kMiB && bytes % kMiB == 0) return fmt::format("{} MiB ({} bytes)", bytes / kMiB, bytes);
  return fmt::format("{} bytes", bytes);
}

}  // namespace

UniqueFd open_regular_file(const fs::path& path, struct stat* info) {
  // Looked at before the open as well, so that a device is never opened at all: opening some has effects.
  struct stat before {};
  if (::stat(path.c_str(), &before) != 0) throw_os_error();
  if (S_ISDIR(before.st_mode)) throw_os_error(EISDIR);
  if (!S_ISREG(before.st_mode)) throw Error("not a regular file");
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) throw_os_error();
  // The name may have been pointed elsewhere in between: what counts is the file actually opened.
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) throw_os_error();
  if (S_ISDIR(opened.st_mode)) throw_os_error(EISDIR);
  if (!S_ISREG(opened.st_mode)) throw Error("not a regular file");
  if (info != nullptr) *info = opened;
  return fd;
}

std::string read_bounded(int fd, std::size_t max_bytes) {
  auto too_large = [&] { return Error(fmt::format("file is larger than the limit of {}", describe_size(max_bytes))); };
  struct stat info {};
  std::size_t expected = 0;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    if (static_cast<std::uintmax_t>(info.st_size) > max_bytes) throw too_large();
    expected = static_cast<std::size_t>(info.st_size);
  }
  // Read straight into the result (no buffer of its own holding a copy), one byte past the bound at most, so
  // that a file that grew past it is told from one that ends there.
  std::string out;
  out.resize(std::min(expected, max_bytes) + 1);
  std::size_t filled = 0;
  for (;;) {
    if (filled == out.size()) {
      if (filled > max_bytes) throw too_large();
      out.resize(std::min(max_bytes + 1, std::max<std::size_t>(out.size() * 2, 65536)));
    }
    ssize_t n = ::read(fd, out.data() + filled, out.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os_error();
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled > max_bytes) throw too_large();
  out.resize(filled);
  return out;
}

std::string read_file(const fs::path& path, std::size_t max_bytes) {
  UniqueFd fd = open_regular_file(path);
  return read_bounded(fd.get(), max_bytes);
}

void create_dirs(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) throw_os_error(ec.value());
}

void create_owner_only_dir(const fs::path& path) {
  if (path.has_parent_path()) create_dirs(path.parent_path());
  if (::mkdir(path.c_str(), 0700) == 0) return;
  if (errno != EEXIST) throw_os_error();
  // Tightened through a descriptor of the folder itself, so a link put there meanwhile is never followed.
  UniqueFd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) {
    int error = errno;
    struct stat link {};
    // A link (ELOOP, or ENOTDIR together with O_DIRECTORY): the folder it leads to is someone's choice.
    if ((error == ELOOP || error == ENOTDIR) && ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) return;
    throw_os_error(error);
  }
  struct stat info {};
  if (::fstat(folder.get(), &info) != 0) throw_os_error();
  if ((info.st_mode & 077) != 0 && ::fchmod(folder.get(), info.st_mode & 0700) != 0) throw_os_error();
}

UniqueFd open_own_file(const fs::path& path, int flags, mode_t mode) {
  // O_NONBLOCK only so that a FIFO planted here cannot hold the open; it is cleared again below.
  const int open_flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (flags & O_APPEND);
  for (int attempt = 0;; ++attempt) {
    UniqueFd fd(::open(path.c_str(), open_flags, mode));
    bool planted = false;
    if (!fd) {
      // ELOOP: a symbolic link; ENXIO: a FIFO nobody reads.
      if ((errno != ELOOP && errno != ENXIO) || attempt == 3) throw_os_error();
      planted = true;
    } else {
      struct stat info {};
      if (::fstat(fd.get(), &info) != 0) throw_os_error();
      planted = !S_ISREG(info.st_mode) || info.st_nlink != 1;
      if (!planted) {
        int status = ::fcntl(fd.get(), F_GETFL);
        if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) throw_os_error();
        if ((flags & O_TRUNC) != 0 && ::ftruncate(fd.get(), 0) != 0) throw_os_error();
        return fd;
      }
      if (attempt == 3) throw_os_error(EEXIST);
    }
    // Only the name goes; the file it led to is never opened for writing.
    if (planted && ::unlink(path.c_str()) != 0 && errno != ENOENT) throw_os_error();
  }
}

}  // namespace guardian_core
