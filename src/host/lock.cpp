#include "host/lock.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "host/daemon_config.hpp"
#include "guardian_core/util/text.hpp"
#include "guardian_core/util/error.hpp"
#include "guardian_core/util/fs.hpp"
#include "guardian_core/util/log.hpp"
#include "guardian_core/platform/process.hpp"

namespace brivane {

namespace fs = std::filesystem;
using guardian_core::Error;

namespace {

constexpr std::string_view kLockTarget = "brivane_daemon::lock";
constexpr std::string_view kDaemonExecutable = "brivane-daemon";

using guardian_core::trim_unicode_space;

std::optional<std::uint32_t> parse_pid(std::string_view text) {
  return guardian_core::parse_unsigned<std::uint32_t>(trim_unicode_space(text));
}

std::optional<std::uint32_t> read_pid_at(const fs::path& path) {
  try {
    return parse_pid(guardian_core::read_file(path));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Holds an exclusive advisory lock on a folder while starters check and replace the PID file in it.
class FolderLock {
 public:
  explicit FolderLock(const fs::path& folder) : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (!fd_) guardian_core::throw_os_error();
    while (::flock(fd_.get(), LOCK_EX) != 0) {
      if (errno != EINTR) guardian_core::throw_os_error();
    }
  }

 private:
  guardian_core::UniqueFd fd_;  // closing it releases the lock
};

}  // namespace

fs::path pid_file_path() { return daemon_dir() / "brivane.pid"; }

PidLock PidLock::acquire() {
  fs::path path = pid_file_path();
  // The base folder holds the store, the keys' configuration and the socket: owner-only.
  guardian_core::create_owner_only_dir(base_dir());
  guardian_core::create_dirs(path.parent_path());
  auto cannot_create = fmt::format("Cannot create PID file {}", path.string());
  std::optional<FolderLock> folder_lock;
  guardian_core::with_context(cannot_create, [&] { folder_lock.emplace(path.parent_path()); });

  std::error_code ec;
  if (fs::exists(path, ec)) {
    std::optional<std::uint32_t> old = read_pid_at(path);
    if (old) {
      if (is_daemon_process_alive(*old)) {
        throw Error(fmt::format("Another brivane-daemon is already running (PID {}). Kill it first or remove {}",
                                *old, path.string()));
      }
      LOG_WARN(kLockTarget, "Stale PID file found, cleaning up", {"pid", *old});
      fs::remove(path, ec);
    }
  }

  auto own = static_cast<std::uint32_t>(::getpid());
  // Written whole under a temporary name and renamed into place: `status` never reads a half-written file.
  guardian_core::with_context(cannot_create,
                              [&] { guardian_core::write_file_atomic(path, std::to_string(own), 0644); });
  LOG_INFO(kLockTarget, "PID lock acquired", {"pid", own}, {"path", path});
  return PidLock(std::move(path));
}

PidLock::PidLock(PidLock&& other) noexcept : path_(std::exchange(other.path_, {})) {}

PidLock& PidLock::operator=(PidLock&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

PidLock::~PidLock() { release(); }

void PidLock::release() noexcept {
  if (path_.empty()) return;
  // A daemon started after someone removed our file by hand (as the lock error suggests) owns the file now:
  // it is removed only while it still names us, checked under the starters' lock so no acquire slips between.
  std::optional<FolderLock> folder_lock;
  try {
    folder_lock.emplace(path_.parent_path());
  } catch (const std::exception&) {
  }
  std::optional<std::uint32_t> holder = read_pid_at(path_);
  if (holder != static_cast<std::uint32_t>(::getpid())) {
    path_.clear();
    return;
  }
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
    std::string error = guardian_core::os_error(errno).what();
    std::fprintf(stderr, "Warning: failed to remove PID file: %s\n", error.c_str());
  }
  path_.clear();
}

std::optional<std::uint32_t> read_pid() {
  try {
    return read_pid_at(pid_file_path());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool is_daemon_process_alive(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return false;
  auto process = static_cast<pid_t>(pid);
  // A PID file naming ourselves is left over from an earlier process that had our PID.
  if (process == ::getpid()) return false;
  if (::kill(process, 0) != 0) return false;

  std::optional<guardian_core::ProcessListing> listed = guardian_core::list_process(process, "comm");
  if (!listed || listed->zombie()) return false;
  // `comm` is the executable: its bare name here, its whole path (spaces and all, as under "Application
  // Support") on macOS. Only its last component is compared, never the arguments, so an editor open on
  // brivane-daemon.cpp is no daemon.
  std::string_view executable = listed->value;
  if (size_t slash = executable.rfind('/'); slash != std::string_view::npos) executable.remove_prefix(slash + 1);
  return executable == kDaemonExecutable;
}

}  // namespace brivane
