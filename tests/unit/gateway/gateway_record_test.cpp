#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "gateway/gateway_record.hpp"
#include "guardian_core/platform/process.hpp"
#include "guardian_core/platform/process_watch.hpp"
#include "guardian_core/util/fs.hpp"
#include "child_processes.hpp"
#include "eventually.hpp"
#include "log_capture.hpp"
#include "temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using brivane::GatewayRecord;
using guardian_core::Child;

// A process in a group of its own, started as `program` (a copy of sleep placed there when missing).
Child start_in_own_group(const fs::path& program) {
  if (!fs::exists(program)) {
    fs::create_directories(program.parent_path());
    fs::copy_file("/bin/sleep", program);
    fs::permissions(program, fs::perms::owner_all);
  }
  guardian_core::ProcessSpec spec;
  spec.program = program.string();
  spec.args = {"120"};
  spec.stdout_io = guardian_core::Stdio::null();
  spec.stderr_io = guardian_core::Stdio::null();
  spec.new_process_group = true;
  return guardian_core::spawn(spec);
}

using Stopper = testing_support::KillOnExit;

void stop_leftover() {
  boost::asio::io_context io;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, brivane::stop_leftover_gateway(), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

struct GatewayRecordTest : testing::Test {
  testing_support::TempHome home;
  fs::path runtime = home.base_dir() / "runtime" / "1.0.0";
  // Started as the gateway is: `<runtime>/node ...`, leading its own group.
  Child gateway = start_in_own_group(runtime / "node");
  Stopper stop_gateway{gateway};
  // A process of ours in its own group that is no gateway.
  Child stranger = start_in_own_group(home.path() / "bin" / "sleep");
  Stopper stop_stranger{stranger};
};

TEST_F(GatewayRecordTest, NamesAGatewayOnlyWhenPidGroupAndCommandAllMatch) {
  const pid_t dead = testing_support::dead_pid();
  const pid_t g = gateway.pid();
  struct Case {
    const char* name;
    GatewayRecord record;
    bool running;
  };
  const Case cases[] = {
      {"the gateway", {g, g, runtime, "t"}, true},
      {"the runtime written with a trailing slash", {g, g, runtime.string() + "/", "t"}, true},
      {"another group", {g, stranger.pid(), runtime, "t"}, false},
      {"a process not started from the runtime", {stranger.pid(), stranger.pid(), runtime, "t"}, false},
      {"a folder whose name only begins the runtime's", {g, g, runtime.parent_path() / "1.0", "t"}, false},
      {"a runtime that is no absolute path", {g, g, "runtime/1.0.0", "t"}, false},
      {"an empty runtime", {g, g, "", "t"}, false},
      {"the root folder", {g, g, "/", "t"}, false},
      {"a dead process", {dead, dead, runtime, "t"}, false},
      {"PID 1", {1, 1, runtime, "t"}, false},
      {"PID 0", {0, 0, runtime, "t"}, false},
      {"a negative PID", {-g, -g, runtime, "t"}, false},
      {"ourselves", {::getpid(), ::getpgrp(), runtime, "t"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(brivane::is_recorded_gateway_running(c.record), c.running);
  }
}

TEST_F(GatewayRecordTest, RoundTripsOwnerOnly) {
  GatewayRecord written{gateway.pid(), gateway.pid(), runtime, "2026-01-02T03:04:05+00:00"};
  brivane::write_gateway_record(written);
  struct stat info {};
  ASSERT_EQ(::stat(brivane::gateway_record_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(brivane::gateway_record_path(), home.base_dir() / "daemon" / "gateway.json");
  auto read = brivane::read_gateway_record();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->pid, written.pid);
  EXPECT_EQ(read->pgid, written.pgid);
  EXPECT_EQ(read->runtime_dir, written.runtime_dir);
  EXPECT_EQ(read->started_at, written.started_at);

  guardian_core::write_file_atomic(brivane::gateway_record_path(), R"({"pid":"12"})", 0600);
  EXPECT_FALSE(brivane::read_gateway_record());
  brivane::remove_gateway_record();
  EXPECT_FALSE(fs::exists(brivane::gateway_record_path()));
  brivane::remove_gateway_record();  // nothing there: no error
}

TEST_F(GatewayRecordTest, StartUpStopsTheRecordedGatewayAndSignalsNothingElse) {
  // A record naming another program: nothing is signalled, the record goes.
  brivane::write_gateway_record({stranger.pid(), stranger.pid(), runtime, "t"});
  stop_leftover();
  EXPECT_FALSE(stranger.try_wait().has_value());
  EXPECT_FALSE(fs::exists(brivane::gateway_record_path()));

  // No record at all: nothing happens.
  stop_leftover();
  EXPECT_FALSE(gateway.try_wait().has_value());

  testing_support::LogCapture logs;
  brivane::write_gateway_record({gateway.pid(), gateway.pid(), runtime, "t"});
  stop_leftover();  // the gateway turns into our zombie here: it must count as gone
  auto status = gateway.wait();
  EXPECT_EQ(status.signal(), SIGTERM);
  EXPECT_TRUE(logs.contains("Stopping the gateway an earlier daemon left running"));
  EXPECT_TRUE(logs.contains("Left-over gateway exited"));
  EXPECT_FALSE(stranger.try_wait().has_value());
  EXPECT_FALSE(fs::exists(brivane::gateway_record_path()));
}

// The issue behind a port that moved after a crash: the gateway's main process ends at once on SIGTERM while
// another process of its group still holds the port for a moment. Start-up must wait for the whole group, and
// a group whose main process is already gone is still the recorded gateway's.
TEST(LeftOverGatewayGroup, CountsAsGoneOnlyWhenEveryMemberIs) {
  testing_support::TempHome home;
  const fs::path runtime = home.base_dir() / "runtime" / "1.0.0";
  fs::create_directories(runtime);
  // `<runtime>/node` is a shell here, so that its group holds a member that outlives it.
  fs::copy_file("/bin/sh", runtime / "node");
  fs::permissions(runtime / "node", fs::perms::owner_all);
  const std::string node = (runtime / "node").string();
  // The member: on SIGTERM it lingers 300 ms before it ends.
  const std::string member = "\"" + node + "\" -c 'trap \"sleep 0.3; exit 0\" TERM; while :; do sleep 0.05; done'";

  struct Case {
    const char* name;
    bool leader_gone_before;  // killed alone before start-up looks: only the member is left
  };
  for (const Case& c : {Case{"leader and member running", false}, Case{"only the member left", true}}) {
    SCOPED_TRACE(c.name);
    guardian_core::ProcessSpec spec;
    spec.program = node;
    spec.args = {"-c", member + " & wait"};
    spec.stdout_io = guardian_core::Stdio::null();
    spec.stderr_io = guardian_core::Stdio::null();
    spec.new_process_group = true;
    Child leader = guardian_core::spawn(spec);
    const pid_t pgid = leader.pid();
    struct KillGroup {
      Child& leader;
      ~KillGroup() {
        ::killpg(leader.pid(), SIGKILL);
        leader.wait();
      }
    } kill_group{leader};
    ASSERT_TRUE(testing_support::eventually([&] { return guardian_core::live_group_members(pgid).size() >= 2; }));
    if (c.leader_gone_before) {
      leader.kill(SIGKILL);
      ASSERT_TRUE(testing_support::eventually([&] {
        auto members = guardian_core::live_group_members(pgid);
        return std::find(members.begin(), members.end(), pgid) == members.end();
      }));
    }

    const GatewayRecord record{pgid, pgid, runtime, "t"};
    EXPECT_TRUE(brivane::is_recorded_gateway_running(record));
    testing_support::LogCapture logs;
    brivane::write_gateway_record(record);
    stop_leftover();
    EXPECT_TRUE(logs.contains("Left-over gateway exited"));
    EXPECT_FALSE(guardian_core::process_group_alive(pgid)) << "start-up went on while the group held on";
    EXPECT_FALSE(fs::exists(brivane::gateway_record_path()));
  }
}

}  // namespace
