// Round trips over guardian.sock against a bare Unix-socket line echo in the same run: the real daemon, started
// in a throwaway home whose runtime folder holds the stand-in gateway, answers guardian.ping, guardian.status,
// incident.list (a read of 50 of 1,000 stored incidents), approval.respond (a write) and fleet.list (a write of
// the main agent's row and a read of the fleet) to 1, 8 and 64 clients that each keep one request in flight.
// Prints p50/p99/p99.9 and calls per second, as ratios to the echo, then the daemon's idle CPU and memory. A
// one-thread epoll echo runs beside them: the floor of any event-loop server on the machine. Both echoes run in
// a process of their own, as the daemon does.
//
// Then, on a machine with four CPUs or more: a second daemon and echo pinned to two CPUs (the clients to two
// others) at 1 client (what an outside round-trip client pinned the same way sees) and 64 clients, as on a host
// that gives the daemon a share of its CPUs; and SIGTERM -> exit of the daemon against SIGTERM -> exit of the
// stand-in gateway alone.
//
// Then fleet.list with 10 agents at 100,000 incidents against the same agents with only the open ones (p50 at
// one client, the two daemons measured in alternating slices), with the index of open incidents by agent, with
// the composite index on (related_agent, status) that it replaced, and with neither, for three histories: the
// health layers' incidents (tied to no agent) with ten maintenance records an agent, 1,000 tied to the agents
// (100 open), and every one tied (1,000 open). `--only fleet` runs this part alone.
//
// Last, the idle daemon beside a healthy stand-in gateway: its threads' runs and CPU in a minute (sampled over
// `--idle-seconds`, 20 by default) against the stand-in gateway's own. `--only idle` runs this part alone.
//
// Run (from the source folder, after `cmake --preset release && cmake --build --preset release`):
//   build/release/bench/rpc_bench [--calls N] [--rounds N] [--daemon PATH] [--only fleet|idle] [--idle-seconds N]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sqlite3.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "gateway/gateway.hpp"
#include "guardian_core/platform/process.hpp"
#include "guardian_core/store/sqlite.hpp"
#include "guardian_core/util/error.hpp"

namespace {

using bench::cpu_list;
using bench::free_port;
using bench::pin_to;
using bench::usable_cpus;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view kPing = R"({"jsonrpc":"2.0","id":1,"method":"guardian.ping"})" "\n";
constexpr std::string_view kStatus = R"({"jsonrpc":"2.0","id":1,"method":"guardian.status"})" "\n";
constexpr std::string_view kIncidents = R"({"jsonrpc":"2.0","id":1,"method":"incident.list"})" "\n";
constexpr std::string_view kApproval =
    R"({"jsonrpc":"2.0","id":1,"method":"approval.respond","params":{"approval_id":"a-1","decision":"approve"}})" "\n";
constexpr std::string_view kFleet = R"({"jsonrpc":"2.0","id":1,"method":"fleet.list"})" "\n";
// Incidents stored before the run; incident.list reads the newest 50.
constexpr int kStoredIncidents = 1000;
// Then stored for one answer with all of them, to see the memory come back afterwards.
constexpr int kManyIncidents = 200000;
constexpr std::string_view kAllIncidents =
    R"({"jsonrpc":"2.0","id":1,"method":"incident.list","params":{"limit":-1}})" "\n";
// Each server's calls at one client count are made in this many turns.
constexpr unsigned kSlices = 10;

int connect_to(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) guardian_core::throw_os_error();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    const int e = errno;
    ::close(fd);
    guardian_core::throw_os_error(e);
  }
  return fd;
}

// One request line out, one response line back; false when the peer went away.
bool round_trip(int fd, std::string_view request, std::string& buffer) {
  for (std::string_view rest = request; !rest.empty();) {
    const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  buffer.clear();
  char chunk[4096];
  while (buffer.empty() || buffer.back() != '\n') {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  return true;
}

// The floor: a thread per connection that writes every line straight back.
class LineEcho {
 public:
  explicit LineEcho(fs::path path) : path_(std::move(path)) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, SOMAXCONN) != 0) {
      guardian_core::throw_os_error();
    }
    acceptor_ = std::thread([this] {
      for (;;) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        std::thread(serve, fd).detach();
      }
    });
  }
  ~LineEcho() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    acceptor_.join();
  }

 private:
  static void serve(int fd) {
    std::string pending;
    char chunk[8192];
    for (;;) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      pending.append(chunk, static_cast<std::size_t>(n));
      const std::size_t end = pending.rfind('\n');
      if (end == std::string::npos) continue;
      if (::send(fd, pending.data(), end + 1, MSG_NOSIGNAL) != static_cast<ssize_t>(end + 1)) break;
      pending.erase(0, end + 1);
    }
    ::close(fd);
  }

  fs::path path_;
  int listener_ = -1;
  std::thread acceptor_;
};

// The floor of any event-loop server: one thread, one epoll set, edge-triggered, the same line echo. Where it
// stands against the thread-per-connection echo shows what waiting in epoll_wait costs on this machine.
class EpollEcho {
 public:
  explicit EpollEcho(fs::path path) : path_(std::move(path)) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (listener_ < 0 || epoll_ < 0 || stop_ < 0 ||
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, SOMAXCONN) != 0) {
      guardian_core::throw_os_error();
    }
    watch(listener_);
    watch(stop_);
    thread_ = std::thread([this] { run(); });
  }
  ~EpollEcho() {
    const std::uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    thread_.join();
    for (auto& [fd, pending] : connections_) ::close(fd);
    ::close(listener_);
    ::close(epoll_);
    ::close(stop_);
  }

 private:
  void watch(int fd) {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    event.data.fd = fd;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) guardian_core::throw_os_error();
  }

  void run() {
    epoll_event events[64];
    for (;;) {
      const int n = ::epoll_wait(epoll_, events, 64, -1);
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == stop_) return;
        if (fd == listener_) {
          for (int conn; (conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) {
            connections_[conn];
            watch(conn);
          }
        } else if (!serve(fd, connections_[fd])) {
          ::close(fd);
          connections_.erase(fd);
        }
      }
    }
  }

  // Reads what is there and writes back every whole line; false once the peer has gone.
  static bool serve(int fd, std::string& pending) {
    char chunk[8192];
    for (;;) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n == 0) return false;
      if (n < 0) return errno == EAGAIN;
      pending.append(chunk, static_cast<std::size_t>(n));
      const std::size_t end = pending.rfind('\n');
      if (end == std::string::npos) continue;
      if (::send(fd, pending.data(), end + 1, MSG_NOSIGNAL) != static_cast<ssize_t>(end + 1)) return false;
      pending.erase(0, end + 1);
      // A short read means the socket is drained: the next edge brings more.
      if (static_cast<std::size_t>(n) < sizeof chunk) return true;
    }
  }

  fs::path path_;
  int listener_ = -1;
  int epoll_ = -1;
  int stop_ = -1;
  std::map<int, std::string> connections_;
  std::thread thread_;
};

struct Figures {
  double p50_us = 0, p99_us = 0, p999_us = 0, calls_per_s = 0;
};

// Round-trip times and the wall time they took, gathered over several slices.
struct Samples {
  std::vector<std::int64_t> ns;
  double wall_s = 0;

  Figures figures() {
    std::sort(ns.begin(), ns.end());
    auto at = [&](double q) { return static_cast<double>(ns[static_cast<std::size_t>(q * (ns.size() - 1))]) / 1000; };
    return {at(0.50), at(0.99), at(0.999), static_cast<double>(ns.size()) / wall_s};
  }
};

// `clients` connections, each in its own thread, each making `calls` round trips after a warm-up (of `warm_up`
// calls, by default a tenth of them and at least 100); adds them to `out`.
void measure(const fs::path& socket, std::string_view request, unsigned clients, unsigned calls, Samples& out,
             const std::vector<int>& client_cpus = {}, std::optional<unsigned> warm_up = {}) {
  std::vector<std::vector<std::int64_t>> samples(clients);
  std::atomic<unsigned> ready{0};
  std::atomic<bool> go{false};
  std::atomic<bool> failed{false};
  Clock::time_point start;
  std::vector<std::thread> threads;
  for (unsigned c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      pin_to(client_cpus);
      const int fd = connect_to(socket);
      std::string buffer;
      const unsigned warm_up_calls = warm_up.value_or(std::max(100u, calls / 10));
      for (unsigned i = 0; i < warm_up_calls; ++i) failed = failed || !round_trip(fd, request, buffer);
      samples[c].reserve(calls);
      ++ready;
      while (!go) std::this_thread::yield();
      for (unsigned i = 0; i < calls; ++i) {
        const auto before = Clock::now();
        if (!round_trip(fd, request, buffer)) {
          failed = true;
          break;
        }
        samples[c].push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - before).count());
      }
      ::close(fd);
    });
  }
  while (ready < clients) std::this_thread::sleep_for(1ms);
  start = Clock::now();
  go = true;
  for (auto& t : threads) t.join();
  out.wall_s += std::chrono::duration<double>(Clock::now() - start).count();
  if (failed) throw std::runtime_error("a connection failed during the run");
  for (auto& s : samples) out.ns.insert(out.ns.end(), s.begin(), s.end());
}

struct ProcStat {
  double cpu_s = 0;
  double rss_mb = 0;
};

ProcStat proc_stat(pid_t pid) {
  ProcStat out;
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
  if (f.size() > 12) out.cpu_s = (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) out.rss_mb = std::stod(line.substr(6)) / 1024;
  }
  return out;
}

// Runs `sql` on the store's database file, on a connection of this process that waits for the daemon's locks.
void execute_on(const fs::path& db_path, const std::string& sql) {
  auto db = guardian_core::sqlite::Connection::open(db_path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
  db.execute_batch("PRAGMA busy_timeout = 5000;");
  db.execute_batch(sql);
}

// What the store methods find: incidents to list (`incidents` of them, ids from `first`) and the approval that
// approval.respond answers.
void seed_store(const fs::path& db_path, int incidents = kStoredIncidents, int first = 0) {
  std::string sql = "BEGIN;";
  for (int i = first; i < first + incidents; ++i) {
    sql += fmt::format(
        "INSERT INTO incident (incident_id, type, severity, status, evidence, guardian_mode, detected_at) "
        "VALUES ('i-{0}', 'gateway_down', 'high', 'detected', '{{\"probe\":{0}}}', 'Repair', "
        "strftime('%Y-%m-%dT%H:%M:%fZ','now','-{0} seconds'));",
        i);
  }
  if (first == 0) {
    sql += "INSERT INTO approval (approval_id, action_class, action_desc) VALUES ('a-1', 'exec', 'rm -rf /tmp/x');";
  }
  execute_on(db_path, sql + "COMMIT;");
}

// The fleet that fleet.list reads: `kFleetAgents` agents (beside main), and `kFleetIncidents` incidents of which
// every `tied_every`-th names one of them (0: none does), every `open_every`-th of all still open if it is tied,
// the rest closed, and `maintenance_each` records of maintenance per agent (kept as resolved, so counted as
// active). With `only_open`, the closed incidents are left out: the same fleet without its history.
constexpr int kFleetAgents = 10;
constexpr int kFleetIncidents = 100000;

struct FleetHistory {
  std::string_view name;
  int tied_every;
  int open_every;
  int maintenance_each;
};

void seed_fleet(const fs::path& db_path, const FleetHistory& history, bool only_open) {
  std::string sql = "BEGIN;";
  for (int a = 0; a < kFleetAgents; ++a) {
    sql += fmt::format(
        "INSERT OR IGNORE INTO agent (agent_id, name, workspace_path, status) VALUES "
        "('agent-{0}', 'Agent {0}', '/tmp/bench', 'online');",
        a);
    for (int m = 0; m < history.maintenance_each; ++m) {
      sql += fmt::format(
          "INSERT INTO incident (incident_id, type, severity, status, evidence, guardian_mode, related_agent) "
          "VALUES ('m-{0}-{1}', 'child_maintenance', 'low', 'resolved', '{{}}', 'Repair', 'agent-{0}');",
          a, m);
    }
  }
  for (int i = 0; i < kFleetIncidents; ++i) {
    const bool tied = history.tied_every > 0 && i % history.tied_every == 0;
    const bool open = tied && i % history.open_every == 0;
    if (only_open && !open) continue;
    sql += fmt::format(
        "INSERT INTO incident (incident_id, type, severity, status, evidence, guardian_mode, related_agent) "
        "VALUES ('f-{0}', 'gateway_down', 'high', '{1}', '{{\"probe\":{0}}}', 'Repair', {2});",
        i, open ? "detected" : "closed",
        tied ? fmt::format("'agent-{}'", i / history.tied_every % kFleetAgents) : "NULL");
  }
  execute_on(db_path, sql + "COMMIT;");
}

// Waits until something listens on 127.0.0.1:port; false after `limit`.
bool wait_for_port(std::uint16_t port, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    if (up) return true;
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

double elapsed_ms(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

// The daemon, run as a user would run it, in a home of its own; on `cpus` only when given (as `taskset` runs it).
class Daemon {
 public:
  Daemon(const fs::path& binary, const fs::path& fakes, const fs::path& home, const std::vector<int>& cpus = {})
      : home_(home) {
    base_ = home / "Library" / "Application Support" / "Brivane";
    fs::create_directories(base_);
    if (!fs::exists(base_ / "runtime" / "1.0.0")) {
      auto made = guardian_core::run_command((fakes / "make-runtime.sh").string(), {base_.string(), "1.0.0"});
      if (!made.success()) throw std::runtime_error("make-runtime.sh failed: " + made.stderr_bytes);
    }
    std::ofstream(base_ / "brivane.json") << fmt::format(R"({{"gateway_port":{}}})", free_port());
    socket_ = base_ / "guardian.sock";

    guardian_core::ProcessSpec spec;
    spec.program = binary.string();
    spec.args = {"run"};
    if (!cpus.empty()) {
      spec.program = "taskset";
      spec.args = {"-c", cpu_list(cpus), binary.string(), "run"};
    }
    spec.env_remove_prefixes = {"BRIVANE_"};
    spec.set_env("HOME", home.string());
    spec.stdout_io = guardian_core::Stdio::null();
    spec.stderr_io = guardian_core::Stdio::null();
    child_.emplace(guardian_core::spawn(spec));

    std::string buffer;
    const auto deadline = Clock::now() + 60s;
    for (;;) {
      try {
        const int fd = connect_to(socket_);
        const bool ok = round_trip(fd, kStatus, buffer);
        ::close(fd);
        if (ok) break;
      } catch (const std::exception&) {
      }
      if (child_->try_wait() || Clock::now() > deadline) throw std::runtime_error("the daemon did not start");
      std::this_thread::sleep_for(50ms);
    }
  }
  ~Daemon() {
    if (child_) stop();
  }
  pid_t pid() const { return child_->pid(); }
  const fs::path& socket() const { return socket_; }
  const fs::path& base_dir() const { return base_; }

  // SIGTERM, then the milliseconds until the daemon has exited.
  double stop() {
    const auto start = Clock::now();
    child_->kill(SIGTERM, false);
    child_->wait();
    const double ms = elapsed_ms(start);
    child_.reset();
    return ms;
  }

 private:
  fs::path home_;
  fs::path base_;
  fs::path socket_;
  std::optional<guardian_core::Child> child_;
};

// The stand-in gateway on its own, started as the daemon starts it: SIGTERM -> exit in milliseconds, once it
// listens.
double gateway_alone_stop_ms(const fs::path& base_dir) {
  const fs::path runtime = base_dir / "runtime" / "1.0.0";
  const std::uint16_t port = free_port();
  guardian_core::ProcessSpec spec;
  spec.program = (runtime / "node").string();
  spec.args = brivane::gateway_arguments(runtime / "openclaw.mjs", port);
  spec.cwd = runtime;
  spec.set_env("NODE_PATH", (runtime / "node_modules").string());
  spec.stdout_io = guardian_core::Stdio::null();
  spec.stderr_io = guardian_core::Stdio::null();
  spec.new_process_group = true;
  guardian_core::Child gateway = guardian_core::spawn(spec);
  if (!wait_for_port(port, 20s)) {
    gateway.kill(SIGKILL, true);
    gateway.wait();
    throw std::runtime_error("the stand-in gateway did not listen");
  }
  const auto start = Clock::now();
  gateway.kill(SIGTERM, true);
  gateway.wait();
  return elapsed_ms(start);
}

// The echoes, in a process of their own as the daemon is: a round trip between two processes costs more than one
// between two threads of one (on some virtual machines much more), and the floor must pay what the daemon pays.
// Ends when `lifeline` closes, with the process that holds its other end.
class EchoProcess {
 public:
  EchoProcess(const fs::path& line_echo, const fs::path& epoll_echo, const std::vector<int>& cpus = {}) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) guardian_core::throw_os_error();
    pid_ = ::fork();
    if (pid_ < 0) guardian_core::throw_os_error();
    if (pid_ == 0) {
      ::close(fds[1]);
      try {
        pin_to(cpus);
        LineEcho line(line_echo);
        EpollEcho epoll(epoll_echo);
        char byte;
        while (::read(fds[0], &byte, 1) != 0) {
        }
      } catch (...) {
      }
      ::_exit(0);
    }
    ::close(fds[0]);
    lifeline_ = fds[1];
    for (const fs::path& path : {line_echo, epoll_echo}) wait_for(path);
  }
  ~EchoProcess() {
    ::close(lifeline_);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  static void wait_for(const fs::path& path) {
    const auto deadline = Clock::now() + 10s;
    for (;;) {
      try {
        ::close(connect_to(path));
        return;
      } catch (const std::exception&) {
        if (Clock::now() > deadline) throw;
      }
      std::this_thread::sleep_for(10ms);
    }
  }

  pid_t pid_ = -1;
  int lifeline_ = -1;
};

fs::path own_folder() { return fs::read_symlink("/proc/self/exe").parent_path(); }

struct Server {
  const fs::path& echo;
  const fs::path& epoll_echo;
  const fs::path& daemon;
};

// One table row per call at each client count, every figure also as a ratio to the echo measured in the same
// turns.
void run_table(const Server& server, std::initializer_list<unsigned> client_counts, unsigned calls,
               const std::vector<int>& client_cpus = {}) {
  std::cout << fmt::format("{:<16} {:>7} {:>9} {:>9} {:>9} {:>10}   {:>8} {:>9} {:>9} {:>10}\n", "call", "clients",
                           "p50 us", "p99 us", "p99.9 us", "calls/s", "p50 x", "p99 x", "p99.9 x", "calls/s x");
  for (const unsigned clients : client_counts) {
    // The servers take turns in short slices, so that what the machine does meanwhile falls on all of them
    // alike and the ratios hold within the run.
    const unsigned per_slice = std::max(100u, calls / clients / kSlices);
    struct Target {
      std::string_view name;
      const fs::path& socket;
      std::string_view request;
      Samples samples;
    };
    std::vector<Target> targets{{"echo", server.echo, kPing, {}},
                                {"epoll echo", server.epoll_echo, kPing, {}},
                                {"guardian.ping", server.daemon, kPing, {}},
                                {"guardian.status", server.daemon, kStatus, {}},
                                {"incident.list", server.daemon, kIncidents, {}},
                                {"approval.respond", server.daemon, kApproval, {}},
                                {"fleet.list", server.daemon, kFleet, {}}};
    for (unsigned slice = 0; slice < kSlices; ++slice) {
      for (Target& target : targets) {
        measure(target.socket, target.request, clients, per_slice, target.samples, client_cpus);
      }
    }
    const Figures base = targets.front().samples.figures();
    for (Target& target : targets) {
      const Figures f = target.name == "echo" ? base : target.samples.figures();
      std::cout << fmt::format(
          "{:<16} {:>7} {:>9.1f} {:>9.1f} {:>9.1f} {:>10.0f}   {:>8.2f} {:>9.2f} {:>9.2f} {:>10.2f}\n", target.name,
          clients, f.p50_us, f.p99_us, f.p999_us, f.calls_per_s, f.p50_us / base.p50_us, f.p99_us / base.p99_us,
          f.p999_us / base.p999_us, f.calls_per_s / base.calls_per_s);
    }
  }
}

// fleet.list at one client, p50 over guardian.sock, of a daemon whose store holds the agents and 100,000
// incidents against one whose store holds the same agents with only the open incidents, in alternating slices,
// for each history of incidents: first with the index of open incidents by agent (as the daemon makes it), then
// with the composite index on (related_agent, status) in its place in both stores (as stores were before it),
// then with neither (as before that).
void run_fleet_history(const fs::path& binary, const fs::path& fakes, const fs::path& home, unsigned calls) {
  const FleetHistory histories[] = {
      {"health incidents tied to no agent, 10 maintenance records an agent", 0, 1, 10},
      {"1,000 of them tied to the agents (100 open)", 100, 1000, 0},
      {"every one tied to an agent (1,000 open)", 1, 100, 0},
  };
  // Without the index a call takes a scan of the whole table each agent, so it is timed in fewer calls.
  auto p50_pair = [&](const Daemon& open_only, const Daemon& full, unsigned per_slice) {
    Samples at_open;
    Samples at_full;
    const unsigned warm_up = std::min(100u, per_slice);
    for (unsigned slice = 0; slice < kSlices; ++slice) {
      measure(open_only.socket(), kFleet, 1, per_slice, at_open, {}, warm_up);
      measure(full.socket(), kFleet, 1, per_slice, at_full, {}, warm_up);
    }
    return std::pair{at_open.figures().p50_us, at_full.figures().p50_us};
  };
  std::cout << fmt::format(
      "\nfleet.list, 1 client, {} agents and main, p50 at {} incidents against the same fleet with only the open "
      "ones:\n",
      kFleetAgents, "100,000");
  int n = 0;
  for (const FleetHistory& history : histories) {
    Daemon open_only(binary, fakes, home / fmt::format("fleet-{}-open", n));
    Daemon full(binary, fakes, home / fmt::format("fleet-{}", n++));
    const fs::path dbs[] = {open_only.base_dir() / "data" / "ledger.db", full.base_dir() / "data" / "ledger.db"};
    seed_fleet(dbs[0], history, true);
    seed_fleet(dbs[1], history, false);
    const auto [open, indexed] = p50_pair(open_only, full, std::max(100u, calls / kSlices));
    for (const fs::path& db : dbs) {
      execute_on(db,
                 "DROP INDEX idx_incident_open_by_agent;"
                 "CREATE INDEX idx_incident_related_agent ON incident(related_agent, status);");
    }
    const auto [open_composite, composite] = p50_pair(open_only, full, std::max(100u, calls / kSlices));
    for (const fs::path& db : dbs) execute_on(db, "DROP INDEX idx_incident_related_agent;");
    const auto [open_unindexed, unindexed] = p50_pair(open_only, full, 2);
    std::cout << fmt::format(
        "  {}: with the index of open incidents {:.1f} us against {:.1f} us ({:.2f}x); with the composite index "
        "{:.1f} us against {:.1f} us ({:.2f}x); with neither {:.1f} us against {:.1f} us ({:.2f}x)\n",
        history.name, indexed, open, indexed / open, composite, open_composite, composite / open_composite, unindexed,
        open_unindexed, unindexed / open_unindexed);
  }
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The round-trip tables, the memory an answer of every incident takes, the pinned tables, fleet.list's history
// and the stop.
void run_everything(const fs::path& binary, const fs::path& fakes, const fs::path& home, unsigned calls,
                    unsigned rounds) {
  // Servers on the last two CPUs we may use, clients on the two before them.
  const std::vector<int> cpus = usable_cpus();
  const bool pinned_run = cpus.size() >= 4;
  std::vector<int> server_cpus;
  std::vector<int> client_cpus;
  if (pinned_run) {
    server_cpus = {cpus[cpus.size() - 2], cpus[cpus.size() - 1]};
    client_cpus = {cpus[cpus.size() - 4], cpus[cpus.size() - 3]};
  }

  // Forked before this process starts any thread of its own.
  const fs::path echo_socket = home / "echo.sock";
  const fs::path epoll_echo_socket = home / "epoll-echo.sock";
  const fs::path pinned_echo_socket = home / "echo-pinned.sock";
  const fs::path pinned_epoll_echo_socket = home / "epoll-echo-pinned.sock";
  EchoProcess echoes(echo_socket, epoll_echo_socket);
  std::optional<EchoProcess> pinned_echoes;
  if (pinned_run) pinned_echoes.emplace(pinned_echo_socket, pinned_epoll_echo_socket, server_cpus);

  {
    Daemon daemon(binary, fakes, home / "free");
    seed_store(daemon.base_dir() / "data" / "ledger.db");

    // Idle first: a minute's CPU from a quiet stretch, and the memory before any load.
    std::this_thread::sleep_for(2s);
    const ProcStat idle_start = proc_stat(daemon.pid());
    std::this_thread::sleep_for(10s);
    const ProcStat idle_end = proc_stat(daemon.pid());
    std::cout << fmt::format("idle: {:.0f} ms CPU a minute, RSS {:.1f} MB\n",
                             (idle_end.cpu_s - idle_start.cpu_s) * 6000, idle_end.rss_mb);

    for (unsigned round = 0; round < rounds; ++round) {
      run_table({echo_socket, epoll_echo_socket, daemon.socket()}, {1u, 8u, 64u}, calls);
    }
    std::cout << fmt::format("after the runs: RSS {:.1f} MB\n", proc_stat(daemon.pid()).rss_mb);

    // One answer of every incident: the memory it took must come back.
    seed_store(daemon.base_dir() / "data" / "ledger.db", kManyIncidents, kStoredIncidents);
    const double before = proc_stat(daemon.pid()).rss_mb;
    const int fd = connect_to(daemon.socket());
    std::string answer;
    const bool answered = round_trip(fd, kAllIncidents, answer);
    ::close(fd);
    if (!answered) throw std::runtime_error("incident.list of every incident went unanswered");
    const double just_after = proc_stat(daemon.pid()).rss_mb;
    std::this_thread::sleep_for(2s);
    const double later = proc_stat(daemon.pid()).rss_mb;
    std::cout << fmt::format(
        "incident.list of {} incidents ({:.0f} MB answer): RSS {:.1f} MB before, {:.1f} MB just after, {:.1f} MB "
        "2 s later\n",
        kManyIncidents + kStoredIncidents, static_cast<double>(answer.size()) / 1e6, before, just_after, later);
  }

  if (pinned_run) {
    std::cout << fmt::format("\nservers (daemon, echoes) on CPUs {}, clients on CPUs {}:\n", cpu_list(server_cpus),
                             cpu_list(client_cpus));
    Daemon daemon(binary, fakes, home / "pinned", server_cpus);
    seed_store(daemon.base_dir() / "data" / "ledger.db");
    for (unsigned round = 0; round < rounds; ++round) {
      run_table({pinned_echo_socket, pinned_epoll_echo_socket, daemon.socket()}, {1u, 64u}, calls, client_cpus);
    }
  }

  run_fleet_history(binary, fakes, home, std::min(calls, 5000u));

  // Each stop after a second of quiet, so the gateway has settled as it has in use.
  std::vector<double> daemon_ms;
  std::vector<double> gateway_ms;
  const fs::path stop_home = home / "stop";
  for (int i = 0; i < 5; ++i) {
    Daemon daemon(binary, fakes, stop_home);
    std::this_thread::sleep_for(1s);
    daemon_ms.push_back(daemon.stop());
    gateway_ms.push_back(gateway_alone_stop_ms(stop_home / "Library" / "Application Support" / "Brivane"));
  }
  const double d = median(daemon_ms);
  const double g = median(gateway_ms);
  std::cout << fmt::format("\nSIGTERM -> exit (median of 5): daemon {:.1f} ms, stand-in gateway alone {:.1f} ms, "
                           "ratio {:.2f}\n",
                           d, g, d / g);
}

// What the threads of a process have done so far: how often they were put on a CPU and for how long
// (/proc/<pid>/task/<tid>/schedstat), by thread name.
struct ThreadRuns {
  std::map<std::string, std::pair<std::uint64_t, double>> by_name;  // runs, CPU ms
  std::uint64_t runs = 0;
  double cpu_ms = 0;
};

ThreadRuns thread_runs(pid_t pid) {
  ThreadRuns out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::ifstream sched(task.path() / "schedstat");
    std::uint64_t cpu_ns = 0;
    std::uint64_t waited_ns = 0;
    std::uint64_t runs = 0;
    if (!(sched >> cpu_ns >> waited_ns >> runs)) continue;
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    auto& entry = out.by_name[name];
    entry.first += runs;
    entry.second += static_cast<double>(cpu_ns) / 1e6;
    out.runs += runs;
    out.cpu_ms += static_cast<double>(cpu_ns) / 1e6;
  }
  return out;
}

// The daemon signed in to a healthy stand-in gateway, left alone: how often its threads run and the CPU they
// take in an idle minute (sampled over `seconds`, scaled), against the stand-in gateway's own process over the
// same window, an event-loop program idling with timers of its own. Threads by name, busiest first.
void run_idle(const fs::path& binary, const fs::path& fakes, const fs::path& home, unsigned seconds) {
  Daemon daemon(binary, fakes, home / "idle");
  const fs::path record = daemon.base_dir() / "daemon" / "gateway.json";
  // Signed in and synced, and the start-up's burst of work over.
  std::this_thread::sleep_for(5s);
  std::ifstream in(record);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  const auto at = text.find("\"pid\":");
  const pid_t gateway = at == std::string::npos ? 0 : static_cast<pid_t>(std::stol(text.substr(at + 6)));
  const ThreadRuns start = thread_runs(daemon.pid());
  const ThreadRuns gateway_start = thread_runs(gateway);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const ThreadRuns end = thread_runs(daemon.pid());
  const ThreadRuns gateway_end = thread_runs(gateway);
  const double scale = 60.0 / seconds;
  const double runs = static_cast<double>(end.runs - start.runs) * scale;
  const double cpu = (end.cpu_ms - start.cpu_ms) * scale;
  const double g_runs = static_cast<double>(gateway_end.runs - gateway_start.runs) * scale;
  const double g_cpu = (gateway_end.cpu_ms - gateway_start.cpu_ms) * scale;
  std::cout << fmt::format("\nidle minute (sampled over {} s): daemon {:.0f} thread runs, {:.1f} ms CPU; stand-in "
                           "gateway {:.0f} runs, {:.1f} ms CPU; ratio {:.2f} (runs), {:.2f} (CPU)\n",
                           seconds, runs, cpu, g_runs, g_cpu, runs / std::max(g_runs, 1.0),
                           cpu / std::max(g_cpu, 0.001));
  std::vector<std::tuple<double, double, std::string>> threads;
  for (const auto& [name, now] : end.by_name) {
    const auto before = start.by_name.find(name);
    const std::uint64_t was_runs = before == start.by_name.end() ? 0 : before->second.first;
    const double was_cpu = before == start.by_name.end() ? 0 : before->second.second;
    threads.emplace_back(static_cast<double>(now.first - was_runs) * scale, (now.second - was_cpu) * scale, name);
  }
  std::sort(threads.rbegin(), threads.rend());
  for (const auto& [t_runs, t_cpu, name] : threads) {
    if (t_runs == 0) continue;
    std::cout << fmt::format("  {:<16} {:6.0f} runs {:7.2f} ms CPU\n", name, t_runs, t_cpu);
  }
}

}  // namespace

int main(int argc, char** argv) {
  unsigned calls = 20000;
  unsigned rounds = 1;
  bool fleet_only = false;
  bool idle_only = false;
  unsigned idle_seconds = 20;
  fs::path binary = own_folder().parent_path() / "src" / "brivane-daemon";
  fs::path fakes = fs::path(BRIVANE_SOURCE_DIR) / "tests" / "fakes";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--calls") {
      calls = static_cast<unsigned>(std::stoul(argv[i + 1]));
    } else if (name == "--rounds") {
      rounds = static_cast<unsigned>(std::stoul(argv[i + 1]));
    } else if (name == "--daemon") {
      binary = argv[i + 1];
    } else if (name == "--only" && std::string_view(argv[i + 1]) == "fleet") {
      fleet_only = true;
    } else if (name == "--only" && std::string_view(argv[i + 1]) == "idle") {
      idle_only = true;
    } else if (name == "--idle-seconds") {
      idle_seconds = std::max(1u, static_cast<unsigned>(std::stoul(argv[i + 1])));
    } else {
      std::cerr << "usage: rpc_bench [--calls N] [--rounds N] [--daemon PATH] [--only fleet|idle] "
                   "[--idle-seconds N]\n";
      return 2;
    }
  }
  std::string pattern = "/tmp/rpcb-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path home = pattern;
  std::cout << std::unitbuf;  // each figure shows as soon as it is measured
  int status = 0;
  try {
    if (fleet_only) {
      run_fleet_history(binary, fakes, home, std::min(calls, 5000u));
    } else if (idle_only) {
      run_idle(binary, fakes, home, idle_seconds);
    } else {
      run_everything(binary, fakes, home, calls, rounds);
      run_idle(binary, fakes, home, idle_seconds);
    }
  } catch (const std::exception& error) {
    std::cerr << "rpc_bench: " << guardian_core::error_text(error) << '\n';
    status = 1;
  }
  std::error_code ignored;
  fs::remove_all(home, ignored);
  return status;
}
