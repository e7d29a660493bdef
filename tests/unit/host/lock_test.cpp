/*
 * Tests the PID-file lock: the daemon liveness check, PID parsing and PidLock acquire and release.
 * Real child processes serve as the processes a PID file may name. A PID counts as a live daemon
 * only if its executable is named brivane-daemon and the process is neither a zombie nor this
 * process. Out-of-range values never count. Acquire refuses only when the file names such a
 * daemon; otherwise it overwrites the file with our PID. The last owner after moves deletes the
 * file, but only while it still names us.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <optional>

#include "guardian_core/util/error.hpp"
#include "guardian_core/util/fs.hpp"
#include "guardian_core/platform/process.hpp"
#include "host/lock.hpp"
#include "child_processes.hpp"
#include "log_capture.hpp"
#include "temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using brivane::is_daemon_process_alive;
using brivane::PidLock;
using brivane::read_pid;
using guardian_core::Child;

void write_pid_file(const std::string& text) {
  fs::create_directories(brivane::pid_file_path().parent_path());
  // The text is written verbatim with no newline added, so the whitespace cases reach read_pid
  // untouched.
  std::ofstream(brivane::pid_file_path(), std::ios::binary) << text;
}

// A program named "brivane-daemon" (a copy of `real`) in `folder`, started with `args`.
Child start_named(const fs::path& folder, const std::string& real, std::vector<std::string> args) {
  fs::create_directories(folder);
  fs::path exe = folder / "brivane-daemon";
  // Copying gives the process the daemon's executable name while it behaves like the source
  // program. owner_all makes the copy executable.
  fs::copy_file(real, exe, fs::copy_options::overwrite_existing);
  fs::permissions(exe, fs::perms::owner_all);
  guardian_core::ProcessSpec spec;
  spec.program = exe.string();
  spec.args = std::move(args);
  spec.stdout_io = guardian_core::Stdio::null();
  spec.stderr_io = guardian_core::Stdio::null();
  return guardian_core::spawn(spec);
}

// Processes standing in for the cases the PID file may name. The daemon copy lives where the LaunchAgent's
// copy would: below "Application Support", a path with a space.
struct Processes {
  testing_support::TempHome home;  // only to host the executable copies
  Child daemon = start_named(home.base_dir() / "daemon", "/bin/sleep", {"60"});
  // This program exits at once and is never reaped here, so it becomes a zombie.
  Child zombie = start_named(home.path() / "zombie dir", "/bin/true", {});
  // Its command line names the daemon's source file, its executable is python3.
  Child editor = guardian_core::spawn([] {
    guardian_core::ProcessSpec spec;
    spec.program = "python3";
    spec.args = {"-c", "import time; time.sleep(60)", "brivane-daemon.cpp", "brivane-daemon"};
    spec.stdout_io = guardian_core::Stdio::null();
    return spec;
  }());
  pid_t dead = testing_support::dead_pid();

  Processes() {
    // Exited but not reaped.
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(zombie.pid()), &info, WEXITED | WNOWAIT);
  }
  ~Processes() {
    daemon.kill(SIGKILL);
    editor.kill(SIGKILL);
    daemon.wait();
    editor.wait();
    // The zombie has already exited, so waiting only reaps it.
    zombie.wait();
  }
};

TEST(IsDaemonProcessAlive, MatchesTheExecutableNameOfALiveProcessOnly) {
  Processes p;
  struct Case {
    std::string what;
    std::uint32_t pid;
    bool alive;
  };
  const Case cases[] = {
      {"a running brivane-daemon under a path with a space", static_cast<std::uint32_t>(p.daemon.pid()), true},
      {"an editor whose arguments name brivane-daemon", static_cast<std::uint32_t>(p.editor.pid()), false},
      {"a zombie brivane-daemon", static_cast<std::uint32_t>(p.zombie.pid()), false},
      {"a process that has ended", static_cast<std::uint32_t>(p.dead), false},
      {"this very process", static_cast<std::uint32_t>(::getpid()), false},
      {"PID 1", 1, false},
      {"0 would address our own process group", 0, false},
      {"-1 would address every process", 0xFFFFFFFFu, false},
      {"beyond INT_MAX", static_cast<std::uint32_t>(INT_MAX) + 1, false},
  };
  // This process is alive but still reported false, so the daemon never treats itself as a rival.
  for (const auto& c : cases) EXPECT_EQ(is_daemon_process_alive(c.pid), c.alive) << c.what;
}

TEST(ReadPid, TrimsAndRejectsAnythingButOneNumber) {
  testing_support::TempHome home;
  // A fresh home has no PID file.
  EXPECT_EQ(read_pid(), std::nullopt);  // no file
  struct Case {
    std::string text;
    std::optional<std::uint32_t> pid;
  };
  // 4294967295 is the largest 32-bit value; one more overflows and is refused. A leading + is
  // accepted, but a minus sign, hex and inner spaces are not.
  const Case cases[] = {
      {"123", 123},        {"  123  \n", 123},   {"\t42\r\n", 42}, {"+7", 7},
      {"4294967295", 4294967295u},               {"4294967296", std::nullopt},
      {"", std::nullopt},  {"abc", std::nullopt}, {"12 34", std::nullopt},
      {"-5", std::nullopt}, {"0x10", std::nullopt},
  };
  for (const auto& c : cases) {
    write_pid_file(c.text);
    EXPECT_EQ(read_pid(), c.pid) << '"' << c.text << '"';
  }
}

TEST(PidLock, AcquireReplacesEverythingButALiveDaemon) {
  Processes p;
  enum class Outcome { Silent, Stale, Refused };
  struct Case {
    std::string what;
    std::optional<std::string> content;  // none: no file
    Outcome outcome;
    std::string stale_pid;
  };
  const std::string dead = std::to_string(p.dead);
  const std::string own = std::to_string(::getpid());
  // A parseable number that names no live daemon, zero included, is reported as stale. Missing or
  // unparseable content is replaced without that warning.
  const Case cases[] = {
      {"no file", std::nullopt, Outcome::Silent, ""},
      {"letters", "not a pid", Outcome::Silent, ""},
      {"empty", "", Outcome::Silent, ""},
      {"a dead PID between spaces", "  " + dead + " \n", Outcome::Stale, dead},
      {"a live process that is no daemon", std::to_string(p.editor.pid()), Outcome::Stale,
       std::to_string(p.editor.pid())},
      {"a zombie daemon", std::to_string(p.zombie.pid()), Outcome::Stale, std::to_string(p.zombie.pid())},
      {"our own PID, left by an earlier process", own, Outcome::Stale, own},
      {"zero", "0", Outcome::Stale, "0"},
      {"a real second daemon", std::to_string(p.daemon.pid()), Outcome::Refused, ""},
  };
  for (const auto& c : cases) {
    // A new home per case gives each case its own PID file path.
    testing_support::TempHome home;
    testing_support::LogCapture logs;
    if (c.content) write_pid_file(*c.content);
    fs::path path = brivane::pid_file_path();
    EXPECT_EQ(path, home.base_dir() / "daemon" / "brivane.pid");

    if (c.outcome == Outcome::Refused) {
      try {
        PidLock::acquire();
        ADD_FAILURE() << c.what << ": acquired";
      } catch (const guardian_core::Error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Another brivane-daemon is already running (PID " + *c.content + "). Kill it first or remove " +
                      path.string());
      }
      // A refused acquire leaves the other daemon's file untouched.
      EXPECT_EQ(guardian_core::read_file(path), *c.content) << c.what;
      continue;
    }

    {
      PidLock lock = PidLock::acquire();
      EXPECT_EQ(guardian_core::read_file(path), own) << c.what;  // the number alone, no line break
      EXPECT_EQ(read_pid(), static_cast<std::uint32_t>(::getpid()));
      auto records = logs.records();
      bool warned = false;
      for (const auto& r : records) {
        if (r.message == "Stale PID file found, cleaning up") {
          warned = true;
          EXPECT_EQ(r.field("pid"), c.stale_pid) << c.what;
        }
        if (r.message == "PID lock acquired") {
          EXPECT_EQ(r.target, "brivane_daemon::lock");
          EXPECT_EQ(r.field("pid"), own);
          EXPECT_EQ(r.field("path"), path.string());
        }
      }
      EXPECT_EQ(warned, c.outcome == Outcome::Stale) << c.what;
      EXPECT_TRUE(logs.contains("PID lock acquired")) << c.what;
      PidLock moved = std::move(lock);  // only the last owner removes the file
      EXPECT_TRUE(fs::exists(path));
    }
    // The last owner's destruction at the end of the scope removes the file.
    EXPECT_FALSE(fs::exists(path)) << c.what;
    EXPECT_EQ(read_pid(), std::nullopt);
  }
}

TEST(PidLock, ReleaseLeavesAFileThatNoLongerNamesUs) {
  // The user removed our file, as the lock error suggests, and another daemon wrote its own.
  struct Case {
    std::string what;
    std::string content;
  };
  const Case cases[] = {
      {"another daemon's PID", "4194303"},
      {"our PID with a line break", std::to_string(::getpid()) + "\n"},  // still ours: removed
      {"no number", "garbage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::TempHome home;
    // Release must print nothing to stderr, whatever it finds.
    testing::internal::CaptureStderr();
    fs::path path;
    {
      PidLock lock = PidLock::acquire();
      path = lock.path();
      // Overwriting the file while the lock is held plays the part of another writer.
      guardian_core::write_file_atomic(path, c.content, 0644);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Our PID followed by a line break still counts as ours, so that file is removed.
    bool ours = c.content.starts_with(std::to_string(::getpid()));
    EXPECT_EQ(fs::exists(path), !ours);
    if (!ours) {
      EXPECT_EQ(guardian_core::read_file(path), c.content);
    }
  }
}

TEST(PidLock, ReleaseToleratesAFileAlreadyGone) {
  testing_support::TempHome home;
  testing::internal::CaptureStderr();
  {
    PidLock lock = PidLock::acquire();
    // The file is gone before release runs, and release must still stay silent.
    fs::remove(lock.path());
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
