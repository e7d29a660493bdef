// The statements of the gateway mirror: agents, sessions and approval requests as the gateway reports them.
// Every value is bound; nothing from a frame ever becomes SQL text.
#include "guardian_core/store/store.hpp"

namespace guardian_core {

// Inserts the agent or, when its agent_id exists, updates that row. On insert, a NULL name falls
// back to the agent id, a NULL workspace path to '' and a NULL session count to 0, and `now` fills
// both created_at and updated_at. On update, a NULL name, path, model or count keeps the stored
// value, while status and updated_at are always replaced.
void upsert_synced_agent(sqlite::Connection& connection, const SyncedAgent& agent, std::string_view now) {
  auto statement = connection.cached(
      "INSERT INTO agent (agent_id, name, workspace_path, model, status, session_count, created_at, updated_at) "
      "VALUES (?1, COALESCE(?2, ?1), COALESCE(?3, ''), ?4, ?5, COALESCE(?6, 0), ?7, ?7) ON CONFLICT(agent_id) DO "
      "UPDATE SET name=COALESCE(?2, name), workspace_path=COALESCE(?3, workspace_path), model=COALESCE(?4, model), "
      "status=?5, session_count=COALESCE(?6, session_count), updated_at=?7");
  // agent_id and status are bound as plain string views, unlike the fields that COALESCE guards.
  statement.bind(1, std::string_view(agent.agent_id));
  statement.bind(2, agent.name);
  statement.bind(3, agent.workspace_path);
  statement.bind(4, agent.model);
  statement.bind(5, std::string_view(agent.status));
  statement.bind(6, agent.session_count);
  statement.bind(7, now);
  statement.execute();
}

// updated_at comes from SQLite's own clock, in UTC with fractional seconds, not from a caller's
// time. An unknown agent_id changes no row.
void set_agent_status(sqlite::Connection& connection, std::string_view agent_id, std::string_view status) {
  auto statement = connection.cached(
      "UPDATE agent SET status=?2, updated_at=strftime('%Y-%m-%dT%H:%M:%fZ','now') WHERE agent_id=?1");
  statement.bind(1, agent_id);
  statement.bind(2, status);
  statement.execute();
}

// `now` fills both last_heartbeat and updated_at, and the agent is marked online.
void record_agent_heartbeat(sqlite::Connection& connection, std::string_view agent_id, std::string_view now) {
  auto statement =
      connection.cached("UPDATE agent SET last_heartbeat=?2, status='online', updated_at=?2 WHERE agent_id=?1");
  statement.bind(1, agent_id);
  statement.bind(2, now);
  statement.execute();
}

void add_agent_session(sqlite::Connection& connection, std::string_view session_id, std::string_view agent_id,
                       std::string_view type) {
  // OR IGNORE leaves an existing row for a repeated session_id as it is.
  auto insert = connection.cached(
      "INSERT OR IGNORE INTO session (session_id, agent_id, type, status) VALUES (?1,?2,?3,'active')");
  insert.bind(1, session_id);
  insert.bind(2, agent_id);
  insert.bind(3, type);
  insert.execute();
  // This runs even when the insert above was ignored, so every call adds one to session_count.
  auto count = connection.cached("UPDATE agent SET session_count = session_count + 1 WHERE agent_id = ?1");
  count.bind(1, agent_id);
  count.execute();
}

// archived_at is stamped from SQLite's clock, in the same format that set_agent_status uses.
void archive_session(sqlite::Connection& connection, std::string_view session_id) {
  auto statement = connection.cached(
      "UPDATE session SET status='archived', archived_at=strftime('%Y-%m-%dT%H:%M:%fZ','now') WHERE session_id=?1");
  statement.bind(1, session_id);
  statement.execute();
}

void insert_approval(sqlite::Connection& connection, std::string_view approval_id, std::string_view action_class,
                     std::string_view action_desc) {
  // Every new approval starts as 'pending'.
  auto statement = connection.cached(
      "INSERT INTO approval (approval_id, action_class, action_desc, status) VALUES (?1, ?2, ?3, 'pending')");
  statement.bind(1, approval_id);
  statement.bind(2, action_class);
  statement.bind(3, action_desc);
  statement.execute();
}

}  // namespace guardian_core
