// What the event store's locking, statement cache and binding cost per write: upsert_agent and insert_incident
// per second against a bare loop over one prepared INSERT on the same database file (same pragmas), and a sync
// batch (500 agent upserts under one hold of the store) against 500 bare inserts in one transaction, printed as
// ratios at the end.
//
// Then list_fleet (fleet.list) with 10 agents, p50 of 300 calls at 100,000 incidents against the same agents with
// only the open incidents, as ratios: with the index of open incidents by agent (as a store is made now), with the
// composite index on (related_agent, status) in its place (as stores were made before it) and with neither (as
// before that); with no incident tied to an agent, with the history of a real store (the health layers'
// incidents, tied to no agent, with 1,000 of the agents' own, most of them closed) and with every incident tied to
// one of the ten (1,000 of them open).
//
// Run:
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRIVANE_BUILD_TESTS=OFF
//   cmake --build build/bench --target store_bench && build/bench/bench/store_bench
#include <benchmark/benchmark.h>

#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "guardian_core/store/sqlite.hpp"
#include "guardian_core/store/store.hpp"

namespace {

namespace fs = std::filesystem;
using guardian_core::EventStore;

fs::path g_base;
std::shared_ptr<EventStore> g_store;
std::int64_t g_serial = 0;  // unique ids across runs, without the cost of new_id in the loop

void BM_UpsertAgent(benchmark::State& state) {
  guardian_core::AgentRecord record;
  record.name = "bench agent";
  record.workspace_path = "/tmp/bench";
  record.model = "model-x";
  record.status = guardian_core::AgentStatus::online;
  for (auto _ : state) {
    record.agent_id = fmt::format("agent-{}", ++g_serial);
    g_store->upsert_agent(record);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_InsertIncident(benchmark::State& state) {
  guardian_core::NewIncident incident{.type = "gateway_down", .evidence = R"({"port":18789})"};
  for (auto _ : state) {
    incident.incident_id = fmt::format("incident-{}", ++g_serial);
    g_store->insert_incident(incident);
  }
  state.SetItemsProcessed(state.iterations());
}

// The floor: one prepared statement reused on a connection of its own, no lock, no context wrapping.
class BareInsert {
 public:
  BareInsert()
      : db_(guardian_core::sqlite::Connection::open(g_base / "data" / "ledger.db", SQLITE_OPEN_READWRITE)),
        insert_(db_.prepare(
            "INSERT INTO incident (incident_id, type, severity, status, evidence, guardian_mode, related_agent) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)")) {
    db_.execute_batch("PRAGMA busy_timeout = 5000; PRAGMA foreign_keys = ON; PRAGMA synchronous = NORMAL;");
  }

  guardian_core::sqlite::Connection& db() { return db_; }

  void row() {
    insert_.bind(1, fmt::format("bare-{}", ++g_serial));
    insert_.bind(2, "gateway_down");
    insert_.bind(3, "medium");
    insert_.bind(4, "detected");
    insert_.bind(5, R"({"port":18789})");
    insert_.bind(6, "Repair");
    insert_.bind(7, std::nullopt);
    insert_.execute();
    insert_.reset();
  }

 private:
  guardian_core::sqlite::Connection db_;
  guardian_core::sqlite::Statement insert_;  // declared after its connection: finalised before it closes
};

void BM_BarePreparedInsert(benchmark::State& state) {
  BareInsert bare;
  for (auto _ : state) bare.row();
  state.SetItemsProcessed(state.iterations());
}

constexpr int kSyncBatch = 500;

// A sync answer as the adapter applies it: every agent upserted under one hold of the store, in one
// transaction. The same 500 agents each time, so after the first batch every row is an update, as in a
// steady sync.
void BM_SyncBatch(benchmark::State& state) {
  guardian_core::AgentRecord record;
  record.name = "synced agent";
  record.workspace_path = "/tmp/bench";
  record.model = "model-x";
  record.status = guardian_core::AgentStatus::online;
  for (auto _ : state) {
    g_store->with_connection([&](guardian_core::sqlite::Connection& c) {
      guardian_core::sqlite::Transaction transaction(c, guardian_core::sqlite::Transaction::Kind::Immediate);
      for (int i = 0; i < kSyncBatch; ++i) {
        record.agent_id = fmt::format("sync-{}", i);
        record.token_used = i;
        guardian_core::upsert_agent(c, record);
      }
      transaction.commit();
    });
  }
  state.SetItemsProcessed(state.iterations() * kSyncBatch);
}

// Its floor: the bare prepared insert, 500 rows in one transaction.
void BM_BareInsertBatch(benchmark::State& state) {
  BareInsert bare;
  for (auto _ : state) {
    bare.db().execute_batch("BEGIN IMMEDIATE");
    for (int i = 0; i < kSyncBatch; ++i) bare.row();
    bare.db().execute_batch("COMMIT");
  }
  state.SetItemsProcessed(state.iterations() * kSyncBatch);
}

BENCHMARK(BM_BarePreparedInsert);
BENCHMARK(BM_UpsertAgent);
BENCHMARK(BM_InsertIncident);
BENCHMARK(BM_BareInsertBatch);
BENCHMARK(BM_SyncBatch);

// Keeps the time per iteration of every run so the ratios can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Iteration) per_iteration_[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
  }

  void print_ratios() const {
    // name, its floor, rows per iteration
    const std::tuple<const char*, const char*, int> pairs[] = {
        {"BM_UpsertAgent", "BM_BarePreparedInsert", 1},
        {"BM_InsertIncident", "BM_BarePreparedInsert", 1},
        {"BM_SyncBatch", "BM_BareInsertBatch", kSyncBatch},
    };
    for (const auto& [name, floor, rows] : pairs) {
      const auto it = per_iteration_.find(name);
      const auto bare = per_iteration_.find(floor);
      if (it == per_iteration_.end() || bare == per_iteration_.end() || bare->second <= 0) continue;
      std::cout << fmt::format("{}: {:.2f}x the wall time of {} ({:.0f} vs {:.0f} rows/s)\n", name,
                               it->second / bare->second, floor, rows * 1e9 / it->second, rows * 1e9 / bare->second);
    }
  }

 private:
  std::map<std::string, double> per_iteration_;
};

double fleet_p50_us(EventStore& store, int calls = 300) {
  std::vector<double> us;
  for (int i = 0; i < calls; ++i) {
    const auto started = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(store.list_fleet());
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started).count());
  }
  std::sort(us.begin(), us.end());
  return us[us.size() / 2];
}

// A store at `base` with 10 agents and the incidents of a history: of 100,000, every `tied_every`-th names one of
// the agents (0: none does) and, of those, every `open_every`-th of all is open, the rest closed; with
// `only_open`, the closed ones are left out.
std::shared_ptr<EventStore> fleet_store(const fs::path& base, int tied_every, int open_every, bool only_open) {
  auto store = EventStore::open(base);
  store->with_connection([](guardian_core::sqlite::Connection& c) {
    for (int a = 0; a < 10; ++a) {
      guardian_core::AgentRecord agent{.agent_id = fmt::format("agent-{}", a), .name = fmt::format("Agent {}", a),
                                       .workspace_path = "/tmp/bench"};
      guardian_core::upsert_agent(c, agent);
    }
  });
  store->with_batch([&] {
    store->with_connection([&](guardian_core::sqlite::Connection& c) {
      for (int i = 0; i < 100000; ++i) {
        const bool tied = tied_every > 0 && i % tied_every == 0;
        const bool open = tied && i % open_every == 0;
        if (only_open && !open) continue;
        guardian_core::insert_incident(
            c, {.incident_id = fmt::format("fleet-incident-{}", i), .type = "gateway_down",
                .status = open ? guardian_core::IncidentStatus::detected : guardian_core::IncidentStatus::closed,
                .related_agent = tied ? std::optional<std::string>(fmt::format("agent-{}", i / tied_every % 10))
                                      : std::nullopt});
      }
    });
  });
  return store;
}

// list_fleet's p50 at 100,000 incidents against the same fleet with only the open ones, with the index of open
// incidents by agent, with the composite index on (related_agent, status) in its place, and with neither.
void print_fleet_ratios(const fs::path& base, std::string_view history, int tied_every, int open_every) {
  auto full = fleet_store(base / "full", tied_every, open_every, false);
  auto open_only = fleet_store(base / "open", tied_every, open_every, true);
  const auto both = [&](std::string_view sql) {
    for (EventStore* store : {full.get(), open_only.get()}) {
      store->with_connection([&](guardian_core::sqlite::Connection& c) { c.execute_batch(sql); });
    }
  };
  const auto ratio_text = [&](int calls) {
    const double at_full = fleet_p50_us(*full, calls);
    const double at_open = fleet_p50_us(*open_only, calls);
    return fmt::format("{:.1f} us against {:.1f} us ({:.2f}x)", at_full, at_open, at_full / at_open);
  };
  const std::string indexed = ratio_text(300);
  both("DROP INDEX idx_incident_open_by_agent;"
       "CREATE INDEX idx_incident_related_agent ON incident(related_agent, status);");
  const std::string composite = ratio_text(300);
  both("DROP INDEX idx_incident_related_agent;");
  // Without an index a call scans the whole table for each agent, so it is timed in fewer calls.
  const std::string unindexed = ratio_text(15);
  std::cout << fmt::format("fleet.list, 10 agents, {}: p50 at 100,000 incidents against only the open ones: with "
                           "the index of open incidents {}; with the composite index {}; with neither {}\n",
                           history, indexed, composite, unindexed)
            << std::flush;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  std::string pattern = (fs::temp_directory_path() / "store-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    std::cerr << "mkdtemp failed\n";
    return 1;
  }
  g_base = pattern;
  int status = 0;
  try {
    g_store = EventStore::open(g_base);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();
    print_fleet_ratios(g_base / "fleet-untied", "no incident tied to an agent", 0, 1);
    print_fleet_ratios(g_base / "fleet-real", "health incidents, 1,000 tied to agents (100 open)", 100, 1000);
    print_fleet_ratios(g_base / "fleet-tied", "every incident tied to an agent (1,000 open)", 1, 100);
  } catch (const std::exception& error) {
    std::cerr << "store_bench: " << guardian_core::error_text(error) << '\n';
    status = 1;
  }
  g_store.reset();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(g_base, ec);
  return status;
}
