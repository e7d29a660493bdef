// Blueprint deployment and the list of runs, against the stand-in openclaw tool and a real event store.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "chain_of.hpp"
#include "guardian_core/hatchery/blueprint.hpp"
#include "guardian_core/hatchery/deploy.hpp"
#include "hatchery_fixture.hpp"
#include "log_capture.hpp"

namespace {

using namespace guardian_core;
using hatchery_testing::HatcheryTest;
using hatchery_testing::read_text;
using nlohmann::json;
using testing_support::chain_of;

class Deploy : public HatcheryTest {
 protected:
  void SetUp() override {
    HatcheryTest::SetUp();
    // The single pack "ops" lists three roles in order and gives a default tone param, and the
    // cases below rely on it.
    exec(R"(INSERT INTO pack (pack_id, name, roles_template, default_params) VALUES
      ('ops', 'Ops Crew', '["chief_director","writer","editor"]', '{"tone":"calm"}'))");
  }

  void add_key() {
    // Without an active key the pre-flight check fails with "API Keys", as
    // PreflightRefusalWritesNothing shows.
    exec("INSERT INTO api_key_registry (key_id, provider, keychain_ref, status) VALUES ('k', 'p', 'r', 'active')");
  }

  json deploy(const std::string& pack = "ops") {
    return await(deploy_blueprint(ctx_, pack, "Standard", json::object(), [] { return UINT64_MAX; }));
  }

  // No deployment, child, OpenClaw state or failure set up yet.
  void start_over() {
    // Clears agent and blueprint rows, drops the two agent triggers by name, removes the state
    // folder and the outcomes file. Each looped case then starts with no deployment and no failure
    // set up.
    exec("DROP TRIGGER IF EXISTS fail_agent_INSERT; DROP TRIGGER IF EXISTS fail_agent_UPDATE; DELETE FROM agent; "
         "DELETE FROM blueprint;");
    std::filesystem::remove_all(state_dir_);
    std::filesystem::remove(tool_dir_ / "outcomes.json");
  }

  json fleet_of(const std::string& id) {
    return json::parse(ctx_.store->get_agent(id).value().config_json.value())["child"]["fleet"];
  }

  std::vector<std::string> added_ids() {
    std::vector<std::string> ids;
    // Only add calls carry a new agent id at index 2. The ids come back in call order.
    for (const json& call : tool_calls())
      if (call["args"][1] == "add") ids.push_back(call["args"][2]);
    return ids;
  }
};

TEST_F(Deploy, ThreeRolesMakeOneGroup) {
  add_key();
  json result = deploy();
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(result["agents_created"], 3);
  EXPECT_EQ(result["agents_failed"], 0);
  EXPECT_EQ(result["estimated_daily_cost"], 9.0);
  // Each id is the pack id plus the role slug with underscores turned into dashes, in template
  // order.
  EXPECT_EQ(added_ids(), (std::vector<std::string>{"ops-chief-director", "ops-writer", "ops-editor"}));

  const std::string chief_ws = result["created_children"][0]["workspace_path"];
  const BlueprintPlan plan = plan_blueprint(ctx_, "ops", "Standard", json::object());
  // The chief's SOUL.md must equal the brief built from a fresh plan made with the same pack, tier
  // and params.
  EXPECT_EQ(read_text(std::filesystem::path(chief_ws) / "SOUL.md"), chief_director_brief(plan.draft));

  // Every member carries the same group record: all three members, the chief's id, its own id, and
  // two peers that exclude itself.
  for (const std::string id : {"ops-chief-director", "ops-writer", "ops-editor"}) {
    SCOPED_TRACE(id);
    json fleet = fleet_of(id);
    EXPECT_EQ(fleet["member_count"], 3);
    EXPECT_EQ(fleet["chief_agent_id"], "ops-chief-director");
    EXPECT_EQ(fleet["self_agent_id"], id);
    EXPECT_EQ(fleet["pack_name"], "Ops Crew");
    EXPECT_EQ(fleet["peer_agent_ids"].size(), 2u);
    EXPECT_EQ(std::count(fleet["peer_agent_ids"].begin(), fleet["peer_agent_ids"].end(), id), 0);
    EXPECT_EQ(fleet["members"].size(), 3u);
    EXPECT_EQ(fleet["blueprint_id"], result["blueprint_id"]);
  }
  // Roles other than the chief are stored with kind "member".
  EXPECT_EQ(json::parse(ctx_.store->get_agent("ops-writer")->config_json.value())["child"]["kind"], "member");

  // The snapshot keeps field order; the row holds the rest of the draft.
  const std::string snapshot = ctx_.store->with_connection([](sqlite::Connection& c) {
    auto statement = c.prepare("SELECT config_snapshot FROM blueprint");
    return statement.step() ? statement.text(0) : std::string();
  });
  EXPECT_TRUE(snapshot.starts_with(R"({"pack_id":"ops","pack_name":"Ops Crew","llm_tier":"Standard",)")) << snapshot;
  EXPECT_TRUE(snapshot.ends_with(R"("custom_params":{"tone":"calm"},"estimated_daily_cost":9.0})")) << snapshot;

  // Deployed once, refused the second time.
  EXPECT_EQ(chain_of([&] { deploy(); }), std::vector<std::string>{"Pre-flight failed: No Duplicates"});

  json runs = list_runs(ctx_);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["pack_id"], "ops");
  EXPECT_EQ(runs[0]["chief_agent_id"], "ops-chief-director");
  std::vector<std::string> names;
  for (const json& child : runs[0]["child_agents"]) names.push_back(child["name"]);
  // The listed order (Chief Director, Editor, Writer) is not the creation order, in which Writer
  // came before Editor.
  EXPECT_EQ(names, (std::vector<std::string>{"Ops · Chief Director", "Ops · Editor", "Ops · Writer"}));
  EXPECT_EQ(runs[0]["child_agents"][0]["is_chief"], true);
  EXPECT_EQ(runs[0]["child_agents"][0]["init_status"], "pending");
}

TEST_F(Deploy, AFailingRoleIsReportedAndBelongsToTheGroupOnlyWhenItsAgentExists) {
  struct Case {
    const char* name;
    const char* step;
    std::string error, next_action;
    std::size_t members;
    json editor_peers;
  };
  // If add fails, the writer has no agent, stays out of the group (2 members) and must be retried.
  // If set-identity fails, the agent exists, so it stays a member and moves on to its init dialog.
  // Both cases count two agents created and one failed.
  const Case cases[] = {
      {"before the agent exists", "add", "openclaw agents add failed: quota exceeded", "retry_create", 2,
       json::array({"ops-chief-director"})},
      {"after the agent exists", "set-identity", "openclaw agents set-identity failed: quota exceeded",
       "begin_init_dialog", 3, json::array({"ops-chief-director", "ops-writer"})},
  };
  add_key();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_over();
    // A key of "step:agent-id" makes the step fail for ops-writer alone.
    set_tool_outcomes({{std::string(c.step) + ":ops-writer", {{"mode", "fail_stderr"}, {"message", "quota exceeded"}}}});
    json result = deploy();
    EXPECT_EQ(result["ok"], false);
    EXPECT_EQ(result["agents_created"], 2);
    EXPECT_EQ(result["agents_failed"], 1);
    const json& failed = result["failed_children"][0];
    EXPECT_EQ(failed["agent_id"], "ops-writer");
    EXPECT_EQ(failed["status"], "degraded");
    EXPECT_EQ(failed["next_action"], c.next_action);
    EXPECT_EQ(failed["error"], c.error);
    AgentRecord degraded = ctx_.store->get_agent("ops-writer").value();
    EXPECT_EQ(degraded.status, AgentStatus::degraded);
    EXPECT_EQ(degraded.last_error, c.error);
    EXPECT_EQ(fleet_of("ops-editor")["member_count"], c.members);
    EXPECT_EQ(fleet_of("ops-editor")["peer_agent_ids"], c.editor_peers);
  }
}

TEST_F(Deploy, StepsThatCannotBeRecordedOnlyWarn) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    const char* warning;
    const char* field;
    std::string value;  // "" for the deployment's blueprint id
    bool ok;
    int failed;
  };
  const std::string chief_soul = (state_dir_ / "workspace-ops-chief-director" / "SOUL.md").string();
  // Each setup makes one write fail. ok stays true for SOUL.md and membership failures, but is
  // false when the writer's row cannot be stored.
  const Case cases[] = {
      {"the chief's SOUL.md", [&] { std::filesystem::create_directories(chief_soul); },
       "Failed to seed chief director SOUL.md", "agent_id", "ops-chief-director", true, 0},
      {"a degraded record",
       [&] {
         set_tool_outcomes({{"add:ops-writer", {{"mode", "fail_stderr"}, {"message", "quota exceeded"}}}});
         // The trigger condition limits the failure to the writer's insert, so the other two
         // members are recorded.
         fail_store_writes("agent", "INSERT", "NEW.agent_id = 'ops-writer'");
       },
       "Failed to persist degraded child metadata", "agent_id", "ops-writer", false, 1},
      {"the record of a child the tool made", [&] { fail_store_writes("agent", "INSERT", "NEW.agent_id = 'ops-writer'"); },
       "Failed to persist child metadata after runtime creation", "agent_id", "ops-writer", false, 1},
      {"the membership", [&] { fail_store_writes("agent", "UPDATE"); }, "Failed to annotate pack relationship metadata",
       "blueprint_id", "", true, 0},
  };
  add_key();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_over();
    c.setup();
    testing_support::LogCapture logs;
    json result = deploy();
    EXPECT_EQ(result["ok"], c.ok);
    EXPECT_EQ(result["agents_failed"], c.failed);
    const auto records = logs.records();
    const auto warn = std::find_if(records.begin(), records.end(), [&](const auto& r) { return r.message == c.warning; });
    ASSERT_NE(warn, records.end());
    EXPECT_EQ(warn->level, log::Level::Warn);
    // An empty value in the table means the field must equal this deployment's blueprint_id, which
    // is known only after deploy runs.
    EXPECT_EQ(warn->field(c.field), c.value.empty() ? result["blueprint_id"].get<std::string>() : c.value);
    EXPECT_FALSE(warn->field("error").empty());
  }
}

TEST_F(Deploy, AnAgentThatAlreadyExistsKeepsItsOwnRecord) {
  add_key();
  // The writer is listed in openclaw.json and already has a row. The deploy refuses that role
  // only.
  write_openclaw_json({{"agents", {{"list", json::array({{{"id", "ops-writer"}}})}}}});
  AgentRecord live;
  live.agent_id = "ops-writer";
  live.name = "Live Writer";
  live.workspace_path = "/live";
  live.status = AgentStatus::online;
  live.config_json = R"({"child":{"kind":"child"}})";
  ctx_.store->upsert_agent(live);

  json result = deploy();
  EXPECT_EQ(result["agents_failed"], 1);
  const json& failed = result["failed_children"][0];
  EXPECT_EQ(failed["error"], "Child agent already exists: ops-writer");
  // The status is "failed", not "degraded": nothing was created for this role.
  EXPECT_EQ(failed["status"], "failed");
  AgentRecord after = ctx_.store->get_agent("ops-writer").value();
  EXPECT_EQ(after.name, "Live Writer");
  EXPECT_EQ(after.status, AgentStatus::online);
  // The existing row keeps its name, status and config, and gets no blueprint_id from this
  // deployment.
  EXPECT_EQ(after.blueprint_id, std::nullopt);
  EXPECT_EQ(after.config_json, live.config_json);
  EXPECT_EQ(added_ids(), (std::vector<std::string>{"ops-chief-director", "ops-editor"}));
}

TEST_F(Deploy, PreflightRefusalWritesNothing) {
  // Both refusals come before any write: no blueprint or agent rows and no tool calls. The first
  // lacks a key; the second names an unknown pack.
  EXPECT_EQ(chain_of([&] { deploy(); }), std::vector<std::string>{"Pre-flight failed: API Keys"});
  EXPECT_EQ(chain_of([&] { deploy("nope"); }), std::vector<std::string>{"Pack not found: nope"});
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM blueprint"), 0);
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM agent"), 0);
  EXPECT_TRUE(tool_calls().empty());
}

TEST_F(Deploy, RunsWithACorruptSnapshotFallBackToTheRow) {
  // One snapshot does not parse, and the other is valid but holds only pack_id. The NULL llm_tier
  // is listed as "".
  exec(R"(INSERT INTO blueprint (blueprint_id, name, pack_type, agent_count, config_snapshot, llm_tier, created_at)
          VALUES ('b-old', 'Old Crew', 'old', 2, '{not json', 'Economy', '2026-01-01T00:00:00.000Z'),
                 ('b-new', 'New Crew', 'new', 1, '{"pack_id":"new"}', NULL, '2026-02-01T00:00:00.000Z'))");
  json runs = list_runs(ctx_);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0]["blueprint_id"], "b-new");  // newest first
  EXPECT_EQ(runs[0]["llm_tier"], "");
  // With its snapshot unreadable, the old run takes its name and tier from the row columns, and
  // every other field falls back to an empty value or null.
  const json& old = runs[1];
  EXPECT_EQ(old["pack_id"], "");
  EXPECT_EQ(old["model"], "");
  EXPECT_EQ(old["roles"], json::array());
  EXPECT_EQ(old["pack_name"], "Old Crew");
  EXPECT_EQ(old["llm_tier"], "Economy");
  EXPECT_EQ(old["custom_params"], json::object());
  EXPECT_EQ(old["estimated_daily_cost"], 0.0);
  EXPECT_EQ(old["deployed_at"], nullptr);
  EXPECT_EQ(old["child_agents"], json::array());
  EXPECT_EQ(old["chief_agent_id"], nullptr);
}

}  // namespace
