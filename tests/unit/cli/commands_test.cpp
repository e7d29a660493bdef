/*
 * Tests for the command-line helpers: the gateway status line, the full `show_status` report,
 * runtime verification, restart signalling and errno text. Each test works inside a `TempHome`, so
 * PID files, runtime folders and LaunchAgents entries are created fresh per test. A copy of
 * `/bin/sleep` placed at the daemon's path acts as a live daemon, and the same binary elsewhere
 * acts as an unrelated live process. A loopback server on its own thread plays the gateway, so the
 * status probe runs over a real socket.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "cli/commands.hpp"
#include "host/daemon_config.hpp"
#include "guardian_core/util/error.hpp"
#include "guardian_core/util/fs.hpp"
#include "guardian_core/platform/process.hpp"
#include "child_processes.hpp"
#include "launchctl_fake.hpp"
#include "host/lock.hpp"
#include "log_capture.hpp"
#include "temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using guardian_core::Child;

// Must match exactly the rule printed under the status heading, because the full-report test
// compares the whole output.
constexpr std::string_view kRule = "─────────────────────";

// Answers one GET on a loopback port with a fixed status, or reads the request and never answers (status 0).
class OneShotHttpServer {
 public:
  // The zeroed `sin_port` asks the kernel for a free port, and `getsockname` then reads back which
  // one it chose. The thread starts only after `port_` is set and the socket is listening. Any
  // failed call throws before a thread exists, so the destructor never joins an unstarted thread.
  explicit OneShotHttpServer(unsigned status) : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener_.get(), 4) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      guardian_core::throw_os_error();
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, status] { serve(status); });
  }
  // `shutdown` must come before `join`. Otherwise a server whose port was never probed would stay
  // blocked in `accept` forever.
  ~OneShotHttpServer() {
    ::shutdown(listener_.get(), SHUT_RDWR);  // wakes an accept that never got a client
    thread_.join();
  }

  std::uint16_t port() const { return port_; }

 private:
  // Handles at most one client. If `accept` fails (for example after the destructor's `shutdown`),
  // it returns at once.
  void serve(unsigned status) {
    guardian_core::UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client) return;
    std::string request;
    char buffer[512];
    // Reads until the blank line that ends the request headers. An early close or error from the
    // client just ends the thread.
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(client.get(), buffer, sizeof buffer, 0);
      if (n <= 0) return;
      request.append(buffer, static_cast<size_t>(n));
    }
    // Status 0 keeps the connection open without replying and drains input until the client
    // closes, so the caller's probe must time out on its own.
    if (status == 0) {
      while (::recv(client.get(), buffer, sizeof buffer, 0) > 0) {
      }  // until the client gives up
      return;
    }
    // The reason phrase is deliberately "Whatever". Expected lines such as "503 Service
    // Unavailable" therefore prove the phrase comes from the command's own table, not from the
    // server. `MSG_NOSIGNAL` prevents a `SIGPIPE` if the client has already left.
    std::string response = "HTTP/1.1 " + std::to_string(status) + " Whatever\r\nContent-Length: 0\r\n\r\n";
    ::send(client.get(), response.data(), response.size(), MSG_NOSIGNAL);
  }

  guardian_core::UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// A loopback port nobody listens on (right now).
std::uint16_t closed_port() {
  // Binds to port 0 to get a free port, but never listens. The socket closes on return, so
  // connections to that port are refused rather than left hanging.
  guardian_core::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), len);
  ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// Writes the PID as bare decimal text, creating the folder first because a fresh `TempHome` may
// not have it yet.
void write_pid_file(std::uint32_t pid) {
  guardian_core::create_dirs(brivane::pid_file_path().parent_path());
  std::ofstream(brivane::pid_file_path()) << pid;
}

// `/bin/sleep 60` started as `program`: a copy named brivane-daemon stands in for a running daemon.
Child start_sleeper(const fs::path& program) {
  fs::create_directories(program.parent_path());
  fs::copy_file("/bin/sleep", program, fs::copy_options::overwrite_existing);
  guardian_core::ProcessSpec spec;
  spec.program = program.string();
  spec.args = {"60"};
  spec.stdout_io = guardian_core::Stdio::null();
  spec.stderr_io = guardian_core::Stdio::null();
  return guardian_core::spawn(spec);
}

// Narrowed to the `uint32_t` the PID file holds.
std::uint32_t dead_pid() { return static_cast<std::uint32_t>(testing_support::dead_pid()); }

using Stopper = testing_support::KillOnExit;

// 200, 204 and 299 mark the edges of the healthy 2xx range, while 199 and 300 fall just outside
// it. 444, 599 and 999 have no known reason phrase, and `nullopt` means no answer at all.
TEST(GatewayStatusLine, NamesTheStatusOrItsAbsence) {
  struct Case {
    std::optional<unsigned> status;
    std::string line;
  };
  const Case cases[] = {
      {std::nullopt, "  Gateway: 🔴 not responding (port 18789)"},
      {200, "  Gateway: 🟢 healthy (port 18789)"},
      {204, "  Gateway: 🟢 healthy (port 18789)"},
      {299, "  Gateway: 🟢 healthy (port 18789)"},
      {199, "  Gateway: 🟡 responding but status 199 <unknown status code> (port 18789)"},
      {300, "  Gateway: 🟡 responding but status 300 Multiple Choices (port 18789)"},
      {404, "  Gateway: 🟡 responding but status 404 Not Found (port 18789)"},
      {503, "  Gateway: 🟡 responding but status 503 Service Unavailable (port 18789)"},
      {103, "  Gateway: 🟡 responding but status 103 Early Hints (port 18789)"},
      {418, "  Gateway: 🟡 responding but status 418 I'm a teapot (port 18789)"},
      {425, "  Gateway: 🟡 responding but status 425 Too Early (port 18789)"},
      {444, "  Gateway: 🟡 responding but status 444 <unknown status code> (port 18789)"},
      {599, "  Gateway: 🟡 responding but status 599 <unknown status code> (port 18789)"},
      {999, "  Gateway: 🟡 responding but status 999 <unknown status code> (port 18789)"},
  };
  for (const auto& c : cases) EXPECT_EQ(brivane::gateway_status_line(c.status, 18789), c.line);
}

// With no PID file, a refused port, no runtime folders and no LaunchAgents entry, every line shows
// its "absent" form. The default version "latest" is printed with a "v" prefix, and its path is
// `runtime/latest`.
TEST(ShowStatus, ReportsEveryLineWithNothingRunning) {
  testing_support::TempHome home;
  brivane::Config config;
  config.gateway_port = closed_port();
  std::ostringstream out;
  brivane::show_status(config, out);
  EXPECT_EQ(out.str(), "Brivane Daemon Status\n" + std::string(kRule) +
                           "\n"
                           "  Daemon:  🔴 not running\n"
                           "  Gateway: 🔴 not responding (port " +
                           std::to_string(config.gateway_port) +
                           ")\n"
                           "  Runtime: vlatest\n"
                           "  Path:    " +
                           (home.base_dir() / "runtime" / "latest").string() +
                           "\n"
                           "  launchd: not registered\n");
}

// The fourth argument supplies the home path. Making it throw forces the launchd check to fail,
// and the exception propagates out of `show_status`. The lines written before it must still be
// complete, ending in a newline, with the Path line present and no partial launchd line.
TEST(ShowStatus, AnUndeterminedLaunchdStateLeavesOnlyWholeLines) {
  testing_support::TempHome home;
  brivane::Config config;
  config.gateway_port = closed_port();
  std::ostringstream out;
  EXPECT_THROW(brivane::show_status(config, out, 300ms, []() -> std::string { throw std::runtime_error("no home"); }),
               std::runtime_error);
  const std::string text = out.str();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n') << text;
  EXPECT_EQ(text.find("launchd"), std::string::npos) << text;
  EXPECT_NE(text.find("\n  Path:    "), std::string::npos) << text;
}

// Each case gets a fresh home and server, so the one-shot server is probed only once per case. In
// the status-0 case, only the 300ms bound lets `show_status` return; the 10s limit catches a probe
// that ignores it.
TEST(ShowStatus, ProbesTheConfiguredPortOnce) {
  struct Case {
    unsigned status;  // 0: the server never answers
    std::string gateway;
  };
  const Case cases[] = {
      {200, "🟢 healthy"},
      {503, "🟡 responding but status 503 Service Unavailable"},
      {0, "🔴 not responding"},
  };
  for (const auto& c : cases) {
    testing_support::TempHome home;
    OneShotHttpServer server(c.status);
    brivane::Config config;
    config.gateway_port = server.port();
    std::ostringstream out;
    auto started = std::chrono::steady_clock::now();
    brivane::show_status(config, out, 300ms);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "the probe's bound holds";
    EXPECT_NE(out.str().find("  Gateway: " + c.gateway + " (port " + std::to_string(server.port()) + ")\n"),
              std::string::npos)
        << out.str();
  }
}

TEST(ShowStatus, DaemonPathAndLaunchdLinesFollowWhatIsOnDisk) {
  testing_support::TempHome home;
  testing_support::LaunchctlFake launchctl(home.path());
  // A live process at the daemon's path.
  Child daemon = start_sleeper(home.base_dir() / "daemon" / "brivane-daemon");
  Stopper stop{daemon};
  // The same binary, live, but at a path that is not the daemon's.
  Child other = start_sleeper(home.path() / "bin" / "sleep");
  Stopper stop_other{other};
  const std::uint32_t dead = dead_pid();

  struct Case {
    std::optional<std::uint32_t> pid;
    std::string daemon;
  };
  const Case cases[] = {
      {static_cast<std::uint32_t>(daemon.pid()), "🟢 running (PID " + std::to_string(daemon.pid()) + ")"},
      {dead, "🔴 stale PID file (PID " + std::to_string(dead) + ")"},
      {static_cast<std::uint32_t>(other.pid()), "🔴 stale PID file (PID " + std::to_string(other.pid()) + ")"},
  };
  for (const auto& c : cases) {
    // Each case overwrites the same PID file, so the order of the cases does not matter.
    write_pid_file(*c.pid);
    brivane::Config config;
    config.gateway_port = closed_port();
    std::ostringstream out;
    brivane::show_status(config, out);
    EXPECT_NE(out.str().find("\n  Daemon:  " + c.daemon + "\n"), std::string::npos) << out.str();
  }

  // A version that cannot name a folder below runtime/ has no path; the version is shown as written.
  guardian_core::create_dirs(home.path() / "Library" / "LaunchAgents");
  guardian_core::write_file_atomic(home.path() / "Library" / "LaunchAgents" / "dev.brivane.daemon.plist", "", 0644);
  brivane::Config config;
  // A version that climbs out of `runtime/` gets "N/A" as its path but is still printed verbatim.
  config.active_version = "../elsewhere";
  config.gateway_port = closed_port();
  std::ostringstream out;
  brivane::show_status(config, out);
  EXPECT_NE(out.str().find("\n  Runtime: v../elsewhere\n  Path:    N/A\n"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("\n  launchd: registered but launchctl cannot find it\n"), std::string::npos) << out.str();
}

// The fixture builds a complete 1.0.0 runtime. Each test removes or renames entries to create the
// gap it wants to check.
struct VerifyRuntime : testing::Test {
  testing_support::TempHome home;
  brivane::Config config;
  fs::path runtime = home.base_dir() / "runtime" / "1.0.0";

  VerifyRuntime() {
    config.active_version = "1.0.0";
    // `dist/entry.js` is created as a directory here, which shows the check looks only at whether
    // the name exists.
    fs::create_directories(runtime / "dist" / "entry.js");  // a folder of the right name passes
    for (const char* file : {"manifest.json", "node", "openclaw.mjs", "package.json"}) {
      std::ofstream(runtime / file);  // empty files pass as well
    }
  }

  struct Outcome {
    int status;
    std::string out;
    std::string err;
  };
  // Captures the exit status and both streams so a test can compare them in one step.
  Outcome verify() {
    std::ostringstream out, err;
    int status = brivane::verify_runtime(config, out, err);
    return {status, out.str(), err.str()};
  }
  std::string header() const { return "Verifying runtime at " + runtime.string() + "...\n"; }
};

TEST_F(VerifyRuntime, ListsEachFileAndGivesTheVerdict) {
  struct Case {
    std::vector<std::string> removed;
    int status;
    std::string lines;
  };
  // The list order is node, openclaw.mjs, dist/entry.js, package.json. `manifest.json` is checked
  // separately and is never listed.
  const Case cases[] = {
      {{}, 0, "  ✅ node\n  ✅ openclaw.mjs\n  ✅ dist/entry.js\n  ✅ package.json\n\n✅ Runtime integrity OK\n"},
      {{"dist/entry.js"}, 1,
       "  ✅ node\n  ✅ openclaw.mjs\n  ❌ dist/entry.js — MISSING\n  ✅ package.json\n\n"
       "❌ Runtime integrity FAILED — consider rebuilding\n"},
      // Every file is examined, not just up to the first gap.
      {{"node", "package.json"}, 1,
       "  ❌ node — MISSING\n  ✅ openclaw.mjs\n  ✅ dist/entry.js\n  ❌ package.json — MISSING\n\n"
       "❌ Runtime integrity FAILED — consider rebuilding\n"},
  };
  for (const auto& c : cases) {
    // Entries are renamed rather than deleted so they can be put back, letting every case start
    // from the full fixture.
    for (const auto& rel : c.removed) fs::rename(runtime / rel, runtime / (rel + ".away"));
    Outcome o = verify();
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.out, header() + c.lines);
    EXPECT_EQ(o.err, "");
    for (const auto& rel : c.removed) fs::rename(runtime / (rel + ".away"), runtime / rel);
  }
}

// `node` is also removed, yet it is not reported. This shows that a missing manifest stops the
// check before any listed file is examined.
TEST_F(VerifyRuntime, WithoutAManifestNothingElseIsChecked) {
  fs::remove(runtime / "manifest.json");
  fs::remove(runtime / "node");
  Outcome o = verify();
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, header());
  EXPECT_EQ(o.err, "❌ manifest.json not found\n");
}

// With folders 0.9.0 and 1.0.0 both present, "latest" must resolve to 1.0.0, because `header()`
// names the 1.0.0 path.
TEST_F(VerifyRuntime, LatestIsResolvedAndAnUnusableVersionIsAnError) {
  config.active_version = "latest";
  fs::create_directories(home.base_dir() / "runtime" / "0.9.0");
  EXPECT_EQ(verify().out.substr(0, header().size()), header());

  // An escaping version throws `guardian_core::Error` before the header is printed.
  config.active_version = "../../outside";
  std::ostringstream out, err;
  EXPECT_THROW(brivane::verify_runtime(config, out, err), guardian_core::Error);
  EXPECT_EQ(out.str(), "");
}

TEST(SendGatewayRestart, SignalsOnlyALiveDaemon) {
  testing_support::TempHome home;
  testing_support::LogCapture logs;
  auto restart = [] {
    std::ostringstream out, err;
    brivane::send_gateway_restart(out, err);
    return std::pair{out.str(), err.str()};
  };

  // With no PID file, nothing goes to stdout and the reason goes to stderr.
  EXPECT_EQ(restart(), (std::pair<std::string, std::string>{"", "❌ Daemon is not running (no PID file found)\n"}));

  const std::uint32_t dead = dead_pid();
  write_pid_file(dead);
  EXPECT_EQ(restart(), (std::pair<std::string, std::string>{
                           "", "❌ Daemon PID file is stale (PID " + std::to_string(dead) + ")\n"}));
  // A stale PID file is reported but not removed.
  EXPECT_EQ(brivane::read_pid(), dead);  // left in place

  // A live process that is no daemon is not signalled (SIGUSR1 would end `sleep`).
  Child other = start_sleeper(home.path() / "bin" / "sleep");
  Stopper stop_other{other};
  write_pid_file(static_cast<std::uint32_t>(other.pid()));
  EXPECT_EQ(restart().second, "❌ Daemon PID file is stale (PID " + std::to_string(other.pid()) + ")\n");
  // Gives a wrongly sent signal time to kill the sleeper before `try_wait` checks that it is still
  // alive.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(other.try_wait(), std::nullopt);
  EXPECT_FALSE(logs.contains("Sending SIGUSR1 to running daemon for gateway restart"));

  // No `Stopper` is used here: the restart signal is expected to end this process, and `wait()`
  // below reaps it.
  Child daemon = start_sleeper(home.base_dir() / "daemon" / "brivane-daemon");
  write_pid_file(static_cast<std::uint32_t>(daemon.pid()));
  EXPECT_EQ(restart(), (std::pair<std::string, std::string>{
                           "✅ Restart signal sent to daemon (PID " + std::to_string(daemon.pid()) + ")\n", ""}));
  // `sleep` has no handler for `SIGUSR1`, so it dies of the signal. This proves the signal was
  // actually delivered.
  EXPECT_EQ(daemon.wait().signal(), SIGUSR1);
  bool logged = false;
  // The log record must also carry the `brivane_daemon` target and the PID as a field.
  for (const auto& r : logs.records()) {
    if (r.message == "Sending SIGUSR1 to running daemon for gateway restart") {
      logged = true;
      EXPECT_EQ(r.target, "brivane_daemon");
      EXPECT_EQ(r.field("pid"), std::to_string(daemon.pid()));
    }
  }
  EXPECT_TRUE(logged);
}

// The output format is the symbolic errno name, a colon, then the system's description.
TEST(DescribeErrno, GivesThePosixNameAndDescription) {
  EXPECT_EQ(brivane::describe_errno(EPERM), "EPERM: Operation not permitted");
  EXPECT_EQ(brivane::describe_errno(ESRCH), "ESRCH: No such process");
  EXPECT_EQ(brivane::describe_errno(EINVAL), "EINVAL: Invalid argument");
}

}  // namespace
