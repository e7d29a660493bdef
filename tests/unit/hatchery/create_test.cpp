// Child creation against the stand-in openclaw tool, a real OpenClaw state folder and a real event store.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "chain_of.hpp"
#include "guardian_core/hatchery/channels.hpp"
#include "guardian_core/hatchery/create.hpp"
#include "guardian_core/hatchery/openclaw.hpp"
#include "hatchery_fixture.hpp"
#include "log_capture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace guardian_core;
using hatchery_testing::HatcheryTest;
using hatchery_testing::read_text;
using hatchery_testing::write_text;
using nlohmann::json;
using testing_support::chain_of;

// Uses lstat, so a symlink reports its own mode and not its target's. The mask 07777 keeps only
// permission, setuid, setgid and sticky bits, so results compare directly with 0600 or 0700. A
// failed lstat is recorded as a test failure naming the path, and the zeroed stat then yields mode
// 0.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Each helper runs against the fixture's state folder, tool call log and store in ctx_, so tests
// read back what create_child left in all three.
class CreateChild : public HatcheryTest {
 protected:
  // The parameters go through parse_child_create_request before create_child is awaited. A bad
  // request therefore throws from this helper just as a failed create does, and tests that expect
  // an error wrap the call in chain_of.
  ChildCreateResult create(const json& params) { return await(create_child(ctx_, parse_child_create_request(params))); }

  std::vector<std::string> subcommands() {
    std::vector<std::string> out;
    // A recorded call's args begin with "agents" followed by the subcommand, so index 1 yields
    // names such as "add" or "set-identity", in call order.
    for (const json& call : tool_calls()) out.push_back(call["args"][1]);
    return out;
  }

  json stored_child(const std::string& id) {
    // value() throws when the row or its config_json is absent, which fails the test. The "child"
    // key holds the kind, source, runtime and provision data that the tests check.
    return json::parse(ctx_.store->get_agent(id).value().config_json.value())["child"];
  }
};

TEST_F(CreateChild, IdsNamesModelsAndKinds) {
  struct Case {
    const char* name;
    json params;
    std::string id, display, model, kind, source_kind;
  };
  // The id is the type plus the slug with underscores turned into dashes: the default type "web"
  // with "writer" gives "web-writer", and pack "social_media_ops" with "chief_director" gives
  // "social-media-ops-chief-director". The tier matches only on the exact text "Premium", and an
  // explicit model overrides it. The array case supplies fields by position: type "desk", a null
  // source, name "E" and slug "e", which gives "desk-e".
  const Case cases[] = {
      {"plain writer", {{"role_name", "Writer"}, {"role_slug", "writer"}}, "web-writer", "Writer",
       "bailian/qwen3-coder-plus", "child", ""},
      {"pack chief",
       {{"role_name", ""}, {"role_slug", "chief_director"}, {"source", {{"kind", "pack"}, {"pack_id", "social_media_ops"}}}},
       "social-media-ops-chief-director", "Social Media Ops · Chief Director", "bailian/qwen3-coder-plus", "chief",
       "pack"},
      {"tier by exact name", {{"role_name", "A"}, {"role_slug", "a"}, {"model_tier", "Premium"}}, "web-a", "A",
       "bailian/glm-5", "child", ""},
      {"tier in other case is the default", {{"role_name", "B"}, {"role_slug", "b"}, {"model_tier", "premium"}},
       "web-b", "B", "bailian/qwen3-coder-plus", "child", ""},
      {"model wins over tier", {{"role_name", "C"}, {"role_slug", "c"}, {"model_tier", "Premium"}, {"model", "x/y"}},
       "web-c", "C", "x/y", "child", ""},
      {"source without kind is manual", {{"role_name", "D"}, {"role_slug", "d"}, {"source", json::object()}}, "web-d",
       "D", "bailian/qwen3-coder-plus", "child", "manual"},
      {"array in field order", json::array({"desk", nullptr, "E", "e"}), "desk-e", "E", "bailian/qwen3-coder-plus",
       "child", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the call log for each case keeps tool_calls to this case's two calls only.
    fs::remove(tool_dir_ / "calls.jsonl");
    ChildCreateResult result = create(c.params);
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.agent_id, c.id);
    EXPECT_EQ(result.name, c.display);
    EXPECT_EQ(result.status, "awaiting_init");
    EXPECT_EQ(result.next_action, "begin_init_dialog");
    EXPECT_EQ(result.workspace_path, (state_dir_ / ("workspace-" + c.id)).string());
    EXPECT_EQ(result.sessions_dir, (state_dir_ / "agents" / c.id / "sessions").string());
    auto calls = tool_calls();
    // Two calls, add and then set-identity, because in every case here the display name differs
    // from the id.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0]["args"],
              json({"agents", "add", c.id, "--workspace", result.workspace_path, "--agent-dir",
                    (state_dir_ / "agents" / c.id / "agent").string(), "--model", c.model, "--non-interactive",
                    "--json"}));
    EXPECT_EQ(calls[1]["args"], json({"agents", "set-identity", "--agent", c.id, "--name", c.display, "--workspace",
                                      result.workspace_path, "--json"}));
    // The stored status stays unknown even though the result reports "awaiting_init": the result's
    // status text and the row's AgentStatus are set separately.
    AgentRecord row = ctx_.store->get_agent(c.id).value();
    EXPECT_EQ(row.model, c.model);
    EXPECT_EQ(row.status, AgentStatus::unknown);
    EXPECT_EQ(stored_child(c.id)["kind"], c.kind);
    // The source kind is "" when no source is given, and "manual" when a source object carries no
    // kind.
    EXPECT_EQ(stored_child(c.id)["source"]["kind"], c.source_kind);
  }
}

TEST_F(CreateChild, AnAgentOpenClawKnowsIsRefusedBeforeAnythingIsMade) {
  // An id already listed under agents.list in openclaw.json is enough to refuse the create. The
  // checks that follow show that no workspace, tool call or store row results.
  write_openclaw_json({{"agents", {{"list", json::array({{{"id", "web-writer"}}})}}}});
  auto chain = chain_of([&] { create({{"role_name", "Writer"}, {"role_slug", "writer"}}); });
  EXPECT_EQ(chain, std::vector<std::string>{"Child agent already exists: web-writer"});
  EXPECT_FALSE(fs::exists(state_dir_ / "workspace-web-writer"));
  EXPECT_TRUE(tool_calls().empty());
  EXPECT_FALSE(ctx_.store->get_agent("web-writer"));
}

TEST_F(CreateChild, CredentialCopy) {
  const fs::path main_auth = state_dir_ / "agents" / "main" / "agent" / "auth-profiles.json";
  const std::string secret = R"({"profiles":{"bailian":{"key":"sk-123"}}})";
  write_text(main_auth, secret);
  // copy_auth_from defaults to "main" (see RequestReading), so main's auth-profiles.json is copied
  // byte for byte.
  ChildCreateResult copied = create({{"role_name", "Writer"}, {"role_slug", "writer"}});
  EXPECT_TRUE(copied.ok);
  EXPECT_TRUE(copied.auth_copied);
  const fs::path agent_dir = state_dir_ / "agents" / "web-writer" / "agent";
  EXPECT_EQ(read_text(agent_dir / "auth-profiles.json"), secret);
  // The copied file is 0600 and its agent folder 0700, whatever the process umask allows.
  EXPECT_EQ(mode_of(agent_dir / "auth-profiles.json"), 0600u);
  EXPECT_EQ(mode_of(agent_dir), 0700u);
  EXPECT_EQ(stored_child("web-writer")["runtime"]["auth_copied"], true);

  // A source agent with no profile file is not an error: the child is made and auth_copied is
  // false.
  ChildCreateResult missing = create({{"role_name", "Ed"}, {"role_slug", "editor"}, {"copy_auth_from", "nobody"}});
  EXPECT_TRUE(missing.ok);
  EXPECT_FALSE(missing.auth_copied);

  // Any name that stays under agents/ is a source: the child is made, with what that folder holds. The empty
  // name holds nothing (a profile of an agent named "agent" is not taken for it).
  write_text(state_dir_ / "agents" / "agent" / "auth-profiles.json", "agent's");
  write_text(state_dir_ / "agents" / "a.b" / "agent" / "auth-profiles.json", "a.b's");
  struct Source {
    const char* copy_auth_from;
    const char* role_slug;
    std::optional<std::string> copied;
  };
  // "main " keeps its trailing space and so names another, empty folder. Names such as "a.b" and
  // "..a" are accepted, unlike "." and "..", which
  // RefusesValuesThatCouldNameAPathOrCutAnArgumentShort shows are rejected.
  const Source sources[] = {
      {"", "empty", std::nullopt},
      {"main ", "spaced", std::nullopt},  // a folder of its own, which does not exist
      {"a.b", "dotted", "a.b's"},
      {"..a", "dots-first", std::nullopt},
  };
  for (const Source& source : sources) {
    SCOPED_TRACE(source.copy_auth_from);
    ChildCreateResult made =
        create({{"role_name", "R"}, {"role_slug", source.role_slug}, {"copy_auth_from", source.copy_auth_from}});
    EXPECT_TRUE(made.ok) << made.error.value_or("");
    EXPECT_EQ(made.auth_copied, source.copied.has_value());
    const fs::path copy = state_dir_ / "agents" / made.agent_id / "agent" / "auth-profiles.json";
    // Checks presence and content together: nullopt when no file was written, otherwise the exact
    // text that was copied.
    EXPECT_EQ(fs::exists(copy) ? std::optional(read_text(copy)) : std::nullopt, source.copied);
    // The runtime section keeps the requested source name as given, an empty or space-padded one
    // included.
    EXPECT_EQ(stored_child(made.agent_id)["runtime"]["copy_auth_from"], source.copy_auth_from);
  }

  // Copying an agent's profile onto itself keeps it whole.
  const fs::path self_auth = state_dir_ / "agents" / "web-self" / "agent" / "auth-profiles.json";
  write_text(self_auth, secret);
  // The child id "web-self" equals the source name, so the copy reads and writes the same path.
  // The file must still hold the original profile afterwards.
  ChildCreateResult self = create({{"role_name", "S"}, {"role_slug", "self"}, {"copy_auth_from", "web-self"}});
  EXPECT_TRUE(self.ok);
  EXPECT_EQ(read_text(self_auth), secret);
}

TEST_F(CreateChild, ALinkPlantedAtTheCredentialFileIsReplacedNotFollowed) {
  write_text(state_dir_ / "agents" / "main" / "agent" / "auth-profiles.json", "secret");
  const fs::path victim = home_.path() / "victim.txt";
  write_text(victim, "untouched");
  const fs::path agent_dir = state_dir_ / "agents" / "web-writer" / "agent";
  // The agent folder is made before create runs, with the profile path already a symlink that
  // points outside the state folder.
  fs::create_directories(agent_dir);
  fs::create_symlink(victim, agent_dir / "auth-profiles.json");
  ChildCreateResult result = create({{"role_name", "Writer"}, {"role_slug", "writer"}});
  EXPECT_TRUE(result.auth_copied);
  // The link's target keeps its text, and the profile path becomes a regular file that holds
  // main's profile.
  EXPECT_EQ(read_text(victim), "untouched");
  EXPECT_FALSE(fs::is_symlink(agent_dir / "auth-profiles.json"));
  EXPECT_EQ(read_text(agent_dir / "auth-profiles.json"), "secret");
}

TEST_F(CreateChild, LaterFailuresDegradeTheChildInsteadOfFailing) {
  // A folder where the profile should be: reading it fails after the agent exists.
  fs::create_directories(state_dir_ / "agents" / "main" / "agent" / "auth-profiles.json");
  ChildCreateResult copy_failed = create({{"role_name", "Writer"}, {"role_slug", "writer"}});
  // ok is false but the status is "degraded", not a thrown error, because an agent already exists
  // to record.
  EXPECT_FALSE(copy_failed.ok);
  EXPECT_EQ(copy_failed.status, "degraded");
  ASSERT_TRUE(copy_failed.error);
  EXPECT_TRUE(copy_failed.error->starts_with("Failed to copy auth profiles from " +
                                              (state_dir_ / "agents" / "main" / "agent" / "auth-profiles.json").string() +
                                              ": "))
      << *copy_failed.error;
  EXPECT_EQ(subcommands(), std::vector<std::string>{"add"});  // no identity step after a failed copy
  // A row is still written, with its status degraded and last_error the same text as the result's
  // error.
  AgentRecord row = ctx_.store->get_agent("web-writer").value();
  EXPECT_EQ(row.status, AgentStatus::degraded);
  EXPECT_EQ(row.last_error, copy_failed.error);
  EXPECT_EQ(stored_child("web-writer")["provision"]["state"], "degraded");

  // Removing main's folder makes the next copy a no-op, so only the identity step can fail.
  // Clearing the log leaves just the calls from this create.
  fs::remove_all(state_dir_ / "agents" / "main");
  fs::remove(tool_dir_ / "calls.jsonl");
  // Outcomes are keyed by subcommand, so only set-identity fails. The resulting error is "openclaw
  // agents set-identity failed: " followed by the configured message.
  set_tool_outcomes({{"set-identity", {{"mode", "fail_stderr"}, {"message", "identity store locked"}}}});
  ChildCreateResult identity_failed = create({{"role_name", "Ed"}, {"role_slug", "editor"}});
  EXPECT_FALSE(identity_failed.ok);
  EXPECT_EQ(identity_failed.error, "openclaw agents set-identity failed: identity store locked");
  EXPECT_EQ(ctx_.store->get_agent("web-editor").value().status, AgentStatus::degraded);
}

TEST_F(CreateChild, ANameEqualToTheIdSkipsTheIdentityStep) {
  // The display name "web-writer" matches the derived id, so there is nothing to rename and only
  // add is called.
  ChildCreateResult result = create({{"role_name", "web-writer"}, {"role_slug", "writer"}});
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(subcommands(), std::vector<std::string>{"add"});
}

TEST_F(CreateChild, FailuresBeforeTheAgentExistsWriteNothing) {
  // A failed add throws, because no agent exists to record, and the agent table stays empty.
  set_tool_outcomes({{"add", {{"mode", "fail_stderr"}, {"message", "disk full"}}}});
  EXPECT_EQ(chain_of([&] { create({{"role_name", "Writer"}, {"role_slug", "writer"}}); }),
            std::vector<std::string>{"openclaw agents add failed: disk full"});
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM agent"), 0);

  // "写手" has no ASCII letters or digits, so no id can be derived, and the request is refused
  // before any tool call.
  EXPECT_EQ(chain_of([&] { create({{"role_name", "写手"}, {"role_slug", "写手"}}); }),
            std::vector<std::string>{"role_slug must contain ASCII letters or digits"});
}

TEST_F(CreateChild, RefusesValuesThatCouldNameAPathOrCutAnArgumentShort) {
  struct Case {
    const char* name;
    json params;
    const char* error;
  };
  const Case cases[] = {
      {"auth source is a path", {{"copy_auth_from", "../../etc"}}, "Invalid 'copy_auth_from'"},
      {"auth source with a slash", {{"copy_auth_from", "a/b"}}, "Invalid 'copy_auth_from'"},
      {"auth source dot", {{"copy_auth_from", "."}}, "Invalid 'copy_auth_from'"},
      {"auth source dot dot", {{"copy_auth_from", ".."}}, "Invalid 'copy_auth_from'"},
      {"auth source with a NUL", {{"copy_auth_from", std::string("main\0x", 6)}}, "Invalid 'copy_auth_from'"},
      {"model with NUL", {{"model", std::string("a\0b", 3)}}, "Invalid 'model': must not contain NUL characters"},
      {"role name with NUL", {{"role_name", std::string("a\0b", 3)}}, "Invalid 'role_name'"},
      {"role slug with NUL", {{"role_name", ""}, {"role_slug", std::string("w\0x", 3)}}, "Invalid 'role_slug'"},
      {"pack id with NUL", {{"source", {{"kind", "pack"}, {"pack_id", std::string("p\0q", 3)}}}},
       "Invalid 'source.pack_id'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json params = {{"role_name", "Writer"}, {"role_slug", "writer"}};
    // update overlays each case on a valid base, so each case breaks exactly one field.
    params.update(c.params);
    auto chain = chain_of([&] { create(params); });
    ASSERT_FALSE(chain.empty());
    // Only the start of the first message is fixed; the rest may carry more detail.
    EXPECT_TRUE(chain[0].starts_with(c.error)) << chain[0];
  }
  // Checked once after the whole table: no case reached the tool or made a workspace.
  EXPECT_TRUE(tool_calls().empty());
  EXPECT_FALSE(fs::exists(state_dir_ / "workspace-web-writer"));
}

TEST_F(CreateChild, ValuesAfterTheirOptionAreTakenAsTheToolTakesThem) {
  // The name is trimmed first; whatever follows `--model` or `--name` is a value to the tool, a leading "-" too.
  ChildCreateResult result = create({{"role_name", " -x\n"}, {"role_slug", "writer"}, {"model", "--help"}});
  EXPECT_TRUE(result.ok) << result.error.value_or("");
  EXPECT_EQ(result.name, "-x");
  auto calls = tool_calls();
  ASSERT_EQ(calls.size(), 2u);
  // In the add args ("agents", "add", id, "--workspace", path, "--agent-dir", dir, "--model",
  // model), index 8 is the model. In set-identity ("agents", "set-identity", "--agent", id,
  // "--name", name), index 5 is the name.
  EXPECT_EQ(calls[0]["args"][8], "--help");
  EXPECT_EQ(calls[1]["args"][5], "-x");
  EXPECT_EQ(ctx_.store->get_agent("web-writer")->model, "--help");
}

TEST_F(CreateChild, ALongIdIsTheOneTheToolKeeps) {
  // A 70-character slug comes out as "web-" plus 60 r's, a 64-character id.
  const std::string id = "web-" + std::string(60, 'r');
  ChildCreateResult result = create({{"role_name", "R"}, {"role_slug", std::string(70, 'r')}});
  EXPECT_EQ(result.agent_id, id);
  // The shortened id is the one passed to add, stored in the row, and listed in openclaw.json, so
  // all three agree.
  EXPECT_EQ(tool_calls().at(0)["args"][2], id);
  EXPECT_TRUE(ctx_.store->get_agent(id));
  EXPECT_TRUE(openclaw_agent_exists(state_dir_ / "openclaw.json", id));

  // Row and tool name one agent, so deleting the child removes the tool's agent as well.
  fs::remove(tool_dir_ / "calls.jsonl");
  // delete_child looks the agent up by that same id, issues only the delete subcommand, and
  // removes both the openclaw.json entry and the row.
  await(delete_child(ctx_, parse_child_delete_request({{"agent_id", id}})));
  EXPECT_EQ(subcommands(), std::vector<std::string>{"delete"});
  EXPECT_FALSE(openclaw_agent_exists(state_dir_ / "openclaw.json", id));
  EXPECT_FALSE(ctx_.store->get_agent(id));
}

TEST_F(CreateChild, AChildThatCouldNotBeRecordedIsReportedAsFailed) {
  // Writes to the agent table fail, so the tool's agent is made but no row can be stored.
  fail_store_writes("agent");
  testing_support::LogCapture logs;
  ChildCreateResult result = create({{"role_name", "Writer"}, {"role_slug", "writer"}});
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.status, "degraded");
  EXPECT_EQ(result.agent_id, "web-writer");
  ASSERT_TRUE(result.error);
  EXPECT_TRUE(result.error->ends_with(hatchery_testing::kStoreFailure)) << *result.error;
  // The JSON form of the result also reports ok false, not only the struct.
  EXPECT_EQ(child_create_result_json(result)["ok"], false);
  EXPECT_FALSE(ctx_.store->get_agent("web-writer"));
  EXPECT_TRUE(openclaw_agent_exists(state_dir_ / "openclaw.json", "web-writer"));

  const auto records = logs.records();
  // The failure is also logged as a warning that carries the agent id and the same error text as
  // the result.
  const auto warn = std::find_if(records.begin(), records.end(), [](const auto& r) {
    return r.message == "Failed to persist child metadata after runtime creation";
  });
  ASSERT_NE(warn, records.end());
  EXPECT_EQ(warn->level, log::Level::Warn);
  EXPECT_EQ(warn->field("agent_id"), "web-writer");
  EXPECT_EQ(warn->field("error"), *result.error);
}

TEST_F(CreateChild, RequestReading) {
  // A missing required field gives a message naming it; role_name has no default.
  EXPECT_EQ(chain_of([] { parse_child_create_request(json{{"role_slug", "w"}}); }),
            std::vector<std::string>{"missing field `role_name`"});
  // Unknown fields such as "extra" are ignored, and the omitted fields take the defaults checked
  // below.
  ChildCreateRequest defaults = parse_child_create_request({{"role_name", "W"}, {"role_slug", "w"}, {"extra", 1}});
  EXPECT_EQ(defaults.type, "web");
  EXPECT_EQ(defaults.source.kind, "");
  EXPECT_EQ(defaults.copy_auth_from, "main");
  EXPECT_EQ(defaults.init_mode, "interactive");
  // Even a default-constructed result renders all 11 keys.
  EXPECT_EQ(child_create_result_json(ChildCreateResult{}).size(), 11u);
}

}  // namespace
