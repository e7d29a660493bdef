// How fast mirrored gateway events reach the store: the real daemon, started in a throwaway home whose runtime
// folder holds the stand-in gateway, is sent a flood of N agent.* and session.* events (agent.created,
// agent.status_changed, session.created, session.archived in turn, over 1000 agents) and timed from the
// stand-in taking up the command until the flood's last row is in data/ledger.db. Against it, in the same run:
// a bare loop writing the same rows with the same statements into a fresh ledger.db of the same schema and
// pragmas, in one transaction, with no lock, no frames and no JSON (the median of three runs). Prints events
// per second of both and their ratio, per round and as the median.
//
// Meanwhile a client of guardian.sock asks guardian.ping, guardian.status and incident.list in turn, one at a
// time, and the round trips are reported quiet (before the flood), during the flood, and (after the last round)
// while the daemon stores a 200,000-agent answer to its periodic agents.list resync, each p50/p99 and as a ratio
// to quiet.
//
// Each round then floods a second, fresh daemon the same way while an outside reader (a read-only connection of
// this process to its ledger.db) holds one snapshot from before the flood until the flood's last row is stored,
// as a backup tool or a viewer left open would. Reported per scenario: the time until the flood is stored (a
// flood not stored within the limit is reported as not stored) and incident.list's p99 during it, and at the
// end the medians of both and their ratios, with a reader to without.
// With four CPUs or more, the prober, the daemon (with its stand-in) and the rest of the benchmark run on CPUs of
// their own.
//
// Run (from the source folder, after `cmake --preset release && cmake --build --preset release`):
//   build/release/bench/ingest_bench [--events N] [--rounds N] [--daemon PATH] [--flood-limit SECONDS]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "guardian_core/platform/process.hpp"
#include "guardian_core/store/sqlite.hpp"
#include "guardian_core/store/store.hpp"
#include "guardian_core/util/error.hpp"
#include "guardian_core/util/time.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using namespace std::chrono_literals;

using bench::cpu_list;
using bench::free_port;
using bench::pin_to;
using bench::usable_cpus;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The stand-in's records of one kind, oldest first (a last line still being written is left out).
std::vector<json> standin_records(const fs::path& runtime, std::string_view kind) {
  std::vector<json> out;
  std::istringstream lines(read_all(runtime / "standin-events.jsonl"));
  for (std::string line; std::getline(lines, line);) {
    if (lines.eof()) break;
    json record = json::parse(line, nullptr, false);
    if (!record.is_discarded() && record.value("event", "") == kind) out.push_back(std::move(record));
  }
  return out;
}

std::int64_t unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Polls until `done()` holds or `limit` has passed; whether it held.
template <typename F>
bool held_within(F&& done, std::chrono::milliseconds limit, std::chrono::milliseconds interval) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(interval);
  }
  return true;
}

// Polls until `done()` holds; throws after `limit`.
template <typename F>
void wait_until(F&& done, std::chrono::milliseconds limit, std::string_view what,
                std::chrono::milliseconds interval = 20ms) {
  if (!held_within(std::forward<F>(done), limit, interval)) {
    throw std::runtime_error(fmt::format("timed out waiting for {}", what));
  }
}

// The first column of the first row of a query on a read-only connection to `db`, as text; empty when there is
// no row or the database cannot be read yet. The connection is opened once and kept: opening one maps and unmaps
// memory each time, and in this process the unmapping interrupts the prober's thread too (TLB flushes), which
// would be timed as the daemon's, and during the flood only, when the store is polled.
class StoreReader {
 public:
  explicit StoreReader(fs::path db) : db_(std::move(db)) {}
  std::string one(const std::string& sql) {
    try {
      if (!connection_) {
        connection_.emplace(
            guardian_core::sqlite::Connection::open(db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX));
        connection_->execute_batch("PRAGMA busy_timeout = 5000;");
      }
      auto statement = connection_->cached(sql);
      if (!statement.step()) return {};
      return statement.is_null(0) ? std::string() : statement.text(0);
    } catch (const std::exception&) {
      connection_.reset();
      return {};
    }
  }

 private:
  fs::path db_;
  std::optional<guardian_core::sqlite::Connection> connection_;
};

// The daemon, run as a user would run it, in a home of its own, signed in to the stand-in and past its sync; on
// `cpus` only when given (as `taskset` runs it; the stand-in gateway it starts runs there too).
class Daemon {
 public:
  Daemon(const fs::path& binary, const fs::path& fakes, const fs::path& home, const std::vector<int>& cpus) {
    base_ = home / "Library" / "Application Support" / "Brivane";
    fs::create_directories(base_);
    auto made = guardian_core::run_command((fakes / "make-runtime.sh").string(), {base_.string(), "1.0.0"});
    if (!made.success()) throw std::runtime_error("make-runtime.sh failed: " + made.stderr_bytes);
    runtime_ = base_ / "runtime" / "1.0.0";
    std::ofstream(base_ / "brivane.json") << fmt::format(R"({{"gateway_port":{}}})", free_port());

    guardian_core::ProcessSpec spec;
    spec.program = binary.string();
    spec.args = {"run"};
    if (!cpus.empty()) {
      spec.program = "taskset";
      spec.args = {"-c", cpu_list(cpus), binary.string(), "run"};
    }
    spec.env_remove_prefixes = {"BRIVANE_", "OPENCLAW_"};
    spec.set_env("HOME", home.string());
    spec.stdout_io = guardian_core::Stdio::null();
    spec.stderr_io = guardian_core::Stdio::null();
    child_.emplace(guardian_core::spawn(spec));

    const fs::path logs = home / "Library" / "Logs" / "Brivane";
    wait_until(
        [&] {
          if (child_->try_wait()) throw std::runtime_error("the daemon ended");
          std::error_code ec;
          for (const auto& entry : fs::directory_iterator(logs, ec)) {
            if (read_all(entry.path()).find("Initial data sync complete") != std::string::npos) return true;
          }
          return false;
        },
        60s, "the daemon's initial sync");
  }
  ~Daemon() {
    if (!child_) return;
    child_->kill(SIGTERM, false);
    child_->wait();
  }
  const fs::path& runtime() const { return runtime_; }
  fs::path db() const { return base_ / "data" / "ledger.db"; }
  fs::path socket() const { return base_ / "guardian.sock"; }

  // Tells the stand-in to carry out `command` on its open connections; returns when it took it up (its wall
  // clock, in ms since the epoch).
  std::int64_t command(const json& command) {
    const std::size_t before = standin_records(runtime_, "ws_command").size();
    std::ofstream(runtime_ / "standin-commands.jsonl", std::ios::app) << command.dump() << '\n';
    std::int64_t taken = 0;
    wait_until(
        [&] {
          auto records = standin_records(runtime_, "ws_command");
          if (records.size() <= before) return false;
          taken = records[before].at("time").get<std::int64_t>();
          return true;
        },
        10s, "the stand-in to take up the command", 1ms);
    return taken;
  }

 private:
  fs::path base_;
  fs::path runtime_;
  std::optional<guardian_core::Child> child_;
};

std::string flood_agent(std::size_t i) { return fmt::format("flood-{}", i / 4 % 1000); }
std::string flood_session(std::size_t i) { return fmt::format("flood-s-{}", i / 4); }

// The bare loop: event i of the flood as the rows it leaves, with the statements the daemon runs for it.
double bare_loop_seconds(const fs::path& base, std::size_t events) {
  auto store = guardian_core::EventStore::open(base);
  const auto started = Clock::now();
  store->with_connection([&](guardian_core::sqlite::Connection& c) {
    guardian_core::sqlite::Transaction transaction(c, guardian_core::sqlite::Transaction::Kind::Immediate);
    for (std::size_t i = 0; i < events; ++i) {
      const std::string agent = flood_agent(i);
      switch (i % 4) {
        case 0: {
          guardian_core::AgentRecord record;
          record.agent_id = agent;
          record.name = "Flood " + agent;
          record.status = guardian_core::AgentStatus::online;
          record.last_heartbeat = guardian_core::now_rfc3339();
          guardian_core::upsert_agent(c, record);
          break;
        }
        case 1:
          guardian_core::set_agent_status(c, agent, "busy");
          break;
        case 2:
          guardian_core::add_agent_session(c, flood_session(i), agent, "main");
          break;
        default:
          guardian_core::archive_session(c, flood_session(i));
          break;
      }
    }
    transaction.commit();
  });
  return std::chrono::duration<double>(Clock::now() - started).count();
}

// Round trips of guardian.ping, guardian.status and incident.list, asked in turn on one connection by a thread
// of its own (on `cpus` when given) from construction until stop().
class Prober {
 public:
  Prober(const fs::path& socket_path, const std::vector<int>& cpus) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = socket_path.string();
    if (fd_ < 0 || path.size() >= sizeof(address.sun_path)) throw std::runtime_error("no socket for the prober");
    std::copy(path.begin(), path.end(), address.sun_path);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
      ::close(fd_);
      throw std::runtime_error("cannot connect to guardian.sock");
    }
    thread_ = std::thread([this, cpus] {
      pin_to(cpus);
      run();
    });
  }
  ~Prober() {
    stop();
    ::close(fd_);
  }
  // Ends the probing; the figures stay.
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::vector<double> ping_us;
  std::vector<double> status_us;
  std::vector<double> list_us;

 private:
  void run() {
    std::string buffer;
    char chunk[4096];
    for (std::uint64_t id = 1; !stopping_; ++id) {
      static constexpr const char* kMethods[] = {"guardian.ping", "guardian.status", "incident.list"};
      const std::size_t which = id % 3;
      const std::string request = fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"{}"}})"
                                              "\n",
                                              id, kMethods[which]);
      const auto sent = Clock::now();
      if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return;
      while (buffer.find('\n') == std::string::npos) {
        const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
        if (n <= 0) return;
        buffer.append(chunk, static_cast<std::size_t>(n));
      }
      const double us = std::chrono::duration<double, std::micro>(Clock::now() - sent).count();
      buffer.erase(0, buffer.find('\n') + 1);
      (which == 0 ? ping_us : which == 1 ? status_us : list_us).push_back(us);
    }
  }
  int fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

// One line of round-trip figures: p50 and p99 of ping, status and incident.list, and the p99s as ratios to those
// of `quiet`.
void print_round_trips(std::string_view what, const Prober& probed, const Prober* quiet) {
  const double ping99 = percentile(probed.ping_us, 0.99);
  const double status99 = percentile(probed.status_us, 0.99);
  const double list99 = percentile(probed.list_us, 0.99);
  std::string ratios;
  if (quiet != nullptr) {
    ratios = fmt::format("  p99 vs quiet: ping {:.2f}x, status {:.2f}x, list {:.2f}x",
                         ping99 / percentile(quiet->ping_us, 0.99), status99 / percentile(quiet->status_us, 0.99),
                         list99 / percentile(quiet->list_us, 0.99));
  }
  std::cout << fmt::format("  {:<22} ping p50 {:>7.1f} us p99 {:>8.1f} us | status p50 {:>7.1f} us p99 {:>8.1f} us "
                           "| incident.list p50 {:>7.1f} us p99 {:>8.1f} us ({} calls){}\n",
                           what, percentile(probed.ping_us, 0.5), ping99, percentile(probed.status_us, 0.5), status99,
                           percentile(probed.list_us, 0.5), list99,
                           probed.ping_us.size() + probed.status_us.size() + probed.list_us.size(), ratios);
}

// An outside reader of ledger.db: a read-only connection that takes a snapshot (a read transaction, begun by its
// first read) at once and holds it until the connection closes.
guardian_core::sqlite::Connection held_snapshot(const fs::path& db) {
  auto connection = guardian_core::sqlite::Connection::open(db, SQLITE_OPEN_READONLY);
  connection.execute_batch("PRAGMA busy_timeout = 5000; BEGIN; SELECT count(*) FROM incident;");
  return connection;
}

struct CpuPlan {
  std::vector<int> daemon;
  std::vector<int> prober;
};

// One flood of a fresh daemon: whether it was stored within the limit, the time it took from the stand-in taking
// up the command, the stand-in's own sending time, and incident.list's p99 meanwhile.
struct FloodRun {
  bool stored = false;
  double seconds = 0;
  std::int64_t gateway_ms = 0;
  double list_p99_us = 0;
};

std::string flood_last_row_query(std::size_t events) {
  return fmt::format("SELECT status FROM session WHERE session_id='{}'", flood_session(events - 1));
}

// Floods a fresh daemon in `home` with `events` events and waits (at most `limit`) for them to be stored, timing
// the prober's calls quiet and during the flood; with `reader`, an outside connection holds a snapshot of the
// store from before the flood until it is stored; with `resync`, also times the calls during a 200,000-agent
// resync afterwards.
FloodRun run_flood(const fs::path& binary, const fs::path& fakes, const fs::path& home, const CpuPlan& plan,
                   std::size_t events, std::chrono::seconds limit, bool reader, bool resync) {
  const std::string last = flood_last_row_query(events);
  const std::string_view suffix = reader ? " (reader)" : "";
  FloodRun out;
  Daemon daemon(binary, fakes, home, plan.daemon);
  StoreReader store(daemon.db());
  Prober quiet(daemon.socket(), plan.prober);
  std::this_thread::sleep_for(2s);
  quiet.stop();
  std::optional<guardian_core::sqlite::Connection> snapshot;
  if (reader) snapshot.emplace(held_snapshot(daemon.db()));
  Prober flooded(daemon.socket(), plan.prober);
  const std::int64_t started = daemon.command({{"flood", {{"count", events}}}});
  out.stored = held_within([&] { return store.one(last) == "archived"; }, limit, 2ms);
  out.seconds = static_cast<double>(unix_ms() - started) / 1000;
  flooded.stop();
  snapshot.reset();
  out.list_p99_us = percentile(flooded.list_us, 0.99);
  print_round_trips(fmt::format("quiet{}", suffix), quiet, nullptr);
  print_round_trips(fmt::format("during flood{}", suffix), flooded, &quiet);
  if (!out.stored) {
    std::cout << fmt::format("  flood{} not stored within {} s\n", suffix, limit.count());
    return out;
  }
  if (resync) {
    // The next periodic resync (within 30 s) is answered with 200,000 agents.
    std::ofstream(daemon.runtime() / "standin-control.json") << R"({"ws_agents_count":200000})";
    wait_until([&] { return store.one("SELECT CAST(COUNT(*) AS TEXT) FROM agent WHERE agent_id = "
                                      "'agent-0'") == "1"; },
               60s, "the 200,000-agent resync to begin", 1ms);
    Prober syncing(daemon.socket(), plan.prober);
    wait_until([&] { return store.one("SELECT CAST(COUNT(*) AS TEXT) FROM agent WHERE agent_id = "
                                      "'agent-199999'") == "1"; },
               600s, "the 200,000-agent resync to be stored", 5ms);
    syncing.stop();
    print_round_trips("during sync", syncing, &quiet);
  }
  wait_until([&] { return !standin_records(daemon.runtime(), "ws_flood_done").empty(); }, 60s,
             "the stand-in's flood record");
  out.gateway_ms = standin_records(daemon.runtime(), "ws_flood_done").front().at("ms").get<std::int64_t>();
  if (store.one("SELECT CAST(COUNT(*) AS TEXT) FROM agent WHERE agent_id LIKE 'flood-%'") !=
      std::to_string(std::min<std::size_t>(1000, events / 4))) {
    throw std::runtime_error("the daemon's store lacks flood agents");
  }
  if (reader) {
    std::cout << fmt::format("  flood (reader): stored in {:.2f} s, gateway {} ms\n", out.seconds, out.gateway_ms);
  }
  return out;
}

fs::path own_folder() { return fs::read_symlink("/proc/self/exe").parent_path(); }

}  // namespace

int main(int argc, char** argv) {
  std::size_t events = 100000;
  unsigned rounds = 3;
  // How long a flood may take to be stored before it is given up as not stored.
  std::chrono::seconds flood_limit = 300s;
  fs::path binary = own_folder().parent_path() / "src" / "brivane-daemon";
  fs::path fakes = fs::path(BRIVANE_SOURCE_DIR) / "tests" / "fakes";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--events") {
      events = std::stoul(argv[i + 1]);
    } else if (name == "--rounds") {
      rounds = static_cast<unsigned>(std::stoul(argv[i + 1]));
    } else if (name == "--daemon") {
      binary = argv[i + 1];
    } else if (name == "--flood-limit") {
      flood_limit = std::chrono::seconds(std::stoul(argv[i + 1]));
    } else {
      std::cerr << "usage: ingest_bench [--events N] [--rounds N] [--daemon PATH] [--flood-limit SECONDS]\n";
      return 2;
    }
  }
  // Whole groups of four, so that the last event archives the last session.
  events = std::max<std::size_t>(4, events / 4 * 4);
  std::string pattern = "/tmp/ingestb-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path home = pattern;
  int status = 0;
  try {
    // With four CPUs or more the prober has a CPU of its own, this thread (its polls of the store, the bare loop)
    // another, and the daemon with its stand-in the rest: a client woken where the flood's threads run would time
    // the machine's scheduler, not the daemon. With fewer nothing is pinned.
    const std::vector<int> cpus = usable_cpus();
    CpuPlan plan;
    if (cpus.size() >= 4) {
      plan.daemon.assign(cpus.begin(), cpus.end() - 2);
      plan.prober = {cpus.back()};
      const std::vector<int> own = {cpus[cpus.size() - 2]};
      pin_to(own);
      std::cout << fmt::format("daemon and stand-in on CPUs {}, prober on CPU {}, polls, reader and bare loop on CPU "
                               "{}\n",
                               cpu_list(plan.daemon), cpu_list(plan.prober), cpu_list(own));
    }
    std::cout << fmt::format("{:>5} {:>12} {:>14} {:>14} {:>12} {:>8}\n", "round", "events", "daemon ev/s",
                             "bare ev/s", "gateway ms", "ratio");
    std::vector<double> ratios;
    std::vector<double> flood_s[2];
    std::vector<double> list_p99[2];
    for (unsigned round = 0; round < rounds; ++round) {
      const fs::path round_home = home / fmt::format("round-{}", round);
      const FloodRun plain =
          run_flood(binary, fakes, round_home / "home", plan, events, flood_limit, false, round + 1 == rounds);
      const FloodRun read =
          run_flood(binary, fakes, round_home / "home-reader", plan, events, flood_limit, true, false);
      for (int held = 0; held < 2; ++held) {
        const FloodRun& run = held == 0 ? plain : read;
        if (run.stored) flood_s[held].push_back(run.seconds);
        list_p99[held].push_back(run.list_p99_us);
      }
      const double daemon_s = plain.seconds;
      const std::int64_t gateway_ms = plain.gateway_ms;
      // The bare loop's time varies from run to run on a shared machine by more than the daemon's does: the
      // median of three fresh runs.
      std::vector<double> bare_runs;
      for (int run = 0; run < 3; ++run) {
        bare_runs.push_back(bare_loop_seconds(round_home / fmt::format("bare-{}", run), events));
      }
      const double bare_s = percentile(bare_runs, 0.5);
      const double bare_rate = static_cast<double>(events) / bare_s;
      if (!plain.stored) {
        std::cout << fmt::format("{:>5} {:>12} {:>14} {:>14.0f} {:>12} {:>8}\n", round + 1, events, "not stored",
                                 bare_rate, "-", "-");
        continue;
      }
      const double daemon_rate = static_cast<double>(events) / daemon_s;
      ratios.push_back(daemon_rate / bare_rate);
      std::cout << fmt::format("{:>5} {:>12} {:>14.0f} {:>14.0f} {:>12} {:>8.3f}\n", round + 1, events, daemon_rate,
                               bare_rate, gateway_ms, ratios.back());
    }
    if (ratios.empty()) {
      std::cout << "median ratio (daemon / bare loop): n/a (no flood was stored)\n";
    } else {
      std::cout << fmt::format("median ratio (daemon / bare loop): {:.3f}\n", percentile(ratios, 0.5));
    }
    // Medians over the rounds; a scenario's flood time counts only the floods it stored.
    const char* const names[] = {"no reader", "held snapshot"};
    for (int held = 0; held < 2; ++held) {
      const std::string flood = flood_s[held].size() == rounds
                                    ? fmt::format("stored in {:.2f} s", percentile(flood_s[held], 0.5))
                                    : fmt::format("not stored in {} of {} rounds", rounds - flood_s[held].size(),
                                                  rounds);
      std::cout << fmt::format("{:<14} flood {} | incident.list p99 during flood {:.1f} us\n",
                               names[held], flood, percentile(list_p99[held], 0.5));
    }
    const auto ratio = [](double held, double plain) {
      return plain > 0 && held > 0 ? fmt::format("{:.2f}x", held / plain) : std::string("n/a");
    };
    const bool all_stored = flood_s[0].size() == rounds && flood_s[1].size() == rounds;
    std::cout << fmt::format("held snapshot / no reader: flood time {}, incident.list p99 {}\n",
                             all_stored ? ratio(percentile(flood_s[1], 0.5), percentile(flood_s[0], 0.5))
                                        : std::string("n/a (a flood was not stored)"),
                             ratio(percentile(list_p99[1], 0.5), percentile(list_p99[0], 0.5)));
  } catch (const std::exception& error) {
    std::cerr << "ingest_bench: " << guardian_core::error_text(error) << '\n';
    status = 1;
  }
  std::error_code ignored;
  fs::remove_all(home, ignored);
  return status;
}
