// Channel binding, retrying the open step, deleting children and the maintenance records they leave, against the
// stand-in openclaw tool and a real event store.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "chain_of.hpp"
#include "guardian_core/hatchery/channels.hpp"
#include "guardian_core/hatchery/children.hpp"
#include "guardian_core/hatchery/create.hpp"
#include "guardian_core/hatchery/identity.hpp"
#include "hatchery_fixture.hpp"
#include "log_capture.hpp"

namespace {

using namespace guardian_core;
using hatchery_testing::HatcheryTest;
using nlohmann::json;
using testing_support::chain_of;

// Creates one child, "web-writer", in SetUp and then drives channel attach, retry_last_step,
// delete_child and record_child_maintenance against it. Each case checks up to three places: the
// argument lists the openclaw tool received, the agent row with its child document in the store,
// and the incident and runbook rows. The row and child helpers re-read the store on every call, so
// they always show the latest write. mark_initialised marks init completed, and that changes which
// step retry_last_step picks.
class Channels : public HatcheryTest {
 protected:
  // Creation must succeed because every case reads "web-writer" back. Enabling both channels lets
  // a default feishu bind pass. Clearing the calls comes last, so the create step's own tool calls
  // never count in a case.
  void SetUp() override {
    HatcheryTest::SetUp();
    ChildCreateResult made = await(create_child(ctx_, parse_child_create_request({{"role_name", "Writer"}, {"role_slug", "writer"}})));
    ASSERT_TRUE(made.ok);
    enable_channels({"feishu", "slack"});
    fs_clear_calls();
  }

  // Deleting calls.jsonl empties what tool_calls() later reads. std::filesystem::remove returns
  // false on a missing file, so clearing twice in a row is harmless.
  void fs_clear_calls() { std::filesystem::remove(tool_dir_ / "calls.jsonl"); }

  // The request is parsed here as well, so a parse refusal (such as a NUL check) is thrown from
  // this call, which is what chain_of catches.
  ChannelAttachResult attach(const json& params) {
    return await(attach_channel(ctx_, parse_channel_attach_request(params)));
  }

  // value() throws once the row is deleted, so call this only while "web-writer" still exists.
  AgentRecord row() { return ctx_.store->get_agent("web-writer").value(); }
  // The document is parsed from the stored text on every call. It throws if the row has no
  // config_json.
  json child() { return json::parse(row().config_json.value())["child"]; }

  // Only init.status is changed, to "completed", and the whole row is upserted back. After this,
  // retry_last_step no longer offers the init dialog and targets the channel instead.
  void mark_initialised() {
    json document = json::parse(row().config_json.value());
    document["child"]["init"]["status"] = "completed";
    AgentRecord r = row();
    r.config_json = document.dump();
    ctx_.store->upsert_agent(r);
  }

  // Keeps only calls whose second argument is "bind", for example ["agents","bind",...]. Unbind
  // and delete calls are left out.
  std::vector<json> bind_args() {
    std::vector<json> out;
    for (const json& call : tool_calls())
      if (call["args"][1] == "bind") out.push_back(call["args"]);
    return out;
  }
};

// With no channel_type the type is feishu, and with no account_id the agent's id is used, giving
// "feishu:web-writer". Padded values are trimmed, including Unicode spaces, so " slack " with "
// T42 " binds "slack:T42". The domain is the channel type unless one is given.
TEST_F(Channels, AttachDefaultsAndBindings) {
  struct Case {
    const char* name;
    json params;
    std::string binding, type, domain;
  };
  const Case cases[] = {
      {"only the agent: the account is the agent's id", {{"agent_id", "web-writer"}}, "feishu:web-writer", "feishu",
       "feishu"},
      {"slack with an account", {{"agent_id", "web-writer"}, {"channel_type", " slack "}, {"account_id", " T42 "}},
       "slack:T42", "slack", "slack"},
      {"blank type is feishu", {{"agent_id", "web-writer"}, {"channel_type", " "}, {"domain", "open.feishu.cn"}},
       "feishu:web-writer", "feishu", "open.feishu.cn"},
      {"Unicode white space is trimmed",
       {{"agent_id", "web-writer"}, {"channel_type", "\u3000slack\u00a0"}, {"account_id", "\u2003T42\u3000"}},
       "slack:T42", "slack", "slack"},
      // The tool lower-cases the channel and takes an account after `--bind` as it comes.
      {"any channel type and account", {{"agent_id", "web-writer"}, {"channel_type", "Slack"}, {"account_id", "-team"}},
       "Slack:-team", "Slack", "Slack"},
  };
  // Calls are cleared per case so exactly one bind belongs to it. Provision stays awaiting_init
  // because init never completed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs_clear_calls();
    ChannelAttachResult result = attach(c.params);
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.bind_status, "ready");
    EXPECT_EQ(result.last_error, std::nullopt);
    ASSERT_EQ(bind_args().size(), 1u);
    EXPECT_EQ(bind_args()[0], json({"agents", "bind", "--agent", "web-writer", "--bind", c.binding, "--json"}));
    json entry = child()["channels"][c.type];
    EXPECT_EQ(entry["domain"], c.domain);
    EXPECT_EQ(entry["routing_bound"], true);
    EXPECT_EQ(entry["has_web_chat"], true);
    EXPECT_EQ(entry["child_id"], "web-writer");
    EXPECT_EQ(child()["provision"]["state"], "awaiting_init");
  }
  // An account-less binding is recorded with the child's own id as account.
  EXPECT_EQ(child()["channels"]["feishu"]["account_id"], "web-writer");
}

// A bind_status of "degraded" reported by the caller degrades the row and leaves routing_bound
// false without running the tool. A reported error is stored on the row and the channel entry, but
// the result stays ok and the status unchanged.
TEST_F(Channels, ReportedFailuresRunNoTool) {
  ChannelAttachResult degraded = attach({{"agent_id", "web-writer"}, {"bind_status", "degraded"}});
  EXPECT_FALSE(degraded.ok);
  EXPECT_EQ(row().status, AgentStatus::degraded);
  EXPECT_EQ(child()["channels"]["feishu"]["routing_bound"], false);

  // The degraded attach left status degraded. Resetting it to unknown shows that the error-only
  // attach does not change status by itself.
  exec("UPDATE agent SET status = 'unknown'");
  ChannelAttachResult with_error = attach({{"agent_id", "web-writer"}, {"error", "app secret rejected"}});
  EXPECT_TRUE(with_error.ok);
  EXPECT_EQ(with_error.last_error, "app secret rejected");
  EXPECT_EQ(row().status, AgentStatus::unknown);
  EXPECT_EQ(row().last_error, "app secret rejected");
  EXPECT_EQ(child()["channels"]["feishu"]["last_attach_error"], "app secret rejected");
  EXPECT_TRUE(bind_args().empty());
}

// std::string with an explicit length keeps the embedded NUL that a plain literal would stop at.
// The NUL check runs before any bind decision: even with bind_status degraded the request is
// refused, the tool is never called and no channels section is written.
TEST_F(Channels, RefusesANulInTheChannelTypeOrAccountWhetherOrNotABindRuns) {
  struct Case {
    const char* name;
    json params;
    const char* error;
  };
  const Case cases[] = {
      {"channel type", {{"channel_type", std::string("slack\0x", 7)}},
       "Invalid 'channel_type': must not contain NUL characters"},
      {"account", {{"account_id", std::string("T\0", 2)}}, "Invalid 'account_id': must not contain NUL characters"},
      {"also when no bind is run", {{"account_id", std::string("T\0", 2)}, {"bind_status", "degraded"}},
       "Invalid 'account_id': must not contain NUL characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json params = {{"agent_id", "web-writer"}};
    // update merges each case's fields over the agent_id, so every case names the same child.
    params.update(c.params);
    EXPECT_EQ(chain_of([&] { attach(params); }), std::vector<std::string>{c.error});
  }
  EXPECT_TRUE(tool_calls().empty());
  EXPECT_FALSE(child().contains("channels"));
}

// The child is marked initialised first so the later retry targets attach_channel rather than the
// init dialog. With only slack enabled, the default feishu bind fails. That failure puts the
// tool's message in last_error, degrades the row and the provision state, and adds one medium
// incident.
TEST_F(Channels, AFailedBindDegradesAndASuccessfulRetryRecovers) {
  mark_initialised();
  enable_channels({"slack"});
  ChannelAttachResult failed = attach({{"agent_id", "web-writer"}});
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.bind_status, "degraded");
  EXPECT_EQ(failed.last_error, "openclaw agents bind failed: Unknown channel \"feishu\"");
  EXPECT_EQ(row().status, AgentStatus::degraded);
  EXPECT_EQ(row().last_error, failed.last_error);
  EXPECT_EQ(child()["provision"]["state"], "degraded");
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM incident WHERE severity = 'medium'"), 1);

  // Once feishu is enabled, the retry reruns the bind and next_action becomes ready.
  enable_channels({"feishu"});
  json retried = await(retry_last_step(ctx_, "web-writer"));
  EXPECT_EQ(retried["ok"], true);
  EXPECT_EQ(retried["step"], "attach_channel");
  EXPECT_EQ(retried["next_action"], "ready");
  EXPECT_EQ(retried["message"], "已重新执行渠道绑定。");
  // The retry binds what the first attach bound, so the tool keeps one binding; a new attach adds none.
  const json binding = {"agents", "bind", "--agent", "web-writer", "--bind", "feishu:web-writer", "--json"};
  // The first list comes from the failed attach and the second from the retry. Both bind the same
  // "feishu:web-writer".
  EXPECT_EQ(bind_args(), std::vector<json>({binding, binding}));
  // An explicit account_id equal to the default leaves openclaw.json with a single binding entry.
  EXPECT_TRUE(attach({{"agent_id", "web-writer"}, {"account_id", "web-writer"}}).ok);
  EXPECT_EQ(read_openclaw_json()["bindings"],
            json::array({{{"agentId", "web-writer"}, {"match", {{"channel", "feishu"}, {"accountId", "web-writer"}}}}}));
  EXPECT_EQ(row().status, AgentStatus::unknown);  // out of degraded once the bind works
  EXPECT_EQ(row().last_error, std::nullopt);
  EXPECT_EQ(child()["provision"]["state"], "ready");
  EXPECT_EQ(child()["channels"]["feishu"]["routing_bound"], true);
  EXPECT_EQ(child()["channels"]["feishu"]["last_attach_error"], nullptr);

  // With nothing pending the retry is a noop. Two retries leave one retry runbook, so the noop
  // records none.
  json again = await(retry_last_step(ctx_, "web-writer"));
  EXPECT_EQ(again["step"], "noop");
  EXPECT_EQ(again["message"], "当前没有需要重试的未完成步骤。");
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM runbook WHERE trigger_reason = 'children.retry_last_step'"), 1);
}

// Even with a degraded channel, an uninitialised child is sent back to the init dialog, and no
// channel_result is returned. Once init is completed and the channels section is removed with
// SQLite's json_remove, nothing is left to retry.
TEST_F(Channels, RetryReopensTheDialogWhileNotInitialised) {
  attach({{"agent_id", "web-writer"}, {"bind_status", "degraded"}});
  json retried = await(retry_last_step(ctx_, "web-writer"));
  EXPECT_EQ(retried["step"], "init_dialog");
  EXPECT_EQ(retried["status"], "pending");
  EXPECT_EQ(retried["next_action"], "begin_init_dialog");
  EXPECT_EQ(retried["init_dialog"]["agent_id"], "web-writer");
  EXPECT_EQ(retried["channel_result"], nullptr);

  mark_initialised();
  exec(R"(UPDATE agent SET config_json = json_remove(config_json, '$.child.channels'))");
  EXPECT_EQ(await(retry_last_step(ctx_, "web-writer"))["step"], "noop");
}

// The main child and a row without a child document are refused before any tool call. A failing
// delete leaves the row in place. A clean delete with remove_channels runs unbind --all and then
// delete --force, in that order.
TEST_F(Channels, DeleteMatrix) {
  // Refusals come before OpenClaw is consulted.
  EXPECT_EQ(chain_of([&] { await(delete_child(ctx_, parse_child_delete_request({{"agent_id", "main"}}))); }),
            std::vector<std::string>{"Default main child cannot be deleted"});
  // This row has no config_json, so it carries no child document and counts as unmanaged.
  AgentRecord unmanaged;
  unmanaged.agent_id = "gw-agent";
  unmanaged.name = "Gateway";
  unmanaged.workspace_path = "/gw";
  ctx_.store->upsert_agent(unmanaged);
  EXPECT_EQ(chain_of([&] { await(delete_child(ctx_, parse_child_delete_request({{"agent_id", "gw-agent"}}))); }),
            std::vector<std::string>{"Only managed child agents can be deleted: gw-agent"});
  EXPECT_TRUE(tool_calls().empty());

  // A tool failure leaves the store alone.
  set_tool_outcomes({{"delete", {{"mode", "fail_stderr"}, {"message", "locked"}}}});
  EXPECT_EQ(chain_of([&] { await(delete_child(ctx_, parse_child_delete_request({{"agent_id", "web-writer"}}))); }),
            (std::vector<std::string>{"Failed to delete child runtime web-writer", "openclaw agents delete failed: locked"}));
  EXPECT_TRUE(ctx_.store->get_agent("web-writer"));

  // Without bindings the tool prints nothing for unbind: that is nothing to remove, not a failure.
  set_tool_outcomes(json::object());
  fs_clear_calls();
  json deleted =
      await(delete_child(ctx_, parse_child_delete_request({{"agent_id", "web-writer"}, {"remove_channels", true}})));
  EXPECT_EQ(deleted, json({{"ok", true}, {"agent_id", "web-writer"}, {"remove_channels", true}}));
  ASSERT_EQ(tool_calls().size(), 2u);
  EXPECT_EQ(tool_calls()[0]["args"], json({"agents", "unbind", "--agent", "web-writer", "--all", "--json"}));
  EXPECT_EQ(tool_calls()[1]["args"], json({"agents", "delete", "web-writer", "--force", "--json"}));
  EXPECT_FALSE(ctx_.store->get_agent("web-writer"));
  // One low-severity, non-rollbackable record is written. Its incident has related_agent NULL
  // because the row it concerned is gone.
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM incident i JOIN runbook r ON r.incident_id = i.incident_id "
                       "WHERE r.trigger_reason = 'children.delete' AND r.is_rollbackable = 0 AND "
                       "i.related_agent IS NULL AND i.severity = 'low'"),
            1);
}

// The attach with account "acct" creates a binding, so unbind has something to remove. Invalid
// JSON from unbind aborts the delete with a two-message chain, and a clean second attempt then
// succeeds.
TEST_F(Channels, DeleteWithBindingsAndOfAnAgentOpenClawNoLongerKnows) {
  attach({{"agent_id", "web-writer"}, {"account_id", "acct"}});
  set_tool_outcomes({{"unbind", {{"mode", "bad_json"}}}});
  auto chain = chain_of(
      [&] { await(delete_child(ctx_, parse_child_delete_request({{"agent_id", "web-writer"}, {"remove_channels", true}}))); });
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0], "Failed to unbind channels for child web-writer");
  EXPECT_TRUE(chain[1].starts_with("openclaw agents unbind returned invalid JSON: ")) << chain[1];

  set_tool_outcomes(json::object());
  await(delete_child(ctx_, parse_child_delete_request({{"agent_id", "web-writer"}, {"remove_channels", true}})));
  EXPECT_FALSE(ctx_.store->get_agent("web-writer"));

  ChildCreateRequest request;
  request.role_name = "Ghost";
  request.role_slug = "ghost";
  // This child is registered directly in the store without create_child, so OpenClaw has no such
  // agent. Deleting it removes the row and calls no tool.
  register_child(ctx_, request, "web-ghost", "Ghost", "/ghost", "m", false, std::nullopt);
  fs_clear_calls();
  await(delete_child(ctx_, parse_child_delete_request({{"agent_id", "web-ghost"}})));
  EXPECT_FALSE(ctx_.store->get_agent("web-ghost"));
  EXPECT_TRUE(tool_calls().empty());
}

// An id such as "--force" would read as a flag. Although openclaw.json lists it, both delete and
// attach refuse it before any tool call. Attach reports the refusal in last_error rather than
// throwing, and the row is kept.
TEST_F(Channels, IdsFromTheStoreAreCheckedAgainBeforeTheyReachTheTool) {
  // A row mirrored from the gateway can hold any id; OpenClaw knows it under the same name.
  write_openclaw_json({{"agents", {{"list", json::array({{{"id", "--force"}}})}}}});
  AgentRecord odd;
  odd.agent_id = "--force";
  odd.name = "Odd";
  odd.workspace_path = "/odd";
  odd.config_json = R"({"child":{"kind":"child"}})";
  ctx_.store->upsert_agent(odd);
  fs_clear_calls();

  EXPECT_EQ(chain_of([&] { await(delete_child(ctx_, parse_child_delete_request({{"agent_id", "--force"}}))); }),
            std::vector<std::string>{"Invalid agent id: --force"});
  ChannelAttachResult attached = attach({{"agent_id", "--force"}});
  EXPECT_FALSE(attached.ok);
  EXPECT_EQ(attached.last_error, "Invalid agent id: --force");
  EXPECT_TRUE(tool_calls().empty());
  EXPECT_TRUE(ctx_.store->get_agent("--force"));
}

// An id with "_" passes the check. The bind, the identity update and the delete each reach the
// tool once, giving three calls. A successful attach leaves status at unknown.
TEST_F(Channels, AnIdOpenClawAllowsReachesTheTool) {
  // Mirrored from the gateway: OpenClaw allows "_" in ids, which the hatchery's own slugs never hold.
  add_openclaw_agent("research_bot");
  AgentRecord mirrored;
  mirrored.agent_id = "research_bot";
  mirrored.name = "Research";
  mirrored.workspace_path = (home_.path() / "research").string();
  mirrored.config_json = R"({"child":{"kind":"child"}})";
  ctx_.store->upsert_agent(mirrored);

  ChannelAttachResult attached = attach({{"agent_id", "research_bot"}});
  EXPECT_TRUE(attached.ok) << attached.last_error.value_or("");
  EXPECT_EQ(ctx_.store->get_agent("research_bot")->status, AgentStatus::unknown);
  json form = {{"identity_name", "Research"}, {"mission", "m"}, {"responsibilities", "r"}, {"tone_style", "t"},
               {"boundaries", "b"},           {"default_language", "en"}};
  EXPECT_EQ(await(update_identity(ctx_, parse_identity_update_request({{"agent_id", "research_bot"}, {"form", form}})))["ok"],
            true);
  EXPECT_EQ(await(delete_child(ctx_, parse_child_delete_request({{"agent_id", "research_bot"}})))["ok"], true);

  std::vector<json> args;
  for (const json& call : tool_calls()) args.push_back(call["args"]);
  ASSERT_EQ(args.size(), 3u);
  EXPECT_EQ(args[0], json({"agents", "bind", "--agent", "research_bot", "--bind", "feishu:research_bot", "--json"}));
  // Only the fourth argument of the identity update's call is checked: it carries the id
  // unchanged.
  EXPECT_EQ(args[1][3], "research_bot");
  EXPECT_EQ(args[2], json({"agents", "delete", "research_bot", "--force", "--json"}));
  EXPECT_FALSE(ctx_.store->get_agent("research_bot"));
}

// Severity is medium only for exactly "failed" or "degraded". The match is case-sensitive, so
// "Failed" gives low. The details JSON is stored compact as both the incident evidence and the
// runbook actions_log. Tables are cleared per case so each count sees only that case.
TEST_F(Channels, MaintenanceRecordValues) {
  struct Case {
    const char* status;
    const char* severity;
  };
  const Case cases[] = {{"failed", "medium"}, {"degraded", "medium"}, {"ready", "low"}, {"Failed", "low"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    exec("DELETE FROM runbook; DELETE FROM incident;");
    record_child_maintenance(ctx_, "web-writer", "children.attach_channel", "child.attach_channel", c.status,
                             {{"agent_id", "web-writer"}, {"ok", false}});
    EXPECT_EQ(count_rows(std::string("SELECT COUNT(*) FROM incident WHERE severity = '") + c.severity +
                         "' AND type = 'child_maintenance' AND guardian_mode = 'Repair' AND "
                         "evidence = '{\"agent_id\":\"web-writer\",\"ok\":false}'"),
              1);
    EXPECT_EQ(count_rows("SELECT COUNT(*) FROM runbook WHERE risk_notes = 'Mini-Hatchery maintenance action' AND "
                         "evidence_chain IS NULL AND is_rollbackable = 1 AND actions_log = "
                         "'{\"agent_id\":\"web-writer\",\"ok\":false}'"),
              1);
  }
  // Unknown agent "web-nobody" makes the incident insert fail, and the runbook is never attempted.
  EXPECT_EQ(chain_of([&] {
              record_child_maintenance(ctx_, "web-nobody", "t", "a", "ready", json::object());
            }).front(),
            "Failed to insert incident");
  // The one runbook left is from the last loop case ("Failed"), so the failed call added nothing.
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM runbook"), 1);  // no runbook after a failed incident

  // With runbook writes failing, the error chain starts with the runbook message and ends with the
  // fixture's store-failure text.
  fail_store_writes("runbook");
  const auto chain = chain_of([&] {
    record_child_maintenance(ctx_, "web-writer", "children.attach_channel", "child.attach_channel", "ready", {});
  });
  EXPECT_EQ(chain.front(), "Failed to create runbook");
  EXPECT_EQ(chain.back(), hatchery_testing::kStoreFailure);
}

// With incident writes failing, every operation still returns its normal result. Each one logs a
// Warn on "guardian_core::hatchery" with agent_id and error fields, and no incident is stored.
TEST_F(Channels, AMaintenanceRecordThatCannotBeStoredOnlyWarns) {
  fail_store_writes("incident");
  testing_support::LogCapture logs;
  // Checks every record with the exact message, requires at least one, then clears the log so the
  // next step is checked only against its own records.
  const auto expect_warned = [&](const char* message) {
    SCOPED_TRACE(message);
    bool found = false;
    for (const auto& record : logs.records()) {
      if (record.message != message) continue;
      found = true;
      EXPECT_EQ(record.level, log::Level::Warn);
      EXPECT_EQ(record.target, "guardian_core::hatchery");
      EXPECT_EQ(record.field("agent_id"), "web-writer");
      EXPECT_TRUE(record.field("error").starts_with("Failed to insert incident: ")) << record.field("error");
    }
    EXPECT_TRUE(found);
    logs.clear();
  };

  EXPECT_EQ(await(retry_last_step(ctx_, "web-writer"))["step"], "init_dialog");
  expect_warned("Failed to record child retry-init runbook");

  EXPECT_FALSE(attach({{"agent_id", "web-writer"}, {"bind_status", "degraded"}}).ok);
  expect_warned("Failed to record child channel runbook");

  json form = {{"identity_name", "Writer"}, {"mission", "m"}, {"responsibilities", "r"}, {"tone_style", "t"},
               {"boundaries", "b"},         {"default_language", "en"}};
  EXPECT_EQ(await(update_identity(ctx_, parse_identity_update_request({{"agent_id", "web-writer"}, {"form", form}})))["ok"],
            true);
  expect_warned("Failed to record child identity runbook");

  // The identity update completes init, so the degraded channel becomes the pending step.
  EXPECT_EQ(await(retry_last_step(ctx_, "web-writer"))["step"], "attach_channel");
  expect_warned("Failed to record child retry-channel runbook");

  EXPECT_EQ(await(delete_child(ctx_, parse_child_delete_request({{"agent_id", "web-writer"}})))["ok"], true);
  expect_warned("Failed to record child delete runbook");
  EXPECT_FALSE(ctx_.store->get_agent("web-writer"));
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM incident"), 0);
}

}  // namespace
