#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "guardian_core/platform/process.hpp"
#include "guardian_core/platform/process_watch.hpp"
#include "child_processes.hpp"
#include "eventually.hpp"

namespace {

using guardian_core::Child;
using guardian_core::UniqueFd;
using testing_support::eventually;

// Whether `fd` turns readable within `wait_ms`.
bool readable(const UniqueFd& fd, int wait_ms) {
  pollfd entry{fd.get(), POLLIN, 0};
  return ::poll(&entry, 1, wait_ms) == 1 && (entry.revents & POLLIN) != 0;
}

// `program args...` leading a process group of its own.
Child start_group(std::string program, std::vector<std::string> args) {
  guardian_core::ProcessSpec spec;
  spec.program = std::move(program);
  spec.args = std::move(args);
  spec.stdout_io = guardian_core::Stdio::null();
  spec.stderr_io = guardian_core::Stdio::null();
  spec.new_process_group = true;
  return guardian_core::spawn(spec);
}

// Kills the whole group and reaps its leader when the test ends; members left to the system to reap.
struct GroupKiller {
  Child& leader;
  ~GroupKiller() {
    ::killpg(leader.pid(), SIGKILL);
    leader.wait();
  }
};

bool has(const std::vector<pid_t>& pids, pid_t pid) { return std::find(pids.begin(), pids.end(), pid) != pids.end(); }

TEST(ProcessExitNotifier, TurnsReadableWhenTheProcessEnds) {
  Child child = start_group("sleep", {"120"});
  testing_support::KillOnExit reap{child};
  UniqueFd notice = guardian_core::process_exit_notifier(child.pid());
  ASSERT_TRUE(notice);
  EXPECT_FALSE(readable(notice, 0));

  child.kill(SIGTERM);
  EXPECT_TRUE(readable(notice, 20000));
  // Ended but not yet reaped: a new notifier is readable at once, and the child is still there to reap.
  EXPECT_TRUE(readable(guardian_core::process_exit_notifier(child.pid()), 0));
  ASSERT_TRUE(child.try_wait().has_value());

  EXPECT_FALSE(guardian_core::process_exit_notifier(testing_support::dead_pid()));
  EXPECT_FALSE(guardian_core::process_exit_notifier(0));
}

// The leader ends first while a member holds on: the group lives until that member has ended too, and zombies
// left behind (the leader here, unreaped) do not count.
TEST(ProcessGroup, LivesWhileAnyMemberDoes) {
  Child leader = start_group("sh", {"-c", "sleep 120 & wait"});
  GroupKiller kill_group{leader};
  const pid_t pgid = leader.pid();
  ASSERT_TRUE(eventually([&] { return guardian_core::live_group_members(pgid).size() == 2; }));
  EXPECT_TRUE(guardian_core::process_group_alive(pgid));

  ASSERT_TRUE(leader.kill(SIGKILL));  // the leader alone
  ASSERT_TRUE(eventually([&] { return !has(guardian_core::live_group_members(pgid), pgid); }));
  EXPECT_EQ(guardian_core::live_group_members(pgid).size(), 1u);
  EXPECT_TRUE(guardian_core::process_group_alive(pgid)) << "a member still holds on";

  ::killpg(pgid, SIGKILL);
  EXPECT_TRUE(eventually([&] { return !guardian_core::process_group_alive(pgid); }));
  EXPECT_TRUE(guardian_core::live_group_members(pgid).empty());
  EXPECT_FALSE(leader.try_wait() == std::nullopt) << "the leader was a zombie all along";

  EXPECT_FALSE(guardian_core::process_group_alive(testing_support::dead_pid()));
  EXPECT_FALSE(guardian_core::process_group_alive(0));
}

// A process whose main thread has ended is listed as a zombie while its other threads still run and hold its
// files: it lives.
TEST(ProcessGroup, AZombieMainThreadWithThreadsRunningLives) {
  const std::string script =
      "import ctypes, threading, time\n"
      "threading.Thread(target=time.sleep, args=(120,)).start()\n"
      "ctypes.CDLL(None).pthread_exit(None)\n";
  Child process = start_group("python3", {"-c", script});
  GroupKiller kill_group{process};
  const pid_t pid = process.pid();
  ASSERT_TRUE(eventually([&] {
    std::optional<guardian_core::ProcessListing> listed = guardian_core::list_process(pid, "comm");
    return listed && listed->zombie();
  })) << "python3 did not end its main thread";
  EXPECT_TRUE(guardian_core::process_group_alive(pid));
  EXPECT_TRUE(has(guardian_core::live_group_members(pid), pid));

  ::killpg(pid, SIGKILL);
  EXPECT_TRUE(eventually([&] { return !guardian_core::process_group_alive(pid); }));
}

}  // namespace
