// The one way this program starts other programs: the gateway and every outside tool (`openclaw`, `launchctl`,
// `ps`, `lsof`, `tar`, ...). A program is started from an argument vector with `posix_spawnp`, never through a
// shell, so no argument is ever parsed as shell syntax. Every child starts with default signal dispositions and
// an empty signal mask, and inherits no descriptor of ours beyond its standard input, output and error.
#pragma once

#include "guardian_core/util/text.hpp"
#include "guardian_core/util/unique_fd.hpp"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace guardian_core {

// Where one of the child's standard streams goes.
struct Stdio {
  enum class Kind { Inherit, Null, Pipe, Fd };
  Kind kind = Kind::Null;
  int fd = -1;  // Kind::Fd only: borrowed, must stay open until the spawn returns

  static Stdio inherit() { return {Kind::Inherit, -1}; }
  static Stdio null() { return {Kind::Null, -1}; }
  // stdout/stderr: captured (run_command) or readable from the Child; stdin: not supported.
  static Stdio pipe() { return {Kind::Pipe, -1}; }
  static Stdio file(int fd) { return {Kind::Fd, fd}; }
};

struct ProcessSpec {
  // A bare name is looked up through the daemon's PATH; a name holding "/" is used as a path (relative paths
  // are resolved against `cwd` when one is given, so pass absolute paths with a working directory).
  std::string program;
  std::vector<std::string> args;  // argv[1..]; argv[0] is `program`
  std::optional<std::filesystem::path> cwd;
  // The child's environment is ours (or empty when `inherit_env` is false), less every variable named in
  // `env_remove` or starting with one of `env_remove_prefixes`, then with `env_set` applied in order.
  bool inherit_env = true;
  std::vector<std::string> env_remove;
  std::vector<std::string> env_remove_prefixes;
  std::vector<std::pair<std::string, std::string>> env_set;
  Stdio stdin_io = Stdio::null();
  Stdio stdout_io = Stdio::pipe();
  Stdio stderr_io = Stdio::pipe();
  // The child leads a new process group (its group id equals its PID), so signals can reach its descendants.
  bool new_process_group = false;
  // run_command only: after this long the child (its group, with `new_process_group`) is sent SIGKILL.
  std::optional<std::chrono::milliseconds> timeout;

  void set_env(std::string name, std::string value) { env_set.emplace_back(std::move(name), std::move(value)); }
};

// How a child ended: the raw wait status, read through the W* macros.
class ExitStatus {
 public:
  explicit ExitStatus(int wait_status) noexcept : raw_(wait_status) {}
  // Exited normally with status 0.
  bool success() const noexcept;
  std::optional<int> code() const noexcept;    // when it exited normally
  std::optional<int> signal() const noexcept;  // when a signal ended it
  int raw() const noexcept { return raw_; }
  // "exit status: 0" or "signal: 9 (SIGKILL)".
  std::string to_string() const;

 private:
  int raw_;
};

struct ProcessOutput {
  ExitStatus status{0};
  std::string stdout_bytes;
  std::string stderr_bytes;
  bool timed_out = false;

  // Started, exited normally with status 0 and was not stopped by the time limit.
  bool success() const noexcept { return !timed_out && status.success(); }
};

// A started child. Move-only; dropping it closes its pipes but neither signals nor waits for the process.
class Child {
 public:
  Child(pid_t pid, UniqueFd stdout_pipe, UniqueFd stderr_pipe) noexcept
      : pid_(pid), stdout_(std::move(stdout_pipe)), stderr_(std::move(stderr_pipe)) {}
  Child(Child&&) noexcept = default;
  Child& operator=(Child&&) noexcept = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() = default;

  pid_t pid() const noexcept { return pid_; }
  // The exit status once reaped (cached), or none while it runs. Does not block. Throws the OS error when the
  // question cannot be asked (e.g. someone else reaped it).
  std::optional<ExitStatus> try_wait();
  // Blocks until the child has ended and reaps it.
  ExitStatus wait();
  // Sends `signal` to the child; to its process group with `to_group`. Never signals after the child was
  // reaped (its PID may belong to another process by then). Returns false when the signal was not sent.
  bool kill(int signal, bool to_group = false) noexcept;

  // The read ends of piped stdout/stderr (empty when not piped). Close-on-exec.
  UniqueFd& stdout_pipe() noexcept { return stdout_; }
  UniqueFd& stderr_pipe() noexcept { return stderr_; }

 private:
  pid_t pid_;
  std::optional<ExitStatus> status_;
  UniqueFd stdout_;
  UniqueFd stderr_;
};

// Starts the program. Throws the OS error of the spawn (e.g. "No such file or directory (os error 2)").
Child spawn(const ProcessSpec& spec);

// Starts the program and waits for it, reading stdout and stderr together (so neither pipe can fill up and
// stall the child) until both close, within `spec.timeout` when given. Standard input defaults to /dev/null.
// Throws the OS error when the program cannot be started; a non-zero exit is not an error here.
ProcessOutput run_command(const ProcessSpec& spec);

// Convenience: `program args...` with captured output and optional time limit.
ProcessOutput run_command(std::string program, std::vector<std::string> args,
                          std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// One process as `ps -o stat= -o <column>= -p <pid>` lists it: its state letters and the column's text.
struct ProcessListing {
  std::string state;
  std::string value;
  bool zombie() const noexcept { return state.find('Z') != std::string::npos; }
};
// Runs that `ps` (through PATH, within 10 s) and reads the first line that is not blank: the text up to its
// first white space is the state, the trimmed rest the column. None when ps cannot be run, fails, or lists
// no such line. REQUIRES: `column` is a ps keyword such as "comm" or "command".
std::optional<ProcessListing> list_process(pid_t pid, std::string_view column);

}  // namespace guardian_core
