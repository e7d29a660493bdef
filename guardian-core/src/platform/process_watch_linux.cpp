#include "guardian_core/platform/process_watch.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace guardian_core {
namespace {

struct ProcStat {
  char state = '?';
  pid_t pgrp = 0;
};

// State and process group of /proc/<pid>/stat: the fields after the command, which sits in parentheses and may
// hold any character (a ')' too), so it is skipped to its last ')'.
std::optional<ProcStat> read_stat(std::string_view pid) {
  const std::string path = "/proc/" + std::string(pid) + "/stat";
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  char buffer[1024];
  const ssize_t n = ::read(fd.get(), buffer, sizeof buffer - 1);
  if (n <= 0) return std::nullopt;
  std::string_view text(buffer, static_cast<std::size_t>(n));
  const std::size_t close = text.rfind(')');
  if (close == std::string_view::npos || close + 2 >= text.size()) return std::nullopt;
  text.remove_prefix(close + 2);  // ") "
  ProcStat out;
  out.state = text.front();
  // state ppid pgrp ...
  for (int skip = 0; skip < 2; ++skip) {
    const std::size_t space = text.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    text.remove_prefix(space + 1);
  }
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out.pgrp);
  (void)end;
  if (ec != std::errc()) return std::nullopt;
  return out;
}

// Threads still listed for the process (the leader's own entry included).
int thread_count(std::string_view pid) {
  const std::string path = "/proc/" + std::string(pid) + "/task";
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return 0;
  int count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count;
}

bool is_number(const char* name) {
  if (*name == '\0') return false;
  for (; *name != '\0'; ++name) {
    if (*name < '0' || *name > '9') return false;
  }
  return true;
}

}  // namespace

UniqueFd process_exit_notifier(pid_t pid) noexcept {
  if (pid <= 0) return UniqueFd();
  // pidfd_open(2) (Linux 5.3); its descriptor is close-on-exec. Called through syscall(2), which every C
  // library has.
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  return fd < 0 ? UniqueFd() : UniqueFd(static_cast<int>(fd));
}

std::vector<pid_t> live_group_members(pid_t pgid) {
  std::vector<pid_t> members;
  if (pgid <= 0) return members;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) {
    // Nothing can be told apart without /proc: a group the system still knows is taken to live.
    if (::kill(-pgid, 0) == 0 || errno == EPERM) members.push_back(pgid);
    return members;
  }
  while (const dirent* entry = ::readdir(proc)) {
    if (!is_number(entry->d_name)) continue;
    const std::optional<ProcStat> stat = read_stat(entry->d_name);
    if (!stat || stat->pgrp != pgid) continue;
    const bool dead = stat->state == 'Z' || stat->state == 'X';
    if (dead && thread_count(entry->d_name) <= 1) continue;
    pid_t pid = 0;
    std::from_chars(entry->d_name, entry->d_name + std::strlen(entry->d_name), pid);
    members.push_back(pid);
  }
  ::closedir(proc);
  return members;
}

}  // namespace guardian_core
