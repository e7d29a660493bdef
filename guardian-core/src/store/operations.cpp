// The store's own statements and the row readers behind them. Every text is fixed, so each is compiled once per
// connection and reused from its cache.
#include <array>
#include <utility>

#include <fmt/format.h>

#include "guardian_core/util/error.hpp"
#include "guardian_core/store/store.hpp"

namespace guardian_core {
namespace {

// A failure while stepping or reading a row becomes one message (no cause); rows read so far are dropped.
template <typename Read>
auto collect(sqlite::Statement& statement, fmt::format_string<std::string> message, Read read) {
  // One element per row, typed by whatever `read` returns, so the same helper builds every record
  // vector in this file.
  std::vector<decltype(read(statement))> rows;
  // Only stepping and reading are caught here; preparing and binding happen before the call and
  // report through their own contexts.
  try {
    while (statement.step()) rows.push_back(read(statement));
  } catch (const std::exception& error) {
    // `message` has one {} slot for the caught error's text, e.g. "Failed to collect agents: {}"
    // gains the reason after the colon; the partly filled vector is discarded as the exception
    // unwinds.
    throw Error(fmt::format(message, error_text(error)));
  }
  // A query that matches nothing yields an empty vector, not an error.
  return rows;
}

// A statement without parameters, prepared under `prepare_context`, every row read by `read`.
template <typename Read>
auto select_all(sqlite::Connection& connection, std::string_view prepare_context, std::string_view sql,
                fmt::format_string<std::string> collect_message, Read read) {
  // The statement comes from the connection's cache by SQL text, so the first call compiles it and
  // later calls with the same text reuse it; only a compile failure carries `prepare_context`.
  auto statement = with_context(prepare_context, [&] { return connection.cached(sql); });
  return collect(statement, collect_message, read);
}

// Column positions must follow the SELECT in list_agents: index 5 is status, turned back into the
// enum by agent_status_from_store, and the optional_ readers are used for the fields the record
// keeps as optional.
AgentRecord read_agent(const sqlite::Statement& row) {
  return AgentRecord{
      .agent_id = row.text(0),
      .name = row.text(1),
      .workspace_path = row.text(2),
      .model = row.optional_text(3),
      .model_tier = row.optional_text(4),
      .status = agent_status_from_store(row.text(5)),
      .role = row.optional_text(6),
      .blueprint_id = row.optional_text(7),
      .token_budget = row.optional_integer(8),
      .token_used = row.integer(9),
      .session_count = row.integer(10),
      .last_heartbeat = row.optional_text(11),
      .last_error = row.optional_text(12),
      .config_json = row.optional_text(13),
      .created_at = row.text(14),
      .updated_at = row.text(15),
  };
}

// Matches kSelectIncidents column for column; severity and status go through their from_store
// converters, while guardian_mode stays as the stored text.
IncidentRecord read_incident(const sqlite::Statement& row) {
  return IncidentRecord{
      .incident_id = row.text(0),
      .type = row.text(1),
      .severity = severity_from_store(row.text(2)),
      .status = incident_status_from_store(row.text(3)),
      .resolution = row.optional_text(4),
      .evidence = row.optional_text(5),
      .actions_taken = row.optional_text(6),
      .guardian_mode = row.text(7),
      .related_agent = row.optional_text(8),
      .detected_at = row.text(9),
      .resolved_at = row.optional_text(10),
      .closed_at = row.optional_text(11),
  };
}

// Reads v_fleet in list_fleet's column order; unlike read_agent, status stays raw text, and
// active_incidents is the view's count of this agent's incidents that are neither closed nor
// dismissed.
FleetEntry read_fleet_entry(const sqlite::Statement& row) {
  return FleetEntry{
      .agent_id = row.text(0),
      .name = row.text(1),
      .role = row.optional_text(2),
      .status = row.text(3),
      .model = row.optional_text(4),
      .model_tier = row.optional_text(5),
      .token_budget = row.optional_integer(6),
      .token_used = row.integer(7),
      .session_count = row.integer(8),
      .last_heartbeat = row.optional_text(9),
      .last_error = row.optional_text(10),
      .blueprint_name = row.optional_text(11),
      .active_incidents = row.integer(12),
  };
}

// Follows the list_packs SELECT; description and default_params may be NULL, the other columns are
// NOT NULL in the schema.
PackRecord read_pack(const sqlite::Statement& row) {
  return PackRecord{
      .pack_id = row.text(0),
      .name = row.text(1),
      .description = row.optional_text(2),
      .roles_template = row.text(3),
      .default_params = row.optional_text(4),
      .version = row.text(5),
      .created_at = row.text(6),
  };
}

// estimated_daily_cost is read as an optional double from its REAL column; agent_count and
// config_snapshot are NOT NULL and read directly.
BlueprintRecord read_blueprint(const sqlite::Statement& row) {
  return BlueprintRecord{
      .blueprint_id = row.text(0),
      .name = row.text(1),
      .pack_type = row.text(2),
      .agent_count = row.integer(3),
      .config_snapshot = row.text(4),
      .llm_tier = row.optional_text(5),
      .estimated_daily_cost = row.optional_real(6),
      .created_at = row.text(7),
      .updated_at = row.text(8),
      .deployed_at = row.optional_text(9),
  };
}

// Follows list_api_keys's column order; balance_usd and rate_limit_rpm may be NULL and become
// empty optionals.
ApiKeyRecord read_api_key(const sqlite::Statement& row) {
  return ApiKeyRecord{
      .key_id = row.text(0),
      .provider = row.text(1),
      .keychain_ref = row.text(2),
      .status = row.text(3),
      .balance_usd = row.optional_real(4),
      .rate_limit_rpm = row.optional_integer(5),
      .last_verified = row.optional_text(6),
      .created_at = row.text(7),
      .updated_at = row.text(8),
  };
}

// Each row is one (agent_id, model) group from query_daily_cost, so indexes 2 to 4 are SUM totals
// over many usage rows, not a single row.
DailyCostRecord read_daily_cost(const sqlite::Statement& row) {
  return DailyCostRecord{
      .agent_id = row.text(0),
      .model = row.text(1),
      .input_tokens = row.integer(2),
      .output_tokens = row.integer(3),
      .cost_usd = row.real(4),
  };
}

// Ends with a space so list_incidents can append either a WHERE clause or an ORDER BY straight
// after it.
constexpr std::string_view kSelectIncidents =
    "SELECT incident_id, type, severity, status, resolution, evidence, actions_taken, guardian_mode, "
    "related_agent, detected_at, resolved_at, closed_at FROM incident ";

// Children before parents, so the foreign keys hold after every statement.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kDeleteAgentSteps{{
    {"UPDATE incident SET related_agent = NULL WHERE related_agent = ?1", "Failed to clear related incidents"},
    {"DELETE FROM subagent WHERE parent_agent_id = ?1", "Failed to delete subagents"},
    {"DELETE FROM intercept WHERE target_agent_id = ?1", "Failed to delete intercepts"},
    {"DELETE FROM token_usage WHERE agent_id = ?1", "Failed to delete token_usage"},
    {"DELETE FROM effect WHERE task_id IN (SELECT task_id FROM task WHERE owner_agent_id = ?1)",
     "Failed to delete effects"},
    {"DELETE FROM task WHERE owner_agent_id = ?1", "Failed to delete tasks"},
    {"DELETE FROM session WHERE agent_id = ?1", "Failed to delete sessions"},
    {"DELETE FROM agent WHERE agent_id = ?1", "Failed to delete agent"},
}};

}  // namespace

// ---- Operations on a locked connection ----

std::vector<AgentRecord> list_agents(sqlite::Connection& connection) {
  // Sorted by name; read_agent turns each row into an AgentRecord.
  return select_all(
      connection, "Failed to prepare list_agents",
      "SELECT agent_id, name, workspace_path, model, model_tier, status, role, blueprint_id, token_budget, "
      "token_used, session_count, last_heartbeat, last_error, config_json, created_at, updated_at FROM agent "
      "ORDER BY name",
      "Failed to collect agents: {}", read_agent);
}

// Inserts a new agent or, when agent_id already exists, overwrites every column it binds.
// created_at is not in the column list, so its default sets it on the first insert and every later
// update keeps it, while updated_at is stamped with the current time on both paths.
void upsert_agent(sqlite::Connection& connection, const AgentRecord& record) {
  with_context("Failed to upsert agent", [&] {
    // The timestamp format is fixed width with milliseconds, the same as the schema defaults, so
    // stored times sort correctly as text.
    auto statement = connection.cached(
        "INSERT INTO agent (agent_id, name, workspace_path, model, model_tier, status, role, blueprint_id, "
        "token_budget, token_used, session_count, last_heartbeat, last_error, config_json, updated_at) VALUES "
        "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, strftime('%Y-%m-%dT%H:%M:%fZ','now')) "
        "ON CONFLICT(agent_id) DO UPDATE SET name=excluded.name, workspace_path=excluded.workspace_path, "
        "model=excluded.model, model_tier=excluded.model_tier, status=excluded.status, role=excluded.role, "
        "blueprint_id=excluded.blueprint_id, token_budget=excluded.token_budget, token_used=excluded.token_used, "
        "session_count=excluded.session_count, last_heartbeat=excluded.last_heartbeat, "
        "last_error=excluded.last_error, config_json=excluded.config_json, "
        "updated_at=strftime('%Y-%m-%dT%H:%M:%fZ','now')");
    statement.bind(1, record.agent_id);
    statement.bind(2, record.name);
    statement.bind(3, record.workspace_path);
    statement.bind(4, record.model);
    statement.bind(5, record.model_tier);
    // status is stored as its text form, which agent_status_from_store turns back into the enum in
    // read_agent.
    statement.bind(6, to_string(record.status));
    statement.bind(7, record.role);
    statement.bind(8, record.blueprint_id);
    statement.bind(9, record.token_budget);
    statement.bind(10, record.token_used);
    statement.bind(11, record.session_count);
    statement.bind(12, record.last_heartbeat);
    statement.bind(13, record.last_error);
    statement.bind(14, record.config_json);
    statement.execute();
  });
}

// Plain insert: reusing an existing incident_id fails on the primary key. No context is added
// here, so a failure surfaces with the connection's own message. detected_at takes its default,
// and resolution, actions_taken and the close times start as NULL.
void insert_incident(sqlite::Connection& connection, const NewIncident& incident) {
  auto statement = connection.cached(
      "INSERT INTO incident (incident_id, type, severity, status, evidence, guardian_mode, related_agent) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  statement.bind(1, incident.incident_id);
  statement.bind(2, incident.type);
  statement.bind(3, to_string(incident.severity));
  statement.bind(4, to_string(incident.status));
  statement.bind(5, incident.evidence);
  statement.bind(6, to_string(incident.guardian_mode));
  statement.bind(7, incident.related_agent);
  statement.execute();
}

// Insert only; runbook_id is the primary key and created_at comes from the column default.
void create_runbook(sqlite::Connection& connection, const NewRunbook& runbook) {
  with_context("Failed to create runbook", [&] {
    auto statement = connection.cached(
        "INSERT INTO runbook (runbook_id, incident_id, trigger_reason, actions_log, evidence_chain, risk_notes, "
        "rollback_plan, is_rollbackable) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    statement.bind(1, runbook.runbook_id);
    statement.bind(2, runbook.incident_id);
    statement.bind(3, runbook.trigger_reason);
    statement.bind(4, runbook.actions_log);
    statement.bind(5, runbook.evidence_chain);
    statement.bind(6, runbook.risk_notes);
    statement.bind(7, runbook.rollback_plan);
    // The column is an INTEGER in a STRICT table, so the flag is stored as 1 or 0.
    statement.bind(8, runbook.is_rollbackable ? 1 : 0);
    statement.execute();
  });
}

// Returns false when no incident has that id, judged by the count that execute returns.
bool update_incident_status(sqlite::Connection& connection, std::string_view incident_id, IncidentStatus status,
                            const std::optional<std::string>& resolution) {
  return with_context("Failed to update incident status", [&] {
    auto statement = connection.cached(
        "UPDATE incident SET status = ?1, resolution = ?2, resolved_at = CASE WHEN ?3 = 1 THEN "
        "strftime('%Y-%m-%dT%H:%M:%fZ','now') ELSE resolved_at END, closed_at = CASE WHEN ?4 = 1 THEN "
        "strftime('%Y-%m-%dT%H:%M:%fZ','now') ELSE closed_at END WHERE incident_id = ?5");
    // Setting resolved stamps resolved_at; dismissed or closed stamps closed_at; any other status
    // leaves both times as they were through the ELSE branches. Example: resolved and later closed
    // keeps the first resolved_at and adds closed_at.
    const bool resolved = status == IncidentStatus::resolved;
    const bool closed = status == IncidentStatus::dismissed || status == IncidentStatus::closed;
    statement.bind(1, to_string(status));
    // resolution is written on every call, whatever status is given, so each call replaces the
    // stored value.
    statement.bind(2, resolution);
    statement.bind(3, resolved ? 1 : 0);
    statement.bind(4, closed ? 1 : 0);
    statement.bind(5, incident_id);
    return statement.execute() > 0;
  });
}

// Upsert by key: the first write inserts, and later writes replace value, with updated_at taking
// the timestamp computed in VALUES through excluded.
void set_config(sqlite::Connection& connection, std::string_view key, std::string_view value) {
  with_context("Failed to set config value", [&] {
    auto statement = connection.cached(
        "INSERT INTO guardian_config (key, value, updated_at) VALUES (?1, ?2, "
        "strftime('%Y-%m-%dT%H:%M:%fZ','now')) ON CONFLICT(key) DO UPDATE SET value=excluded.value, "
        "updated_at=excluded.updated_at");
    statement.bind(1, key);
    statement.bind(2, value);
    statement.execute();
  });
}

// ---- EventStore: each member holds the lock for its whole operation ----

std::vector<AgentRecord> EventStore::list_agents() {
  // The qualified name reaches the free function above instead of recursing into this member; the
  // same pattern is used by every wrapper below.
  return with_connection([](sqlite::Connection& c) { return guardian_core::list_agents(c); });
}

// Goes through list_agents, then searches the returned list; agent_id is the primary key, so at
// most one entry matches. An unknown id gives nullopt.
std::optional<AgentRecord> EventStore::get_agent(std::string_view agent_id) {
  auto agents = list_agents();
  for (auto& agent : agents) {
    // The vector is local, so the match is moved out instead of copied.
    if (agent.agent_id == agent_id) return std::move(agent);
  }
  return std::nullopt;
}

// The lock is held for the whole upsert, so no other member of the store interleaves with it.
void EventStore::upsert_agent(const AgentRecord& record) {
  with_connection([&](sqlite::Connection& c) { guardian_core::upsert_agent(c, record); });
}

// Runs the eight statements of kDeleteAgentSteps in order under one savepoint, each binding
// agent_id as ?1. An unknown id is not an error: every statement just matches no rows.
void EventStore::delete_agent(std::string_view agent_id) {
  with_connection([&](sqlite::Connection& c) {
    // All or nothing: an agent must never be left half-deleted, with its rows gone but itself still there.
    std::optional<sqlite::Transaction> transaction;
    // Opening the savepoint reports under the same context as the commit, so both surface as a
    // failed delete.
    with_context("Failed to delete agent", [&] { transaction.emplace(c, sqlite::Transaction::Kind::Savepoint); });
    // A failing step throws with its own context and skips the commit below, so the savepoint is
    // never committed with only some steps done.
    for (const auto& [sql, context] : kDeleteAgentSteps) {
      with_context(context, [&] {
        auto statement = c.cached(sql);
        statement.bind(1, agent_id);
        statement.execute();
      });
    }
    with_context("Failed to delete agent", [&] { transaction->commit(); });
  });
}

// Returns a kept count only while it is under one second old and no change to agent rows has been
// recorded since it was taken; otherwise it counts again through the reader.
std::int64_t EventStore::count_agents() {
  using Clock = std::chrono::steady_clock;
  // Example: a count kept at time t under change number 5 is returned at t+0.4 s if the number is
  // still 5, recounted at t+1.2 s, and recounted at once if a write has moved the number to 6.
  constexpr auto kLongestKept = std::chrono::seconds(1);
  const Clock::time_point now = Clock::now();
  // Loaded below whether or not the try-lock succeeds, and then handed on unchanged to
  // count_and_keep_agents.
  std::uint64_t changes = 0;
  {
    // Callers never queue here: whoever finds it taken counts for itself.
    std::unique_lock lock(agent_count_mutex_, std::try_to_lock);
    // Read before the count, and moved only after its commit: a change committed meanwhile leaves the count
    // kept under an older number, and the next caller counts again. Under the lock it is the number the kept
    // count was published with.
    changes = agent_row_changes_.load(std::memory_order_acquire);
    // All four must hold: this caller owns the lock, a count is kept, it was kept under the same
    // change number, and it is younger than kLongestKept. `now` was read before the lock, so age
    // is measured from the call's start.
    if (lock && agent_count_ && agent_count_->agent_row_changes == changes && now - agent_count_->counted_at < kLongestKept) {
      return agent_count_->count;
    }
  }
  // Runs after the scope above closes, so the try-lock is no longer held while counting; the
  // change number and instant read above go along with it.
  return with_reader([&](sqlite::Connection& c) { return count_and_keep_agents(c, changes, now); });
}

// Returns {budget, used}; a NULL token_budget comes back as 0, e.g. NULL and 1200 give {0, 1200}.
// An unknown agent throws.
std::pair<std::int64_t, std::int64_t> EventStore::agent_token_budget(std::string_view agent_id) {
  return with_connection([&](sqlite::Connection& c) {
    auto statement = c.cached("SELECT COALESCE(token_budget, 0), token_used FROM agent WHERE agent_id = ?1");
    statement.bind(1, agent_id);
    if (!statement.step()) throw Error("Query returned no rows");
    return std::pair{statement.integer(0), statement.integer(1)};
  });
}

// Reads the v_fleet view, which joins each agent to its blueprint's name and counts its open
// incidents; ordered by name.
std::vector<FleetEntry> EventStore::list_fleet() {
  return with_connection([](sqlite::Connection& c) {
    return select_all(
        c, "Failed to prepare list_fleet",
        "SELECT agent_id, name, role, status, model, model_tier, token_budget, token_used, session_count, "
        "last_heartbeat, last_error, blueprint_name, active_incidents FROM v_fleet ORDER BY name",
        "Failed to collect fleet: {}", read_fleet_entry);
  });
}

// The two SQL texts differ, so each is cached on its own and the parameter numbers shift: with a
// filter, status is ?1 and limit ?2; without one, limit is ?1. Example: filter "detected" with
// limit 50 binds ?1='detected' and ?2=50. The filter is compared against the stored text, and the
// newest detections come first.
std::vector<IncidentRecord> EventStore::list_incidents(const std::optional<std::string>& status_filter,
                                                       std::int64_t limit) {
  return with_connection([&](sqlite::Connection& c) {
    auto statement = with_context("Failed to prepare list_incidents", [&] {
      return c.cached(status_filter
                           ? fmt::format("{}WHERE status = ?1 ORDER BY detected_at DESC LIMIT ?2", kSelectIncidents)
                           : fmt::format("{}ORDER BY detected_at DESC LIMIT ?1", kSelectIncidents));
    });
    if (status_filter) {
      statement.bind(1, *status_filter);
      statement.bind(2, limit);
    } else {
      statement.bind(1, limit);
    }
    return collect(statement, "Failed to collect incidents: {}", read_incident);
  });
}

void EventStore::insert_incident(const NewIncident& incident) {
  with_connection([&](sqlite::Connection& c) { guardian_core::insert_incident(c, incident); });
}

void EventStore::create_runbook(const NewRunbook& runbook) {
  with_connection([&](sqlite::Connection& c) { guardian_core::create_runbook(c, runbook); });
}

bool EventStore::update_incident_status(std::string_view incident_id, IncidentStatus status,
                                        const std::optional<std::string>& resolution) {
  return with_connection(
      [&](sqlite::Connection& c) { return guardian_core::update_incident_status(c, incident_id, status, resolution); });
}

// Stores status and responded_at exactly as given, with no conversion or check here. Returns false
// when no approval has that id.
bool EventStore::respond_approval(std::string_view approval_id, std::string_view status,
                                  std::string_view responded_at) {
  return with_connection([&](sqlite::Connection& c) {
    // The placeholders are numbered, so approval_id binds as ?1 although it appears last in the
    // text.
    auto statement = c.cached("UPDATE approval SET status=?2, responded_at=?3 WHERE approval_id=?1");
    statement.bind(1, approval_id);
    statement.bind(2, status);
    statement.bind(3, responded_at);
    return statement.execute() > 0;
  });
}

void EventStore::set_config(std::string_view key, std::string_view value) {
  with_connection([&](sqlite::Connection& c) { guardian_core::set_config(c, key, value); });
}

std::vector<PackRecord> EventStore::list_packs() {
  return with_connection([](sqlite::Connection& c) {
    return select_all(
        c, "Failed to prepare list_packs",
        "SELECT pack_id, name, description, roles_template, default_params, version, created_at FROM pack "
        "ORDER BY name",
        "Failed to collect packs: {}", read_pack);
  });
}

std::vector<BlueprintRecord> EventStore::list_blueprints() {
  return with_connection([](sqlite::Connection& c) {
    return select_all(
        c, "Failed to prepare list_blueprints",
        "SELECT blueprint_id, name, pack_type, agent_count, config_snapshot, llm_tier, estimated_daily_cost, "
        "created_at, updated_at, deployed_at FROM blueprint ORDER BY created_at DESC",
        "Failed to collect blueprints: {}", read_blueprint);
  });
}

// Plain insert; created_at and updated_at take their column defaults, and a reused blueprint_id
// fails on the primary key.
void EventStore::insert_blueprint(const NewBlueprint& blueprint) {
  with_connection([&](sqlite::Connection& c) {
    auto statement = c.cached(
        "INSERT INTO blueprint (blueprint_id,name,pack_type,agent_count,config_snapshot,llm_tier,"
        "estimated_daily_cost,deployed_at) VALUES (?1,?2,?3,?4,?5,?6,?7,?8)");
    statement.bind(1, blueprint.blueprint_id);
    statement.bind(2, blueprint.name);
    statement.bind(3, blueprint.pack_type);
    statement.bind(4, blueprint.agent_count);
    statement.bind(5, blueprint.config_snapshot);
    statement.bind(6, blueprint.llm_tier);
    statement.bind(7, blueprint.estimated_daily_cost);
    statement.bind(8, blueprint.deployed_at);
    statement.execute();
  });
}

// Ordered by provider, so several keys of one provider come out together.
std::vector<ApiKeyRecord> EventStore::list_api_keys() {
  return with_connection([](sqlite::Connection& c) {
    return select_all(
        c, "Failed to prepare list_api_keys",
        "SELECT key_id, provider, keychain_ref, status, balance_usd, rate_limit_rpm, last_verified, created_at, "
        "updated_at FROM api_key_registry ORDER BY provider",
        "Failed to collect API keys: {}", read_api_key);
  });
}

// On an existing key_id only status, balance_usd, rate_limit_rpm, last_verified and updated_at
// change; provider and keychain_ref keep their first stored values, and created_at is never
// written here.
void EventStore::upsert_api_key(const ApiKeyUpsert& key) {
  with_connection([&](sqlite::Connection& c) {
    with_context("Failed to upsert API key", [&] {
      auto statement = c.cached(
          "INSERT INTO api_key_registry (key_id, provider, keychain_ref, status, balance_usd, rate_limit_rpm, "
          "last_verified, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, strftime('%Y-%m-%dT%H:%M:%fZ','now')) "
          "ON CONFLICT(key_id) DO UPDATE SET status=excluded.status, balance_usd=excluded.balance_usd, "
          "rate_limit_rpm=excluded.rate_limit_rpm, last_verified=excluded.last_verified, "
          "updated_at=strftime('%Y-%m-%dT%H:%M:%fZ','now')");
      statement.bind(1, key.key_id);
      statement.bind(2, key.provider);
      statement.bind(3, key.keychain_ref);
      statement.bind(4, key.status);
      statement.bind(5, key.balance_usd);
      statement.bind(6, key.rate_limit_rpm);
      statement.bind(7, key.last_verified);
      statement.execute();
    });
  });
}

// Totals per (agent_id, model) over the last `days` days counted back from the current instant,
// not from midnight. days=7 binds the modifier "-7 days", so rows recorded at or after the instant
// seven days ago are summed.
std::vector<DailyCostRecord> EventStore::query_daily_cost(std::int64_t days) {
  return with_connection([&](sqlite::Connection& c) {
    // The bound is in the store form, so the text comparison with recorded_at selects by instant.
    auto statement = with_context("Failed to prepare daily cost query", [&] {
      return c.cached(
          "SELECT agent_id, model, SUM(input_tokens) AS total_input, SUM(output_tokens) AS total_output, "
          "SUM(cost_usd) AS total_cost FROM token_usage WHERE recorded_at >= "
          "strftime('%Y-%m-%dT%H:%M:%fZ', 'now', ?1) GROUP BY agent_id, model");
    });
    // The bind has its own context, so a failure here reads as a query failure rather than a
    // prepare failure.
    with_context("Failed to query daily cost", [&] { statement.bind(1, fmt::format("-{} days", days)); });
    // Each group becomes one DailyCostRecord; agents or models with no usage in the window produce
    // no row at all.
    return collect(statement, "Failed to collect costs: {}", read_daily_cost);
  });
}

}  // namespace guardian_core
