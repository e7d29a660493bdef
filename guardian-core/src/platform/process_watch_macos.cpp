/*
 * Watches processes on macOS. process_exit_notifier returns a kqueue descriptor that becomes
 * readable when the pid exits, and live_group_members lists a process group through libproc,
 * leaving out zombies.
 */
#include "guardian_core/platform/process_watch.hpp"

#include <fcntl.h>
#include <libproc.h>
#include <sys/event.h>
#include <sys/proc_info.h>

#include <vector>

namespace guardian_core {

UniqueFd process_exit_notifier(pid_t pid) noexcept {
  if (pid <= 0) return UniqueFd();
  // A kqueue is itself readable while one of its events is pending: here the process's exit.
  UniqueFd queue(::kqueue());
  if (!queue) return UniqueFd();
  struct kevent change;
  // EV_ONESHOT removes the event after it fires once.
  EV_SET(&change, pid, EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0, nullptr);
  if (::kevent(queue.get(), &change, 1, nullptr, 0, nullptr) != 0) return UniqueFd();  // ESRCH: polled instead
  ::fcntl(queue.get(), F_SETFD, FD_CLOEXEC);
  return queue;
}

std::vector<pid_t> live_group_members(pid_t pgid) {
  std::vector<pid_t> members;
  if (pgid <= 0) return members;
  const int bytes = ::proc_listpids(PROC_PGRP_ONLY, static_cast<uint32_t>(pgid), nullptr, 0);
  if (bytes <= 0) return members;
  // Sixteen spare slots leave room for members that join between the two calls.
  std::vector<pid_t> pids(static_cast<std::size_t>(bytes) / sizeof(pid_t) + 16);
  const int listed = ::proc_listpids(PROC_PGRP_ONLY, static_cast<uint32_t>(pgid), pids.data(),
                                     static_cast<int>(pids.size() * sizeof(pid_t)));
  if (listed <= 0) return members;
  pids.resize(static_cast<std::size_t>(listed) / sizeof(pid_t));
  for (pid_t pid : pids) {
    if (pid <= 0) continue;
    struct proc_bsdinfo info {};
    // A process that vanished, or a short reply, is skipped.
    if (::proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &info, sizeof info) != static_cast<int>(sizeof info)) continue;
    // A zombie has already exited and only waits to be reaped, so it does not count as live.
    if (info.pbi_status != SZOMB) members.push_back(pid);
  }
  return members;
}

}  // namespace guardian_core
