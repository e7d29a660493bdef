// The event store: the guardian's SQLite database data/ledger.db (agents, sessions, tasks, effects, incidents,
// approvals, blueprints, packs, runbooks, intercepts, token use, API-key records and guardian settings), and the
// row records its read operations return.
//
// One writer connection behind one mutex, read-only reader connections beside it, and the checkpoint thread's
// own connection. Every EventStore member is safe to call from any thread; each takes the lock for the whole
// operation (prepare, step, read every row), except count_agents and with_reader, which run on a reader and take
// none (they take it only when no reader can be opened). The checkpoint thread takes the lock only to start the
// write-ahead log over, for the copy alone: it never waits for another connection while holding it. The free
// functions taking a sqlite::Connection REQUIRE that the caller holds the lock (inside
// EventStore::with_connection), so that several can run under a single hold and appear together to other tasks.
//
// Errors: each operation throws an Error chain as documented below. "collect" means a failure while reading a
// row ends the operation with that single message, the cause's text in place of {}.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "guardian_core/store/sqlite.hpp"
#include "guardian_core/util/types.hpp"

namespace guardian_core {

// One row of `agent`.
struct AgentRecord {
  std::string agent_id{};
  std::string name{};
  std::string workspace_path{};
  std::optional<std::string> model{};
  std::optional<std::string> model_tier{};
  AgentStatus status = AgentStatus::unknown;  // an unrecognised stored text reads as unknown
  std::optional<std::string> role{};
  std::optional<std::string> blueprint_id{};
  std::optional<std::int64_t> token_budget{};
  std::int64_t token_used = 0;
  std::int64_t session_count = 0;
  std::optional<std::string> last_heartbeat{};
  std::optional<std::string> last_error{};
  std::optional<std::string> config_json{};
  std::string created_at{};
  std::string updated_at{};
  bool operator==(const AgentRecord&) const = default;
};

// One row of `incident`.
struct IncidentRecord {
  std::string incident_id{};
  std::string type{};
  Severity severity = Severity::medium;                  // unrecognised → medium
  IncidentStatus status = IncidentStatus::detected;      // unrecognised → detected
  std::optional<std::string> resolution{};
  std::optional<std::string> evidence{};
  std::optional<std::string> actions_taken{};
  std::string guardian_mode{};  // kept as stored, not parsed
  std::optional<std::string> related_agent{};
  std::string detected_at{};
  std::optional<std::string> resolved_at{};
  std::optional<std::string> closed_at{};
  bool operator==(const IncidentRecord&) const = default;
};

// One row of `pack`.
struct PackRecord {
  std::string pack_id{};
  std::string name{};
  std::optional<std::string> description{};
  std::string roles_template{};
  std::optional<std::string> default_params{};
  std::string version{};
  std::string created_at{};
  bool operator==(const PackRecord&) const = default;
};

// One row of `api_key_registry`.
struct ApiKeyRecord {
  std::string key_id{};
  std::string provider{};
  std::string keychain_ref{};
  std::string status{};  // not parsed
  std::optional<double> balance_usd{};
  std::optional<std::int64_t> rate_limit_rpm{};
  std::optional<std::string> last_verified{};
  std::string created_at{};
  std::string updated_at{};
  bool operator==(const ApiKeyRecord&) const = default;
};

// One row of `blueprint`.
struct BlueprintRecord {
  std::string blueprint_id{};
  std::string name{};
  std::string pack_type{};
  std::int64_t agent_count = 0;
  std::string config_snapshot{};
  std::optional<std::string> llm_tier{};
  std::optional<double> estimated_daily_cost{};
  std::string created_at{};
  std::string updated_at{};
  std::optional<std::string> deployed_at{};
  bool operator==(const BlueprintRecord&) const = default;
};

// One row of the view `v_fleet`.
struct FleetEntry {
  std::string agent_id{};
  std::string name{};
  std::optional<std::string> role{};
  std::string status{};  // as stored, not parsed
  std::optional<std::string> model{};
  std::optional<std::string> model_tier{};
  std::optional<std::int64_t> token_budget{};
  std::int64_t token_used = 0;
  std::int64_t session_count = 0;
  std::optional<std::string> last_heartbeat{};
  std::optional<std::string> last_error{};
  std::optional<std::string> blueprint_name{};
  std::int64_t active_incidents = 0;
  bool operator==(const FleetEntry&) const = default;
};

// Token use of one agent and model over a window.
struct DailyCostRecord {
  std::string agent_id{};
  std::string model{};
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  double cost_usd = 0;
  bool operator==(const DailyCostRecord&) const = default;
};

// The values of a new `incident` row; `incident_id` is the caller's new_id(). `detected_at` takes its default.
struct NewIncident {
  std::string incident_id{};
  std::string type{};
  Severity severity = Severity::medium;
  IncidentStatus status = IncidentStatus::detected;
  std::optional<std::string> evidence{};  // a JSON document
  GuardianMode guardian_mode = kDefaultGuardianMode;
  std::optional<std::string> related_agent{};
};

// The values of a new `runbook` row; `runbook_id` is the caller's new_id().
struct NewRunbook {
  std::string runbook_id{};
  std::string incident_id{};
  std::string trigger_reason{};
  std::string actions_log{};
  std::optional<std::string> evidence_chain{};
  std::optional<std::string> risk_notes{};
  std::optional<std::string> rollback_plan{};
  bool is_rollbackable = false;
};

// The values of a new `blueprint` row; `blueprint_id` is the caller's new_id(). The two stamps take their
// defaults.
struct NewBlueprint {
  std::string blueprint_id{};
  std::string name{};
  std::string pack_type{};
  std::int64_t agent_count = 0;
  std::string config_snapshot{};  // JSON text
  std::optional<std::string> llm_tier{};
  std::optional<double> estimated_daily_cost{};
  std::optional<std::string> deployed_at{};
};

// The values written by upsert_api_key.
struct ApiKeyUpsert {
  std::string key_id{};
  std::string provider{};
  std::string keychain_ref{};
  std::string status{};
  std::optional<double> balance_usd{};
  std::optional<std::int64_t> rate_limit_rpm{};
  std::optional<std::string> last_verified{};
};

// The JSON form used in API results: every field by name, absent values as null, enumerations as their texts.
void to_json(nlohmann::json& out, const AgentRecord& record);
void to_json(nlohmann::json& out, const IncidentRecord& record);
void to_json(nlohmann::json& out, const PackRecord& record);
void to_json(nlohmann::json& out, const ApiKeyRecord& record);
void to_json(nlohmann::json& out, const BlueprintRecord& record);
void to_json(nlohmann::json& out, const FleetEntry& record);
void to_json(nlohmann::json& out, const DailyCostRecord& record);

// Operations on a connection whose lock the caller holds.

// Every agent ordered by name. Throws "Failed to prepare list_agents" → SQLite error, or the single message
// "Failed to collect agents: {}".
std::vector<AgentRecord> list_agents(sqlite::Connection& connection);
// Inserts or updates by agent_id; every column but created_at is written, updated_at set to now (store form).
// Throws "Failed to upsert agent" → SQLite error.
void upsert_agent(sqlite::Connection& connection, const AgentRecord& record);
// Throws the SQLite error alone; the caller adds its own context ("Failed to create incident", "Failed to insert
// incident").
void insert_incident(sqlite::Connection& connection, const NewIncident& incident);
// Throws "Failed to create runbook" → SQLite error.
void create_runbook(sqlite::Connection& connection, const NewRunbook& runbook);
// Sets status and resolution (absent clears it); stamps resolved_at for resolved, closed_at for dismissed and
// closed, and keeps the other stamp. Returns whether a row has that id. Throws "Failed to update incident
// status" → SQLite error.
bool update_incident_status(sqlite::Connection& connection, std::string_view incident_id, IncidentStatus status,
                            const std::optional<std::string>& resolution);
// Inserts or replaces one guardian setting. Throws "Failed to set config value" → SQLite error.
void set_config(sqlite::Connection& connection, std::string_view key, std::string_view value);

// The gateway mirror: what the adapter writes as gateway frames arrive. Each throws the SQLite error alone.

// One item of the gateway's agent list, as stored by upsert_synced_agent. A value the item did not carry is
// absent.
struct SyncedAgent {
  std::string agent_id{};
  std::optional<std::string> name{};
  std::optional<std::string> workspace_path{};
  std::optional<std::string> model{};
  std::string status{};  // stored exactly as the gateway sent it
  std::optional<std::int64_t> session_count{};
};

// Inserts the agent, or updates status and updated_at (`now`) and each of name, workspace, model and session
// count that the item carries, leaving every other column of an existing row as it is. A new row takes for
// what is absent the id as name, an empty workspace, no model and no sessions. `now` is the program form and
// also the created_at of a new row.
void upsert_synced_agent(sqlite::Connection& connection, const SyncedAgent& agent, std::string_view now);
// Sets status (any text, as received) and updated_at (store form). An unknown id changes nothing.
void set_agent_status(sqlite::Connection& connection, std::string_view agent_id, std::string_view status);
// Marks the agent online with last_heartbeat and updated_at set to `now` (program form). An unknown id changes
// nothing.
void record_agent_heartbeat(sqlite::Connection& connection, std::string_view agent_id, std::string_view now);
// Adds an active session (a repeated id is ignored) and raises the agent's session_count, also for a repeat.
// A session of an unknown agent fails on the foreign key, and the count is then left alone.
void add_agent_session(sqlite::Connection& connection, std::string_view session_id, std::string_view agent_id,
                       std::string_view type);
// Marks the session archived with archived_at now (store form). An unknown id changes nothing.
void archive_session(sqlite::Connection& connection, std::string_view session_id);
// A pending approval request; the other columns take their defaults.
void insert_approval(sqlite::Connection& connection, std::string_view approval_id, std::string_view action_class,
                     std::string_view action_desc);

// When the write-ahead log is copied into the database. Commits never do it themselves (it syncs the disk): a
// thread of the store's own does it, so that a write waits for no copy. The first commit after the log starts
// over (a whole copy) still syncs the log's new header, on the committing thread, as SQLite does.
struct CheckpointPolicy {
  // Commits are copied this long after the first of them, as a passive checkpoint that waits for nobody.
  std::chrono::milliseconds interval{2000};
  // Or sooner, once the log holds this many pages.
  int wake_frames = 1000;
  // A log past this many bytes (readers kept it from starting over, or commits come faster than it is copied)
  // is copied whole and started over from its beginning; new commits wait for the last of that. While another
  // connection's snapshot holds it, it grows past this (one warning names its size) and comes back once that
  // snapshot ends.
  std::int64_t wal_bound_bytes = 16 * 1024 * 1024;
  // A log file longer than this is cut back once it is copied whole and commits have paused for an interval.
  // The file keeps its length while they come: cutting it under a commit would make that commit wait for the
  // file system.
  std::int64_t idle_log_bytes = 4 * 1024 * 1024;
  // A commit that finds the log at four times its bound waits this long at most for the thread to start the log
  // over (and for a restart already begun for it to end), so that a slow disk cannot hold every commit off.
  std::chrono::milliseconds commit_wait_limit{1000};
};

class WalCheckpointer;
class CacheRelease;

// The store's mutex. Recursive for the thread that holds it, as std::recursive_mutex is, and it can be taken
// ahead of the threads that come for it meanwhile (lock_first): the checkpoint thread holds every commit off
// that way while it starts the write-ahead log over, so that a commit waits for exactly as long as that takes
// rather than in SQLite's busy sleeps (1, 2, 5 ms, ...). Meets the standard's Lockable requirements.
class StoreMutex {
 public:
  void lock();
  bool try_lock();
  void unlock();
  // Takes the mutex before every thread that comes for it while this call waits (threads that were waiting
  // already may go first, one turn each), unless give_up() says so first; it is asked before each wait of at
  // most a millisecond, and its caller must not hold what the holder may need. Returns whether the mutex was
  // taken. REQUIRES: the calling thread does not hold the mutex.
  template <typename GiveUp>
  bool lock_first(GiveUp&& give_up) {
    std::lock_guard gate(gate_);
    first_wanted_.store(true, std::memory_order_release);
    bool taken_here = false;
    while (!give_up()) {
      if (mutex_.try_lock_for(std::chrono::milliseconds(1))) {
        taken();
        taken_here = true;
        break;
      }
    }
    first_wanted_.store(false, std::memory_order_release);
    return taken_here;
  }

 private:
  bool held_here() const noexcept;
  void taken() noexcept;

  std::timed_mutex mutex_;
  std::atomic<const void*> owner_{nullptr};  // a mark of the holding thread
  unsigned depth_ = 0;                       // guarded by mutex_
  // While lock_first waits, threads that come for the mutex wait on gate_, which it holds until it is done.
  std::atomic<bool> first_wanted_{false};
  std::mutex gate_;
};

class EventStore {
 public:
  // Opens <base_dir>/data/ledger.db (creating the folder 0700 and the file 0600), sets the pragmas, brings the
  // schema to version 1 and checks integrity. Throws "Failed to create data dir: {}", "Failed to open SQLite at
  // {}", "Failed to set SQLite pragmas", "Schema migration failed" or "Integrity check failed", each with its
  // causes; nothing is repaired.
  static std::shared_ptr<EventStore> open(const std::filesystem::path& base_dir, const CheckpointPolicy& policy = {});

  EventStore(const EventStore&) = delete;
  EventStore& operator=(const EventStore&) = delete;
  ~EventStore();

  // Runs f(sqlite::Connection&) under the store's lock and returns its result; for a group of statements that
  // other tasks must see together, and for SQL of other modules (through `connection.cached(sql)`, so a text
  // run often is compiled once). REQUIRES: f never waits for the network, a child process or a timer. The lock
  // is recursive for the thread that holds it, so f may call other members (as a batch's steps do).
  //
  // The lock cannot be left poisoned: it is released when f throws, a statement that fails undoes itself, and
  // a transaction that f opened through sqlite::Transaction rolls back as the exception passes, so the next
  // holder finds the connection as the last commit left it (inside a batch, the batch's own transaction stays
  // open for its thread). SQL text that begins a transaction by hand and throws leaves it open.
  template <typename F>
  decltype(auto) with_connection(F&& f) {
    std::unique_lock lock = lock_store();
    // Once f is done and no transaction is left open (what it added or removed is committed), before the lock
    // goes: when agent rows came or went, the kept agent count is counted again.
    struct Published {
      EventStore& store;
      ~Published() { store.publish_agent_row_changes(); }
    } published{*this};
    return std::forward<F>(f)(connection_);
  }

  // An open batch: one transaction under the store's lock, held by the thread that began it until commit() or
  // until the batch is dropped (then rolled back). While it is open, everything that thread writes through this
  // store (its members, with_connection) joins the transaction, and other threads wait for the lock. A failing
  // statement inside it is undone alone by SQLite, as it would be outside one; the statements before it stay.
  // Unlike with_batch, a batch may be held across the suspension of a coroutine, provided the coroutine resumes
  // on the same thread, the batch is ended on that thread, and nothing else running on that thread meanwhile
  // uses the store (the lock is recursive: it would join the batch).
  class Batch {
   public:
    Batch(Batch&&) noexcept = default;
    Batch& operator=(Batch&&) = delete;
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
    ~Batch();

    // Commits and ends the batch, also when the commit fails (what it wrote is then rolled back). Throws the
    // SQLite error of COMMIT.
    void commit();
    // Whether the transaction is still open. SQLite cancels a whole transaction on a few failures (a full disk,
    // an I/O error, memory running out, a trigger's RAISE(ROLLBACK)); everything the batch wrote is lost then,
    // and commit() fails.
    bool intact() const noexcept;

   private:
    friend class EventStore;
    explicit Batch(EventStore& store);
    void end() noexcept;

    EventStore* store_;
    std::unique_lock<StoreMutex> lock_;
    std::unique_ptr<sqlite::Transaction> transaction_;  // dropped before the lock
  };

  // Takes the lock and begins a batch (BEGIN IMMEDIATE). A thread already waiting for the lock goes first, so
  // that a thread that begins batch after batch holds nobody up for more than one. Throws the SQLite error of
  // BEGIN (also when the calling thread has a transaction open already). REQUIRES: what with_connection
  // requires, for as long as the batch is open; keep a batch short, since it holds every writer up.
  Batch begin_batch();

  // Runs f() inside a batch of its own (begin_batch) and commits it; for the writes of many small steps that
  // should share one commit instead of one each. Each step that must be undone as a whole when it fails runs
  // in batch_step. Returns f's result once committed. Throws what f throws (the batch is rolled back, its steps
  // included) or the SQLite error of BEGIN or COMMIT. REQUIRES: what with_connection requires.
  template <typename F>
  decltype(auto) with_batch(F&& f) {
    Batch batch = begin_batch();
    if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
      std::forward<F>(f)();
      batch.commit();
    } else {
      auto result = std::forward<F>(f)();
      batch.commit();
      return result;
    }
  }

  // Runs g() in a savepoint of its own inside a batch (or alone, outside one): when g throws, what it wrote is
  // undone and the exception passes on, while the batch's other steps stay.
  template <typename G>
  void batch_step(G&& g) {
    with_connection([&](sqlite::Connection& c) {
      sqlite::Transaction step(c, sqlite::Transaction::Kind::Savepoint);
      std::forward<G>(g)();
      step.commit();
    });
  }

  // Runs f(sqlite::Connection&) on a read-only connection of its own, beside the writer and other readers (the
  // store is in WAL mode, so readers never wait for each other or for the writer): for hot queries that many
  // connections ask at once. f sees what was committed when its first statement began. Readers are opened on
  // demand and kept for the next call; when none can be opened f runs under the store's lock instead.
  // REQUIRES: what with_connection requires, and f writes nothing.
  template <typename F>
  decltype(auto) with_reader(F&& f) {
    Reader reader(*this);
    if (!reader.connection) return with_connection(std::forward<F>(f));
    return std::forward<F>(f)(*reader.connection);
  }

  // Agents.
  std::vector<AgentRecord> list_agents();
  // The agent whose id equals `agent_id` exactly (case matters), or nothing. Errors of list_agents.
  std::optional<AgentRecord> get_agent(std::string_view agent_id);
  void upsert_agent(const AgentRecord& record);
  // Removes the agent with its subagents, intercepts, token use, tasks with their effects, and sessions, and
  // detaches its incidents (related_agent cleared; they stay). All or nothing: a failure part-way leaves every
  // row in place. A missing agent is no error. Throws "Failed to clear related incidents", "Failed to delete
  // subagents" … "Failed to delete agent" → SQLite error.
  void delete_agent(std::string_view agent_id);
  // Counted on a reader (with_reader) and kept until an agent row is next added or removed through this store
  // (updates of existing rows keep it), for at most a second: this process is the store's only writer, and a
  // change another program makes shows within that second. Throws the SQLite error alone.
  std::int64_t count_agents();
  // (COALESCE(token_budget, 0), token_used). Throws when there is no such agent ("Query returned no rows"),
  // when token_used is NULL, or on the SQLite error.
  std::pair<std::int64_t, std::int64_t> agent_token_budget(std::string_view agent_id);
  // v_fleet ordered by name. Throws "Failed to prepare list_fleet", "Failed to query fleet" → SQLite error, or
  // "Failed to collect fleet: {}".
  std::vector<FleetEntry> list_fleet();

  // Incidents and approvals.
  // Newest first by detected_at, at most `limit` (negative: no limit), only those whose stored status equals
  // `status_filter` when given. Throws "Failed to prepare list_incidents" → SQLite error, the SQLite error of
  // binding alone, or "Failed to collect incidents: {}".
  std::vector<IncidentRecord> list_incidents(const std::optional<std::string>& status_filter, std::int64_t limit);
  void insert_incident(const NewIncident& incident);
  void create_runbook(const NewRunbook& runbook);
  bool update_incident_status(std::string_view incident_id, IncidentStatus status,
                              const std::optional<std::string>& resolution);
  // Sets status and responded_at (program-form time) of one approval. Returns whether a row has that id.
  // Throws the SQLite error alone.
  bool respond_approval(std::string_view approval_id, std::string_view status, std::string_view responded_at);

  // Settings.
  void set_config(std::string_view key, std::string_view value);

  // Packs and blueprints.
  // Ordered by name. Throws "Failed to prepare list_packs", "Failed to query packs" → SQLite error, or "Failed
  // to collect packs: {}".
  std::vector<PackRecord> list_packs();
  // Newest first by created_at. Throws "Failed to prepare list_blueprints", "Failed to query blueprints" →
  // SQLite error, or "Failed to collect blueprints: {}".
  std::vector<BlueprintRecord> list_blueprints();
  // Throws the SQLite error alone (a second insert of one id fails on the primary key).
  void insert_blueprint(const NewBlueprint& blueprint);

  // API keys and cost.
  // Ordered by provider. Throws "Failed to prepare list_api_keys", "Failed to query API keys" → SQLite error, or
  // "Failed to collect API keys: {}".
  std::vector<ApiKeyRecord> list_api_keys();
  // A new key_id inserts the row; an existing one keeps its provider and keychain_ref and takes the other
  // values. Throws "Failed to upsert API key" → SQLite error.
  void upsert_api_key(const ApiKeyUpsert& key);
  // Sums per (agent, model) of the token_usage rows recorded in the last `days` × 24 hours, in no particular
  // order. Throws "Failed to prepare daily cost query", "Failed to query daily cost" → SQLite error, or
  // "Failed to collect costs: {}" (a NULL cost sum included).
  std::vector<DailyCostRecord> query_daily_cost(std::int64_t days);

 private:
  EventStore(sqlite::Connection connection, std::filesystem::path path);

  // Called by the writer connection's update hook for every row it inserts, updates or deletes. REQUIRES: mutex_.
  static void note_row_change(void* store, int operation, const char* database, const char* table,
                              long long rowid) noexcept;
  // Turns the agent rows added or removed under the lock into a new agent_row_changes_ once they are
  // committed, and keeps the count of agents that the commit left. REQUIRES: mutex_.
  void publish_agent_row_changes() noexcept;
  // Counts the agent rows on `c`. Throws the SQLite error, or "Query returned no rows".
  static std::int64_t count_agent_rows(sqlite::Connection& c);
  // Counts the agent rows on `c` and keeps the count under `changes`, unless another thread is keeping one or
  // a newer count is kept. Throws as count_agent_rows.
  std::int64_t count_and_keep_agents(sqlite::Connection& c, std::uint64_t changes,
                                     std::chrono::steady_clock::time_point counted_at);

  // The store's lock, counting the threads that have to wait for it.
  std::unique_lock<StoreMutex> lock_store();

  // Frees the pages the connections keep cached (the writer's and the idle readers'), as after a large query.
  void drop_cached_pages() noexcept;

  // A reader lent out for one call; no connection when none could be opened.
  struct Reader {
    explicit Reader(EventStore& store);
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    ~Reader();
    EventStore& store;
    std::optional<sqlite::Connection> connection;
  };

  // Declared before the connection, so that it goes after it: the connection's commits call it.
  std::unique_ptr<WalCheckpointer> checkpointer_;
  StoreMutex mutex_;
  // Threads blocked taking mutex_ right now.
  std::atomic<int> lock_waiters_{0};
  sqlite::Connection connection_;
  const std::filesystem::path path_;
  std::mutex readers_mutex_;
  std::vector<sqlite::Connection> idle_readers_;

  // Agent rows were added or removed since the last commit was published. Guarded by mutex_.
  bool agent_rows_pending_ = false;
  // Commits that added or removed agent rows, so far. Moved by the writer under agent_count_mutex_, together
  // with the count it kept for it.
  std::atomic<std::uint64_t> agent_row_changes_{0};
  struct AgentCount {
    std::uint64_t agent_row_changes = 0;
    std::chrono::steady_clock::time_point counted_at;
    std::int64_t count = 0;
  };
  std::mutex agent_count_mutex_;
  std::optional<AgentCount> agent_count_;
  // Last, so that it goes first: its calls use everything above.
  std::unique_ptr<CacheRelease> cache_release_;
};

}  // namespace guardian_core
