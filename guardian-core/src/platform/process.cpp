/*
 * Launches and supervises child processes. spawn builds posix_spawn attributes that reset every
 * signal handler and mask, adds one file action per standard stream, builds a filtered
 * environment, and returns a Child that holds the pid and the parent's read ends of any output
 * pipes. Child caches the wait status after reaping, so later waits and signals never reach a
 * reused pid. run_command calls spawn, drains both pipes with poll until each reaches end of file
 * or the deadline passes, then reaps the child. list_process runs ps for a single pid and splits
 * the first line of its output.
 */
#include "guardian_core/platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "guardian_core/util/error.hpp"

// The parent's environment, copied by child_environment when inherit_env is set.
extern char** environ;

namespace guardian_core {

namespace {

using Clock = std::chrono::steady_clock;

// posix_spawn reports failures as a return value, not through errno.
void check_spawn(int rc) {
  // Zero means success; any other value is itself the error number and is passed on as it is.
  if (rc != 0) throw_os_error(rc);
}

// Owns one posix_spawnattr_t. The constructor throws if init fails, so the destructor only ever
// sees an initialised object; copying is deleted because two copies would destroy the same
// attributes twice.
class SpawnAttributes {
 public:
  SpawnAttributes() { check_spawn(posix_spawnattr_init(&attr_)); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// Owns one posix_spawn_file_actions_t, with the same init, destroy and no-copy rules as
// SpawnAttributes.
class FileActions {
 public:
  FileActions() { check_spawn(posix_spawn_file_actions_init(&actions_)); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// The part of a "NAME=value" entry before the first '='; an entry with no '=' is all name.
std::string_view env_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// Example: env_remove {"FOO"}, env_remove_prefixes {"LC_"}, env_set {PATH=/x}. The inherited FOO,
// LC_ALL and PATH are dropped, then "PATH=/x" is appended, so each name in env_set appears exactly
// once, with its new value.
std::vector<std::string> child_environment(const ProcessSpec& spec) {
  auto removed = [&](std::string_view name) {
    for (const auto& n : spec.env_remove)
      if (n == name) return true;
    for (const auto& p : spec.env_remove_prefixes)
      if (name.starts_with(p)) return true;
    for (const auto& [n, v] : spec.env_set)
      if (n == name) return true;
    return false;
  };
  std::vector<std::string> env;
  if (spec.inherit_env) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      std::string_view entry(*e);
      if (!removed(env_name(entry))) env.emplace_back(entry);
    }
  }
  for (const auto& [name, value] : spec.env_set) {
    // Also drops an earlier env_set entry of the same name, so when env_set names a variable
    // twice, the later value wins.
    std::erase_if(env, [&](const std::string& entry) { return env_name(entry) == name; });
    env.push_back(name + "=" + value);
  }
  return env;
}

// The pointers point into each string's buffer, so `strings` must outlive the result and must not
// change size. The trailing nullptr ends the array, as argv and envp require.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Adds the file action for one standard stream; returns the parent's read end for a pipe.
UniqueFd route_stream(FileActions& actions, const Stdio& io, int target, std::vector<UniqueFd>& parent_ends) {
  switch (io.kind) {
    case Stdio::Kind::Inherit:
#ifdef __APPLE__
      // POSIX_SPAWN_CLOEXEC_DEFAULT would close this stream in the child unless it is inherited
      // explicitly. Elsewhere, descriptors 0 to 2 stay open anyway.
      check_spawn(posix_spawn_file_actions_addinherit_np(actions.get(), target));
#endif
      return {};
    case Stdio::Kind::Null:
      // Read-only for stdin and write-only for the two output streams.
      check_spawn(posix_spawn_file_actions_addopen(actions.get(), target, "/dev/null",
                                                   target == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0));
      return {};
    case Stdio::Kind::Fd:
      // The caller keeps ownership of io.fd; the child only gets a copy on `target`.
      check_spawn(posix_spawn_file_actions_adddup2(actions.get(), io.fd, target));
      return {};
    case Stdio::Kind::Pipe: {
      if (target == STDIN_FILENO) throw Error("A piped standard input is not supported");
      UniqueFd write_end;
      // The parent's copy of the write end lives in parent_ends only until spawn returns. After
      // that, only the child holds writers, so the read end reaches end of file when the child and
      // its descendants close the stream.
      UniqueFd read_end = open_pipe(write_end);
      check_spawn(posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), target));
      parent_ends.push_back(std::move(write_end));
      return read_end;
    }
  }
  return {};
}

// Appends one read's worth of bytes. It returns true while more may come, including when nothing
// is ready yet (EAGAIN), and false once fd has been closed.
bool read_some(UniqueFd& fd, std::string& out) {
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    // After the reset the descriptor is false, so run_command's loop stops polling it.
    fd.reset();  // end of file or a read error: nothing more will come
    return false;
  }
}

// Names only the common signals; for any other, nullptr makes to_string print the number alone.
const char* signal_name(int sig) {
  switch (sig) {
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    case SIGQUIT: return "SIGQUIT";
    case SIGILL: return "SIGILL";
    case SIGTRAP: return "SIGTRAP";
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGKILL: return "SIGKILL";
    case SIGUSR1: return "SIGUSR1";
    case SIGSEGV: return "SIGSEGV";
    case SIGUSR2: return "SIGUSR2";
    case SIGPIPE: return "SIGPIPE";
    case SIGALRM: return "SIGALRM";
    case SIGTERM: return "SIGTERM";
    default: return nullptr;
  }
}

}  // namespace

// Only a normal exit with code 0 counts; death by a signal never does.
bool ExitStatus::success() const noexcept { return WIFEXITED(raw_) && WEXITSTATUS(raw_) == 0; }

std::optional<int> ExitStatus::code() const noexcept {
  if (WIFEXITED(raw_)) return WEXITSTATUS(raw_);
  return std::nullopt;
}

std::optional<int> ExitStatus::signal() const noexcept {
  if (WIFSIGNALED(raw_)) return WTERMSIG(raw_);
  return std::nullopt;
}

// For example, an exit with code 3 gives "exit status: 3", and a death by signal 9 gives "signal:
// 9 (SIGKILL)".
std::string ExitStatus::to_string() const {
  if (auto c = code()) return fmt::format("exit status: {}", *c);
  if (auto s = signal()) {
    if (const char* name = signal_name(*s)) return fmt::format("signal: {} ({})", *s, name);
    return fmt::format("signal: {}", *s);
  }
  return fmt::format("unrecognised wait status: {}", raw_);
}

// Once the child is reaped its status is cached, and waitpid is never called again, because the
// pid may already belong to another process. A result of 0 means the child is still running.
std::optional<ExitStatus> Child::try_wait() {
  if (status_) return status_;
  int raw = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) {
      status_ = ExitStatus(raw);
      return status_;
    }
    if (r == 0) return std::nullopt;
    if (errno == EINTR) continue;
    throw_os_error();
  }
}

// Blocks until the child exits. It shares try_wait's cache, so a status seen by either one is
// returned without another wait.
ExitStatus Child::wait() {
  if (status_) return *status_;
  int raw = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &raw, 0);
    if (r == pid_) {
      status_ = ExitStatus(raw);
      return *status_;
    }
    if (errno == EINTR) continue;
    throw_os_error();
  }
}

// Sends nothing once the child is reaped, since its pid may have been reused. With to_group, the
// pid is used as the group id, which matches only for children spawned with new_process_group.
bool Child::kill(int signal, bool to_group) noexcept {
  if (status_ || pid_ <= 0) return false;
  return (to_group ? ::killpg(pid_, signal) : ::kill(pid_, signal)) == 0;
}

Child spawn(const ProcessSpec& spec) {
  SpawnAttributes attr;
  FileActions actions;

  // A handler or a blocked signal inherited from the daemon would change how the child reacts to our own
  // SIGTERM: every child starts from the defaults.
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  // Every signal is set back to its default action, and no signal is blocked.
  check_spawn(posix_spawnattr_setsigdefault(attr.get(), &all));
  check_spawn(posix_spawnattr_setsigmask(attr.get(), &none));
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (spec.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 makes the child's group id equal to its own pid, which Child::kill relies on when it
    // signals the whole group.
    check_spawn(posix_spawnattr_setpgroup(attr.get(), 0));
  }
#ifdef __APPLE__
  // Everything not passed on explicitly is closed in the child.
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
  // The attributes set above take effect only when their flags are set here.
  check_spawn(posix_spawnattr_setflags(attr.get(), flags));

  std::vector<UniqueFd> child_ends;  // closed here once the child has its copies
  // The return value is dropped because stdin can never be a pipe.
  route_stream(actions, spec.stdin_io, STDIN_FILENO, child_ends);
  UniqueFd out = route_stream(actions, spec.stdout_io, STDOUT_FILENO, child_ends);
  UniqueFd err = route_stream(actions, spec.stderr_io, STDERR_FILENO, child_ends);
  // Applied in the child before exec.
  if (spec.cwd) check_spawn(posix_spawn_file_actions_addchdir_np(actions.get(), spec.cwd->c_str()));
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Our own descriptors are close-on-exec; this also covers any that a library opened without the flag.
  check_spawn(posix_spawn_file_actions_addclosefrom_np(actions.get(), 3));
#endif

  std::vector<std::string> argv_strings;
  argv_strings.reserve(spec.args.size() + 1);
  // argv[0] is the program exactly as given.
  argv_strings.push_back(spec.program);
  argv_strings.insert(argv_strings.end(), spec.args.begin(), spec.args.end());
  std::vector<std::string> env_strings = child_environment(spec);
  std::vector<char*> argv = pointers(argv_strings);
  std::vector<char*> envp = pointers(env_strings);

  pid_t pid = -1;
  check_spawn(::posix_spawnp(&pid, spec.program.c_str(), actions.get(), attr.get(), argv.data(), envp.data()));
  // child_ends is destroyed on return, which closes the parent's copies of the pipe write ends.
  return Child(pid, std::move(out), std::move(err));
}

ProcessOutput run_command(const ProcessSpec& spec) {
  Child child = spawn(spec);
  ProcessOutput output;
  std::optional<Clock::time_point> deadline;
  if (spec.timeout) deadline = Clock::now() + *spec.timeout;

  // When the child has its own group, the whole group is killed, so grandchildren that still hold
  // the pipes die too.
  auto kill_child = [&] {
    child.kill(SIGKILL, spec.new_process_group);
    output.timed_out = true;
  };
  // -1 makes poll wait with no limit. The remaining time is rounded up, so 1.2 ms left becomes 2
  // rather than 1, and the loop does not wake just before the deadline.
  auto remaining_ms = [&]() -> int {
    if (!deadline) return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
  };

  UniqueFd& out = child.stdout_pipe();
  UniqueFd& err = child.stderr_pipe();
  // Runs until read_some has closed both pipes at end of file or on error.
  while (out || err) {
    // Rebuilt on each pass because a closed pipe drops out; index i ties fds[i] to its output
    // string and its descriptor.
    pollfd fds[2];
    nfds_t n = 0;
    std::string* sinks[2];
    UniqueFd* owners[2];
    if (out) {
      fds[n] = {out.get(), POLLIN, 0};
      sinks[n] = &output.stdout_bytes;
      owners[n++] = &out;
    }
    if (err) {
      fds[n] = {err.get(), POLLIN, 0};
      sinks[n] = &output.stderr_bytes;
      owners[n++] = &err;
    }
    int ready = ::poll(fds, n, remaining_ms());
    if (ready < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      kill_child();
      // Reaps the killed child before throwing, so it does not linger as a zombie.
      child.wait();
      throw_os_error(e);
    }
    if (ready == 0) {
      // Out of time: a grandchild may still hold the pipes open, so stop reading rather than wait for EOF.
      kill_child();
      out.reset();
      err.reset();
      break;
    }
    // Non-zero revents include POLLHUP and POLLERR; the read that follows then gets end of file or
    // an error and closes the descriptor.
    for (nfds_t i = 0; i < n; ++i)
      if (fds[i].revents != 0) read_some(*owners[i], *sinks[i]);
  }

  // Covers a child whose output was not piped or whose pipes closed before it exited; after a
  // timeout the child has already been killed.
  if (deadline && !output.timed_out) {
    // No pipes (or both closed early): wait for the exit within what is left of the limit.
    while (!child.try_wait()) {
      if (Clock::now() >= *deadline) {
        kill_child();
        break;
      }
      // Checks every 5 ms until the child exits or the deadline passes.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // Always reaps the child, so every path returns with status set.
  output.status = child.wait();
  return output;
}

// Runs a program with default settings apart from its arguments and the optional time limit.
ProcessOutput run_command(std::string program, std::vector<std::string> args,
                          std::optional<std::chrono::milliseconds> timeout) {
  ProcessSpec spec;
  spec.program = std::move(program);
  spec.args = std::move(args);
  spec.timeout = timeout;
  return run_command(spec);
}

// The trailing '=' on each -o leaves ps's header empty. Any exception or failure from ps gives
// nullopt. For example, the first non-blank line "S   /usr/bin/foo --x" gives stat "S" and column
// "/usr/bin/foo --x".
std::optional<ProcessListing> list_process(pid_t pid, std::string_view column) {
  ProcessOutput ps;
  try {
    ps = run_command("ps", {"-o", "stat=", "-o", fmt::format("{}=", column), "-p", std::to_string(pid)},
                     std::chrono::seconds(10));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!ps.success()) return std::nullopt;
  std::string text = utf8_lossy(ps.stdout_bytes);
  std::string_view rest(text);
  std::string_view line;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    line = trim_unicode_space(rest.substr(0, nl));
    if (!line.empty()) break;
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
  }
  if (line.empty()) return std::nullopt;
  size_t split = line.find_first_of(" \t");
  // A line with only the stat field gives nullopt.
  if (split == std::string_view::npos) return std::nullopt;
  return ProcessListing{std::string(line.substr(0, split)), std::string(trim_unicode_space(line.substr(split)))};
}

}  // namespace guardian_core
