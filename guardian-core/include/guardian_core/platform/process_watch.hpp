// Watching other processes end: one process (a descriptor that turns readable when it exits) and a whole
// process group.
#pragma once

#include <sys/types.h>

#include <vector>

#include "guardian_core/util/unique_fd.hpp"

namespace guardian_core {

// A descriptor (close-on-exec) that becomes readable once the process `pid` has ended, and stays readable; it
// is readable at once when the process has ended already (a zombie included). An invalid descriptor when the
// system gives none (no such process, an old kernel, no descriptor left): the caller polls instead.
UniqueFd process_exit_notifier(pid_t pid) noexcept;

// The members of process group `pgid` that live: those that are no zombie, and zombies whose other threads are
// still running (a process's open files, a listening socket among them, go only with the last of its threads).
// Zombies alone, not yet reaped by their parent, hold nothing and are left out. Empty for no such group.
std::vector<pid_t> live_group_members(pid_t pgid);

// Whether live_group_members(pgid) has any; asks the system first, so a group that is gone costs one call.
bool process_group_alive(pid_t pgid);

}  // namespace guardian_core
