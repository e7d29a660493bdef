// The init dialog and the identity update: workspace files byte for byte, the tool's set-identity run, the stored
// form and the maintenance record.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "chain_of.hpp"
#include "guardian_core/hatchery/children.hpp"
#include "guardian_core/hatchery/create.hpp"
#include "guardian_core/hatchery/identity.hpp"
#include "hatchery_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace guardian_core;
using hatchery_testing::HatcheryTest;
using hatchery_testing::read_text;
using hatchery_testing::write_text;
using nlohmann::json;
using testing_support::chain_of;

json full_form() {
  // Padded with ASCII and with other Unicode white space, which the files drop alike.
  return {{"identity_name", "\u3000Ann "}, {"emoji", "🐙"},          {"mission", " Write posts\u00a0"},
          {"responsibilities", "Drafts"},  {"tone_style", " Warm "}, {"boundaries", "Ask first"},
          {"default_language", " en "},    {"user_name", "\u2003Bob "}, {"collaboration_notes", " Ping the chief "}};
}

class Identity : public HatcheryTest {
 protected:
  void SetUp() override {
    HatcheryTest::SetUp();
    ChildCreateRequest request;
    request.role_name = "Writer";
    request.role_slug = "writer";
    ASSERT_TRUE(await(create_child(ctx_, request)).ok);
    workspace_ = state_dir_ / "workspace-web-writer";
    fs::remove(tool_dir_ / "calls.jsonl");
  }

  json update(const json& form) {
    return await(update_identity(ctx_, parse_identity_update_request({{"agent_id", "web-writer"}, {"form", form}})));
  }

  fs::path workspace_;
};

// Checks the full update: seven files, with IDENTITY.md first, plus a memory folder. Each file is
// compared byte for byte, and every padded value in it appears trimmed. The reply names three CLI
// targets.
TEST_F(Identity, FilesForAFullForm) {
  json result = update(full_form());
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(result["status"], "ready");
  EXPECT_EQ(result["cli_targets"], json::array({"codex", "claude", "gemini"}));
  ASSERT_EQ(result["files_written"].size(), 7u);
  EXPECT_EQ(result["files_written"][0], (workspace_ / "IDENTITY.md").string());
  EXPECT_TRUE(fs::is_directory(workspace_ / "memory"));

  EXPECT_EQ(read_text(workspace_ / "IDENTITY.md"),
            "# IDENTITY.md\n\n- Name: Ann\n- Emoji: 🐙\n- Vibe: Warm\n- Default language: en\n\n## Mission\nWrite posts\n");
  EXPECT_EQ(read_text(workspace_ / "SOUL.md"),
            "# SOUL.md\n\n## Role\n- Agent ID: web-writer\n- Role: writer\n- Name: Ann\n\n## Mission\nWrite posts\n\n"
            "## Responsibilities\nDrafts\n\n## Tone\nWarm\n\n## Boundaries\nAsk first\n\n## Collaboration\n"
            "Ping the chief\n");
  EXPECT_EQ(read_text(workspace_ / "USER.md"),
            "# USER.md\n\n- Name: Bob\n- Preferred language: en\n\n## Working Notes\nPing the chief\n");
  EXPECT_EQ(read_text(workspace_ / "BOOTSTRAP.md"),
            "# BOOTSTRAP.md\n\nThis child has already been initialized by Brivane.\n\n- Identity: Ann\n"
            "- Next step: read `AGENTS.md`, `SOUL.md`, and `USER.md` before responding.\n");
  EXPECT_EQ(read_text(workspace_ / "AGENTS.md"),
            "# AGENTS.md\n\nThis workspace belongs to a Brivane child agent.\n\n## Session Startup\n1. Read `SOUL.md`\n"
            "2. Read `USER.md`\n3. Read `TOOLS.md` if it exists\n4. Read recent files in `memory/` if they exist\n\n"
            "## Operating Rules\n- Stay inside the role and mission defined in `SOUL.md`\n- Default reply language: en\n"
            "- Tone: Warm\n- Ask before destructive actions, public posting, or sending messages out of the machine\n"
            "- Write durable facts to workspace files instead of relying on session memory\n\n## Boundaries\nAsk first\n");
  EXPECT_EQ(read_text(workspace_ / "CLAUDE.md"),
            "# CLAUDE.md\n\nThis workspace is managed by Brivane.\n\nBefore acting, read `AGENTS.md`, `SOUL.md`, "
            "`USER.md`, and `TOOLS.md` if present.\nTreat `AGENTS.md` as the primary workspace contract.\n");
  EXPECT_EQ(read_text(workspace_ / "GEMINI.md"),
            "# GEMINI.md\n\nThis workspace is managed by Brivane.\n\nBefore acting, read `AGENTS.md`, `SOUL.md`, "
            "`USER.md`, and `TOOLS.md` if present.\nUse `AGENTS.md` as the primary workspace contract for behavior and "
            "guardrails.\n");

  // Untrimmed into the row and the tool; the stored form is the one given.
  AgentRecord row = ctx_.store->get_agent("web-writer").value();
  EXPECT_EQ(row.name, "\u3000Ann ");
  json child = json::parse(row.config_json.value())["child"];
  EXPECT_EQ(child["init"]["status"], "completed");
  EXPECT_EQ(child["init"]["form"], full_form());
  // The name goes to the tool exactly as given, padding included. --emoji comes last and appears
  // only because the form gave an emoji.
  EXPECT_EQ(tool_calls().back()["args"], json({"agents", "set-identity", "--agent", "web-writer", "--name", "\u3000Ann ",
                                               "--workspace", workspace_.string(), "--json", "--emoji", "🐙"}));
  // Once an update has completed, reopening the dialog offers exactly the form that was stored.
  EXPECT_EQ(begin_init_dialog(ctx_, "web-writer")["form"], full_form());

  // Each update leaves one resolved, low-severity maintenance incident tied to the agent and one
  // rollbackable runbook entry keyed by the request name.
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM incident WHERE type = 'child_maintenance' AND severity = 'low' AND "
                       "status = 'resolved' AND related_agent = 'web-writer'"),
            1);
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM runbook WHERE trigger_reason = 'children.update_identity' AND "
                       "is_rollbackable = 1"),
            1);
}

// Every case updates the same child. The checks therefore read the latest files and the last
// recorded tool call. The blank user_name and collaboration_notes make USER.md and SOUL.md fall
// back to fixed default texts, which are checked once after the loop.
TEST_F(Identity, EmptyFieldsAndEmojiChoices) {
  struct Case {
    const char* name;
    json emoji;  // null: absent
    std::string written;
    bool passed;
  };
  // Only an absent emoji is replaced by the default in IDENTITY.md; a blank emoji is written as
  // given. Only the given emoji is passed to the tool; blank ones, including Unicode white space,
  // are left out.
  const Case cases[] = {{"absent", nullptr, "🦞", false},
                        {"blank", "  ", "  ", false},
                        {"blank in Unicode white space", "\u3000", "\u3000", false},
                        {"given", "🐙", "🐙", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json form = full_form();
    form["user_name"] = "";
    form["collaboration_notes"] = "";
    if (c.emoji.is_null()) {
      form.erase("emoji");
    } else {
      form["emoji"] = c.emoji;
    }
    update(form);
    // The search covers the whole line, prefix and newline included, so a value cannot match as
    // part of a longer one.
    EXPECT_NE(read_text(workspace_ / "IDENTITY.md").find("- Emoji: " + c.written + "\n"), std::string::npos);
    const json args = tool_calls().back()["args"];
    EXPECT_EQ(std::find(args.begin(), args.end(), "--emoji") != args.end(), c.passed);
  }
  EXPECT_EQ(read_text(workspace_ / "USER.md"),
            "# USER.md\n\n- Name: 未填写\n- Preferred language: en\n\n## Working Notes\n暂无额外协作备注。\n");
  EXPECT_TRUE(read_text(workspace_ / "SOUL.md")
                  .ends_with("## Collaboration\n与其他龙虾宝宝协同时，先说明分工、上下文和预期输出。\n"));
}

// The test makes the workspace itself and plants a symlink at SOUL.md pointing outside it. After
// the update, the target must keep its content and SOUL.md must be a regular file holding the
// generated text.
TEST_F(Identity, ALinkPlantedInTheWorkspaceIsReplacedNotFollowed) {
  const fs::path victim = home_.path() / "victim.md";
  write_text(victim, "untouched");
  fs::create_directories(workspace_);
  fs::create_symlink(victim, workspace_ / "SOUL.md");
  update(full_form());
  EXPECT_EQ(read_text(victim), "untouched");
  EXPECT_FALSE(fs::is_symlink(workspace_ / "SOUL.md"));
  EXPECT_TRUE(read_text(workspace_ / "SOUL.md").starts_with("# SOUL.md\n"));
}

// Every refusal must happen before any file is written, any tool run starts or the row changes.
// This holds for a bad stored workspace and for a name or emoji with NUL or control characters,
// which could break a line in the files.
TEST_F(Identity, RefusalsLeaveTheRowAlone) {
  struct Case {
    const char* name;
    std::string workspace;  // stored workspace path
    json form;
    std::string error;
  };
  const auto form_with = [](const char* field, std::string value) {
    json form = full_form();
    form[field] = std::move(value);
    return form;
  };
  const Case cases[] = {
      {"empty workspace", "", full_form(), "Invalid workspace path for web-writer: must be an absolute path"},
      {"relative workspace", "ws/rel", full_form(), "Invalid workspace path for web-writer: must be an absolute path"},
      {"name with NUL", workspace_.string(), form_with("identity_name", std::string("A\0", 2)),
       "Invalid 'identity_name': must not contain NUL characters"},
      {"name breaking its line", workspace_.string(), form_with("identity_name", "Ann\n- Emoji: x"),
       "Invalid 'identity_name': must not contain control characters"},
      {"emoji breaking its line", workspace_.string(), form_with("emoji", "🐙\n"),
       "Invalid 'emoji': must not contain control characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case stores its own workspace path. The form cases therefore first put back the valid
    // workspace_ that the earlier workspace cases replaced.
    exec("UPDATE agent SET workspace_path = '" + c.workspace + "' WHERE agent_id = 'web-writer'");
    const std::optional<std::string> before = ctx_.store->get_agent("web-writer")->config_json;
    // chain_of collects the thrown error's messages, outermost first. Only the outermost message
    // is compared here.
    EXPECT_EQ(chain_of([&] { update(c.form); }).front(), c.error);
    EXPECT_EQ(ctx_.store->get_agent("web-writer")->config_json, before);
  }
  // No case got as far as running the tool. The relative path was not created against the working
  // directory either.
  EXPECT_TRUE(tool_calls().empty());
  EXPECT_FALSE(fs::exists("ws/rel"));
}

TEST_F(Identity, TheNameIsCheckedAsTheFilesAndTheToolGetIt) {
  // Trimmed in the files, so a final newline breaks no line; after `--name` a leading "-" is a value.
  json form = full_form();
  form["identity_name"] = "-Main\n";
  EXPECT_EQ(update(form)["ok"], true);
  EXPECT_TRUE(read_text(workspace_ / "IDENTITY.md").starts_with("# IDENTITY.md\n\n- Name: -Main\n- Emoji:"));
  // Index 5 is the value that follows --name in agents, set-identity, --agent, web-writer, --name.
  // Its leading dash and final newline reach the tool unchanged.
  EXPECT_EQ(tool_calls().back()["args"][5], "-Main\n");
  EXPECT_EQ(ctx_.store->get_agent("web-writer")->name, "-Main\n");
}

// The tool is made to fail set-identity with its message on stdout. That message becomes the only
// error and the row's config_json stays as it was, but files written before the tool ran are not
// removed.
TEST_F(Identity, FailingToolRunLeavesTheRowUnchanged) {
  set_tool_outcomes({{"set-identity", {{"mode", "fail_stdout"}, {"message", "agent busy"}}}});
  const std::optional<std::string> before = ctx_.store->get_agent("web-writer")->config_json;
  EXPECT_EQ(chain_of([&] { update(full_form()); }),
            std::vector<std::string>{"openclaw agents set-identity failed: agent busy"});
  EXPECT_EQ(ctx_.store->get_agent("web-writer")->config_json, before);
  EXPECT_TRUE(fs::exists(workspace_ / "IDENTITY.md"));  // written files stay
}

// Before any update, the dialog is pending. It offers a default form whose name is the role name
// Writer and whose emoji is the default. It also lists the same seven files, ending with
// GEMINI.md.
TEST_F(Identity, DialogOffersTheStoredOrTheDefaultForm) {
  json dialog = begin_init_dialog(ctx_, "web-writer");
  EXPECT_EQ(dialog["status"], "pending");
  EXPECT_EQ(dialog["form"]["identity_name"], "Writer");
  EXPECT_EQ(dialog["form"]["emoji"], "🦞");
  EXPECT_EQ(dialog["files"].size(), 7u);
  EXPECT_EQ(dialog["files"][6], (workspace_ / "GEMINI.md").string());
  EXPECT_EQ(dialog["cli_targets"], json::array({"codex", "claude", "gemini"}));

  // This stored form holds only identity_name. The status still comes from the row, but the form
  // offered falls back to the default.
  exec(R"(UPDATE agent SET config_json = '{"child":{"init":{"status":"completed","form":{"identity_name":"X"}}}}')");
  json partial = begin_init_dialog(ctx_, "web-writer");
  EXPECT_EQ(partial["status"], "completed");
  EXPECT_EQ(partial["form"]["identity_name"], "Writer");  // a stored form missing members is not used

  EXPECT_EQ(chain_of([&] { begin_init_dialog(ctx_, "web-nobody"); }),
            std::vector<std::string>{"Agent not found: web-nobody"});
  // A request without form fails in parsing with the parser's own message, before any agent is
  // looked up.
  EXPECT_EQ(chain_of([] { parse_identity_update_request({{"agent_id", "web-writer"}}); }),
            std::vector<std::string>{"missing field `form`"});
}

}  // namespace
