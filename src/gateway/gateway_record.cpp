/*
 * Keeps the on-disk record of the running gateway and uses it to stop a gateway that an earlier
 * daemon left behind. write_gateway_record stores pid, pgid, runtime folder and start time as
 * JSON, and read_gateway_record turns any unreadable or incomplete file into none.
 * stop_leftover_gateway reads the record and asks is_recorded_gateway_running whether its process,
 * or another member of its group, still runs from the runtime folder. If so, it signals the group
 * and polls with wait_until_group_gone, whose waits go through StopClock so that a test can drive
 * time.
 */
#include "gateway/gateway_record.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>

#include <nlohmann/json.hpp>

#include "guardian_core/platform/process.hpp"
#include "guardian_core/platform/process_watch.hpp"
#include "guardian_core/util/error.hpp"
#include "guardian_core/util/fs.hpp"
#include "guardian_core/util/log.hpp"
#include "guardian_core/util/sleep.hpp"
#include "host/daemon_config.hpp"

namespace brivane {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kGatewayRecordTarget = "brivane_daemon::gateway";
// The polling step starts at kFirstPoll and doubles up to kPoll: waits of 10, 20, 40, 80, 160 and
// 320 ms, then 500 ms for every later poll.
constexpr auto kPoll = 500ms;

constexpr auto kFirstPoll = 10ms;

// Whether `pid` runs in group `pgid` from the runtime folder (its command line holds `mark`) and is no zombie.
bool runs_from(pid_t pid, pid_t pgid, const std::string& mark) {
  // Signal 0 only checks that the PID exists and may be signalled; a process of another user fails
  // with EPERM and so counts as not ours.
  if (::kill(pid, 0) != 0) return false;
  if (::getpgid(pid) != pgid) return false;
  std::optional<guardian_core::ProcessListing> listed = guardian_core::list_process(pid, "command");
  // A missing listing or a zombie counts as not running.
  if (!listed || listed->zombie()) return false;
  // A substring match on the folder with its trailing slash, so a mark of /opt/rt/ does not match
  // a command under /opt/rt2.
  return listed->value.find(mark) != std::string::npos;
}

}  // namespace

std::chrono::steady_clock::time_point StopClock::read() const {
  return now ? now() : std::chrono::steady_clock::now();
}

asio::awaitable<void> StopClock::wait(std::chrono::steady_clock::duration duration) const {
  if (pause) {
    co_await pause(duration);
  } else {
    co_await guardian_core::sleep_for(duration);
  }
}

asio::awaitable<bool> wait_until_group_gone(pid_t pgid, std::chrono::steady_clock::time_point deadline,
                                            const StopClock& clock) {
  std::chrono::milliseconds step = kFirstPoll;
  for (;;) {
    // The group is checked before the clock, so a group already gone returns true even when the
    // deadline has passed.
    if (!guardian_core::process_group_alive(pgid)) co_return true;
    const auto now = clock.read();
    if (now >= deadline) co_return false;
    // The wait never overshoots the deadline: with 30 ms left and a step of 80 ms it waits 30 ms,
    // and the next pass returns false unless the group is gone by then.
    co_await clock.wait(std::min<std::chrono::steady_clock::duration>(step, deadline - now));
    step = std::min<std::chrono::milliseconds>(step * 2, kPoll);
  }
}

fs::path gateway_record_path() { return daemon_dir() / "gateway.json"; }

void write_gateway_record(const GatewayRecord& record) {
  nlohmann::ordered_json out;
  out["pid"] = record.pid;
  out["pgid"] = record.pgid;
  out["runtime_dir"] = record.runtime_dir.string();
  out["started_at"] = record.started_at;
  fs::path path = gateway_record_path();
  // Creates the daemon folder first, so the first write in a new home succeeds.
  guardian_core::create_dirs(path.parent_path());
  // Compact JSON; invalid UTF-8 in the path is replaced rather than making dump throw.
  guardian_core::write_file_atomic(path, out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), 0600);
}

std::optional<GatewayRecord> read_gateway_record() {
  try {
    // A missing file, bad JSON, a missing key or a value of the wrong type all throw and so end as
    // none.
    nlohmann::json value = nlohmann::json::parse(guardian_core::read_file(gateway_record_path()));
    GatewayRecord record;
    record.pid = value.at("pid").get<pid_t>();
    record.pgid = value.at("pgid").get<pid_t>();
    record.runtime_dir = value.at("runtime_dir").get<std::string>();
    record.started_at = value.at("started_at").get<std::string>();
    return record;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void remove_gateway_record() noexcept {
  try {
    ::unlink(gateway_record_path().c_str());
  } catch (const std::exception&) {
  }
}

bool is_recorded_gateway_running(const GatewayRecord& record) {
  // 0, 1 and negative numbers would address a group of others or every process; ourselves we never stop.
  if (record.pid <= 1 || record.pgid <= 1 || record.pid == ::getpid() || record.pgid == ::getpgrp()) return false;
  const std::string runtime = record.runtime_dir.string();
  // The mark is the folder plus a slash; for the root that is "/", which almost any command line
  // contains.
  if (!record.runtime_dir.is_absolute() || runtime == "/") return false;
  // The slash is appended only when absent, so /x/rt and /x/rt/ both give /x/rt/.
  std::string mark = runtime.ends_with('/') ? runtime : runtime + "/";
  if (runs_from(record.pid, record.pgid, mark)) return true;
  // The main process is gone or a zombie, yet its group may live on: a member started from the runtime folder
  // still holds what the gateway held. A group id is not given to a new process while any member has it, so
  // such a member is the recorded gateway's.
  for (pid_t member : guardian_core::live_group_members(record.pgid)) {
    if (member != record.pid && runs_from(member, record.pgid, mark)) return true;
  }
  return false;
}

asio::awaitable<void> stop_leftover_gateway() {
  std::optional<GatewayRecord> record;
  try {
    record = read_gateway_record();
  } catch (const std::exception&) {
  }
  if (record && is_recorded_gateway_running(*record)) {
    LOG_WARN(kGatewayRecordTarget, "Stopping the gateway an earlier daemon left running", {"pid", record->pid},
             {"pgid", record->pgid});
    ::killpg(record->pgid, SIGTERM);
    // Waits with the default StopClock, so this stop always runs on real time.
    if (co_await wait_until_group_gone(record->pgid, std::chrono::steady_clock::now() + kGatewayStopLimit)) {
      LOG_INFO(kGatewayRecordTarget, "Left-over gateway exited", {"pid", record->pid});
    } else {
      LOG_WARN(kGatewayRecordTarget, "Left-over gateway didn't exit in 15s, sending SIGKILL", {"pid", record->pid});
      ::killpg(record->pgid, SIGKILL);
      co_await wait_until_group_gone(record->pgid, std::chrono::steady_clock::now() + kGatewayKillLimit);
    }
  }
  // Reached on every path: no record, a record naming no gateway of ours, and a group that
  // outlived the wait after SIGKILL.
  remove_gateway_record();
}

}  // namespace brivane
