#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <variant>

#include <boost/asio.hpp>

#include "host/daemon_config.hpp"
#include "gateway/health_loop.hpp"
#include "log_capture.hpp"

namespace {

namespace asio = boost::asio;
using brivane::HealthLoopSettings;
using guardian_core::HttpProbeResult;
using brivane::RecoveryChannel;
using namespace std::chrono_literals;

// One scripted probe answer: a status, or T for a transport failure.
constexpr unsigned T = 0;

struct ScriptEnded : std::exception {};

struct LoopRun {
  std::vector<std::string> lines;  // "LEVEL message [field=value...]" of the loop's own records
  unsigned recoveries = 0;
  std::vector<std::chrono::milliseconds> sleeps;
  // On the loop's clock, from its start: when each request was received (the sleep after it takes it).
  std::vector<std::chrono::milliseconds> recovery_times;
  // How many probes had been made each time the loop reported its gateway's first healthy answer.
  std::vector<size_t> first_healthy_after;
  bool ended_with_script = false;
};

// How long after its start a loop that has seen no 2xx begins to count probes without an answer.
enum class Grace { None, Default };

std::string describe(const testing_support::CapturedRecord& r) {
  std::string out = std::string(guardian_core::log::level_name(r.level)) + " " + r.message;
  for (const auto& [name, value] : r.fields) out += " " + name + "=" + value;
  return out;
}

// Runs the loop against scripted answers on a clock of its own, moved on only by the loop's sleeps, which return
// at once: a sequence of failures takes microseconds. The daemon run's receiving side is played by the sleep,
// which takes any request waiting; with `drain` false nothing is received, as while the daemon run is busy.
LoopRun run_script(const std::vector<unsigned>& answers, bool drain = true, Grace grace = Grace::None) {
  testing_support::LogCapture logs;
  asio::io_context io;
  auto channel = std::make_shared<RecoveryChannel>(io, 1);
  LoopRun run;
  std::chrono::milliseconds elapsed{0};
  auto take = [&] {
    while (channel->try_receive([](boost::system::error_code) {})) {
      ++run.recoveries;
      run.recovery_times.push_back(elapsed);
    }
  };
  std::deque<unsigned> script(answers.begin(), answers.end());
  HealthLoopSettings settings;
  if (grace == Grace::None) settings.start_grace = 0ms;
  const auto epoch = std::chrono::steady_clock::time_point{} + 1000h;
  settings.now = [&] { return epoch + elapsed; };
  settings.sleep = [&](std::chrono::milliseconds d) -> asio::awaitable<void> {
    run.sleeps.push_back(d);
    if (drain) take();
    elapsed += d;
    co_return;
  };
  size_t probes = 0;
  settings.on_first_healthy = [&] { run.first_healthy_after.push_back(probes); };
  settings.probe = [&]() -> asio::awaitable<guardian_core::HttpProbeResult> {
    if (script.empty()) throw ScriptEnded();
    ++probes;
    unsigned answer = script.front();
    script.pop_front();
    if (answer == T) co_return guardian_core::HttpProbeResult{std::nullopt, "Connection refused"};
    co_return guardian_core::HttpProbeResult{answer, ""};
  };
  asio::co_spawn(io, brivane::gateway_health_loop(18789, channel, settings), [&](std::exception_ptr e) {
    try {
      if (e) std::rethrow_exception(e);
    } catch (const ScriptEnded&) {
      run.ended_with_script = true;
    }
  });
  io.run();
  take();
  for (const auto& r : logs.records()) {
    EXPECT_EQ(r.target, "brivane_daemon::health");
    run.lines.push_back(describe(r));
  }
  return run;
}

std::vector<unsigned> repeat(unsigned answer, size_t n) { return std::vector<unsigned>(n, answer); }
std::vector<unsigned> join(std::vector<unsigned> a, const std::vector<unsigned>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const std::string kOk = "INFO Gateway health check: OK";
std::string failed(unsigned n) {
  return "WARN Gateway health check failed failures=" + std::to_string(n) + " error=Connection refused";
}
std::string status(unsigned code, unsigned n) {
  return "WARN Gateway health check: unexpected status status=" + std::to_string(code) +
         " failures=" + std::to_string(n);
}
const std::string kRecovery = "ERROR Gateway unresponsive for 30s — triggering recovery failures=6";

// Without a start grace: how a loop counts once its gateway has answered 2xx.
TEST(GatewayHealthLoop, SequencesOfAnswers) {
  struct Case {
    std::string what;
    std::vector<unsigned> answers;
    std::vector<std::string> lines;
    unsigned recoveries;
  };
  const std::vector<unsigned> alternating = {503, 200, 503, 200, 503, 200, 503, 200, 503, 200, 503, 200};
  std::vector<std::string> alternating_lines;
  for (int i = 0; i < 6; ++i) {
    alternating_lines.push_back(status(503, 1));
    alternating_lines.push_back(kOk);
  }
  std::vector<std::string> not_found_lines;
  for (unsigned i = 1; i <= 6; ++i) not_found_lines.push_back(status(404, i));
  not_found_lines.push_back(kRecovery);

  const Case cases[] = {
      {"healthy at once: one OK, later successes quiet", {200, 204, 299}, {kOk}, 0},
      {"three transport failures: the third is silent", {T, T, T}, {failed(1), failed(2)}, 0},
      {"six transport failures: one recovery", repeat(T, 6), {failed(1), failed(2), kRecovery}, 1},
      {"five failures then a success reset the count", join(repeat(T, 5), {200}), {failed(1), failed(2), kOk}, 0},
      {"five failures, success, five failures: never six in a row", join(join(repeat(T, 5), {200}), repeat(T, 5)),
       {failed(1), failed(2), kOk, failed(1), failed(2)}, 0},
      {"503 and 200 alternating", alternating, alternating_lines, 0},
      {"404 six times: six WARN lines, then the request", repeat(404, 6), not_found_lines, 1},
      {"mixed failures count together",
       {T, 500, T, 302, T, 199},
       {failed(1), status(500, 2), status(302, 4), status(199, 6), kRecovery},
       1},
      {"after a recovery request the count starts again and OK is logged anew",
       join(join(repeat(T, 6), repeat(T, 2)), {200, 200}),
       {failed(1), failed(2), kRecovery, failed(1), failed(2), kOk},
       1},
      {"twelve failures: two requests, each received in time", repeat(T, 12),
       {failed(1), failed(2), kRecovery, failed(1), failed(2), kRecovery}, 2},
  };
  for (const auto& c : cases) {
    LoopRun run = run_script(c.answers);
    EXPECT_TRUE(run.ended_with_script) << c.what;
    EXPECT_EQ(run.lines, c.lines) << c.what;
    EXPECT_EQ(run.recoveries, c.recoveries) << c.what;
  }
}

// A loop whose gateway has not answered 2xx yet: silence counts only from 120 s after the loop started (probes
// come at 15 s, 20 s, ...), a wrong status at once; once a 2xx was seen, silence counts at once again.
TEST(GatewayHealthLoop, AGatewayThatIsStillStartingIsGivenTwoMinutes) {
  struct Case {
    std::string what;
    std::vector<unsigned> answers;
    std::vector<std::string> lines;
    std::vector<std::chrono::milliseconds> recovery_times;
  };
  std::vector<unsigned> misses_and_statuses;
  std::vector<std::string> misses_and_statuses_lines = {failed(0)};
  for (unsigned i = 1; i <= 6; ++i) {
    misses_and_statuses.insert(misses_and_statuses.end(), {T, 503});
    misses_and_statuses_lines.push_back(status(503, i));
  }
  misses_and_statuses_lines.push_back(kRecovery);
  std::vector<std::string> not_found_lines;
  for (unsigned i = 1; i <= 6; ++i) not_found_lines.push_back(status(404, i));
  not_found_lines.push_back(kRecovery);

  const Case cases[] = {
      {"silent until 140 s: the probes from 120 s on are five failures, no request", repeat(T, 26),
       {failed(0), failed(0)}, {}},
      {"silent until 145 s: the sixth counted failure requests recovery", repeat(T, 27),
       {failed(0), failed(0), kRecovery}, {145s}},
      {"answering at 40 s: nothing counted before", join(repeat(T, 5), {200}), {failed(0), failed(0), kOk}, {}},
      {"a wrong status counts at once", repeat(404, 6), not_found_lines, {40s}},
      {"misses and statuses in turn: only the statuses count", misses_and_statuses, misses_and_statuses_lines,
       {70s}},
      {"after a 2xx, silence counts at once", join({200}, repeat(T, 6)), {kOk, failed(1), failed(2), kRecovery},
       {45s}},
      {"the 2xx seen still stands after a recovery request", join({200}, repeat(T, 12)),
       {kOk, failed(1), failed(2), kRecovery, failed(1), failed(2), kRecovery}, {45s, 75s}},
  };
  for (const auto& c : cases) {
    LoopRun run = run_script(c.answers, /*drain=*/true, Grace::Default);
    EXPECT_TRUE(run.ended_with_script) << c.what;
    EXPECT_EQ(run.lines, c.lines) << c.what;
    EXPECT_EQ(run.recovery_times, c.recovery_times) << c.what;
  }
}

// The loop belongs to one start of the gateway: its first 2xx is reported once, when it comes, and neither a
// recovery request nor failures in between make a later one count as first.
TEST(GatewayHealthLoop, ReportsTheFirstHealthyAnswerOnce) {
  struct Case {
    std::string what;
    std::vector<unsigned> answers;
    std::vector<size_t> first_healthy_after;
  };
  const Case cases[] = {
      {"healthy at once", {200, 200, 204}, {1}},
      {"refused while starting, then healthy", join(repeat(T, 3), {200, 200}), {4}},
      {"a wrong status is not healthy", {503, 404, 299}, {3}},
      {"never healthy", repeat(T, 8), {}},
      {"healthy, then a recovery request, then healthy again", join(join({200}, repeat(T, 6)), {200}), {1}},
      {"failing, then healthy, failing and healthy again", {T, 200, 500, 200}, {2}},
  };
  for (const auto& c : cases) {
    LoopRun run = run_script(c.answers);
    EXPECT_TRUE(run.ended_with_script) << c.what;
    EXPECT_EQ(run.first_healthy_after, c.first_healthy_after) << c.what;
  }
}

TEST(GatewayHealthLoop, WaitsTenSecondsThenFiveBeforeEveryProbe) {
  LoopRun run = run_script({200, 200, 200});
  ASSERT_EQ(run.sleeps.size(), 5u);  // the first wait, then one before each of four probes (the last ends the script)
  EXPECT_EQ(run.sleeps[0], 10s);
  for (size_t i = 1; i < run.sleeps.size(); ++i) EXPECT_EQ(run.sleeps[i], 5s);
}

TEST(GatewayHealthLoop, UnreceivedRequestsCollapseIntoOne) {
  LoopRun run = run_script(repeat(T, 18), /*drain=*/false);
  EXPECT_EQ(std::count(run.lines.begin(), run.lines.end(), kRecovery), 3);
  EXPECT_EQ(run.recoveries, 1u);
}

// A loopback HTTP server on its own thread answering each connection per `mode`.
class TestServer {
 public:
  enum class Mode { Status, Hang, Close };
  std::atomic<Mode> mode{Mode::Status};
  std::atomic<unsigned> status{200};
  std::atomic<unsigned> requests{0};

  TestServer() : acceptor_(io_, {asio::ip::address_v4::loopback(), 0}) {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TestServer() {
    asio::post(io_, [this] {
      acceptor_.close();
      for (auto& s : hung_) s->close();
    });
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string last_request() {
    std::lock_guard lock(mutex_);
    return last_request_;
  }

 private:
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, asio::ip::tcp::socket socket) {
      if (ec) return;
      auto s = std::make_shared<asio::ip::tcp::socket>(std::move(socket));
      auto buffer = std::make_shared<std::string>();
      asio::async_read_until(*s, asio::dynamic_buffer(*buffer), "\r\n\r\n",
                             [this, s, buffer](boost::system::error_code ec, std::size_t) {
                               if (ec) return;
                               ++requests;
                               {
                                 std::lock_guard lock(mutex_);
                                 last_request_ = *buffer;
                               }
                               respond(s);
                             });
      accept();
    });
  }
  void respond(const std::shared_ptr<asio::ip::tcp::socket>& s) {
    switch (mode.load()) {
      case Mode::Hang:
        hung_.push_back(s);
        return;
      case Mode::Close:
        s->close();
        return;
      case Mode::Status: {
        auto text = std::make_shared<std::string>("HTTP/1.1 " + std::to_string(status.load()) +
                                                  " X\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
        asio::async_write(*s, asio::buffer(*text), [s, text](boost::system::error_code, std::size_t) {});
        return;
      }
    }
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mutex_;
  std::string last_request_;
  std::vector<std::shared_ptr<asio::ip::tcp::socket>> hung_;
};

guardian_core::HttpProbeResult probe(std::uint16_t port, std::chrono::milliseconds timeout) {
  asio::io_context io;
  guardian_core::HttpProbeResult result;
  asio::co_spawn(io, guardian_core::http_probe(port, {.host = "127.0.0.1", .timeout = timeout}), [&](std::exception_ptr e, guardian_core::HttpProbeResult r) {
    if (e) std::rethrow_exception(e);
    result = std::move(r);
  });
  io.run();
  return result;
}

TEST(ProbeGatewayHealth, StatusOrTransportFailure) {
  TestServer server;
  for (unsigned code : {200u, 204u, 404u, 503u}) {
    server.status = code;
    EXPECT_EQ(probe(server.port(), 2s).status, code);
  }
  std::string request = server.last_request();
  EXPECT_EQ(request.rfind("GET /health HTTP/1.1\r\n", 0), 0u) << request;
  EXPECT_NE(request.find("Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"), std::string::npos) << request;

  server.mode = TestServer::Mode::Hang;  // accepts, never answers: the time limit ends it
  auto hung = probe(server.port(), 200ms);
  EXPECT_FALSE(hung.status.has_value());
  EXPECT_FALSE(hung.error.empty());

  server.mode = TestServer::Mode::Close;
  EXPECT_FALSE(probe(server.port(), 2s).status.has_value());

  std::uint16_t closed_port = server.port();
  {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, {asio::ip::address_v4::loopback(), 0});
    closed_port = a.local_endpoint().port();
  }
  auto refused = probe(closed_port, 2s);
  EXPECT_FALSE(refused.status.has_value());
  EXPECT_FALSE(refused.error.empty());
}

TEST(ProbeGatewayHealth, GoesStraightToLoopbackWhateverTheProxySettings) {
  TestServer server;
  ::setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);
  ::setenv("http_proxy", "http://127.0.0.1:9", 1);
  ::setenv("ALL_PROXY", "http://127.0.0.1:9", 1);
  auto result = probe(server.port(), 2s);
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("http_proxy");
  ::unsetenv("ALL_PROXY");
  EXPECT_EQ(result.status, 200u);
  EXPECT_EQ(server.requests.load(), 1u);
}

// The real loop with the real probe and timers, shortened: a gateway answering 503 is reported on the
// recovery channel, and aborting the loop ends it without waiting.
TEST(GatewayHealthLoop, EndToEndRequestsRecoveryAndAborts) {
  testing_support::LogCapture logs;
  TestServer server;
  server.status = 503;
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });

  auto channel = std::make_shared<RecoveryChannel>(io, 1);
  brivane::Config config;
  config.gateway_port = server.port();
  HealthLoopSettings settings;
  settings.initial_wait = 20ms;
  settings.interval = 10ms;
  settings.probe_timeout = 500ms;
  auto handle = brivane::spawn_gateway_health_loop(io.get_executor(), config, channel, settings);

  std::promise<void> received;
  channel->async_receive([&](boost::system::error_code) { received.set_value(); });
  EXPECT_EQ(received.get_future().wait_for(20s), std::future_status::ready);
  EXPECT_GE(server.requests.load(), 6u);
  EXPECT_TRUE(logs.contains("Gateway unresponsive for 30s — triggering recovery"));

  // Hang the gateway so that the loop is inside a probe when it is aborted.
  server.mode = TestServer::Mode::Hang;
  std::this_thread::sleep_for(50ms);
  handle.abort();
  for (int i = 0; i < 500 && !handle.finished(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(handle.finished());
  EXPECT_FALSE(logs.contains("Task failed"));

  work.reset();
  io.stop();
  runner.join();
}

}  // namespace
