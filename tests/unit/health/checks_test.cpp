/*
 * Unit tests for the four health checks, from L0 (system resources) to L3 (task quality). Each
 * test runs a check to its end with run_sync, or on its own io_context when the order of events
 * matters. It then compares the level, incident type, healthy flag, severity, message and evidence
 * JSON. L0 is fed by FakeMetrics, which hands out alternating CPU readings, or by the Linux
 * metrics reader pointed at a fake /proc. L1 talks to a real HTTP test server, a socket that never
 * accepts, or a name lookup that blocks on demand; L2 and L3 count rows inserted into a store in a
 * throwaway home.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/detached.hpp>

#include "guardian_core/health/checks.hpp"
#include "health/health_test_support.hpp"
#include "eventually.hpp"
#include "guardian_core/util/sleep.hpp"
#include "guardian_core/util/task.hpp"
#include "http_test_server.hpp"

namespace {

using guardian_core::GatewayCheck;
using guardian_core::HealthCheckResult;
using guardian_core::HealthLevel;
using guardian_core::QualityCheck;
using guardian_core::SessionCheck;
using guardian_core::SystemCheck;
using health_testing::run_sync;
using health_testing::StoreFixture;
using health_testing::store_time_sql;
using namespace std::chrono_literals;

TEST(HealthLevel, Texts) {
  EXPECT_EQ(guardian_core::to_string(HealthLevel::L0), "L0:System");
  EXPECT_EQ(guardian_core::to_string(HealthLevel::L1), "L1:Gateway");
  EXPECT_EQ(guardian_core::to_string(HealthLevel::L2), "L2:Session");
  EXPECT_EQ(guardian_core::to_string(HealthLevel::L3), "L3:Quality");
}

// ---- L0 ----

constexpr std::uint64_t kGiB = 1073741824;
// Sentinel for free disk space: fake_metrics leaves `fs` empty for it, so root_filesystem reports
// nullopt.
constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();

// Since boot every CPU has been nearly idle (0.1 %); over the window between a run's two readings each is as busy
// as `cpus` says. Readings alternate between the two states, one pair per run.
class FakeMetrics final : public guardian_core::SystemMetrics {
 public:
  guardian_core::MemoryFigures memory_figures;
  std::vector<float> cpus;
  std::optional<guardian_core::RootFsFigures> fs;
  // Its size also decides which half of a pair the next cpu_times call returns.
  std::vector<std::chrono::steady_clock::time_point> readings;  // when each CPU reading was taken
  // Called on each reading, after the timestamp is stored, so a test can log the order of readings
  // against other tasks.
  std::function<void()> on_reading;

  guardian_core::MemoryFigures memory() override { return memory_figures; }
  std::vector<guardian_core::CpuTimes> cpu_times() override {
    // An odd count of earlier readings means this call closes a window: the first call (size 0)
    // gives the since-boot state and the second (size 1) gives the end state.
    bool window_end = readings.size() % 2 == 1;
    readings.push_back(std::chrono::steady_clock::now());
    if (on_reading) on_reading();
    std::vector<guardian_core::CpuTimes> times;
    for (float pct : cpus) {
      // Over the window the second field grows by 1000 and the first by `busy`, so 92.0 gives 920
      // of 1000, which is 92 %. Before the window the same figures give 10 of 10000, which is 0.1
      // %.
      auto busy = static_cast<std::uint64_t>(std::llround(pct * 10.0f));
      times.push_back(window_end ? guardian_core::CpuTimes{10 + busy, 10'000 + 1'000}
                                 : guardian_core::CpuTimes{10, 10'000});
    }
    return times;
  }
  std::string cpu_brand() override { return "fake"; }
  // An empty list reports one CPU rather than zero.
  std::size_t cpu_count() override { return cpus.empty() ? 1 : cpus.size(); }
  std::optional<guardian_core::RootFsFigures> root_filesystem() override { return fs; }
};

std::shared_ptr<FakeMetrics> fake_metrics(std::uint64_t used_mib, std::vector<float> cpus, std::uint64_t free_disk) {
  auto metrics = std::make_shared<FakeMetrics>();
  // 1000 MiB total, `used_mib` used and the rest free, each shifted left 20 bits to turn MiB into
  // bytes; 500 gives RAM 50.0%.
  metrics->memory_figures = {1000ull << 20, used_mib << 20, (1000ull - used_mib) << 20};
  metrics->cpus = std::move(cpus);
  // Only a finite `free_disk` sets the figures; kUnlimited leaves `fs` empty, as if statvfs had
  // failed.
  if (free_disk != kUnlimited) metrics->fs = guardian_core::RootFsFigures{free_disk, 1};
  return metrics;
}

// Memory of 1000 MiB total with `used_mib` in use, the given CPU use, and `free_disk` bytes on "/"
// (kUnlimited: statvfs fails).
HealthCheckResult run_system_check(std::uint64_t used_mib, std::vector<float> cpus, std::uint64_t free_disk) {
  // The thresholds read off the cases are RAM 85 %, 1 GiB of free disk and CPU 90 %. The 1 ms
  // window keeps each run short.
  SystemCheck check(85.0, kGiB, 90.0, fake_metrics(used_mib, std::move(cpus), free_disk), 1ms);
  return run_sync(check.check());
}

// Reaching a threshold exactly already warns. Disk is printed in whole MiB, but the critical line
// is the decimal 100 MB: 100,000,000 bytes is 95.37 MiB, shown as 95MB and "high", while one byte
// less becomes "critical". With several issues the message lists RAM, then Disk, then CPU.
TEST(SystemCheck, ThresholdsSeverityAndMessages) {
  struct Case {
    const char* name;
    std::uint64_t used_mib;
    std::vector<float> cpus;
    std::uint64_t free_disk;
    bool healthy;
    std::optional<std::string> severity;
    std::string message;
  } cases[] = {
      {"all in order", 500, {10.0f, 30.0f}, 2 * kGiB, true, std::nullopt, "OK: RAM 50.0%, CPU 20.0%, Disk 2048MB free"},
      {"RAM exactly at threshold", 850, {10.0f}, 2 * kGiB, false, "high", "WARN: RAM 85.0%"},
      {"RAM above 95", 960, {10.0f}, 2 * kGiB, false, "critical", "WARN: RAM 96.0%"},
      {"CPU exactly at threshold", 500, {90.0f, 90.0f}, 2 * kGiB, false, "high", "WARN: CPU 90.0%"},
      {"CPU above 95", 500, {96.0f}, 2 * kGiB, false, "critical", "WARN: CPU 96.0%"},
      {"disk exactly at threshold", 500, {10.0f}, kGiB, false, "high", "WARN: Disk 1024MB free"},
      {"disk at the decimal 100 MB", 500, {10.0f}, 100'000'000, false, "high", "WARN: Disk 95MB free"},
      {"disk just below 100 MB", 500, {10.0f}, 99'999'999, false, "critical", "WARN: Disk 95MB free"},
      {"all three, in order", 900, {92.0f}, kGiB, false, "high", "WARN: RAM 90.0%, Disk 1024MB free, CPU 92.0%"},
      {"no CPUs listed", 500, {}, 2 * kGiB, true, std::nullopt, "OK: RAM 50.0%, CPU 0.0%, Disk 2048MB free"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Two CPUs at 10 and 30 report their mean, 20.0; an empty list reports 0.0.
    auto result = run_system_check(c.used_mib, c.cpus, c.free_disk);
    EXPECT_EQ(result.level, HealthLevel::L0);
    EXPECT_EQ(result.incident_type, "system_resource");
    EXPECT_EQ(result.healthy, c.healthy);
    EXPECT_EQ(result.severity, c.severity);
    EXPECT_EQ(result.message, c.message);
  }
}

TEST(SystemCheck, Evidence) {
  // The extra 12345 bytes do not show, because the MiB figure is rounded down. The expected dump
  // lists its keys in alphabetical order.
  auto result = run_system_check(500, {10.0f, 30.0f}, 2 * kGiB + 12345);
  EXPECT_EQ(result.evidence.dump(),
            R"({"cpu_pct":20.0,"disk_available_mb":2048,"memory_pct":50.0,"memory_total_mb":1000,)"
            R"("memory_used_mb":500})");
}

TEST(SystemCheck, FailingStatvfsCountsAsUnlimitedSpace) {
  auto result = run_system_check(500, {10.0f}, kUnlimited);
  EXPECT_TRUE(result.healthy);
  // 2^64 - 1 bytes shifted right by 20 bits is 2^44 - 1 = 17592186044415 MiB, far above any
  // threshold, so the run stays healthy.
  EXPECT_EQ(result.evidence["disk_available_mb"], 17592186044415ull);
  EXPECT_EQ(result.message.find("Disk 17592186044415MB free") != std::string::npos, true);
}

TEST(SystemCheck, MissingMemoryFiguresCountAsZero) {
  // Memory figures are left at their zero defaults; with a total of zero the check reports 0.0 %
  // rather than failing.
  auto metrics = std::make_shared<FakeMetrics>();
  metrics->cpus = {5.0f};
  metrics->fs = guardian_core::RootFsFigures{2 * kGiB, 1};
  auto result = run_sync(SystemCheck(85.0, kGiB, 90.0, metrics, 1ms).check());
  EXPECT_TRUE(result.healthy);
  EXPECT_EQ(result.evidence["memory_pct"], 0.0);
}

// With the default window, the 250 ms wait between the two readings must suspend the coroutine and
// not block the thread.
TEST(SystemCheck, CpuFigureIsTheUseBetweenTwoReadingsOfTheRun) {
  auto metrics = fake_metrics(500, {92.0f, 92.0f}, 2 * kGiB);
  SystemCheck check(85.0, kGiB, 90.0, metrics);  // the default window
  boost::asio::io_context io;
  std::vector<std::string> order;
  // Logs each reading, so `order` shows whether the other task ran between them.
  metrics->on_reading = [&] { order.push_back("reading"); };
  auto first = boost::asio::co_spawn(io, check.check(), boost::asio::use_future);
  // Another task of the same thread: the wait between the readings must let it run.
  boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
    order.push_back("other task");
    co_return;
  }, boost::asio::detached);
  io.run();
  auto result = first.get();
  // "other task" between the two readings proves the wait yields to the io_context.
  EXPECT_EQ(order, (std::vector<std::string>{"reading", "other task", "reading"}));
  ASSERT_EQ(metrics->readings.size(), 2u);
  // The readings are at least one whole window apart.
  EXPECT_GE(metrics->readings[1] - metrics->readings[0], SystemCheck::kCpuWindow);
  EXPECT_EQ(SystemCheck::kCpuWindow, 250ms);
  // Since boot the CPUs were idle: a figure taken from one reading would pass.
  EXPECT_EQ(result.message, "WARN: CPU 92.0%");

  // The next run takes its own pair; nothing carries over.
  EXPECT_EQ(run_sync(check.check()).message, "WARN: CPU 92.0%");
  // Two runs, two pairs: each run starts its window afresh, so the count is 4.
  EXPECT_EQ(metrics->readings.size(), 4u);
}

// Uses the real Linux metrics reader on a fake /proc/stat and reads it a third time while the
// check waits.
TEST(SystemCheck, AnotherReaderDuringTheWindowChangesNothing) {
  testing_support::TempHome home;
  auto proc = home.path() / "proc";
  std::filesystem::create_directories(proc);
  // Writes an all-zero aggregate "cpu" line followed by the given per-CPU line, replacing the file
  // each time.
  auto write_stat = [&](const std::string& cpu0) { std::ofstream(proc / "stat") << "cpu  0 0 0 0\n" << cpu0; };
  // user nice system idle iowait: 1 % busy since boot, then 900 of the next 1000 jiffies busy.
  write_stat("cpu0 100 0 0 9900 0\n");
  auto metrics = guardian_core::make_linux_system_metrics({proc, "/"});
  // The 50 ms window lets the other coroutine rewrite the file and read it before the second
  // reading.
  SystemCheck check(85.0, kGiB, 90.0, metrics, 50ms);
  boost::asio::io_context io;
  auto result = boost::asio::co_spawn(io, check.check(), boost::asio::use_future);
  boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
    // Per-CPU totals go from 10000 to 11000 jiffies and busy time from 100 to 1000, so the window
    // shows 900 of 1000 busy, which is 90 %.
    write_stat("cpu0 1000 0 0 10000 0\n");
    // The resource methods read the same source while L0 waits.
    EXPECT_EQ(metrics->cpu_times().size(), 1u);
    co_return;
  }, boost::asio::detached);
  io.run();
  EXPECT_DOUBLE_EQ(result.get().evidence["cpu_pct"].get<double>(), 90.0);
}

// ---- L1 ----

std::uint16_t port_of(const std::string& url) {
  // Takes the digits after the last colon; for a URL ending ":1234/", stoi stops at the slash and
  // gives 1234.
  auto colon = url.rfind(':');
  return static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1)));
}

// A listening TCP socket on 127.0.0.1 that never accepts: connections complete but nothing answers.
class SilentListener {
 public:
  // The address is zero-filled, so port 0 lets the kernel choose a free port, which getsockname
  // then reads back.
  SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // A failure in socket, bind, listen or getsockname throws. The backlog of 8 lets the kernel
    // complete connections that nobody ever accepts.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("listener setup failed");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

// Only 2xx statuses are healthy; 302 counts as failure. The body is never read into the result.
TEST(GatewayCheck, StatusDecidesHealth) {
  struct Case {
    unsigned status;
    bool healthy;
  } cases[] = {{200, true}, {204, true}, {299, true}, {404, false}, {500, false}, {302, false}};
  testing_support::HttpTestServer server;
  std::uint16_t port = port_of(server.url("/"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    server.set("/health", testing_support::HttpTestServer::Reply::with(c.status, "ignored"));
    auto result = run_sync(GatewayCheck(port).check());
    EXPECT_EQ(result.level, HealthLevel::L1);
    EXPECT_EQ(result.incident_type, "gateway_hang");
    EXPECT_EQ(result.healthy, c.healthy);
    auto latency = result.evidence["latency_ms"].get<std::int64_t>();
    EXPECT_GE(latency, 0);
    EXPECT_LT(latency, 2000);
    if (c.healthy) {
      EXPECT_EQ(result.severity, std::nullopt);
      EXPECT_EQ(result.message, fmt::format("Gateway healthy ({}, {}ms)", c.status, latency));
    } else {
      EXPECT_EQ(result.severity, "high");
      EXPECT_EQ(result.message, fmt::format("Gateway not responding (status={}, {}ms)", c.status, latency));
    }
    // fmt prints the bool as true or false, matching the JSON form of `responsive`.
    EXPECT_EQ(result.evidence.dump(), fmt::format(R"({{"latency_ms":{},"port":{},"responsive":{},"status_code":{}}})",
                                                  latency, port, c.healthy, c.status));
  }
  // Exactly one request per case reached /health.
  EXPECT_EQ(server.hits("/health"), static_cast<int>(std::size(cases)));
}

TEST(GatewayCheck, NothingListeningIsStatusZero) {
  std::uint16_t port;
  { port = SilentListener().port(); }  // bound, then closed again: nothing listens there now
  auto result = run_sync(GatewayCheck(port).check());
  EXPECT_FALSE(result.healthy);
  EXPECT_EQ(result.evidence["status_code"], 0);
  EXPECT_EQ(result.evidence["responsive"], false);
  // A refused connection has to be reported promptly, not after a timeout.
  EXPECT_LT(result.evidence["latency_ms"].get<std::int64_t>(), 500);
  EXPECT_EQ(result.severity, "high");
}

TEST(GatewayCheck, ConnectionClosedWithoutAnswerIsStatusZero) {
  testing_support::HttpTestServer server;
  testing_support::HttpTestServer::Reply reply;
  // The server closes the connection without sending any reply.
  reply.hang_up = true;
  server.set("/health", reply);
  auto result = run_sync(GatewayCheck(port_of(server.url("/"))).check());
  EXPECT_FALSE(result.healthy);
  EXPECT_EQ(result.evidence["status_code"], 0);
}

TEST(GatewayCheck, ClientTimeoutEndsASilentGateway) {
  SilentListener listener;
  // The first value is the client timeout and the second the deadline; here the 100 ms client
  // timeout ends the attempt long before the 5 s deadline.
  auto result = run_sync(GatewayCheck(listener.port(), {std::chrono::milliseconds(100), std::chrono::seconds(5)}).check());
  EXPECT_FALSE(result.healthy);
  EXPECT_EQ(result.evidence["status_code"], 0);
  auto latency = result.evidence["latency_ms"].get<std::int64_t>();
  EXPECT_GE(latency, 100);
  EXPECT_LT(latency, 5000);
}

TEST(GatewayCheck, DeadlineReportsItsOwnLength) {
  SilentListener listener;
  // When the 50 ms deadline fires first, the reported latency is the deadline's own length, not a
  // measured time.
  auto result = run_sync(GatewayCheck(listener.port(), {std::chrono::seconds(5), std::chrono::milliseconds(50)}).check());
  EXPECT_FALSE(result.healthy);
  EXPECT_EQ(result.message, "Gateway not responding (status=0, 50ms)");
  EXPECT_EQ(result.evidence["latency_ms"], 50);
}

// A name lookup that blocks the way a slow getaddrinfo does, until the test lets it go.
class StalledLookup {
 public:
  StalledLookup() : state_(std::make_shared<State>()) {}
  // Releases the lookup first, or the wait below would never end.
  ~StalledLookup() {
    release();
    // The lookup thread outlives the check; let it finish before the test's state goes.
    testing_support::eventually([&] { return returned(); });
  }

  guardian_core::HostLookup lookup() const {
    // The lambda holds the shared State by value, so State lives as long as any copy of the
    // lookup, even on another thread.
    return [state = state_](const std::string& host) {
      std::unique_lock lock(state->mutex);
      state->asked = host;
      // Blocks the calling thread until release(), recording the host first so the test can see
      // what was asked.
      state->changed.wait(lock, [&] { return state->released; });
      state->returned = true;
      return std::vector<std::string>{"127.0.0.1"};
    };
  }
  void release() {
    std::lock_guard lock(state_->mutex);
    state_->released = true;
    state_->changed.notify_all();
  }
  bool returned() const {
    std::lock_guard lock(state_->mutex);
    return state_->returned;
  }
  std::string asked() const {
    std::lock_guard lock(state_->mutex);
    return state_->asked;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    bool returned = false;
    std::string asked;
  };
  std::shared_ptr<State> state_;
};

// A lookup stuck in the resolver must still end within either limit, and the check must not wait
// for the lookup to return.
TEST(GatewayCheck, BothLimitsCoverTheNameLookup) {
  struct Case {
    const char* name;
    GatewayCheck::Timeouts timeouts;
    std::int64_t min_latency, max_latency;
  } cases[] = {
      {"client timeout", {100ms, 5s}, 100, 4999},
      {"deadline", {5s, 50ms}, 50, 50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StalledLookup stalled;
    // The port is never reached, because the lookup never finishes within the limits.
    auto result = run_sync(GatewayCheck(18789, c.timeouts, stalled.lookup()).check());
    // The check resolves "localhost" through the injected lookup.
    EXPECT_EQ(stalled.asked(), "localhost");
    // The check is over while the lookup still blocks: it never waited for it.
    EXPECT_FALSE(stalled.returned());
    EXPECT_FALSE(result.healthy);
    EXPECT_EQ(result.evidence["status_code"], 0);
    auto latency = result.evidence["latency_ms"].get<std::int64_t>();
    EXPECT_GE(latency, c.min_latency);
    EXPECT_LE(latency, c.max_latency);
  }
}

// Aborting the task while the lookup blocks must end it at once, not after the lookup returns.
TEST(GatewayCheck, CancelledDuringAStalledLookupEndsAtOnce) {
  StalledLookup stalled;
  boost::asio::io_context io;
  GatewayCheck check(18789, {5s, 5s}, stalled.lookup());
  guardian_core::TaskHandle handle = guardian_core::spawn_task(
      io.get_executor(),
      // The check goes in as a parameter: a coroutine keeps its parameters, not the closure that made it.
      [](GatewayCheck& c) -> boost::asio::awaitable<void> { co_await c.check(); }(check), "l1");
  boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
    co_await guardian_core::sleep_for(20ms);
    // Aborts 20 ms in, while the stalled lookup still holds the check.
    handle.abort();
  }, boost::asio::detached);
  io.run();
  // io.run() has returned and the handle reports finished, while the lookup still has not
  // returned.
  EXPECT_TRUE(handle.finished());
  EXPECT_FALSE(stalled.returned());
}

// A throwing lookup or an empty address list makes the check unhealthy; an empty HostLookup falls
// back to the system resolver.
TEST(GatewayCheck, LookupOutcomes) {
  testing_support::HttpTestServer server;
  server.set("/health", testing_support::HttpTestServer::Reply::with(200, "ok"));
  std::uint16_t port = port_of(server.url("/"));
  struct Case {
    const char* name;
    guardian_core::HostLookup lookup;
    bool healthy;
  } cases[] = {
      {"answers the loopback address", [](const std::string&) { return std::vector<std::string>{"127.0.0.1"}; },
       true},
      {"unknown name", [](const std::string&) -> std::vector<std::string> { throw std::runtime_error("no such host"); },
       false},
      {"no addresses", [](const std::string&) { return std::vector<std::string>{}; }, false},
      {"the system's resolver", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = run_sync(GatewayCheck(port, {}, c.lookup).check());
    EXPECT_EQ(result.healthy, c.healthy);
    // Lookup failures are reported quickly, not by waiting for a timeout.
    EXPECT_LT(result.evidence["latency_ms"].get<std::int64_t>(), 500);
  }
}

// ---- L2 ----

TEST(SessionCheck, CountsZombiesAndOrphans) {
  struct Case {
    int zombies;  // active, online agent, idle for 10 minutes
    int orphans;  // active, agent offline, no recorded activity
    std::optional<std::string> severity;
    std::string message;
  } cases[] = {
      {0, 0, std::nullopt, "0 active sessions OK"},
      {5, 0, "medium", "Session issues: 5 zombie"},
      {6, 0, "high", "Session issues: 6 zombie"},
      {0, 3, "medium", "Session issues: 3 orphan"},
      {0, 4, "high", "Session issues: 4 orphan"},
      {2, 1, "medium", "Session issues: 2 zombie, 1 orphan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    StoreFixture fx;
    fx.add_agent("online", "online");
    fx.add_agent("offline", "offline");
    // Each zombie belongs to the online agent and was last active 10 minutes ago.
    for (int i = 0; i < c.zombies; ++i) fx.add_session(fmt::format("z{}", i), "online", store_time_sql("-10 minutes"));
    // Each orphan belongs to the offline agent and has NULL activity.
    for (int i = 0; i < c.orphans; ++i) fx.add_session(fmt::format("o{}", i), "offline", "NULL");
    auto result = run_sync(SessionCheck(fx.store()).check());
    EXPECT_EQ(result.level, HealthLevel::L2);
    EXPECT_EQ(result.incident_type, "session_leak");
    EXPECT_EQ(result.healthy, c.zombies == 0 && c.orphans == 0);
    EXPECT_EQ(result.severity, c.severity);
    EXPECT_EQ(result.message, c.message);
    EXPECT_EQ(result.evidence.dump(), fmt::format(R"({{"active_sessions":{},"orphan_sessions":{},"zombie_sessions":{}}})",
                                                  c.zombies + c.orphans, c.orphans, c.zombies));
  }
}

// A session idle for 4 minutes, or one with no recorded activity under an online agent, is no
// zombie. An archived session is not active, so only 2 are counted.
TEST(SessionCheck, WhatDoesNotCount) {
  StoreFixture fx;
  fx.add_agent("online", "online");
  fx.add_session("recent", "online", store_time_sql("-4 minutes"));
  fx.add_session("never", "online", "NULL");
  fx.add_session("ended", "online", store_time_sql("-1 day"));
  fx.exec("UPDATE session SET status = 'archived' WHERE session_id = 'ended'");
  auto result = run_sync(SessionCheck(fx.store()).check());
  EXPECT_TRUE(result.healthy);
  EXPECT_EQ(result.message, "2 active sessions OK");
}

// ---- L3 ----

class QualityFixture : public StoreFixture {
 public:
  // Every task is owned by agent "a", which the INSERTs below refer to.
  QualityFixture() { add_agent("a", "online"); }
  // `count` tasks with the given status, retries and last update (an SQL expression).
  void add_tasks(int count, const std::string& status, const std::string& updated_at_sql, int retry_count = 0,
                 int retry_budget = 3) {
    for (int i = 0; i < count; ++i) {
      // Ids come from `next_`, so repeated calls on one fixture never repeat an id.
      exec(fmt::format("INSERT INTO task (task_id, owner_agent_id, status, retry_count, retry_budget, updated_at) "
                       "VALUES ('t{}', 'a', '{}', {}, {}, {})",
                       next_++, status, retry_count, retry_budget, updated_at_sql));
    }
  }

 private:
  int next_ = 0;
};

// The failure rate is rounded to a whole percent (1/3 gives 33, 2/3 gives 67); 30 % and 50 % are
// "medium" and anything above 50 is "critical". Stale means running and not updated for more than
// 30 minutes, with 5 "medium" and 6 "critical". Message parts appear as rate, retries, stale.
TEST(QualityCheck, RatesRetriesAndStaleTasks) {
  const std::string recent = store_time_sql("-10 minutes");
  struct Case {
    const char* name;
    std::function<void(QualityFixture&)> rows;
    std::optional<std::string> severity;
    std::string message;
  } cases[] = {
      {"empty table", [](QualityFixture&) {}, std::nullopt, "Quality OK: 0/0 tasks, 0% fail rate"},
      {"1 of 3 failed",
       [&](QualityFixture& f) {
         f.add_tasks(1, "failed", recent);
         f.add_tasks(2, "completed", recent);
       },
       "medium", "Quality degradation: 33% failure rate"},
      {"exactly 30 percent",
       [&](QualityFixture& f) {
         f.add_tasks(3, "failed", recent);
         f.add_tasks(7, "completed", recent);
       },
       "medium", "Quality degradation: 30% failure rate"},
      {"exactly 50 percent",
       [&](QualityFixture& f) {
         f.add_tasks(1, "failed", recent);
         f.add_tasks(1, "completed", recent);
       },
       "medium", "Quality degradation: 50% failure rate"},
      {"above 50 percent",
       [&](QualityFixture& f) {
         f.add_tasks(2, "failed", recent);
         f.add_tasks(1, "completed", recent);
       },
       "critical", "Quality degradation: 67% failure rate"},
      {"below 30 percent",
       [&](QualityFixture& f) {
         f.add_tasks(1, "failed", recent);
         f.add_tasks(4, "completed", recent);
       },
       std::nullopt, "Quality OK: 1/5 tasks, 20% fail rate"},
      {"old failures are outside the window",
       [&](QualityFixture& f) {
         // Failures updated 2 hours ago fall outside the one-hour window, so only the recent
         // completion counts: 0/1.
         f.add_tasks(5, "failed", store_time_sql("-2 hours"));
         f.add_tasks(1, "completed", recent);
       },
       std::nullopt, "Quality OK: 0/1 tasks, 0% fail rate"},
      {"5 stale", [](QualityFixture& f) { f.add_tasks(5, "running", store_time_sql("-31 minutes")); }, "medium",
       "Quality degradation: 5 stale tasks"},
      {"6 stale", [](QualityFixture& f) { f.add_tasks(6, "running", store_time_sql("-31 minutes")); }, "critical",
       "Quality degradation: 6 stale tasks"},
      {"retries over half the budget",
       [&](QualityFixture& f) {
         // A task counts as an excessive retry when it is unfinished, has a nonzero budget and
         // more than half of it is used. Here 2 of 3 and 3 of 4 count; 2 of 4, a completed task
         // and a zero budget do not.
         f.add_tasks(1, "pending", recent, 2, 3);
         f.add_tasks(1, "running", recent, 3, 4);
         f.add_tasks(1, "running", recent, 2, 4);     // not over half
         f.add_tasks(1, "completed", recent, 9, 3);   // finished
         f.add_tasks(1, "pending", recent, 99, 0);    // no budget
       },
       "medium", "Quality degradation: 2 excessive retries"},
      {"all issues in order",
       [&](QualityFixture& f) {
         f.add_tasks(1, "failed", recent);
         f.add_tasks(1, "pending", recent, 5, 2);
         // The pending task does not enter the rate, so it is 1 failed of 1 total, which is 100 %
         // and "critical".
         f.add_tasks(1, "running", store_time_sql("-1 hour"));
       },
       "critical", "Quality degradation: 100% failure rate, 1 excessive retries, 1 stale tasks"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QualityFixture fx;
    c.rows(fx);
    auto result = run_sync(QualityCheck(fx.store()).check());
    EXPECT_EQ(result.level, HealthLevel::L3);
    EXPECT_EQ(result.incident_type, "quality_degradation");
    EXPECT_EQ(result.healthy, !c.severity.has_value());
    EXPECT_EQ(result.severity, c.severity);
    EXPECT_EQ(result.message, c.message);
  }
}

TEST(QualityCheck, Evidence) {
  QualityFixture fx;
  fx.add_tasks(1, "failed", store_time_sql("-1 minute"));
  fx.add_tasks(3, "completed", store_time_sql("-1 minute"));
  // These two tasks are counted both as stale (40 minutes) and as excessive retries (3 of 4).
  // Being running, they stay out of the one-hour total, so the rate is 1 of 4, which is 25.0.
  fx.add_tasks(2, "running", store_time_sql("-40 minutes"), 3, 4);
  auto result = run_sync(QualityCheck(fx.store()).check());
  EXPECT_EQ(result.evidence.dump(),
            R"({"excessive_retries":2,"failed_tasks_1h":1,"failure_rate_pct":25.0,"stale_running_tasks":2,)"
            R"("total_tasks_1h":4})");
}

TEST(QualityCheck, FailingQueryCountsAsZero) {
  StoreFixture fx;
  // With both tables gone every query fails; each count falls back to zero and the check reports
  // healthy.
  fx.exec("DROP TABLE effect; DROP TABLE task;");
  auto result = run_sync(QualityCheck(fx.store()).check());
  EXPECT_TRUE(result.healthy);
  EXPECT_EQ(result.message, "Quality OK: 0/0 tasks, 0% fail rate");
}

}  // namespace
