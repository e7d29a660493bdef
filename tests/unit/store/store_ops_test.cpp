// The event store's operations against a real database file: statements, row reads and their strictness,
// enumeration fallbacks, error chains, and the all-or-nothing agent delete.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "guardian_core/util/error.hpp"
#include "guardian_core/util/ids.hpp"
#include "guardian_core/store/store.hpp"
#include "guardian_core/util/types.hpp"
#include "store/store_test_support.hpp"
#include "temp_home.hpp"

namespace {

using guardian_core::AgentRecord;
using guardian_core::AgentStatus;
using guardian_core::EventStore;
using guardian_core::IncidentStatus;
using guardian_core::Severity;
using store_testing::chain_of;
using store_testing::exec;
using store_testing::query_int;
using store_testing::query_text;

// The shape of every stamp the store writes itself: UTC with milliseconds and a Z suffix, such as
// "2025-01-01T00:00:00.000Z". Stamps passed in by the caller, as in the approval and blueprint
// tests, may take other forms.
const std::regex kStoreForm(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
// A stamp far in the past, written by raw SQL before a store call. Any later value that differs
// from it shows the call rewrote the column. It matches kStoreForm itself, so the check at the end
// of the status loop accepts it as an untouched stamp.
constexpr std::string_view kOld = "2000-01-01T00:00:00.000Z";

// Each test gets a fresh temporary home and a store opened in it. home is declared before store,
// so it is built first and its base directory exists when open runs. It is also destroyed after
// the store.
class StoreOps : public ::testing::Test {
 protected:
  testing_support::TempHome home;
  std::shared_ptr<EventStore> store = EventStore::open(home.base_dir());

  // Builds a minimal online agent whose workspace path comes from the id: "a1" gives "/work/a1".
  // Every other field keeps its default, so a test sets only what it checks.
  AgentRecord agent(std::string id, std::string name) {
    AgentRecord record;
    record.agent_id = std::move(id);
    record.name = std::move(name);
    record.workspace_path = "/work/" + record.agent_id;
    record.status = AgentStatus::online;
    return record;
  }

  // Inserts a high-severity, detected incident in Repair mode with fixed evidence. The related
  // agent is optional. Calling it twice with one id is how the duplicate-key error is produced
  // later.
  void add_incident(const std::string& id, const std::optional<std::string>& related = std::nullopt) {
    store->insert_incident({.incident_id = id,
                            .type = "gateway_down",
                            .severity = Severity::high,
                            .status = IncidentStatus::detected,
                            .evidence = R"({"port":18789})",
                            .guardian_mode = guardian_core::GuardianMode::Repair,
                            .related_agent = related});
  }
};

TEST_F(StoreOps, UpsertAgentInsertsThenUpdatesEveryColumnButCreatedAt) {
  AgentRecord record = agent("a1", "Alpha");
  record.model = "gpt-x";
  record.token_budget = 5000;
  record.config_json = R"({"k":1})";
  // The store stamps created_at itself. The check below finds a kStoreForm value, not this text.
  record.created_at = "ignored";
  store->upsert_agent(record);

  auto stored = store->get_agent("a1");
  ASSERT_TRUE(stored);
  EXPECT_TRUE(std::regex_match(stored->created_at, kStoreForm)) << stored->created_at;
  EXPECT_EQ(stored->model, "gpt-x");
  EXPECT_EQ(stored->model_tier, std::nullopt);
  EXPECT_EQ(stored->status, AgentStatus::online);
  EXPECT_EQ(stored->token_budget, 5000);
  EXPECT_EQ(stored->token_used, 0);

  // Backdates both stamps so the second upsert's effect can be seen: created_at must stay kOld
  // while updated_at must move.
  exec(*store, fmt::format("UPDATE agent SET created_at = '{0}', updated_at = '{0}'", kOld));
  record.name = "Alpha Prime";
  // The cleared model must come back null, so the update writes the absent value instead of
  // keeping "gpt-x".
  record.model.reset();
  record.status = AgentStatus::degraded;
  record.token_used = 42;
  record.last_error = "boom";
  store->upsert_agent(record);

  stored = store->get_agent("a1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->created_at, kOld);
  EXPECT_NE(stored->updated_at, kOld);
  EXPECT_TRUE(std::regex_match(stored->updated_at, kStoreForm)) << stored->updated_at;
  EXPECT_EQ(stored->name, "Alpha Prime");
  EXPECT_EQ(stored->model, std::nullopt);
  EXPECT_EQ(stored->status, AgentStatus::degraded);
  EXPECT_EQ(stored->token_used, 42);
  EXPECT_EQ(stored->last_error, "boom");
  // Still one row: the second upsert with the same id updated the row rather than inserting a new
  // one.
  EXPECT_EQ(store->count_agents(), 1);
}

TEST_F(StoreOps, ListAgentsOrdersByNameAndReadsStrictly) {
  store->upsert_agent(agent("b", "Bravo"));
  store->upsert_agent(agent("a", "alpha"));
  store->upsert_agent(agent("c", "Charlie"));
  // Raw SQL stores a status text the enum does not know, to show that reading maps it to unknown
  // rather than failing.
  exec(*store, "UPDATE agent SET status = 'busy' WHERE agent_id = 'c'");

  const auto agents = store->list_agents();
  ASSERT_EQ(agents.size(), 3u);
  // SQLite's text order: upper case before lower case.
  EXPECT_EQ(agents[0].name, "Bravo");
  EXPECT_EQ(agents[1].name, "Charlie");
  EXPECT_EQ(agents[1].status, AgentStatus::unknown);  // "busy" is no AgentStatus
  EXPECT_EQ(agents[2].name, "alpha");

  // get_agent with a differently cased id finds nothing.
  EXPECT_EQ(store->get_agent("B"), std::nullopt);  // ids match exactly
  EXPECT_EQ(store->get_agent("b")->name, "Bravo");

  // A NULL in a column read as a plain integer makes the whole list fail. The single message names
  // the column by index 9 and name, with the list's context in front.
  exec(*store, "UPDATE agent SET token_used = NULL WHERE agent_id = 'b'");
  EXPECT_EQ(chain_of([&] { store->list_agents(); }),
            (std::vector<std::string>{"Failed to collect agents: Invalid column type Null at index: 9, name: "
                                      "token_used"}));
  // get_agent hits the same strict read and fails with a single message.
  EXPECT_EQ(chain_of([&] { store->get_agent("a"); }).size(), 1u);
}

TEST_F(StoreOps, AgentTokenBudget) {
  AgentRecord budgeted = agent("a", "A");
  budgeted.token_budget = 900;
  budgeted.token_used = 300;
  store->upsert_agent(budgeted);
  store->upsert_agent(agent("b", "B"));  // no budget

  EXPECT_EQ(store->agent_token_budget("a"), (std::pair<std::int64_t, std::int64_t>(900, 300)));
  // An agent without a budget reads as (0, 0), not as an error.
  EXPECT_EQ(store->agent_token_budget("b"), (std::pair<std::int64_t, std::int64_t>(0, 0)));
  // An unknown id is an error, not a zero pair. The chain holds just the query's own message.
  EXPECT_EQ(chain_of([&] { store->agent_token_budget("nobody"); }),
            (std::vector<std::string>{"Query returned no rows"}));
  exec(*store, "UPDATE agent SET token_used = NULL WHERE agent_id = 'b'");
  // NULL in token_used fails here as it does in list_agents.
  EXPECT_EQ(chain_of([&] { store->agent_token_budget("b"); }).size(), 1u);
}

TEST_F(StoreOps, FleetJoinsBlueprintAndCountsOpenIncidents) {
  store->insert_blueprint({.blueprint_id = "bp1",
                           .name = "Newsroom",
                           .pack_type = "social_media_ops",
                           .agent_count = 2,
                           .config_snapshot = "{}"});
  AgentRecord with_blueprint = agent("a", "A");
  with_blueprint.blueprint_id = "bp1";
  store->upsert_agent(with_blueprint);
  store->upsert_agent(agent("b", "B"));
  // Adds one incident per status text for agent a, ids "i-detected" through "i-resolved". Each
  // status is then written by raw SQL, so the store's own status update plays no part.
  for (const auto* status : {"detected", "diagnosing", "closed", "dismissed", "resolved"}) {
    const std::string id = std::string("i-") + status;
    add_incident(id, "a");
    exec(*store, fmt::format("UPDATE incident SET status = '{}' WHERE incident_id = '{}'", status, id));
  }

  const auto fleet = store->list_fleet();
  ASSERT_EQ(fleet.size(), 2u);
  EXPECT_EQ(fleet[0].agent_id, "a");
  EXPECT_EQ(fleet[0].blueprint_name, "Newsroom");
  EXPECT_EQ(fleet[0].status, "online");
  // detected, diagnosing and resolved count as active: 3 of the 5.
  EXPECT_EQ(fleet[0].active_incidents, 3);  // all but closed and dismissed
  // Agent b has no blueprint, yet it is still listed, with no blueprint name and no active
  // incidents.
  EXPECT_EQ(fleet[1].blueprint_name, std::nullopt);
  EXPECT_EQ(fleet[1].active_incidents, 0);
}

// The graph of rows that depend on agent "a", beside an agent "b" whose rows must stay.
void build_agent_graph(EventStore& store) {
  // Parents go in before children, so every foreign key holds at insert time. Agent b has a
  // counterpart for session, task, effect, token use and incident. It has none for subagent,
  // intercept or runbook. Runbook ra hangs off incident ia, not off the agent.
  exec(store, R"sql(
    INSERT INTO agent (agent_id, name, workspace_path) VALUES ('a', 'A', '/a'), ('b', 'B', '/b');
    INSERT INTO session (session_id, agent_id, type) VALUES ('sa', 'a', 'main'), ('sb', 'b', 'main');
    INSERT INTO subagent (subagent_id, parent_agent_id, session_id, name) VALUES ('suba', 'a', 'sa', 'helper');
    INSERT INTO task (task_id, owner_agent_id, session_id) VALUES ('ta', 'a', 'sa'), ('tb', 'b', 'sb');
    INSERT INTO effect (effect_id, task_id, type) VALUES ('ea', 'ta', 'write'), ('eb', 'tb', 'write');
    INSERT INTO intercept (intercept_id, task_id, target_agent_id, reason) VALUES ('xa', 'ta', 'a', 'budget');
    INSERT INTO token_usage (agent_id, session_id, task_id, model) VALUES ('a', 'sa', 'ta', 'm'), ('b', 'sb', 'tb', 'm');
    INSERT INTO incident (incident_id, type, severity, guardian_mode, related_agent)
      VALUES ('ia', 'x', 'low', 'Repair', 'a'), ('ib', 'x', 'low', 'Repair', 'b');
    INSERT INTO runbook (runbook_id, incident_id, trigger_reason, actions_log) VALUES ('ra', 'ia', 't', '[]');
  )sql");
}

// Row counts per table, and the related agent of incident ia.
std::string snapshot(EventStore& store) {
  // The nine tables are counted in a fixed order into one string. Comparing whole snapshots shows
  // every changed count at once when a check fails.
  std::string out;
  for (const char* table :
       {"agent", "session", "subagent", "task", "effect", "intercept", "token_usage", "incident", "runbook"}) {
    out += fmt::format("{}={} ", table, query_int(store, fmt::format("SELECT COUNT(*) FROM {}", table)));
  }
  // value_or("NULL") shows a NULL column as text, so a detached incident can be told apart from a
  // missing one.
  out +=
      "ia.related=" + query_text(store, "SELECT related_agent FROM incident WHERE incident_id = 'ia'").value_or("NULL");
  return out;
}

TEST_F(StoreOps, DeleteAgentRemovesDependentRowsAndDetachesIncidents) {
  build_agent_graph(*store);
  store->delete_agent("a");
  // Before the delete: agent 2, session 2, subagent 1, task 2, effect 2, intercept 1, token_usage
  // 2, incident 2, runbook 1. Each of a's dependent rows goes. Both incidents stay, so ra stays,
  // but ia loses its related agent.
  EXPECT_EQ(snapshot(*store),
            "agent=1 session=1 subagent=0 task=1 effect=1 intercept=0 token_usage=1 incident=2 runbook=1 "
            "ia.related=NULL");
  EXPECT_EQ(query_text(*store, "SELECT related_agent FROM incident WHERE incident_id = 'ib'"), "b");

  const std::string before = snapshot(*store);
  // An id with no rows matches nothing and raises no error.
  store->delete_agent("nobody");  // changes nothing, no error
  EXPECT_EQ(snapshot(*store), before);
}

TEST_F(StoreOps, DeleteAgentFailingPartWayLeavesEverythingInPlace) {
  build_agent_graph(*store);
  // Agent b's token use names a session of a, which delete_agent does not remove: the session delete fails.
  exec(*store, "INSERT INTO token_usage (agent_id, session_id, model) VALUES ('b', 'sa', 'm')");
  const std::string before = snapshot(*store);

  // The chain is the store's context message followed by SQLite's cause.
  EXPECT_EQ(chain_of([&] { store->delete_agent("a"); }),
            (std::vector<std::string>{"Failed to delete sessions", "FOREIGN KEY constraint failed"}));
  // Not one count moved, so any rows delete_agent had removed before the session step were
  // restored with it.
  EXPECT_EQ(snapshot(*store), before);

  // The store stays usable: the savepoint was closed.
  exec(*store, "DELETE FROM token_usage WHERE agent_id = 'b' AND session_id = 'sa'");
  // With the blocking row gone the same delete succeeds, leaving only agent b.
  store->delete_agent("a");
  EXPECT_EQ(store->count_agents(), 1);
}

TEST_F(StoreOps, UpdateIncidentStatusStampsByStatus) {
  struct Case {
    IncidentStatus status;
    std::optional<std::string> resolution;
    bool stamps_resolved;
    bool stamps_closed;
  };
  // Resolved stamps only resolved_at. Closed and dismissed stamp only closed_at. Every other
  // status leaves both stamps as they were.
  const std::vector<Case> cases{
      {IncidentStatus::resolved, "Auto-resolved: gateway healthy", true, false},
      {IncidentStatus::closed, std::nullopt, false, true},
      {IncidentStatus::dismissed, "duplicate", false, true},
      {IncidentStatus::diagnosing, std::nullopt, false, false},
      {IncidentStatus::detected, std::nullopt, false, false},
      {IncidentStatus::action_pending, "waiting", false, false},
      {IncidentStatus::awaiting_approval, std::nullopt, false, false},
  };
  add_incident("i1");
  for (const auto& c : cases) {
    SCOPED_TRACE(guardian_core::to_string(c.status));
    // Runs before every case, so each starts from the same row: resolution 'old' and both stamps
    // kOld. A stamp other than kOld after the call was therefore written by that call.
    exec(*store, fmt::format("UPDATE incident SET resolution = 'old', resolved_at = '{0}', closed_at = '{0}'", kOld));

    // true means the id was found.
    EXPECT_TRUE(store->update_incident_status("i1", c.status, c.resolution));

    // A limit of -1 returns every row; here there is one.
    const auto row = store->list_incidents(std::nullopt, -1).at(0);
    EXPECT_EQ(row.status, c.status);
    EXPECT_EQ(row.resolution, c.resolution);  // an absent resolution clears the column
    EXPECT_EQ(row.resolved_at != kOld, c.stamps_resolved);
    EXPECT_EQ(row.closed_at != kOld, c.stamps_closed);
    // Because the loop resets both stamps, neither is ever NULL here. Each is either kOld or a
    // fresh stamp in store form.
    for (const auto& stamp : {row.resolved_at, row.closed_at}) {
      EXPECT_TRUE(stamp == kOld || std::regex_match(*stamp, kStoreForm)) << stamp.value_or("NULL");
    }
  }
  // An unknown id changes nothing and returns false.
  EXPECT_FALSE(store->update_incident_status("unknown", IncidentStatus::resolved, std::nullopt));
}

TEST_F(StoreOps, ResolvedThenClosedKeepsTheFirstStamp) {
  add_incident("i1");
  store->update_incident_status("i1", IncidentStatus::resolved, "Auto-resolved: ok");
  const auto resolved = store->list_incidents(std::nullopt, 1).at(0);
  ASSERT_TRUE(resolved.resolved_at);
  EXPECT_EQ(resolved.closed_at, std::nullopt);

  // The resolved stamp is backdated, so rewriting it on close would show as a change.
  exec(*store, fmt::format("UPDATE incident SET resolved_at = '{}'", kOld));  // so a second stamp would show
  store->update_incident_status("i1", IncidentStatus::closed, std::nullopt);
  const auto closed = store->list_incidents(std::nullopt, 1).at(0);
  // Closing after resolving keeps the first resolved stamp and adds only closed_at.
  EXPECT_EQ(closed.resolved_at, kOld);
  ASSERT_TRUE(closed.closed_at);
  EXPECT_TRUE(std::regex_match(*closed.closed_at, kStoreForm));
}

TEST_F(StoreOps, ListIncidentsNewestFirstWithLimitAndFilter) {
  store->with_connection([](guardian_core::sqlite::Connection& c) {
    // One prepared statement on the store's connection is bound, run and reset for each of the 60
    // rows.
    auto insert = c.prepare(
        "INSERT INTO incident (incident_id, type, severity, status, guardian_mode, detected_at) "
        "VALUES (?1, 'x', 'low', ?2, 'Repair', ?3)");
    for (int i = 0; i < 60; ++i) {
      insert.bind(1, fmt::format("i{:02}", i));
      insert.bind(2, i % 3 == 0 ? "resolved" : "detected");
      // detected_at runs from minute 00 to 59, so i59 is the newest and i00 the oldest.
      insert.bind(3, fmt::format("2025-01-01T00:{:02}:00.000Z", i));
      insert.execute();
      insert.reset();
    }
  });

  // Limit 50, newest first: i59 down to i10, since 60 - 50 = 10 oldest rows are left out.
  const auto latest = store->list_incidents(std::nullopt, 50);
  ASSERT_EQ(latest.size(), 50u);
  EXPECT_EQ(latest.front().incident_id, "i59");
  EXPECT_EQ(latest.back().incident_id, "i10");

  // Every third row is resolved (i % 3 == 0: 0, 3, ..., 57). That is 20 rows in all, under the
  // limit, and i57 is the newest.
  const auto resolved = store->list_incidents("resolved", 50);
  ASSERT_EQ(resolved.size(), 20u);
  for (const auto& r : resolved) EXPECT_EQ(r.status, IncidentStatus::resolved);
  EXPECT_EQ(resolved.front().incident_id, "i57");

  // No row carries the status text "open", so the filter matches nothing.
  EXPECT_TRUE(store->list_incidents("open", 50).empty());
  EXPECT_EQ(store->list_incidents(std::nullopt, -1).size(), 60u);
  // Limit 0 returns nothing, unlike -1, which returns all 60.
  EXPECT_TRUE(store->list_incidents(std::nullopt, 0).empty());
}

TEST_F(StoreOps, IncidentRowsFallBackOnUnknownTexts) {
  add_incident("i1", std::nullopt);
  // Texts no enum knows are written behind the store's back.
  exec(*store, "UPDATE incident SET severity = 'urgent', status = 'open', guardian_mode = 'Whatever'");
  const auto row = store->list_incidents(std::nullopt, 10).at(0);
  // An unknown severity reads as medium and an unknown status as detected. guardian_mode is kept
  // verbatim as text.
  EXPECT_EQ(row.severity, Severity::medium);
  EXPECT_EQ(row.status, IncidentStatus::detected);
  EXPECT_EQ(row.guardian_mode, "Whatever");
  EXPECT_EQ(row.evidence, R"({"port":18789})");
  EXPECT_EQ(row.related_agent, std::nullopt);
  EXPECT_TRUE(std::regex_match(row.detected_at, kStoreForm));
}

TEST_F(StoreOps, IncidentAndRunbookWritesAndTheirErrors) {
  add_incident("i1");
  // A duplicate incident id fails with SQLite's message alone, with no context message in front of
  // it.
  EXPECT_EQ(chain_of([&] { add_incident("i1"); }),
            (std::vector<std::string>{"UNIQUE constraint failed: incident.incident_id"}));

  store->create_runbook({.runbook_id = "r1",
                         .incident_id = "i1",
                         .trigger_reason = "child failed",
                         .actions_log = "[]",
                         .rollback_plan = "remove the child",
                         .is_rollbackable = true});
  // The bool is stored as the integer 1.
  EXPECT_EQ(query_int(*store, "SELECT is_rollbackable FROM runbook WHERE runbook_id = 'r1'"), 1);
  // A risk note that was not given is stored as NULL.
  EXPECT_EQ(query_text(*store, "SELECT risk_notes FROM runbook WHERE runbook_id = 'r1'"), std::nullopt);
  // A runbook for an unknown incident fails on its foreign key, behind the store's context
  // message.
  EXPECT_EQ(chain_of([&] {
              store->create_runbook(
                  {.runbook_id = "r2", .incident_id = "missing", .trigger_reason = "t", .actions_log = "[]"});
            }),
            (std::vector<std::string>{"Failed to create runbook", "FOREIGN KEY constraint failed"}));
}

TEST_F(StoreOps, RespondApprovalTellsWhetherTheIdExists) {
  exec(*store, "INSERT INTO approval (approval_id, action_class, action_desc) VALUES ('ap1', 'B', 'MCP: fs.write')");
  // The response stamp is stored exactly as passed, in its +00:00 form, not restamped by the
  // store.
  EXPECT_TRUE(store->respond_approval("ap1", "approved", "2025-01-02T03:04:05.123+00:00"));
  EXPECT_EQ(query_text(*store, "SELECT status || ' ' || responded_at FROM approval"),
            "approved 2025-01-02T03:04:05.123+00:00");
  // An unknown approval id changes nothing and returns false.
  EXPECT_FALSE(store->respond_approval("ap2", "approved", "2025-01-02T03:04:05+00:00"));
}

TEST_F(StoreOps, SetConfigInsertsOrReplaces) {
  // Backdates every config row, so the checks below can show which rows were restamped.
  exec(*store, fmt::format("UPDATE guardian_config SET updated_at = '{}'", kOld));
  store->set_config("guardian_mode", "Autonomous");
  store->set_config("new_key", "v");
  EXPECT_EQ(query_text(*store, "SELECT value FROM guardian_config WHERE key = 'guardian_mode'"), "Autonomous");
  EXPECT_NE(query_text(*store, "SELECT updated_at FROM guardian_config WHERE key = 'guardian_mode'"), kOld);
  // A key that was not written keeps its old stamp: only the written key is restamped.
  EXPECT_EQ(query_text(*store, "SELECT updated_at FROM guardian_config WHERE key = 'local_only_mode'"), kOld);
  // The total is the rows seeded when the store opened plus new_key. A replace that added a second
  // row would change it.
  EXPECT_EQ(query_int(*store, "SELECT COUNT(*) FROM guardian_config"), 6);
}

TEST_F(StoreOps, PacksByNameAndBlueprintsNewestFirst) {
  // The store seeds two packs. They are listed by name, so info_gathering comes first.
  const auto packs = store->list_packs();
  ASSERT_EQ(packs.size(), 2u);
  EXPECT_EQ(packs[0].pack_id, "info_gathering");
  EXPECT_EQ(packs[1].pack_id, "social_media_ops");
  EXPECT_EQ(packs[1].version, "1.0");

  store->insert_blueprint({.blueprint_id = "old",
                           .name = "Old",
                           .pack_type = "info_gathering",
                           .agent_count = 5,
                           .config_snapshot = R"({"a":1})",
                           .estimated_daily_cost = 1.25});
  store->insert_blueprint({.blueprint_id = "new",
                           .name = "New",
                           .pack_type = "social_media_ops",
                           .agent_count = 8,
                           .config_snapshot = "{}",
                           .llm_tier = "premium",
                           .deployed_at = "2025-01-02T03:04:05+00:00"});
  // Backdates "old" so "new" is the newest by created_at, whatever the two insert stamps were.
  exec(*store, fmt::format("UPDATE blueprint SET created_at = '{}' WHERE blueprint_id = 'old'", kOld));
  // The integer 3 is stored as an integer, yet it still reads back as the double 3.0.
  exec(*store, "UPDATE blueprint SET estimated_daily_cost = 3 WHERE blueprint_id = 'new'");  // whole number

  const auto blueprints = store->list_blueprints();
  ASSERT_EQ(blueprints.size(), 2u);
  EXPECT_EQ(blueprints[0].blueprint_id, "new");
  EXPECT_EQ(blueprints[0].estimated_daily_cost, 3.0);
  EXPECT_EQ(blueprints[0].deployed_at, "2025-01-02T03:04:05+00:00");
  // Blueprint "old" was given no tier and reads it back as absent.
  EXPECT_EQ(blueprints[1].llm_tier, std::nullopt);
  EXPECT_EQ(blueprints[1].estimated_daily_cost, 1.25);
  // A duplicate blueprint id fails with SQLite's message alone.
  EXPECT_EQ(chain_of([&] {
              store->insert_blueprint(
                  {.blueprint_id = "new", .name = "x", .pack_type = "x", .agent_count = 1, .config_snapshot = "{}"});
            }),
            (std::vector<std::string>{"UNIQUE constraint failed: blueprint.blueprint_id"}));
}

TEST_F(StoreOps, UpsertApiKeyKeepsProviderAndReference) {
  store->upsert_api_key({.key_id = "k1", .provider = "openai", .keychain_ref = "ref-1", .status = "unknown"});
  store->upsert_api_key({.key_id = "k2", .provider = "anthropic", .keychain_ref = "ref-2", .status = "unknown"});
  // Upserts k1 again with a different provider and reference and fresh verification data.
  store->upsert_api_key({.key_id = "k1",
                         .provider = "mistral",
                         .keychain_ref = "ref-other",
                         .status = "valid",
                         .balance_usd = 12.5,
                         .rate_limit_rpm = 60,
                         .last_verified = "2025-01-02T03:04:05+00:00"});

  auto keys = store->list_api_keys();
  ASSERT_EQ(keys.size(), 2u);
  // Ordered by provider: "anthropic" sorts before "openai".
  EXPECT_EQ(keys[0].key_id, "k2");  // ordered by provider
  EXPECT_EQ(keys[1].provider, "openai");
  // Provider and keychain reference keep their first values. Status, balance, rate limit and last
  // verification take the new ones.
  EXPECT_EQ(keys[1].keychain_ref, "ref-1");
  EXPECT_EQ(keys[1].status, "valid");
  EXPECT_EQ(keys[1].balance_usd, 12.5);
  EXPECT_EQ(keys[1].rate_limit_rpm, 60);
  EXPECT_EQ(keys[1].last_verified, "2025-01-02T03:04:05+00:00");
  EXPECT_EQ(keys[0].balance_usd, std::nullopt);

  // As with blueprints, an integer balance reads back as 7.0.
  exec(*store, "UPDATE api_key_registry SET balance_usd = 7 WHERE key_id = 'k2'");
  EXPECT_EQ(store->list_api_keys()[0].balance_usd, 7.0);
}

TEST_F(StoreOps, DailyCostCountsTheLastDaysByInstant) {
  // The recorded stamps are in store form, set relative to now: 23 hours, 1 minute, 2 hours and 25
  // hours ago.
  exec(*store, R"sql(
    INSERT INTO agent (agent_id, name, workspace_path) VALUES ('a', 'A', '/a'), ('b', 'B', '/b');
    INSERT INTO token_usage (agent_id, model, input_tokens, output_tokens, cost_usd, recorded_at) VALUES
      ('a', 'm1', 100, 10, 0.5, strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-23 hours')),
      ('a', 'm1', 200, 20, 1.0, strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-1 minutes')),
      ('a', 'm2', 1, 1, 0.25, strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-2 hours')),
      ('b', 'm1', 1000, 100, 9.0, strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-25 hours'));
  )sql");

  // Sorts by agent, then model, so the check does not depend on the order the store returns groups
  // in.
  auto sorted = [](std::vector<guardian_core::DailyCostRecord> rows) {
    std::sort(rows.begin(), rows.end(), [](const auto& x, const auto& y) {
      return std::tie(x.agent_id, x.model) < std::tie(y.agent_id, y.model);
    });
    return rows;
  };
  using Row = guardian_core::DailyCostRecord;
  // One day keeps the rows from 23 h, 1 min and 2 h ago and leaves out the 25 h one. For a/m1 that
  // sums to 100+200=300 input, 10+20=30 output and 0.5+1.0=1.5 dollars.
  EXPECT_EQ(sorted(store->query_daily_cost(1)), (std::vector<Row>{{"a", "m1", 300, 30, 1.5}, {"a", "m2", 1, 1, 0.25}}));
  // Two days also takes in b's row from 25 hours ago.
  EXPECT_EQ(sorted(store->query_daily_cost(2)),
            (std::vector<Row>{{"a", "m1", 300, 30, 1.5}, {"a", "m2", 1, 1, 0.25}, {"b", "m1", 1000, 100, 9.0}}));

  // The m2 group now sums only NULL costs. In SQLite that total is NULL, so the strict read fails
  // on total_cost at index 4.
  exec(*store, "UPDATE token_usage SET cost_usd = NULL WHERE model = 'm2'");
  EXPECT_EQ(chain_of([&] { store->query_daily_cost(1); }),
            (std::vector<std::string>{"Failed to collect costs: Invalid column type Null at index: 4, name: "
                                      "total_cost"}));
}

TEST_F(StoreOps, SeveralGroupedStatementsUnderOneHold) {
  const std::string incident_id = guardian_core::new_id();
  // The free functions take the connection directly, so all three statements run under one hold of
  // the store's lock.
  store->with_connection([&](guardian_core::sqlite::Connection& c) {
    // Only the id and type are given. The check at the end shows the incident still ends up in
    // Repair mode.
    guardian_core::insert_incident(c, {.incident_id = incident_id, .type = "child_degraded"});
    guardian_core::create_runbook(c, {.runbook_id = guardian_core::new_id(),
                                      .incident_id = incident_id,
                                      .trigger_reason = "t",
                                      .actions_log = "[]"});
    guardian_core::set_config(c, "local_only_mode", "true");
  });
  EXPECT_EQ(query_int(*store, "SELECT COUNT(*) FROM runbook"), 1);
  EXPECT_EQ(query_text(*store, "SELECT guardian_mode FROM incident"), "Repair");
}

// Many tasks share the one connection; the store's lock must serialise them.
TEST_F(StoreOps, ConcurrentCallersShareTheConnection) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    // Each thread writes distinct ids such as "t2-17". 4 threads × 50 rounds give 200 agents and
    // 200 incidents.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        try {
          store->upsert_agent(agent(fmt::format("t{}-{}", t, i), "n"));
          add_incident(guardian_core::new_id());
          store->list_fleet();
        } catch (...) {
          ++failures;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(store->count_agents(), 200);
  EXPECT_EQ(store->list_incidents(std::nullopt, -1).size(), 200u);
}

// status asks for the agent count from every worker at once: it must not queue behind the writer.
TEST_F(StoreOps, ReadersSeeWhatIsCommittedWithoutTheWritersLock) {
  store->upsert_agent(agent("a", "A"));
  std::atomic<bool> holding{false};
  std::atomic<bool> release{false};
  std::thread writer([&] {
    store->with_connection([&](guardian_core::sqlite::Connection& c) {
      // The transaction is left open while the lambda waits, so the store's lock stays held with b
      // uncommitted.
      c.execute_batch("BEGIN");
      guardian_core::upsert_agent(c, agent("b", "B"));
      holding = true;
      while (!release) std::this_thread::yield();
      c.execute_batch("COMMIT");
    });
  });
  while (!holding) std::this_thread::yield();
  // The writer holds the lock with a transaction open: the count does not wait for it, and what it has not
  // committed is not seen.
  auto counted = std::async(std::launch::async, [&] { return store->count_agents(); });
  // Bounded wait: a count that queued behind the writer fails the test instead of hanging it.
  const bool answered = counted.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // Released before the assertion, so the writer commits and is joined even if the count never
  // answered. Leaving a joinable thread behind would end the process.
  release = true;
  writer.join();
  ASSERT_TRUE(answered);
  // 1, not 2: agent b was not yet committed when the count ran.
  EXPECT_EQ(counted.get(), 1);
  EXPECT_EQ(store->count_agents(), 2);

  // Readers are for reading.
  EXPECT_THROW(store->with_reader([](guardian_core::sqlite::Connection& c) {
    c.execute_batch("DELETE FROM agent");
  }), guardian_core::sqlite::Error);
  EXPECT_EQ(store->count_agents(), 2);
}

// The count is kept between calls: an agent added or removed through the store makes it count again, and a
// change by another program shows within a second.
TEST_F(StoreOps, AgentCountFollowsTheStoreAndOtherWriters) {
  EXPECT_EQ(store->count_agents(), 0);
  store->upsert_agent(agent("a", "A"));
  EXPECT_EQ(store->count_agents(), 1);
  // A raw statement run through the store also makes the kept count follow.
  exec(*store, "DELETE FROM agent");
  EXPECT_EQ(store->count_agents(), 0);

  // A second connection to the same database file, outside the store, standing in for another
  // program.
  guardian_core::sqlite::Connection other = guardian_core::sqlite::Connection::open(
      home.base_dir() / "data" / "ledger.db", SQLITE_OPEN_READWRITE);
  // busy_timeout lets this connection wait instead of failing at once if the store holds the file
  // locked.
  other.execute_batch("PRAGMA busy_timeout = 5000;"
                      "INSERT INTO agent (agent_id, name, workspace_path) VALUES ('x', 'X', '/work/x')");
  const auto changed = std::chrono::steady_clock::now();
  // Polls every 20 ms. The 3-second bound leaves room over the one second the comment above
  // promises.
  while (store->count_agents() != 1) {
    ASSERT_LT(std::chrono::steady_clock::now() - changed, std::chrono::seconds(3));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The kept count follows every committed change to the set of agents, however the statements are grouped: a
// transaction may span several uses of the store, and its rows count only once committed.
TEST_F(StoreOps, AgentCountFollowsCommittedAgentRowsAcrossUses) {
  store->upsert_agent(agent("a", "A"));
  EXPECT_EQ(store->count_agents(), 1);
  const struct {
    const char* what;
    // Because the steps run in separate uses, a transaction opened in one step spans the others.
    std::vector<std::string> steps;  // each run in a with_connection of its own
    std::int64_t count_before_last;  // asked before the last step runs
    std::int64_t count_after;
  } cases[] = {
      {"insert inside a transaction",
       {"BEGIN", "INSERT INTO agent (agent_id, name, workspace_path) VALUES ('b', 'B', '/w/b')", "COMMIT"}, 1, 2},
      {"rolled back insert",
       {"BEGIN", "INSERT INTO agent (agent_id, name, workspace_path) VALUES ('c', 'C', '/w/c')", "ROLLBACK"}, 2, 2},
      {"update of an existing agent", {"UPDATE agent SET name = 'Z' WHERE agent_id = 'a'"}, 2, 2},
      {"delete inside a transaction", {"BEGIN", "DELETE FROM agent WHERE agent_id = 'b'", "COMMIT"}, 2, 1},
      {"delete of every agent", {"DELETE FROM agent"}, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      // The count asked just before the last step sees uncommitted work as absent. In the first
      // case, after BEGIN and INSERT it is still 1, and after COMMIT it is 2.
      if (i + 1 == c.steps.size()) {
        EXPECT_EQ(store->count_agents(), c.count_before_last);
      }
      store->with_connection([&](guardian_core::sqlite::Connection& conn) { conn.execute_batch(c.steps[i]); });
    }
    EXPECT_EQ(store->count_agents(), c.count_after);
  }
  // Two upserts of one id add one agent: the count goes from 0 to 1, not 2.
  store->upsert_agent(agent("d", "D"));
  store->upsert_agent(agent("d", "D2"));
  EXPECT_EQ(store->count_agents(), 1);
  store->delete_agent("d");
  EXPECT_EQ(store->count_agents(), 0);
}

// A commit that adds or removes agents leaves the count kept as the writer counted it then: nobody counts again
// after it (so the count of a long sync is not redone by every status call after each of its commits). An agent
// slipped in by another program right after shows only once the kept count is a second old.
TEST_F(StoreOps, TheWriterKeepsTheCountItsCommitLeft) {
  guardian_core::sqlite::Connection other = guardian_core::sqlite::Connection::open(
      home.base_dir() / "data" / "ledger.db", SQLITE_OPEN_READWRITE);
  // The other connection waits out the store's locks instead of failing with a busy error.
  other.execute_batch("PRAGMA busy_timeout = 5000;");
  const struct {
    const char* what;
    std::function<void()> change;
    // The count expected after the change, even with an outsider's row added: 1, then 3 after the
    // batch adds b and c, 2 after a is deleted, and still 2 after the rolled-back insert.
    std::int64_t kept;
  } cases[] = {
      {"an upsert alone", [&] { store->upsert_agent(agent("a", "A")); }, 1},
      {"a batch adding two", [&] {
         store->with_batch([&] {
           store->upsert_agent(agent("b", "B"));
           store->upsert_agent(agent("c", "C"));
         });
       }, 3},
      {"a delete", [&] { store->delete_agent("a"); }, 2},
      {"a rolled-back insert", [&] {
         store->with_connection([&](guardian_core::sqlite::Connection& c) {
           c.execute_batch("BEGIN; INSERT INTO agent (agent_id, name, workspace_path) VALUES ('r', 'R', '/w/r'); "
                           "ROLLBACK");
         });
       }, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.change();
    // The outside insert lands just after the change. A fresh count would be kept + 1, so matching
    // kept shows the writer's count was used.
    other.execute_batch("INSERT INTO agent (agent_id, name, workspace_path) VALUES ('outside', 'O', '/o')");
    EXPECT_EQ(store->count_agents(), c.kept);
    // Removes the outsider so the next case's expected count stays exact.
    other.execute_batch("DELETE FROM agent WHERE agent_id = 'outside'");
  }
}

// A batch shares one commit among its steps: a failing step leaves only its own writes undone, readers see the
// batch once it is committed, and a batch that throws leaves nothing behind.
TEST_F(StoreOps, BatchStepsShareOneCommitAndFailAlone) {
  // A step that upserts one agent inside batch_step.
  const auto step_ok = [&](const std::string& id) { store->batch_step([&] { store->upsert_agent(agent(id, id)); }); };
  // The upsert succeeds, then a statement on a missing table throws an sqlite Error. If nothing
  // throws, the test is marked failed.
  const auto step_failing = [&](const std::string& id) {
    try {
      store->batch_step([&] {
        store->upsert_agent(agent(id, id));
        exec(*store, "INSERT INTO no_such_table VALUES (1)");
      });
      ADD_FAILURE() << "the step should have failed";
    } catch (const guardian_core::sqlite::Error&) {
    }
  };
  std::int64_t seen_inside = -1;
  store->with_batch([&] {
    step_ok("a");
    step_failing("b");
    step_ok("c");
    // Counted from another thread while the batch is still open: none of its agents are committed
    // yet.
    seen_inside = std::async(std::launch::async, [&] { return store->count_agents(); }).get();
  });
  EXPECT_EQ(seen_inside, 0);
  // a and c stay. b's upsert was undone together with its failing step.
  EXPECT_EQ(store->count_agents(), 2);
  EXPECT_TRUE(store->get_agent("a"));
  EXPECT_FALSE(store->get_agent("b"));
  EXPECT_TRUE(store->get_agent("c"));

  // The exception leaves with_batch and rolls back the whole batch, so d is never stored and the
  // count stays 2.
  EXPECT_THROW(store->with_batch([&] {
    step_ok("d");
    throw std::runtime_error("stop");
  }), std::runtime_error);
  EXPECT_FALSE(store->get_agent("d"));
  EXPECT_EQ(store->count_agents(), 2);
}

// A batch held open: nothing of it is seen until commit, all of it after; dropped, it leaves nothing; a failing
// statement inside it is undone alone while the statements before it stay, as outside a batch.
TEST_F(StoreOps, BatchHoldCommitsOrRollsBackAndStatementsFailAlone) {
  // Counts from a fresh thread, as another caller would, not from the batch holder.
  const auto seen = [&] { return std::async(std::launch::async, [&] { return store->count_agents(); }).get(); };
  {
    // The batch is dropped at the end of the scope without commit. Both checks after the scope
    // show nothing of it was kept.
    EventStore::Batch batch = store->begin_batch();
    store->upsert_agent(agent("a", "A"));
    EXPECT_EQ(seen(), 0);
  }
  EXPECT_EQ(seen(), 0);
  EXPECT_FALSE(store->get_agent("a"));

  // The trigger uses RAISE(ABORT), which in SQLite undoes only the failing statement and leaves
  // the open transaction in place.
  exec(*store,
       "CREATE TRIGGER refuse_count BEFORE UPDATE OF session_count ON agent WHEN NEW.agent_id = 'b' "
       "BEGIN SELECT RAISE(ABORT, 'count refused'); END");
  EventStore::Batch batch = store->begin_batch();
  store->upsert_agent(agent("a", "A"));
  store->upsert_agent(agent("b", "B"));
  try {
    store->with_connection([](guardian_core::sqlite::Connection& c) {
      // Inserts session s1 and then updates b's session_count; the update is what the trigger
      // refuses.
      guardian_core::add_agent_session(c, "s1", "b", "main");
    });
    ADD_FAILURE() << "the count update should have failed";
  } catch (const guardian_core::sqlite::Error& e) {
    // The error text is the one the trigger raised.
    EXPECT_STREQ(e.what(), "count refused");
  }
  // A statement-level abort leaves the batch usable.
  EXPECT_TRUE(batch.intact());
  store->upsert_agent(agent("c", "C"));
  batch.commit();
  // Once committed, the batch is no longer intact, and a second commit is an error.
  EXPECT_FALSE(batch.intact());
  EXPECT_THROW(batch.commit(), guardian_core::Error);
  // a, b and c are all committed: 3.
  EXPECT_EQ(seen(), 3);
  // The session went in before the count update failed, as it does outside a batch.
  EXPECT_EQ(query_text(*store, "SELECT agent_id FROM session WHERE session_id = 's1'"), "b");
  EXPECT_EQ(query_int(*store, "SELECT session_count FROM agent WHERE agent_id = 'b'"), 0);
}

// SQLite may cancel a whole transaction: the batch says so, and its commit fails.
TEST_F(StoreOps, BatchKnowsWhenSqliteCancelledIt) {
  // RAISE(ROLLBACK) in SQLite ends the whole transaction, not just the failing statement.
  exec(*store,
       "CREATE TRIGGER cancel_all BEFORE INSERT ON agent WHEN NEW.agent_id = 'x' "
       "BEGIN SELECT RAISE(ROLLBACK, 'cancelled'); END");
  EventStore::Batch batch = store->begin_batch();
  store->upsert_agent(agent("a", "A"));
  // The insert of x throws, and with it goes the transaction that held a.
  EXPECT_THROW(store->upsert_agent(agent("x", "X")), guardian_core::Error);
  EXPECT_FALSE(batch.intact());
  EXPECT_THROW(batch.commit(), guardian_core::Error);
  // a was rolled back along with the rest of the cancelled batch.
  EXPECT_FALSE(store->get_agent("a"));
  // The store is usable again.
  store->upsert_agent(agent("b", "B"));
  EXPECT_TRUE(store->get_agent("b"));
}

// A thread that waits for the lock while a batch is held goes before the holder's next batch.
TEST_F(StoreOps, AWaitingWriterGoesBeforeTheNextBatch) {
  // Held in an optional so a second batch can be emplaced once the first is committed.
  std::optional<EventStore::Batch> batch(store->begin_batch());
  std::atomic<bool> started{false};
  std::thread writer([&] {
    // Set before the upsert starts, so the sleep below gives it time to block on the batch's lock.
    started = true;
    store->upsert_agent(agent("rpc", "R"));
  });
  while (!started) std::this_thread::yield();
  // Long enough for the writer to block on the lock; if it has not, the batch below comes first.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Committing frees the lock. The next begin_batch then competes with the waiting writer.
  batch->commit();
  batch.emplace(store->begin_batch());
  // If the writer ran between the two batches, its row is already visible inside the second one.
  const bool writer_first = store->get_agent("rpc").has_value();
  batch->commit();
  // The second batch is committed before the join, so the writer can finish even if it did not get
  // in first.
  writer.join();
  EXPECT_TRUE(writer_first);
}

TEST_F(StoreOps, RecordsAsJson) {
  AgentRecord record = agent("a", "A");
  record.token_budget = 10;
  store->upsert_agent(record);
  // An AgentRecord converts straight to JSON.
  const nlohmann::json json = *store->get_agent("a");
  EXPECT_EQ(json["status"], "online");
  // An absent optional appears as a null value, not as a missing key.
  EXPECT_TRUE(json["model"].is_null());
  EXPECT_EQ(json["token_budget"], 10);
  // 16 keys: one per field, including the null ones.
  EXPECT_EQ(json.size(), 16u);

  add_incident("i1", "a");
  const nlohmann::json incident = store->list_incidents(std::nullopt, 1).at(0);
  // Enums are written as their text names, not as numbers.
  EXPECT_EQ(incident["severity"], "high");
  EXPECT_EQ(incident["status"], "detected");
  EXPECT_EQ(incident["related_agent"], "a");
  // A resolved stamp that was never set is null in the incident's JSON.
  EXPECT_TRUE(incident["resolved_at"].is_null());
}

}  // namespace
