// The single-instance lock: a PID file `daemon/brivane.pid` naming the running daemon, checked against the
// process table. The daemon run holds a `PidLock` for its whole life.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace brivane {

// `daemon_dir()/brivane.pid`; throws "Cannot determine home directory".
std::filesystem::path pid_file_path();

class PidLock {
 public:
  // Writes this process's PID into the PID file. Throws "Another brivane-daemon is already running (PID {}).
  // Kill it first or remove {}" when the file names another live daemon (the file is left as it is); a file
  // naming anything else, or holding no number, is replaced. Starters are serialised by an advisory lock on
  // the daemon folder, so of two daemons started at the same moment exactly one wins.
  static PidLock acquire();

  PidLock(PidLock&& other) noexcept;
  PidLock& operator=(PidLock&& other) noexcept;
  PidLock(const PidLock&) = delete;
  PidLock& operator=(const PidLock&) = delete;
  // Removes the PID file while it still holds this process's PID (a file another daemon wrote since stays); a
  // failure is reported on standard error only.
  ~PidLock();

  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  explicit PidLock(std::filesystem::path path) : path_(std::move(path)) {}
  void release() noexcept;
  std::filesystem::path path_;  // empty once moved from
};

// The PID in the PID file (surrounding white space allowed), or none when it is missing or holds no number.
std::optional<std::uint32_t> read_pid();

// Whether `pid` is another live, non-zombie process whose executable is named "brivane-daemon". PIDs outside
// 1..INT_MAX and this process's own PID are never alive (and never signalled: 0 or -1 would address a whole
// group or every process).
bool is_daemon_process_alive(std::uint32_t pid);

}  // namespace brivane
