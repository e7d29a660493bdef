/*
 * Runs real programs through run_command and spawn to check how a ProcessSpec shapes a child. It
 * covers captured stdout and stderr with exit status, arguments passed without a shell, and
 * timeouts that kill the child. It also checks the child's signal state, descriptors, working
 * directory, environment edits and output to a shared file. The Child test covers process groups,
 * try_wait, kill and reaping, and the last test covers utf8_lossy and is_valid_utf8.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "guardian_core/util/error.hpp"
#include "guardian_core/util/fs.hpp"
#include "guardian_core/platform/process.hpp"

namespace {

namespace fs = std::filesystem;
using guardian_core::ProcessSpec;
using guardian_core::run_command;
using guardian_core::Stdio;
using namespace std::chrono_literals;

// Only program and args are set; every other field keeps its default.
ProcessSpec spec_of(std::string program, std::vector<std::string> args) {
  ProcessSpec spec;
  spec.program = std::move(program);
  spec.args = std::move(args);
  return spec;
}

// Splits on newlines with no trailing empty entry, so whole lines can be matched exactly.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool contains_line(const std::string& text, const std::string& wanted) {
  for (const auto& l : lines(text))
    if (l == wanted) return true;
  return false;
}

TEST(RunCommand, CapturesBothStreamsAndTheExitCode) {
  auto out = run_command("sh", {"-c", "printf out; printf err >&2; exit 3"});
  EXPECT_EQ(out.stdout_bytes, "out");
  EXPECT_EQ(out.stderr_bytes, "err");
  // A non-zero exit code means success is false; to_string gives the text form shown.
  EXPECT_EQ(out.status.code(), 3);
  EXPECT_FALSE(out.success());
  EXPECT_EQ(out.status.to_string(), "exit status: 3");
  EXPECT_TRUE(run_command("true", {}).success());
}

TEST(RunCommand, DrainsLargeOutputOnBothPipesWithoutStalling) {
  // Either pipe alone overflows its buffer; reading one after the other would dead-lock.
  auto out = run_command("sh", {"-c", "head -c 300000 /dev/zero >&2; head -c 300000 /dev/zero"});
  EXPECT_TRUE(out.success());
  EXPECT_EQ(out.stdout_bytes.size(), 300000u);
  EXPECT_EQ(out.stderr_bytes.size(), 300000u);
}

// Each argument reaches the child as one argv entry. printf reuses "%s|" per argument, so spaces,
// $, ; and * arrive untouched.
TEST(RunCommand, PassesArgumentsVerbatimWithoutAShell) {
  auto out = run_command("printf", {"%s|", "a b", "$HOME", ";rm -rf x", "*", "'q'"});
  EXPECT_EQ(out.stdout_bytes, "a b|$HOME|;rm -rf x|*|'q'|");
}

TEST(RunCommand, UnknownProgramIsAnOsError) {
  try {
    run_command("brivane-no-such-program", {});
    FAIL() << "no error";
  } catch (const guardian_core::Error& e) {
    // An unknown program surfaces as guardian_core::Error carrying the OS's reason and errno.
    EXPECT_STREQ(e.what(), "No such file or directory (os error 2)");
  }
}

TEST(RunCommand, TimeLimitKillsTheChildEvenWhenAGrandchildHoldsThePipes) {
  for (bool group : {false, true}) {
    // The background sleep inherits the pipes, so waiting for end of file alone would take 30 s.
    // The timeout must kill sh with SIGKILL and report timed_out, with and without a new process
    // group.
    ProcessSpec spec = spec_of("sh", {"-c", "sleep 30 & sleep 30"});
    spec.timeout = 200ms;
    spec.new_process_group = group;
    auto out = run_command(spec);
    EXPECT_TRUE(out.timed_out) << group;
    EXPECT_EQ(out.status.signal(), SIGKILL) << group;
    EXPECT_FALSE(out.success());
  }
  ProcessSpec quiet = spec_of("sleep", {"30"});
  // With no pipes to read, the time limit alone must still end the child.
  quiet.stdout_io = Stdio::null();
  quiet.stderr_io = Stdio::null();
  quiet.timeout = 100ms;
  EXPECT_TRUE(run_command(quiet).timed_out);
}

TEST(RunCommand, WithinTheLimitIsNotATimeout) {
  ProcessSpec spec = spec_of("sh", {"-c", "echo done"});
  // The limit is far above the command's run time, so the run must not count as a timeout.
  spec.timeout = 10s;
  auto out = run_command(spec);
  EXPECT_FALSE(out.timed_out);
  EXPECT_TRUE(out.success());
  EXPECT_EQ(out.stdout_bytes, "done\n");
}

// What the kernel says about the child's own signal state.
std::string status_field(const std::string& status, const std::string& name) {
  // Returns what follows "Name:", including the leading tab, or an empty string when the field is
  // missing.
  for (const auto& l : lines(status))
    if (l.rfind(name + ":", 0) == 0) return l.substr(name.size() + 1);
  return "";
}

TEST(Spawn, ChildStartsWithDefaultDispositionsAndAnEmptyMask) {
  if (!fs::exists("/proc/self/status")) GTEST_SKIP() << "needs /proc";
  // A daemon that blocks SIGTERM in a thread, or ignores a signal, must not hand that on: the gateway would
  // never see our SIGTERM and every stop would end in SIGKILL.
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigset_t old_mask;
  // SIGTERM is blocked and SIGUSR2 ignored only around the spawn; both are restored right after.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
  auto old_usr2 = ::signal(SIGUSR2, SIG_IGN);
  auto out = run_command("cat", {"/proc/self/status"});
  ::signal(SIGUSR2, old_usr2);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);

  ASSERT_TRUE(out.success());
  // The child's blocked mask must be empty.
  EXPECT_EQ(status_field(out.stdout_bytes, "SigBlk"), "\t0000000000000000");
  // Signals 32 and 33 are the C library's own (its spawn leaves them ignored, and every program linked with it
  // takes them back at start); the standard signals 1..31 must all be at their defaults.
  auto ignored = std::stoull(status_field(out.stdout_bytes, "SigIgn"), nullptr, 16);
  // The mask 0x7FFFFFFF holds bits for signals 1 to 31; signals 32 and 33 are allowed to stay
  // ignored.
  EXPECT_EQ(ignored & 0x7FFFFFFFull, 0u) << std::hex << ignored;
}

TEST(Spawn, NoDescriptorOfOursLeaksIntoTheChild) {
  if (!fs::exists("/proc/self/fd")) GTEST_SKIP() << "needs /proc";
  // A descriptor some library opened without close-on-exec.
  int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  // dup2 creates descriptor 57 without close-on-exec, which is what a careless library would leave
  // behind.
  ASSERT_EQ(::dup2(fd, 57), 57);
  ::close(fd);
  auto out = run_command("ls", {"-1", "/proc/self/fd"});
  ::close(57);
  ASSERT_TRUE(out.success());
  EXPECT_FALSE(contains_line(out.stdout_bytes, "57")) << out.stdout_bytes;
  // The child's own stdout, descriptor 1, shows that the listing itself worked.
  EXPECT_TRUE(contains_line(out.stdout_bytes, "1"));
}

TEST(Spawn, WorkingDirectoryAndEnvironment) {
  // The directory name holds spaces, so the working directory must not be split.
  fs::path dir = fs::temp_directory_path() / fs::path("brivane process test " + std::to_string(::getpid()));
  fs::create_directories(dir);
  ::setenv("BRIVANE_PACK_ENCRYPTION_KEY_HEX", "secret", 1);
  ::setenv("BRIVANE_PROCESS_TEST_KEEP", "kept", 1);
  ::setenv("BRIVANE_PROCESS_TEST_DROP", "dropped", 1);
  ::setenv("BRIVANE_PROCESS_TEST_OVERRIDE", "old", 1);

  ProcessSpec spec = spec_of("sh", {"-c", "pwd; env"});
  spec.cwd = dir;
  // env_remove drops exact names, while env_remove_prefixes drops every name starting with the
  // prefix, including the key variable set above.
  spec.env_remove = {"BRIVANE_PROCESS_TEST_DROP"};
  spec.env_remove_prefixes = {"BRIVANE_PACK_"};
  spec.set_env("BRIVANE_PROCESS_TEST_OVERRIDE", "first");
  // A second set_env for the same name replaces the first.
  spec.set_env("BRIVANE_PROCESS_TEST_OVERRIDE", "new");
  spec.set_env("BRIVANE_PROCESS_TEST_ADDED", "a=b c");
  auto out = run_command(spec);
  ::unsetenv("BRIVANE_PACK_ENCRYPTION_KEY_HEX");
  fs::remove_all(dir);

  ASSERT_TRUE(out.success()) << out.stderr_bytes;
  auto l = lines(out.stdout_bytes);
  ASSERT_FALSE(l.empty());
  // The first output line comes from pwd.
  EXPECT_EQ(fs::path(l[0]), dir);
  EXPECT_TRUE(contains_line(out.stdout_bytes, "BRIVANE_PROCESS_TEST_KEEP=kept"));
  EXPECT_TRUE(contains_line(out.stdout_bytes, "BRIVANE_PROCESS_TEST_OVERRIDE=new"));
  EXPECT_FALSE(contains_line(out.stdout_bytes, "BRIVANE_PROCESS_TEST_OVERRIDE=first"));
  EXPECT_TRUE(contains_line(out.stdout_bytes, "BRIVANE_PROCESS_TEST_ADDED=a=b c"));
  EXPECT_EQ(out.stdout_bytes.find("BRIVANE_PROCESS_TEST_DROP"), std::string::npos);
  EXPECT_EQ(out.stdout_bytes.find("BRIVANE_PACK_"), std::string::npos);

  ProcessSpec bare = spec_of("/usr/bin/env", {});
  // Without inheritance the child's environment holds only what set_env added.
  bare.inherit_env = false;
  bare.set_env("ONLY", "this");
  EXPECT_EQ(run_command(bare).stdout_bytes, "ONLY=this\n");
}

TEST(Spawn, OutputToAFileSharesOneOpenFile) {
  fs::path file = fs::temp_directory_path() / ("brivane-process-log-" + std::to_string(::getpid()));
  guardian_core::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd);
  ProcessSpec spec = spec_of("sh", {"-c", "echo one; echo two >&2; echo three"});
  // Both streams share one descriptor, so the child's writes interleave in the order they happen.
  spec.stdout_io = Stdio::file(fd.get());
  spec.stderr_io = Stdio::file(fd.get());
  // The parent's descriptor is close-on-exec, yet the child still gets it as its stdout and
  // stderr.
  auto child = guardian_core::spawn(spec);
  EXPECT_TRUE(child.wait().success());
  EXPECT_EQ(guardian_core::read_file(file), "one\ntwo\nthree\n");
  fs::remove(file);
}

TEST(Child, NewGroupTryWaitKillAndDropLeavesTheProcessRunning) {
  ProcessSpec spec = spec_of("sleep", {"30"});
  spec.new_process_group = true;
  spec.stdout_io = Stdio::null();
  spec.stderr_io = Stdio::null();
  pid_t pid = -1;
  {
    auto child = guardian_core::spawn(spec);
    pid = child.pid();
    // In a new process group the group id equals the child's pid.
    EXPECT_EQ(::getpgid(pid), pid);
    // try_wait on a running child returns no status instead of blocking.
    EXPECT_FALSE(child.try_wait().has_value());
  }
  // The handle is gone; the process is not.
  EXPECT_EQ(::kill(pid, 0), 0);
  ::kill(pid, SIGKILL);
  int raw = 0;
  EXPECT_EQ(::waitpid(pid, &raw, 0), pid);

  auto child = guardian_core::spawn(spec);
  // to_group sends the signal to the child's whole process group.
  EXPECT_TRUE(child.kill(SIGTERM, /*to_group=*/true));
  auto status = child.wait();
  EXPECT_EQ(status.signal(), SIGTERM);
  EXPECT_EQ(status.to_string(), "signal: 15 (SIGTERM)");
  // After wait, try_wait returns the same stored status.
  EXPECT_EQ(child.try_wait()->raw(), status.raw());  // cached
  EXPECT_FALSE(child.kill(SIGKILL));                 // never after reaping: the PID may be someone else's
}

TEST(Utf8, LossyDecodingReplacesMaximalSubparts) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::string out;
  };
  // A truncated but well-begun sequence becomes one replacement character. A byte that can start
  // no valid sequence, such as an overlong lead, a surrogate's bytes or bytes above U+10FFFF,
  // becomes one replacement per byte.
  const Case cases[] = {
      {"", ""},
      {"plain 1.2.0", "plain 1.2.0"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\x80z", "a" + fffd + "z"},                  // lone continuation byte
      {"\xE2\x82", fffd},                             // truncated at the end: one replacement
      {"\xF0\x9F\x98" "A", fffd + "A"},               // truncated before ASCII
      {"\xC0\xAF", fffd + fffd},                      // overlong lead byte
      {"\xED\xA0\x80", fffd + fffd + fffd},           // surrogate
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"\xFF", fffd},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(guardian_core::utf8_lossy(c.in), c.out) << c.in;
    // Text counts as valid exactly when lossy decoding leaves it unchanged.
    EXPECT_EQ(guardian_core::is_valid_utf8(c.in), c.in == c.out) << c.in;
  }
}

}  // namespace
