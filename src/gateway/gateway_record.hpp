// `daemon/gateway.json`: which gateway this home's daemon runs. The gateway leads a process group of its own
// and so outlives a daemon killed without unwinding; the record lets the next daemon stop it, so that a home
// never has two gateways (nor a port that walks up with every crash).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace brivane {

// How long a gateway, the members of its process group included, is given to obey SIGTERM before its group is
// killed.
inline constexpr std::chrono::seconds kGatewayStopLimit{15};
// How long the members of a group are waited for after its SIGKILL.
inline constexpr std::chrono::seconds kGatewayKillLimit{5};

// The clock the waits of a gateway stop are measured by. Empty members mean the steady clock and a steady
// timer; a test swaps in a clock of its own.
struct StopClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  // Waits for the duration (or returns sooner: every wait asks again afterwards).
  std::function<boost::asio::awaitable<void>(std::chrono::steady_clock::duration)> pause;

  std::chrono::steady_clock::time_point read() const;
  boost::asio::awaitable<void> wait(std::chrono::steady_clock::duration duration) const;
};

// Polls until no member of process group `pgid` lives (zombies aside) or `deadline` has come; whether the
// group is gone. The group's leader alone says too little: it can be a zombie (its main thread ended) while
// its other threads, or other members of its group, still hold the gateway's port. Polled at growing steps, so
// that a group that goes at once is seen at once.
boost::asio::awaitable<bool> wait_until_group_gone(pid_t pgid, std::chrono::steady_clock::time_point deadline,
                                                   const StopClock& clock = {});

struct GatewayRecord {
  pid_t pid = 0;
  pid_t pgid = 0;
  std::filesystem::path runtime_dir;  // absolute, as in the gateway's command line
  std::string started_at;             // RFC 3339
};

// `daemon_dir()/gateway.json`.
std::filesystem::path gateway_record_path();

// Writes {pid, pgid, runtime_dir, started_at} (mode 0600, temporary file + rename). Throws the OS error.
void write_gateway_record(const GatewayRecord& record);
// The record on disk; none when there is none or it is not such a record.
std::optional<GatewayRecord> read_gateway_record();
// Removes the record; a missing one is no error, other failures are ignored.
void remove_gateway_record() noexcept;

// Whether the record still names that gateway: the process, or when it is gone or a zombie another living
// member of its group, exists (signal 0), is no zombie, is in process group `pgid`, and has a command line
// (`ps -o command=`) that contains "<runtime_dir>/". Anything else (a PID reused by another program, a record
// of nonsense) is no gateway of ours.
bool is_recorded_gateway_running(const GatewayRecord& record);

// At start-up, before a new gateway is started: when the record names a gateway that still runs, stops its
// group as a gateway is stopped (SIGTERM, up to 15 s, then SIGKILL); nothing else is ever signalled. The
// gateway counts as gone only once no member of its group lives (zombies aside), since any of them may still
// hold its port. The record is removed in every case. Blocks on `ps` between its waits.
boost::asio::awaitable<void> stop_leftover_gateway();

}  // namespace brivane
