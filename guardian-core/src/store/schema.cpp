/*
 * Holds the version-1 store schema as one SQL script and brings a connection's file up to it,
 * using SQLite's user_version header field as the record of which version the file is at. migrate
 * reads that field first. A newer file is left alone. A file already at the current version only
 * gets the later index added and the retired one dropped. Any lower value, such as the 0 of a new
 * file, gets the whole script, the drop and the version bump inside one immediate transaction.
 * Compile-time checks tie the index texts to the script, so the incremental path and a fresh build
 * cannot drift apart without the build failing.
 */
#include "store/schema.hpp"

#include <cstdint>
#include <optional>

#include "guardian_core/util/error.hpp"
#include "guardian_core/util/log.hpp"

namespace guardian_core::schema {
namespace {
// Log target under which the migration messages are written.
constexpr std::string_view kSchemaTarget = "guardian_core::store::schema";

// Indexes that version 1 gained after stores of it were in use. They are made again at every open of a
// version-1 store (each is idempotent), so that an older store has them from its next open on.
//
// The fleet view counts an agent's open incidents: an index of those alone, under the view's own condition word
// for word (so that the planner can prove the view's rows are in it), costs what is open, not what is past.
constexpr std::string_view kIndexesAddedToV1 =
    "CREATE INDEX IF NOT EXISTS idx_incident_open_by_agent ON incident(related_agent)\n"
    "    WHERE status NOT IN ('closed','dismissed');";

// Indexes that version 1 had for a while and lost, dropped at every open. The composite one on (related_agent,
// status) found an agent's rows but walked the closed ones too, and while it exists the planner prefers it to
// the index of the open ones.
constexpr std::string_view kIndexesDroppedFromV1 = "DROP INDEX IF EXISTS idx_incident_related_agent;";

// Every statement is guarded by IF NOT EXISTS or INSERT OR IGNORE, so running it over a file that
// already holds some of these objects completes and leaves existing rows untouched, including
// config values changed later through set_config. STRICT tables reject values whose type does not
// match the column.
constexpr std::string_view kSchemaV1Text = R"sql(-- ============================================================
-- Brivane Event Store Schema v1.0
-- SQLite WAL mode, STRICT tables
-- ============================================================

-- 1. Agent
CREATE TABLE IF NOT EXISTS agent (
    agent_id        TEXT PRIMARY KEY,
    name            TEXT NOT NULL,
    workspace_path  TEXT NOT NULL,
    model           TEXT,
    model_tier      TEXT,
    status          TEXT NOT NULL DEFAULT 'unknown',
    role            TEXT,
    blueprint_id    TEXT REFERENCES blueprint(blueprint_id),
    token_budget    INTEGER,
    token_used      INTEGER DEFAULT 0,
    session_count   INTEGER DEFAULT 0,
    last_heartbeat  TEXT,
    last_error      TEXT,
    config_json     TEXT,
    created_at      TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')),
    updated_at      TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now'))
) STRICT;
CREATE INDEX IF NOT EXISTS idx_agent_status ON agent(status);
CREATE INDEX IF NOT EXISTS idx_agent_blueprint ON agent(blueprint_id);

-- 2. Session
CREATE TABLE IF NOT EXISTS session (
    session_id      TEXT PRIMARY KEY,
    agent_id        TEXT NOT NULL REFERENCES agent(agent_id),
    type            TEXT NOT NULL,
    status          TEXT NOT NULL DEFAULT 'active',
    token_used      INTEGER DEFAULT 0,
    context_size    INTEGER DEFAULT 0,
    started_at      TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')),
    last_activity   TEXT,
    archived_at     TEXT
) STRICT;
CREATE INDEX IF NOT EXISTS idx_session_agent ON session(agent_id);
CREATE INDEX IF NOT EXISTS idx_session_status ON session(status);

-- 3. Subagent
CREATE TABLE IF NOT EXISTS subagent (
    subagent_id     TEXT PRIMARY KEY,
    parent_agent_id TEXT NOT NULL REFERENCES agent(agent_id),
    session_id      TEXT REFERENCES session(session_id),
    name            TEXT NOT NULL,
    status          TEXT NOT NULL DEFAULT 'active',
    created_at      TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')),
    terminated_at   TEXT
) STRICT;
CREATE INDEX IF NOT EXISTS idx_subagent_parent ON subagent(parent_agent_id);

-- 4. Task
CREATE TABLE IF NOT EXISTS task (
    task_id         TEXT PRIMARY KEY,
    owner_agent_id  TEXT NOT NULL REFERENCES agent(agent_id),
    session_id      TEXT REFERENCES session(session_id),
    description     TEXT,
    stage           TEXT,
    status          TEXT NOT NULL DEFAULT 'pending',
    checkpoint      TEXT,
    idempotency_key TEXT UNIQUE,
    retry_count     INTEGER DEFAULT 0,
    retry_budget    INTEGER DEFAULT 3,
    token_estimated INTEGER,
    token_actual    INTEGER DEFAULT 0,
    error_reason    TEXT,
    created_at      TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')),
    started_at      TEXT,
    completed_at    TEXT,
    updated_at      TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now'))
) STRICT;
CREATE INDEX IF NOT EXISTS idx_task_status ON task(status);
CREATE INDEX IF NOT EXISTS idx_task_owner ON task(owner_agent_id);
CREATE INDEX IF NOT EXISTS idx_task_created ON task(created_at);

-- 5. Effect
CREATE TABLE IF NOT EXISTS effect (
    effect_id        TEXT PRIMARY KEY,
    task_id          TEXT NOT NULL REFERENCES task(task_id),
    idempotency_key  TEXT UNIQUE,
    type             TEXT NOT NULL,
    status           TEXT NOT NULL DEFAULT 'pending',
    request_payload  TEXT,
    external_receipt TEXT,
    verified_by      TEXT,
    created_at       TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')),
    verified_at      TEXT,
    updated_at       TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now'))
) STRICT;
CREATE INDEX IF NOT EXISTS idx_effect_status ON effect(status);
CREATE INDEX IF NOT EXISTS idx_effect_task ON effect(task_id);

-- 6. Incident
CREATE TABLE IF NOT EXISTS incident (
    incident_id     TEXT PRIMARY KEY,
    type            TEXT NOT NULL,
    severity        TEXT NOT NULL,
    status          TEXT NOT NULL DEFAULT 'detected',
    resolution      TEXT,
    evidence        TEXT,
    actions_taken   TEXT,
    guardian_mode   TEXT NOT NULL,
    related_agent   TEXT REFERENCES agent(agent_id),
    detected_at     TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')),
    resolved_at     TEXT,
    closed_at       TEXT
) STRICT;
CREATE INDEX IF NOT EXISTS idx_incident_status ON incident(status);
CREATE INDEX IF NOT EXISTS idx_incident_type ON incident(type);
CREATE INDEX IF NOT EXISTS idx_incident_severity ON incident(severity);
CREATE INDEX IF NOT EXISTS idx_incident_detected ON incident(detected_at);
CREATE INDEX IF NOT EXISTS idx_incident_open_by_agent ON incident(related_agent)
    WHERE status NOT IN ('closed','dismissed');

-- 7. Approval
CREATE TABLE IF NOT EXISTS approval (
    approval_id     TEXT PRIMARY KEY,
    incident_id     TEXT REFERENCES incident(incident_id),
    action_class    TEXT NOT NULL,
    action_desc     TEXT NOT NULL,
    status          TEXT NOT NULL DEFAULT 'pending',
    requested_at    TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')),
    responded_at    TEXT,
    expires_at      TEXT
) STRICT;
CREATE INDEX IF NOT EXISTS idx_approval_status ON approval(status);

-- 8. Blueprint
CREATE TABLE IF NOT EXISTS blueprint (
    blueprint_id         TEXT PRIMARY KEY,
    name                 TEXT NOT NULL,
    pack_type            TEXT NOT NULL,
    agent_count          INTEGER NOT NULL,
    config_snapshot      TEXT NOT NULL,
    llm_tier             TEXT,
    estimated_daily_cost REAL,
    created_at           TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')),
    updated_at           TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')),
    deployed_at          TEXT
) STRICT;

-- 9. Pack
CREATE TABLE IF NOT EXISTS pack (
    pack_id         TEXT PRIMARY KEY,
    name            TEXT NOT NULL,
    description     TEXT,
    roles_template  TEXT NOT NULL,
    default_params  TEXT,
    version         TEXT NOT NULL DEFAULT '1.0',
    created_at      TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now'))
) STRICT;

-- 10. Runbook
CREATE TABLE IF NOT EXISTS runbook (
    runbook_id      TEXT PRIMARY KEY,
    incident_id     TEXT NOT NULL REFERENCES incident(incident_id),
    trigger_reason  TEXT NOT NULL,
    actions_log     TEXT NOT NULL,
    evidence_chain  TEXT,
    risk_notes      TEXT,
    rollback_plan   TEXT,
    is_rollbackable INTEGER DEFAULT 0,
    created_at      TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now'))
) STRICT;
CREATE INDEX IF NOT EXISTS idx_runbook_incident ON runbook(incident_id);

-- 11. Intercept
CREATE TABLE IF NOT EXISTS intercept (
    intercept_id     TEXT PRIMARY KEY,
    task_id          TEXT REFERENCES task(task_id),
    target_agent_id  TEXT NOT NULL REFERENCES agent(agent_id),
    reason           TEXT NOT NULL,
    estimated_tokens INTEGER,
    agent_capacity   INTEGER,
    suggestion       TEXT,
    outcome          TEXT,
    created_at       TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now'))
) STRICT;
CREATE INDEX IF NOT EXISTS idx_intercept_agent ON intercept(target_agent_id);

-- 12. Token Usage
CREATE TABLE IF NOT EXISTS token_usage (
    id              INTEGER PRIMARY KEY AUTOINCREMENT,
    agent_id        TEXT NOT NULL REFERENCES agent(agent_id),
    session_id      TEXT REFERENCES session(session_id),
    task_id         TEXT REFERENCES task(task_id),
    model           TEXT NOT NULL,
    input_tokens    INTEGER NOT NULL DEFAULT 0,
    output_tokens   INTEGER NOT NULL DEFAULT 0,
    cost_usd        REAL DEFAULT 0,
    resource_chain  TEXT,
    recorded_at     TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now'))
) STRICT;
CREATE INDEX IF NOT EXISTS idx_token_agent ON token_usage(agent_id);
CREATE INDEX IF NOT EXISTS idx_token_recorded ON token_usage(recorded_at);

-- 13. API Key Registry
CREATE TABLE IF NOT EXISTS api_key_registry (
    key_id          TEXT PRIMARY KEY,
    provider        TEXT NOT NULL,
    keychain_ref    TEXT NOT NULL,
    status          TEXT NOT NULL DEFAULT 'unknown',
    balance_usd     REAL,
    rate_limit_rpm  INTEGER,
    last_verified   TEXT,
    created_at      TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')),
    updated_at      TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now'))
) STRICT;
CREATE INDEX IF NOT EXISTS idx_apikey_provider ON api_key_registry(provider);

-- 14. Guardian Config
CREATE TABLE IF NOT EXISTS guardian_config (
    key             TEXT PRIMARY KEY,
    value           TEXT NOT NULL,
    updated_at      TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now'))
) STRICT;

INSERT OR IGNORE INTO guardian_config (key, value) VALUES
    ('guardian_mode', 'Repair'),
    ('backup_git_enabled', 'false'),
    ('backup_snapshot_enabled', 'false'),
    ('local_only_mode', 'false'),
    ('schema_version', '1');

-- Views
CREATE VIEW IF NOT EXISTS v_fleet AS
SELECT
    a.agent_id, a.name, a.role, a.status, a.model, a.model_tier,
    a.token_budget, a.token_used, a.session_count,
    a.last_heartbeat, a.last_error,
    b.name AS blueprint_name,
    (SELECT COUNT(*) FROM incident i
        WHERE i.related_agent = a.agent_id AND i.status NOT IN ('closed','dismissed')) AS active_incidents
FROM agent a
LEFT JOIN blueprint b ON a.blueprint_id = b.blueprint_id;

CREATE VIEW IF NOT EXISTS v_daily_cost AS
SELECT
    date(recorded_at) AS day,
    agent_id,
    model,
    SUM(input_tokens) AS total_input,
    SUM(output_tokens) AS total_output,
    SUM(cost_usd) AS total_cost
FROM token_usage
GROUP BY date(recorded_at), agent_id, model;

-- Seed packs
INSERT OR IGNORE INTO pack (pack_id, name, description, roles_template, default_params, version) VALUES
    ('social_media_ops', 'Social Media Operations',
     '社交媒体运营军团 — 8角色全链路内容工厂',
     '["chief_director","topic_selector","writer","editor","illustrator","debater","qa","publisher"]',
     '{"platforms":["wechat"],"frequency":"daily","article_length":"long","auto_publish":false}',
     '1.0'),
    ('info_gathering', 'Information Gathering',
     '信息收集军团 — 多源抓取、整理、摘要',
     '["chief_director","crawler","parser","summarizer","reporter"]',
     '{"sources":["web","rss","api"],"frequency":"hourly","output_format":"markdown"}',
     '1.0');
)sql";
// Any edit to the added index must be made identically inside the script, or this check fails the
// build; that keeps a fresh store and an upgraded one with the same index.
static_assert(kSchemaV1Text.find(kIndexesAddedToV1) != std::string_view::npos,
              "a fresh store gets every index that an older one gains");
// Both condition texts are checked here, so changing the view's filter or the index's filter alone
// breaks the build instead of silently leaving the index unused by the view.
static_assert(kSchemaV1Text.find("WHERE i.related_agent = a.agent_id AND i.status NOT IN ('closed','dismissed')") !=
                      std::string_view::npos &&
                  kIndexesAddedToV1.ends_with("WHERE status NOT IN ('closed','dismissed');"),
              "the index of open incidents has the fleet view's condition word for word");

}  // namespace

// The script under its exported name; migrate runs it through this name.
const std::string_view kSchemaV1 = kSchemaV1Text;

// The statements in operations.cpp assume the tables and the v_fleet view that this creates.
void migrate(sqlite::Connection& connection) {
  with_context("Schema migration failed", [&] {
    // user_version is 0 in a file that has never set it, so a brand-new database takes the
    // full-script path below.
    const std::int32_t current = with_context("Failed to read user_version", [&] {
      auto statement = connection.prepare("PRAGMA user_version");
      if (!statement.step()) throw Error("PRAGMA user_version returned no row");
      // The header field is a 32-bit integer, so narrowing the 64-bit reading loses nothing.
      return static_cast<std::int32_t>(statement.integer(0));
    });
    // Both numbers are logged before any decision, so every open records where it started.
    LOG_INFO(kSchemaTarget, "Schema migration check", {"current_version", current}, {"target_version", kCurrentVersion});
    // Example: a file already at version 2 returns here without any statement being run on it.
    if (current > kCurrentVersion) return;  // no newer version exists and nothing is downgraded
    // Already current: only the index repair runs, with no explicit transaction, and both batches
    // are idempotent, so opens after the first change nothing.
    if (current == kCurrentVersion) {
      with_context("Failed to apply schema v1", [&] {
        connection.execute_batch(kIndexesAddedToV1);
        connection.execute_batch(kIndexesDroppedFromV1);
      });
      return;
    }

    // Schema and version move together: a failure (or a crash) part-way leaves the file as it was, and a second
    // process migrating at the same time waits for the write lock instead of interleaving.
    std::optional<sqlite::Transaction> transaction;
    with_context("Failed to apply schema v1", [&] {
      // Immediate takes the write lock at BEGIN. A second process that also read a lower version
      // waits here and then reruns the script after the first commits, and the guards in the
      // script leave it nothing to create.
      transaction.emplace(connection, sqlite::Transaction::Kind::Immediate);
      // Runs every statement in the script; any error throws out of this lambda before
      // user_version is touched.
      connection.execute_batch(kSchemaV1);
      // Comes after the script, which never creates this index, so only a leftover from an earlier
      // file is removed.
      connection.execute_batch(kIndexesDroppedFromV1);  // a file left part-way by an older release may hold them
    });
    // Written inside the same transaction, so the version reads 1 only once the schema it
    // describes has been committed with it.
    with_context("Failed to update user_version", [&] { connection.execute_batch("PRAGMA user_version=1"); });
    // If any step above threw, this commit is never reached and the transaction is left
    // uncommitted.
    with_context("Failed to apply schema v1", [&] { transaction->commit(); });
    LOG_INFO(kSchemaTarget, "Schema migrated to v1");
  });
}

}  // namespace guardian_core::schema
