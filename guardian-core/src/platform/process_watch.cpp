#include "guardian_core/platform/process_watch.hpp"

#include <signal.h>

#include <cerrno>

namespace guardian_core {

bool process_group_alive(pid_t pgid) {
  if (pgid <= 0) return false;
  // ESRCH: no process at all has that group. Otherwise (EPERM too: members that are not ours to signal) some
  // process has it, a zombie perhaps.
  if (::kill(-pgid, 0) != 0 && errno == ESRCH) return false;
  return !live_group_members(pgid).empty();
}

}  // namespace guardian_core
