#include <gtest/gtest.h>

#include "eventually.hpp"

#include "chain_of.hpp"

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include "host/daemon_config.hpp"
#include "gateway/gateway.hpp"
#include "guardian_core/net/http_probe.hpp"
#include "guardian_core/util/error.hpp"
#include "guardian_core/util/fs.hpp"
#include "guardian_core/platform/process.hpp"
#include "gateway/health_loop.hpp"
#include "log_capture.hpp"
#include "temp_home.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using brivane::Config;
using brivane::GatewayManager;
using nlohmann::json;
using namespace std::chrono_literals;

fs::path fakes_dir() {
  if (const char* dir = std::getenv("BRIVANE_FAKES_DIR"); dir != nullptr && *dir != '\0') return dir;
  return fs::path(__FILE__).parent_path().parent_path() / "fakes";
}

// A stand-in runtime folder `runtime/<version>` in the test's home.
fs::path make_runtime(const std::string& version, const std::vector<std::string>& without = {}) {
  std::vector<std::string> args = {brivane::base_dir().string(), version};
  for (const auto& w : without) {
    args.push_back("--without");
    args.push_back(w);
  }
  auto out = guardian_core::run_command((fakes_dir() / "make-runtime.sh").string(), args);
  EXPECT_TRUE(out.success()) << out.stderr_bytes;
  return brivane::base_dir() / "runtime" / version;
}

void write_control(const fs::path& runtime, const json& control) {
  std::ofstream(runtime / "standin-control.json") << control.dump();
}

std::vector<json> events(const fs::path& runtime) {
  std::vector<json> out;
  std::ifstream in(runtime / "standin-events.jsonl");
  // The stand-in may be writing a record right now: a last line without its newline is not complete yet.
  for (std::string line; std::getline(in, line) && !in.eof();)
    if (!line.empty()) out.push_back(json::parse(line));
  return out;
}

std::vector<json> events_of(const fs::path& runtime, const std::string& kind, std::optional<pid_t> pid = {}) {
  std::vector<json> out;
  for (auto& e : events(runtime))
    if (e["event"] == kind && (!pid || e["pid"] == *pid)) out.push_back(e);
  return out;
}

using testing_support::eventually;

bool listening(const fs::path& runtime, pid_t pid) { return !events_of(runtime, "listening", pid).empty(); }

template <typename T>
T run_async(asio::awaitable<T> task) {
  asio::io_context io;
  std::exception_ptr failure;
  std::optional<T> result;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) result = std::move(value);
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

void run_async(asio::awaitable<void> task) {
  asio::io_context io;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

// Whether a process has gone: no such PID, or only its zombie left (an init that does not reap).
bool gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  return close != std::string::npos && text.size() > close + 2 && text[close + 2] == 'Z';
}

// Ports held busy by this test: a block P..P+20 found free, of which the chosen ones are listened on.
class PortBlock {
 public:
  PortBlock() {
    for (int attempt = 0; attempt < 50 && base_ == 0; ++attempt) {
      asio::ip::tcp::acceptor probe(io_, {asio::ip::address_v4::loopback(), 0});
      auto p = probe.local_endpoint().port();
      probe.close();
      if (p > 65535 - 40) continue;
      bool all_free = true;
      for (unsigned i = 0; i <= 20 && all_free; ++i) {
        boost::system::error_code ec;
        asio::ip::tcp::acceptor a(io_);
        a.open(asio::ip::tcp::v4(), ec);
        a.bind({asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(p + i)}, ec);
        all_free = !ec;
      }
      if (all_free) base_ = p;
    }
    EXPECT_NE(base_, 0);
  }
  std::uint16_t base() const { return base_; }
  void hold(std::uint16_t port) {
    held_.emplace_back(io_, asio::ip::tcp::endpoint{asio::ip::address_v4::loopback(), port});
  }

 private:
  asio::io_context io_;
  std::uint16_t base_ = 0;
  std::vector<asio::ip::tcp::acceptor> held_;
};

std::uint16_t free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::address_v4::loopback(), 0});
  return a.local_endpoint().port();
}

size_t count(const testing_support::LogCapture& logs, const std::string& message) {
  size_t n = 0;
  for (const auto& m : logs.messages()) n += m == message;
  return n;
}

class Gateway : public ::testing::Test {
 protected:
  // Starts the gateway and waits until the stand-in listens; its PID.
  pid_t start_listening(GatewayManager& manager, const fs::path& runtime) {
    manager.start();
    pid_t pid = manager.pid().value_or(-1);
    EXPECT_TRUE(eventually([&] { return listening(runtime, pid); })) << "the stand-in never listened";
    return pid;
  }

  testing_support::TempHome home;
  testing_support::LogCapture logs;

  Config config_for(const std::string& version, std::uint16_t port) {
    Config c;
    c.active_version = version;
    c.gateway_port = port;
    return c;
  }

  // The stand-in's grandchild, once it has set up its handling of SIGTERM.
  pid_t grandchild_of(const fs::path& runtime) {
    EXPECT_TRUE(eventually([&] { return !events_of(runtime, "grandchild").empty(); }));
    pid_t pid = events_of(runtime, "grandchild").at(0)["child_pid"].get<pid_t>();
    EXPECT_TRUE(eventually([&] { return !events_of(runtime, "grandchild_ready", pid).empty(); }));
    return pid;
  }

  std::vector<std::string> start_error(GatewayManager& manager) {
    return testing_support::chain_of([&] { manager.start(); });
  }
};

TEST_F(Gateway, StartsTheExactCommandLineInItsOwnGroupAndStopsWithSigterm) {
  fs::path runtime = make_runtime("1.0.0");
  std::uint16_t port = free_port();
  ::setenv("BRIVANE_PACK_SIGNING_PUBLIC_KEY_HEX", "00ff", 1);
  ::setenv("BRIVANE_PACK_ENCRYPTION_KEY_B64", "c2VjcmV0", 1);
  ::setenv("OPENCLAW_NO_RESPAWN", "0", 1);  // the daemon's own value does not reach the gateway
  GatewayManager manager(config_for("1.0.0", port));
  manager.start();
  ::unsetenv("BRIVANE_PACK_SIGNING_PUBLIC_KEY_HEX");
  ::unsetenv("BRIVANE_PACK_ENCRYPTION_KEY_B64");
  ::unsetenv("OPENCLAW_NO_RESPAWN");

  ASSERT_TRUE(manager.pid().has_value());
  pid_t pid = *manager.pid();
  EXPECT_EQ(manager.gateway_port(), port);
  ASSERT_TRUE(eventually([&] { return listening(runtime, pid); }));

  json start = events_of(runtime, "start", pid).at(0);
  EXPECT_EQ(start["argv0"], (runtime / "node").string());
  EXPECT_EQ(start["argv"].get<std::vector<std::string>>(),
            (std::vector<std::string>{start["execPath"], (runtime / "openclaw.mjs").string(), "gateway", "--port",
                                      std::to_string(port), "--allow-unconfigured", "--bind", "loopback"}));
  EXPECT_EQ(start["cwd"], runtime.string());
  EXPECT_EQ(start["pgid"], pid);  // leader of a group of its own
  const json& env = start["env"];
  EXPECT_EQ(env["NODE_PATH"], (runtime / "node_modules").string());
  EXPECT_EQ(env["BRIVANE_PARENT_PID"], std::to_string(::getpid()));
  EXPECT_EQ(env["NO_PROXY"], "localhost,127.0.0.1,.local");
  EXPECT_EQ(env["OPENCLAW_NO_RESPAWN"], "1");
  EXPECT_EQ(env["HOME"], home.path().string());  // the daemon's environment is passed on
  EXPECT_FALSE(env.contains("BRIVANE_PACK_SIGNING_PUBLIC_KEY_HEX"));
  EXPECT_FALSE(env.contains("BRIVANE_PACK_ENCRYPTION_KEY_B64"));

  fs::path log = home.path() / "Library/Logs/Brivane" / brivane::gateway_log_file_name(std::chrono::system_clock::now());
  ASSERT_TRUE(eventually([&] {
    return fs::exists(log) && guardian_core::read_file(log).find("listening on 127.0.0.1") != std::string::npos;
  }));
  EXPECT_FALSE(fs::exists(brivane::config_path()));  // the port did not move: nothing is saved
  for (const auto& r : logs.records()) {
    if (r.message != "Gateway process group started") continue;
    EXPECT_EQ(r.target, "brivane_daemon::gateway");
    EXPECT_EQ(r.field("pid"), std::to_string(pid));
    EXPECT_EQ(r.field("port"), std::to_string(port));
  }

  // Started twice: the running gateway is left alone.
  manager.start();
  EXPECT_TRUE(logs.contains("Gateway is already running"));
  EXPECT_EQ(manager.pid(), pid);
  EXPECT_EQ(events_of(runtime, "start").size(), 1u);

  run_async(manager.stop());
  EXPECT_FALSE(manager.pid().has_value());
  EXPECT_EQ(events_of(runtime, "signal", pid).at(0)["signal"], "SIGTERM");
  EXPECT_TRUE(logs.contains("Sending SIGTERM to Gateway process group..."));
  EXPECT_TRUE(logs.contains("Gateway exited gracefully"));
  EXPECT_FALSE(logs.contains("Gateway didn't exit in 15s, sending SIGKILL"));
  for (const auto& r : logs.records()) {
    if (r.message == "Gateway exited gracefully") {
      EXPECT_EQ(r.field("status"), "exit status: 0");
    }
  }
  EXPECT_TRUE(gone(pid));

  // Stopping with no gateway held logs nothing.
  logs.clear();
  run_async(manager.stop());
  EXPECT_TRUE(logs.records().empty());
}

TEST_F(Gateway, EntryChoiceAndMissingRuntimeFiles) {
  struct Case {
    std::string version;
    std::vector<std::string> without;
    std::string entry;    // relative to the runtime, when the start succeeds
    std::string message;  // otherwise; "{}" is the runtime folder
  };
  const Case cases[] = {
      {"both", {}, "openclaw.mjs", ""},
      {"dist-only", {"openclaw.mjs"}, "dist/index.js", ""},
      {"neither", {"openclaw.mjs", "dist/index.js"}, "", "No entry point found in runtime at {}"},
      {"no-node", {"node"}, "", "Node binary not found: {}/node"},
  };
  for (const auto& c : cases) {
    fs::path runtime = make_runtime(c.version, c.without);
    fs::remove_all(home.path() / "Library/Logs");
    logs.clear();
    GatewayManager manager(config_for(c.version, free_port()));
    auto error = start_error(manager);
    if (c.message.empty()) {
      ASSERT_TRUE(error.empty()) << c.version << ": " << error[0];
      pid_t pid = *manager.pid();
      ASSERT_TRUE(eventually([&] { return listening(runtime, pid); })) << c.version;
      EXPECT_EQ(events_of(runtime, "start", pid).at(0)["argv"][1], (runtime / c.entry).string()) << c.version;
      manager.stop_blocking();
      continue;
    }
    std::string expected = c.message;
    expected.replace(expected.find("{}"), 2, runtime.string());
    ASSERT_EQ(error.size(), 1u) << c.version;
    EXPECT_EQ(error[0], expected);
    EXPECT_FALSE(manager.pid().has_value());
    // It fails before any port is probed or any log file is touched.
    EXPECT_FALSE(fs::exists(home.path() / "Library/Logs")) << c.version;
    EXPECT_TRUE(logs.records().empty()) << c.version;
  }
}

TEST_F(Gateway, MissingRuntimeFolderAndUnstartableNode) {
  GatewayManager missing(config_for("7.7.7", free_port()));
  auto error = start_error(missing);
  ASSERT_FALSE(error.empty());
  EXPECT_EQ(error[0], "No entry point found in runtime at " + (brivane::base_dir() / "runtime/7.7.7").string());

  fs::path runtime = make_runtime("1.0.0");
  fs::remove(runtime / "node");
  std::ofstream(runtime / "node") << "not a program";  // exists, but cannot be executed
  fs::permissions(runtime / "node", fs::perms::owner_read | fs::perms::owner_write);
  GatewayManager manager(config_for("1.0.0", free_port()));
  error = start_error(manager);
  ASSERT_EQ(error.size(), 2u);
  EXPECT_EQ(error[0], "Failed to start Gateway process group");
  EXPECT_EQ(error[1], "Permission denied (os error 13)");
  EXPECT_FALSE(manager.pid().has_value());
}

TEST_F(Gateway, MovedPortIsSavedIntoWhatIsOnDiskNow) {
  fs::path runtime = make_runtime("1.0.0");
  PortBlock ports;
  std::uint16_t p = ports.base();
  ports.hold(p);
  ports.hold(p + 1);
  // The manager's copy is older than the file: a switch-version saved meanwhile must survive.
  Config on_disk = config_for("2.0.0", p);
  on_disk.previous_version = "1.0.0";
  on_disk.manifest_url = "https://updates.example/m.json";
  Config::save(on_disk);

  GatewayManager manager(config_for("1.0.0", p));
  pid_t pid = start_listening(manager, runtime);
  EXPECT_EQ(manager.gateway_port(), p + 2);
  EXPECT_EQ(events_of(runtime, "start", pid).at(0)["port"], p + 2);
  EXPECT_EQ(count(logs, "Default port in use, finding alternate"), 1u);
  EXPECT_EQ(count(logs, "Using alternate port"), 1u);
  EXPECT_FALSE(logs.contains("Using system-assigned port"));

  Config saved = Config::load();
  Config expected = on_disk;
  expected.gateway_port = static_cast<std::uint16_t>(p + 2);
  EXPECT_EQ(saved, expected);
  EXPECT_EQ(manager.config().active_version, "1.0.0");  // the running daemon keeps its own choice
  manager.stop_blocking();
}

TEST_F(Gateway, AllAlternatesBusyGivesASystemPortThatIsSaved) {
  fs::path runtime = make_runtime("1.0.0");
  PortBlock ports;
  std::uint16_t p = ports.base();
  for (unsigned i = 0; i <= 20; ++i) ports.hold(static_cast<std::uint16_t>(p + i));
  GatewayManager manager(config_for("1.0.0", p));
  manager.start();
  std::uint16_t got = manager.gateway_port();
  EXPECT_TRUE(got < p || got > p + 20) << got;
  EXPECT_TRUE(logs.contains("Using system-assigned port"));
  EXPECT_FALSE(logs.contains("Using alternate port"));
  EXPECT_EQ(Config::load().gateway_port, got);
  pid_t pid = *manager.pid();
  ASSERT_TRUE(eventually([&] { return listening(runtime, pid); }));
  manager.stop_blocking();
}

TEST_F(Gateway, UnreadableBrivaneJsonIsLeftAloneWhenThePortMoves) {
  make_runtime("1.0.0");
  PortBlock ports;
  ports.hold(ports.base());
  fs::create_directories(brivane::config_path().parent_path());
  const std::string broken = "{\"gateway_port\": ";
  std::ofstream(brivane::config_path()) << broken;
  GatewayManager manager(config_for("1.0.0", ports.base()));
  manager.start();  // still succeeds
  EXPECT_EQ(manager.gateway_port(), ports.base() + 1);
  EXPECT_EQ(guardian_core::read_file(brivane::config_path()), broken);
  std::string warning = "Failed to save updated gateway port " + std::to_string(ports.base() + 1) + ": Failed to parse ";
  bool found = false;
  for (const auto& m : logs.messages()) found = found || m.rfind(warning, 0) == 0;
  EXPECT_TRUE(found);
  manager.stop_blocking();
}

TEST(ChooseGatewayPort, NearTheTopAndAtZero) {
  testing_support::LogCapture logs;
  asio::io_context io;
  for (std::uint16_t top : {std::uint16_t{65520}, std::uint16_t{65535}}) {
    boost::system::error_code ec;
    asio::ip::tcp::acceptor busy(io);
    busy.open(asio::ip::tcp::v4(), ec);
    busy.bind({asio::ip::address_v4::loopback(), top}, ec);
    if (ec) GTEST_SKIP() << "port " << top << " is in use here";
    busy.listen();
    logs.clear();
    std::uint16_t got = brivane::choose_gateway_port(top);
    EXPECT_NE(got, 0);
    EXPECT_NE(got, top);
    // No alternate is tried: the wrapped range is empty.
    EXPECT_FALSE(logs.contains("Using alternate port")) << top;
    EXPECT_TRUE(logs.contains("Default port in use, finding alternate")) << top;
    EXPECT_TRUE(logs.contains("Using system-assigned port")) << top;
  }
  logs.clear();
  EXPECT_NE(brivane::choose_gateway_port(0), 0);
  EXPECT_TRUE(logs.contains("Using system-assigned port"));
}

TEST_F(Gateway, ProxyVariables) {
  fs::path runtime = make_runtime("1.0.0");
  struct Case {
    std::optional<std::string> http_proxy;
    std::optional<std::string> https_proxy;
    std::optional<std::string> want_http;
    std::optional<std::string> want_https;
  };
  const Case cases[] = {
      {"http://proxy.test:3128", "http://other.test:1", "http://proxy.test:3128", "http://proxy.test:3128"},
      {"", std::nullopt, "", ""},  // an empty value is passed on as empty
      {std::nullopt, "http://inherited.test:8080", std::nullopt, "http://inherited.test:8080"},
  };
  for (const auto& c : cases) {
    c.http_proxy ? ::setenv("HTTP_PROXY", c.http_proxy->c_str(), 1) : ::unsetenv("HTTP_PROXY");
    c.https_proxy ? ::setenv("HTTPS_PROXY", c.https_proxy->c_str(), 1) : ::unsetenv("HTTPS_PROXY");
    GatewayManager manager(config_for("1.0.0", free_port()));
    manager.start();
    ::unsetenv("HTTP_PROXY");
    ::unsetenv("HTTPS_PROXY");
    pid_t pid = *manager.pid();
    ASSERT_TRUE(eventually([&] { return !events_of(runtime, "start", pid).empty(); }));
    json env = events_of(runtime, "start", pid).at(0)["env"];
    auto value = [&](const char* name) -> std::optional<std::string> {
      if (!env.contains(name)) return std::nullopt;
      return env[name].get<std::string>();
    };
    EXPECT_EQ(value("HTTP_PROXY"), c.want_http);
    EXPECT_EQ(value("HTTPS_PROXY"), c.want_https);
    EXPECT_EQ(value("NO_PROXY"), "localhost,127.0.0.1,.local");
    manager.stop_blocking();
  }
}

TEST_F(Gateway, SecondStartOfTheDayReplacesTheLogAndRestartBringsANewProcess) {
  fs::path runtime = make_runtime("1.0.0");
  GatewayManager manager(config_for("1.0.0", free_port()));
  pid_t first = start_listening(manager, runtime);

  run_async(manager.restart());
  ASSERT_TRUE(manager.pid().has_value());
  pid_t second = *manager.pid();
  EXPECT_NE(second, first);
  EXPECT_TRUE(logs.contains("Restarting Gateway..."));
  EXPECT_TRUE(gone(first));
  ASSERT_TRUE(eventually([&] { return listening(runtime, second); }));

  fs::path log = home.path() / "Library/Logs/Brivane" / brivane::gateway_log_file_name(std::chrono::system_clock::now());
  std::string text = guardian_core::read_file(log);
  EXPECT_EQ(text.find("stand-in gateway " + std::to_string(first) + " "), std::string::npos) << text;
  EXPECT_NE(text.find("stand-in gateway " + std::to_string(second) + " "), std::string::npos) << text;
  manager.stop_blocking();
}

TEST_F(Gateway, RestartAfterAFailedStartBeginsWithNoGateway) {
  fs::path runtime = make_runtime("1.0.0");
  GatewayManager manager(config_for("1.0.0", free_port()));
  manager.start();
  pid_t first = *manager.pid();
  fs::rename(runtime, runtime.parent_path() / "moved-away");
  EXPECT_THROW(run_async(manager.restart()), guardian_core::Error);
  EXPECT_FALSE(manager.pid().has_value());
  EXPECT_TRUE(gone(first));
  fs::rename(runtime.parent_path() / "moved-away", runtime);
  run_async(manager.restart());
  EXPECT_TRUE(manager.pid().has_value());
  manager.stop_blocking();
}

TEST_F(Gateway, TheStandInAnswersTheDaemonsProbe) {
  fs::path runtime = make_runtime("1.0.0");
  GatewayManager manager(config_for("1.0.0", free_port()));
  pid_t pid = start_listening(manager, runtime);
  auto probe = [&] { return run_async(guardian_core::http_probe(manager.gateway_port(), {.host = "127.0.0.1", .timeout = 500ms})); };

  EXPECT_EQ(probe().status, 200u);
  write_control(runtime, {{"health", 503}});
  EXPECT_EQ(probe().status, 503u);
  write_control(runtime, {{"health", "hang"}});
  auto hung = probe();
  EXPECT_FALSE(hung.status.has_value());
  EXPECT_FALSE(hung.error.empty());
  auto health = events_of(runtime, "health", pid);
  ASSERT_EQ(health.size(), 3u);
  EXPECT_EQ(health[0]["headers"]["host"], "127.0.0.1:" + std::to_string(manager.gateway_port()));
  manager.stop_blocking();
}

// The stop's clock for a test: moved on only by the stop's own pauses, each of which also gives the processes
// it waits for a moment of real time. Notes the time on it at which each log line was first seen, which is
// when the line was logged: between two pauses the clock stands still.
class StopClockScript {
 public:
  explicit StopClockScript(const testing_support::LogCapture& logs) : logs_(logs) {}

  // While `hold` is true (up to a real 20 s), a pause waits in real time before it moves the clock on.
  void hold_while(std::function<bool()> hold) { hold_ = std::move(hold); }

  brivane::StopClock clock() {
    brivane::StopClock c;
    c.now = [this] {
      note();
      return kEpoch + elapsed_;
    };
    c.pause = [this](std::chrono::steady_clock::duration d) -> asio::awaitable<void> {
      note();
      asio::steady_timer real(co_await asio::this_coro::executor);
      const auto give_up = std::chrono::steady_clock::now() + 20s;
      do {
        real.expires_after(1ms);
        co_await real.async_wait(asio::use_awaitable);
      } while (hold_ && hold_() && std::chrono::steady_clock::now() < give_up);
      elapsed_ += d;
    };
    return c;
  }

  // When the line was logged on this clock, counted from the first line of the stop.
  std::optional<std::chrono::steady_clock::duration> at(const std::string& message) {
    note();
    auto found = seen_.find(message);
    auto start = seen_.find("Sending SIGTERM to Gateway process group...");
    if (found == seen_.end() || start == seen_.end()) return std::nullopt;
    return found->second - start->second;
  }

 private:
  static constexpr auto kEpoch = std::chrono::steady_clock::time_point{} + 1000h;
  void note() {
    for (const auto& m : logs_.messages()) seen_.try_emplace(m, elapsed_);
  }

  const testing_support::LogCapture& logs_;
  std::function<bool()> hold_;
  std::chrono::steady_clock::duration elapsed_{};
  std::map<std::string, std::chrono::steady_clock::duration> seen_;
};

// A gateway whose whole group ignores SIGTERM: the group's SIGKILL comes when the 15 s have passed, not later.
TEST_F(Gateway, IgnoringSigtermEndsInSigkillForTheWholeGroupAfter15s) {
  fs::path runtime = make_runtime("1.0.0");
  write_control(runtime, {{"ignore_sigterm", true}, {"grandchild", true}});
  StopClockScript script(logs);
  GatewayManager manager(config_for("1.0.0", free_port()), script.clock());
  pid_t pid = start_listening(manager, runtime);
  pid_t grandchild = grandchild_of(runtime);
  EXPECT_EQ(::getpgid(grandchild), pid);

  run_async(manager.stop());
  EXPECT_EQ(script.at("Gateway didn't exit in 15s, sending SIGKILL"), std::optional(std::chrono::steady_clock::duration(15s)));
  EXPECT_FALSE(logs.contains("Gateway exited gracefully"));
  EXPECT_FALSE(logs.contains("Gateway's process group outlived it, sending SIGKILL"));
  EXPECT_FALSE(manager.pid().has_value());
  EXPECT_TRUE(gone(pid));
  // The stop returns once no member of the group lives: a SIGKILL is sent at once, its end is waited for.
  EXPECT_TRUE(gone(grandchild));
}

// The gateway obeys SIGTERM but a helper in its group does not: the helper gets what is left of the same 15 s,
// then the group's SIGKILL; the stop's lines keep their order, the group's own WARN after them.
TEST_F(Gateway, AHelperLeftInTheGroupGetsTheRestOfThe15sThenSigkill) {
  fs::path runtime = make_runtime("1.0.0");
  write_control(runtime, {{"grandchild", true}, {"grandchild_ignore_sigterm", true}});
  StopClockScript script(logs);
  GatewayManager manager(config_for("1.0.0", free_port()), script.clock());
  pid_t pid = start_listening(manager, runtime);
  pid_t grandchild = grandchild_of(runtime);
  // The gateway's exit on SIGTERM is waited for in real time before the stop's clock moves on.
  script.hold_while([&] { return !gone(pid); });

  logs.clear();
  run_async(manager.stop());
  EXPECT_EQ(logs.messages(), (std::vector<std::string>{"Sending SIGTERM to Gateway process group...",
                                                       "Gateway exited gracefully",
                                                       "Gateway's process group outlived it, sending SIGKILL"}));
  EXPECT_EQ(script.at("Gateway's process group outlived it, sending SIGKILL"),
            std::optional(std::chrono::steady_clock::duration(15s)));
  EXPECT_EQ(events_of(runtime, "exit", pid).at(0)["signal"], "SIGTERM");
  EXPECT_FALSE(manager.pid().has_value());
  EXPECT_TRUE(gone(grandchild));  // the group's SIGKILL, then its end
  EXPECT_FALSE(fs::exists(brivane::gateway_record_path()));
}

// A process of this test's own in process group `group`, ignoring SIGTERM. Nobody but the test reaps it, so
// its zombie keeps the group known to the system (it counts as gone all the same).
class GroupMember {
 public:
  explicit GroupMember(pid_t group) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::signal(SIGTERM, SIG_IGN);
      // Last: once the test sees it in the group, it ignores SIGTERM.
      if (::setpgid(0, group) != 0) ::_exit(1);
      for (;;) ::pause();
    }
    EXPECT_GT(pid_, 0);
    EXPECT_TRUE(eventually([&] { return ::getpgid(pid_) == group; })) << "the member never joined the group";
  }
  GroupMember(const GroupMember&) = delete;
  GroupMember& operator=(const GroupMember&) = delete;
  ~GroupMember() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// However the group's SIGKILL came, the stop returns only once no member of the group lives. A member still
// alive after the SIGKILL (here one that joins the group right after it, as the stop reads its clock) ends
// only while the stop waits for the group, and the stop has waited for it.
TEST_F(Gateway, AfterTheGroupsSigkillTheStopWaitsUntilNoMemberLives) {
  struct Case {
    const char* name;
    bool gateway_obeys;
    const char* kill_line;
  };
  const Case cases[] = {
      {"the gateway obeys SIGTERM, a member of its group does not", true,
       "Gateway's process group outlived it, sending SIGKILL"},
      {"the gateway ignores SIGTERM too", false, "Gateway didn't exit in 15s, sending SIGKILL"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string version = "1.0." + std::to_string(n++);
    fs::path runtime = make_runtime(version);
    write_control(runtime, {{"ignore_sigterm", !c.gateway_obeys}});
    StopClockScript script(logs);
    brivane::StopClock clock = script.clock();
    pid_t pid = 0;
    std::optional<GroupMember> late;
    clock.now = [&, now = clock.now] {
      if (!late && logs.contains(c.kill_line)) late.emplace(pid);
      return now();
    };
    GatewayManager manager(config_for(version, free_port()), clock);
    pid = start_listening(manager, runtime);
    GroupMember member(pid);
    script.hold_while([&] {
      // Once the gateway is reaped, the stop waits for the rest of its group: the late member ends then.
      if (late && !manager.pid()) {
        ::kill(late->pid(), SIGKILL);
        return !gone(late->pid());
      }
      // The gateway's exit on SIGTERM takes real time before the stop's clock moves on.
      return c.gateway_obeys && !gone(pid);
    });

    logs.clear();
    run_async(manager.stop());
    EXPECT_TRUE(logs.contains(c.kill_line));
    ASSERT_TRUE(late);
    EXPECT_TRUE(gone(late->pid()));
    EXPECT_TRUE(gone(member.pid()));
    EXPECT_TRUE(gone(pid));
  }
}

TEST_F(Gateway, ObeyingSigtermTakesTheGrandchildAlong) {
  fs::path runtime = make_runtime("1.0.0");
  write_control(runtime, {{"grandchild", true}, {"sigterm_delay_ms", 700}});
  GatewayManager manager(config_for("1.0.0", free_port()));
  pid_t pid = start_listening(manager, runtime);
  pid_t grandchild = grandchild_of(runtime);
  run_async(manager.stop());  // exits 700 ms after the signal, well before the limit
  EXPECT_TRUE(logs.contains("Gateway exited gracefully"));
  EXPECT_FALSE(logs.contains("Gateway didn't exit in 15s, sending SIGKILL"));
  EXPECT_FALSE(logs.contains("Gateway's process group outlived it, sending SIGKILL"));
  EXPECT_EQ(events_of(runtime, "exit", pid).at(0)["signal"], "SIGTERM");
  EXPECT_TRUE(gone(grandchild));  // the stop returns once no member of the group lives
}

TEST(GatewayLogFileName, UsesTheLocalDate) {
  const char* old = std::getenv("TZ");
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  // 2024-03-01T23:30:00Z: still 1 March in UTC, already 2 March ten hours east.
  auto when = std::chrono::system_clock::from_time_t(1709335800);
  ::setenv("TZ", "UTC0", 1);
  EXPECT_EQ(brivane::gateway_log_file_name(when), "openclaw-2024-03-01.log");
  ::setenv("TZ", "EAST-10", 1);  // POSIX form: ten hours east of UTC, no zone database needed
  EXPECT_EQ(brivane::gateway_log_file_name(when), "openclaw-2024-03-02.log");
  saved ? ::setenv("TZ", saved->c_str(), 1) : ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
