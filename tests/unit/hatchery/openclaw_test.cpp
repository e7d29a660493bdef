// OpenClaw's locations and environment in the three layouts, its files, and runs of the stand-in tool judged the
// way the hatchery judges them.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "chain_of.hpp"
#include "guardian_core/hatchery/openclaw.hpp"
#include "guardian_core/util/text.hpp"
#include "hatchery_fixture.hpp"
#include "log_capture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace guardian_core;
using hatchery_testing::HatcheryTest;
using hatchery_testing::ScopedEnv;
using hatchery_testing::write_text;
using nlohmann::json;
using testing_support::chain_of;

// Each case sets the three variables again over what the fixture set; only the fixture's base
// folder is used as is.
class OpenClawLayout : public HatcheryTest {};

// The three layouts work as follows. A non-blank OPENCLAW_STATE_DIR selects override: trimmed
// values, with the config path derived from the state folder when its own variable is blank.
// Otherwise a coexist.marker entry in the base folder selects coexist, which passes all three
// variables pointing into base/openclaw-data. Otherwise the default ~/.openclaw is used, ignoring
// the config path and home and passing nothing on. A state value of only ASCII or Unicode white
// space counts as unset.
TEST_F(OpenClawLayout, ResolvesTheThreeLayoutsWithTheirEnvironments) {
  const fs::path home = home_.path();
  struct Case {
    const char* name;
    std::optional<std::string> state_dir, config_path, openclaw_home;
    bool marker;
    fs::path expect_state, expect_config;
    OpenClawEnv expect_env;
  };
  const fs::path coexist = base_ / "openclaw-data";
  const Case cases[] = {
      {"default", std::nullopt, std::nullopt, std::nullopt, false, home / ".openclaw",
       home / ".openclaw" / "openclaw.json", {}},
      {"config path alone is ignored", std::nullopt, "/elsewhere/oc.json", "/oh", false, home / ".openclaw",
       home / ".openclaw" / "openclaw.json", {}},
      {"blank state dir is unset", "  \t ", "/elsewhere/oc.json", std::nullopt, false, home / ".openclaw",
       home / ".openclaw" / "openclaw.json", {}},
      {"a state dir of Unicode white space is unset", "\u3000\u00a0", "/elsewhere/oc.json", std::nullopt, false,
       home / ".openclaw", home / ".openclaw" / "openclaw.json", {}},
      {"coexist", std::nullopt, "/elsewhere/oc.json", "/oh", true, coexist, coexist / "openclaw.json",
       {{"OPENCLAW_HOME", coexist.string()},
        {"OPENCLAW_STATE_DIR", coexist.string()},
        {"OPENCLAW_CONFIG_PATH", (coexist / "openclaw.json").string()}}},
      {"override with padded values", "  /srv/oc  ", " /etc/oc.json\n", "  /home/oc ", true, "/srv/oc",
       "/etc/oc.json",
       {{"OPENCLAW_STATE_DIR", "/srv/oc"}, {"OPENCLAW_CONFIG_PATH", "/etc/oc.json"}, {"OPENCLAW_HOME", "/home/oc"}}},
      {"override without config path or home", "/srv/oc", "   ", std::nullopt, false, "/srv/oc",
       "/srv/oc/openclaw.json", {{"OPENCLAW_STATE_DIR", "/srv/oc"}, {"OPENCLAW_CONFIG_PATH", "/srv/oc/openclaw.json"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // ScopedEnv restores each variable when the iteration ends, so no case sees another's values.
    ScopedEnv state("OPENCLAW_STATE_DIR", c.state_dir);
    ScopedEnv config("OPENCLAW_CONFIG_PATH", c.config_path);
    ScopedEnv oc_home("OPENCLAW_HOME", c.openclaw_home);
    // The marker is removed on every pass, so only cases with marker set find it.
    fs::remove(base_ / "coexist.marker");
    if (c.marker) write_text(base_ / "coexist.marker", "");
    OpenClawPaths paths = resolve_openclaw_paths(base_);
    EXPECT_EQ(paths.state_dir, c.expect_state);
    EXPECT_EQ(paths.config_path, c.expect_config);
    EXPECT_EQ(paths.env, c.expect_env);
  }
}

// A folder named coexist.marker selects coexist just as a file would. The state variable is unset
// so that override cannot take precedence.
TEST_F(OpenClawLayout, AnyEntryNamedLikeTheMarkerCounts) {
  ScopedEnv state("OPENCLAW_STATE_DIR", std::nullopt);
  fs::create_directories(base_ / "coexist.marker");
  EXPECT_EQ(resolve_openclaw_paths(base_).state_dir, base_ / "openclaw-data");
}

// These are plain joins under the state folder; the agent id is used as the path component as is.
TEST_F(OpenClawLayout, PathsInsideTheStateFolder) {
  EXPECT_EQ(agent_dir_path("/s", "web-writer"), fs::path("/s/agents/web-writer/agent"));
  EXPECT_EQ(sessions_dir_path("/s", "web-writer"), fs::path("/s/agents/web-writer/sessions"));
  EXPECT_EQ(child_workspace_dir("/s", "web-writer"), fs::path("/s/workspace-web-writer"));
}

// Allowed: letters of either case, digits, '-' and '_', starting with a letter or digit, at most
// 64 characters (64 passes, 65 fails). The boolean check and the throwing check must agree on
// every case.
TEST(SafeAgentId, AllowsWhatOpenClawAllows) {
  struct Case {
    std::string id;
    bool safe;
  };
  const Case cases[] = {{"main", true},   {"web-writer", true}, {"research_bot", true}, {"Main", true},
                        {"a1-b2_", true}, {"9", true},          {std::string(64, 'a'), true},
                        {std::string(65, 'a'), false},          {"", false},            {"-rf", false},
                        {"_a", false},    {"a/b", false},       {"..", false},          {"a b", false},
                        {"é", false},     {"--json", false},    {"a.b", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(is_safe_agent_id(c.id), c.safe);
    EXPECT_EQ(chain_of([&] { require_safe_agent_id(c.id); }).empty(), c.safe);
  }
  // The newline in the rejected id shows up as a space in the message, so the error stays on one
  // line.
  EXPECT_EQ(chain_of([] { require_safe_agent_id("a\nb"); }), std::vector<std::string>{"Invalid agent id: a b"});
}

class OpenClawFiles : public HatcheryTest {};

// A missing file reads as an empty object, and any valid JSON value, an array included, is
// returned unchanged. Bytes that are not UTF-8 fail as a read error under a "Failed to read"
// message.
TEST_F(OpenClawFiles, ReadJsonOrEmpty) {
  const fs::path path = state_dir_ / "openclaw.json";
  EXPECT_EQ(read_json_or_empty(path), json::object());

  write_text(path, "[1, 2]");
  EXPECT_EQ(read_json_or_empty(path), json::array({1, 2}));

  write_text(path, "\xff\xfe{}");
  EXPECT_EQ(chain_of([&] { read_json_or_empty(path); }),
            (std::vector<std::string>{"Failed to read " + path.string(), "stream did not contain valid UTF-8"}));
}

TEST_F(OpenClawFiles, ParseErrorsNeverQuoteTheFile) {
  const fs::path path = state_dir_ / "openclaw.json";
  // A broken string holding the gateway token: the reader's own message would quote it.
  write_text(path, "{\"gateway\": {\"auth\": {\"token\": \"s3cr3t-token-value\n\"}}}");
  auto chain = chain_of([&] { read_json_or_empty(path); });
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0], "Failed to parse " + path.string());
  EXPECT_NE(chain[1].find("line 2"), std::string::npos) << chain[1];
  EXPECT_EQ(chain[1].find("s3cr3t"), std::string::npos) << chain[1];
}

// Without a file, only main exists. In agents.list, only object entries whose id is a string equal
// to the one asked match, compared case-sensitively. A list that is not an array matches nothing.
TEST_F(OpenClawFiles, AgentExists) {
  const fs::path path = state_dir_ / "openclaw.json";
  EXPECT_TRUE(openclaw_agent_exists(path, "main"));
  EXPECT_FALSE(openclaw_agent_exists(path, "web-writer"));

  write_text(path, R"({"agents": {"list": [5, {"id": "web-writer"}, {"name": "web-editor"}, {"id": 3}]}})");
  EXPECT_TRUE(openclaw_agent_exists(path, "web-writer"));
  EXPECT_FALSE(openclaw_agent_exists(path, "Web-Writer"));
  EXPECT_FALSE(openclaw_agent_exists(path, "web-editor"));

  write_text(path, R"({"agents": {"list": {"id": "web-writer"}}})");
  EXPECT_FALSE(openclaw_agent_exists(path, "web-writer"));

  // Where the tool keeps them since 2026.5: entries keyed by id, each an object.
  struct Keyed {
    const char* agents;
    bool writer_exists;
  };
  // In agents.entries, an id matches as a key whose value is an object. A list that is an array is
  // searched instead of entries, even when it is empty; a null list is not.
  const Keyed keyed[] = {
      {R"({"entries": {"main": {}, "web-writer": {"name": "Writer", "model": {"primary": "m"}}}})", true},
      {R"({"entries": {"web-writer": {}}})", true},
      {R"({"entries": {"Web-Writer": {}, "other": {"id": "web-writer"}}})", false},
      {R"({"entries": {"web-writer": "Writer"}})", false},
      {R"({"entries": [{"id": "web-writer"}]})", false},
      {R"({"list": null, "entries": {"web-writer": {}}})", true},
      {R"({"list": [], "entries": {"web-writer": {}}})", false},  // a list that is an array is where they are
  };
  for (const Keyed& k : keyed) {
    SCOPED_TRACE(k.agents);
    write_text(path, std::string(R"({"agents": )") + k.agents + "}");
    EXPECT_EQ(openclaw_agent_exists(path, "web-writer"), k.writer_exists);
  }

  // With an unreadable file, main is still reported without reading it. Any other id raises the
  // parse error.
  write_text(path, "{broken");
  EXPECT_TRUE(openclaw_agent_exists(path, "main"));  // never read for the default agent
  EXPECT_EQ(chain_of([&] { openclaw_agent_exists(path, "x"); }).front(), "Failed to parse " + path.string());
}

// add_argv is a complete agents add run. run_and_parse runs it synchronously with the resolved
// layout's variables and judges the output the way the hatchery does.
class OpenClawRun : public HatcheryTest {
 protected:
  const std::vector<std::string> add_argv = {"agents", "add", "web-writer", "--workspace", "/w", "--agent-dir",
                                             "/a", "--model", "m", "--non-interactive", "--json"};

  // An empty argv stands for add_argv, so this helper cannot run the tool with no arguments at
  // all.
  json run_and_parse(const std::vector<std::string>& argv = {}) {
    ProcessOutput out = run_openclaw_cli_blocking(resolve_openclaw_paths(base_).env,
                                                  argv.empty() ? add_argv : argv, "Failed to run openclaw agents add");
    return parse_openclaw_output(out, "openclaw agents add");
  }
};

// Unset means the bare name openclaw, looked up on PATH. A set value is used untouched,
// surrounding spaces included.
TEST_F(OpenClawRun, ProgramComesFromTheEnvironmentAsSet) {
  {
    ScopedEnv bin("BRIVANE_OPENCLAW_BIN", std::nullopt);
    EXPECT_EQ(openclaw_cli_program(), "openclaw");
  }
  {
    ScopedEnv bin("BRIVANE_OPENCLAW_BIN", " /opt/openclaw ");
    EXPECT_EQ(openclaw_cli_program(), " /opt/openclaw ");
  }
}

// Whatever stops the program from starting, the error chain is the step's text over the OS error.
// Exactly one warning is logged, carrying program, step and error fields.
TEST_F(OpenClawRun, AToolThatCannotStartKeepsTheStepsTextAndLogsTheProgramAndWhy) {
  const fs::path not_executable = home_.path() / "openclaw.txt";
  write_text(not_executable, "#!/bin/sh\n");
  // The script is readable but not executable, so starting it fails with permission denied rather
  // than not found.
  fs::permissions(not_executable, fs::perms::owner_read | fs::perms::owner_write);
  const fs::path empty_folder = home_.path() / "empty-bin";
  fs::create_directories(empty_folder);
  struct Case {
    const char* name;
    std::optional<std::string> bin;
    std::optional<std::string> path;
    std::string program;
    std::string error;
  };
  const std::string missing = (home_.path() / "no-such-tool").string();
  // An empty value is not replaced by the default name. It is tried as an empty program and
  // reported with an empty program field.
  const Case cases[] = {
      {"empty value", "", std::nullopt, "", "No such file or directory (os error 2)"},
      {"missing program", missing, std::nullopt, missing, "No such file or directory (os error 2)"},
      {"not on PATH", std::nullopt, empty_folder.string(), "openclaw", "No such file or directory (os error 2)"},
      {"not executable", not_executable.string(), std::nullopt, not_executable.string(),
       "Permission denied (os error 13)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv bin("BRIVANE_OPENCLAW_BIN", c.bin);
    // PATH is replaced only where a case asks for it; std::optional leaves the other cases' PATH
    // untouched.
    std::optional<ScopedEnv> path;
    if (c.path) path.emplace("PATH", *c.path);
    testing_support::LogCapture logs;
    auto chain = chain_of([&] { run_and_parse(); });
    EXPECT_EQ(chain, (std::vector<std::string>{"Failed to run openclaw agents add", c.error}));
    std::vector<testing_support::CapturedRecord> records = logs.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, guardian_core::log::Level::Warn);
    EXPECT_EQ(records[0].target, "guardian_core::hatchery");
    EXPECT_EQ(records[0].message, "Failed to start the openclaw tool");
    EXPECT_EQ(records[0].field("program"), c.program);
    EXPECT_EQ(records[0].field("step"), "Failed to run openclaw agents add");
    EXPECT_EQ(records[0].field("error"), c.error);
  }
}

// For each run, the fake tool records the three variables as it saw them (null when unset) and
// whether its standard input was the null device.
TEST_F(OpenClawRun, ToolSeesTheLayoutsVariablesOverTheInheritedOnesAndNoStandardInput) {
  struct Case {
    const char* name;
    std::optional<std::string> state_dir, config_path, openclaw_home;
    bool marker;
    json expect_env;
  };
  const std::string coexist = (base_ / "openclaw-data").string();
  const Case cases[] = {
      // The gateway the daemon starts reads the same variables: the tool must write where it reads.
      {"default keeps what the daemon has", std::nullopt, "/gw/oc.json", "/gw", false,
       {{"OPENCLAW_CONFIG_PATH", "/gw/oc.json"}, {"OPENCLAW_HOME", "/gw"}, {"OPENCLAW_STATE_DIR", nullptr}}},
      {"a blank state folder is left out", "  ", "/gw/oc.json", std::nullopt, false,
       {{"OPENCLAW_CONFIG_PATH", "/gw/oc.json"}, {"OPENCLAW_HOME", nullptr}, {"OPENCLAW_STATE_DIR", nullptr}}},
      {"a state folder of Unicode white space is left out", "\u2003", "/gw/oc.json", std::nullopt, false,
       {{"OPENCLAW_CONFIG_PATH", "/gw/oc.json"}, {"OPENCLAW_HOME", nullptr}, {"OPENCLAW_STATE_DIR", nullptr}}},
      {"coexist sets all three", std::nullopt, "/gw/oc.json", std::nullopt, true,
       {{"OPENCLAW_CONFIG_PATH", coexist + "/openclaw.json"},
        {"OPENCLAW_HOME", coexist},
        {"OPENCLAW_STATE_DIR", coexist}}},
      {"override sets the trimmed values", " /srv/oc ", std::nullopt, "   ", false,
       {{"OPENCLAW_CONFIG_PATH", "/srv/oc/openclaw.json"}, {"OPENCLAW_HOME", "   "}, {"OPENCLAW_STATE_DIR", "/srv/oc"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv state("OPENCLAW_STATE_DIR", c.state_dir);
    ScopedEnv config("OPENCLAW_CONFIG_PATH", c.config_path);
    ScopedEnv oc_home("OPENCLAW_HOME", c.openclaw_home);
    fs::remove(base_ / "coexist.marker");
    if (c.marker) write_text(base_ / "coexist.marker", "");
    fs::remove(tool_dir_ / "calls.jsonl");
    // Any subcommand serves, because the fake records every run. The layout's variables are laid
    // over the inherited environment. In the default and blank cases, inherited values therefore
    // reach the tool unchanged, such as a padded OPENCLAW_HOME under override when the layout sets
    // none.
    run_openclaw_cli_blocking(resolve_openclaw_paths(base_).env, {"agents", "unbind", "--agent", "x", "--all", "--json"},
                              "Failed to run openclaw agents unbind");
    auto calls = tool_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["env"], c.expect_env);
    EXPECT_EQ(calls[0]["stdin_devnull"], true);
  }
}

// The program here is env, which prints one variable per line. Prefixing a newline lets each
// search match whole lines only. Unrelated variables pass through next to the fixture's override
// state folder.
TEST_F(OpenClawRun, EverythingElseIsInherited) {
  ScopedEnv token("OPENCLAW_GATEWAY_TOKEN", "gateway-token");
  ScopedEnv other("BRIVANE_TEST_MARK", "kept");
  ScopedEnv bin("BRIVANE_OPENCLAW_BIN", "/usr/bin/env");
  ProcessOutput out = run_openclaw_cli_blocking(resolve_openclaw_paths(base_).env, {}, "Failed to run env");
  ASSERT_TRUE(out.success());
  const std::string env = "\n" + out.stdout_bytes;
  EXPECT_NE(env.find("\nOPENCLAW_GATEWAY_TOKEN=gateway-token\n"), std::string::npos);
  EXPECT_NE(env.find("\nBRIVANE_TEST_MARK=kept\n"), std::string::npos);
  EXPECT_NE(env.find("\nOPENCLAW_STATE_DIR=" + state_dir_.string() + "\n"), std::string::npos);
}

// Success needs exit status zero and JSON on stdout; a line on stderr does not matter. On failure,
// stderr is trimmed and used if present, otherwise stdout. A signal is named, and output that is
// empty or not JSON is an invalid-JSON error.
TEST_F(OpenClawRun, OutcomesAreJudgedByStatusThenJson) {
  struct Case {
    const char* name;
    json outcome;
    std::string error;  // "" for success
  };
  const Case cases[] = {
      {"ok with a line on stderr", json::object(), ""},
      {"failure on stderr", {{"mode", "fail_stderr"}, {"message", "  Agent exploded\n"}},
       "openclaw agents add failed: Agent exploded"},
      {"failure on stdout only", {{"mode", "fail_stdout"}, {"message", "out only"}},
       "openclaw agents add failed: out only"},
      {"killed by a signal", {{"mode", "signal"}}, "openclaw agents add failed: signal: 9 (SIGKILL)"},
      {"bad json", {{"mode", "bad_json"}}, "openclaw agents add returned invalid JSON: "},
      {"empty output", {{"mode", "empty"}}, "openclaw agents add returned invalid JSON: "},
      {"a megabyte of stderr does not stall the run", {{"mode", "flood_stderr"}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake keeps agents it added in the state folder. Removing the folder keeps an earlier
    // case's add from making this one report an existing agent.
    fs::remove_all(state_dir_);
    set_tool_outcomes({{"add", c.outcome}});
    // The checks inside the lambda run only when the call returns; a throw skips them and its
    // messages form the chain.
    auto chain = chain_of([&] {
      json result = run_and_parse();
      EXPECT_EQ(result["agentId"], "web-writer");
      EXPECT_EQ(result["bindings"]["conflicts"], json::array());
    });
    if (c.error.empty()) {
      EXPECT_TRUE(chain.empty()) << chain.front();
    } else {
      ASSERT_EQ(chain.size(), 1u);
      EXPECT_TRUE(chain[0].starts_with(c.error)) << chain[0];
    }
  }
}

// The first add is remembered in the state folder. The second one fails with the tool's own
// message quoted as is.
TEST_F(OpenClawRun, AlreadyExistingAgentIsTheToolsOwnMessage) {
  run_and_parse();
  EXPECT_EQ(chain_of([&] { run_and_parse(); }),
            std::vector<std::string>{"openclaw agents add failed: Agent \"web-writer\" already exists."});
}

// Failure text is cleaned and capped. In each "line\x1b[31m\r\n", ESC, CR and LF each become a
// space, giving "line [31m  line…". The text is trimmed, cut below 4200 bytes and ended with an
// ellipsis, and no byte below 0x20 survives.
TEST(OpenClawOutput, FailureTextIsCleanedAndCapped) {
  ProcessOutput flood;
  flood.status = ExitStatus(1 << 8);
  for (int i = 0; i < 100'000; ++i) flood.stderr_bytes += "line\x1b[31m\r\n";
  auto chain = chain_of([&] { parse_openclaw_output(flood, "openclaw agents bind"); });
  ASSERT_EQ(chain.size(), 1u);
  EXPECT_LT(chain[0].size(), 4200u);
  EXPECT_TRUE(chain[0].starts_with("openclaw agents bind failed: line [31m  line")) << chain[0].substr(0, 60);
  EXPECT_TRUE(chain[0].ends_with("…"));
  for (char ch : chain[0]) EXPECT_GE(static_cast<unsigned char>(ch), 0x20);

  // 2 << 8 is exit code 2 in wait-status form. With no output, the message states the exit status.
  // check_openclaw_status looks only at the status, so non-JSON stdout on success raises nothing.
  ProcessOutput quiet;
  quiet.status = ExitStatus(2 << 8);
  EXPECT_EQ(chain_of([&] { check_openclaw_status(quiet, "openclaw agents set-identity"); }),
            std::vector<std::string>{"openclaw agents set-identity failed: exit status: 2"});
  ProcessOutput ok;
  ok.stdout_bytes = "not json";
  EXPECT_TRUE(chain_of([&] { check_openclaw_status(ok, "openclaw agents set-identity"); }).empty());

  // The C1 control U+0085 becomes a space and the invalid byte 0xFF becomes U+FFFD. Valid
  // multibyte text is kept as is.
  EXPECT_EQ(openclaw_message_text("a\xc2\x85" "b\xff"), "a b\xef\xbf\xbd");  // C1 control, invalid byte
  EXPECT_EQ(openclaw_message_text("日本語 ok"), "日本語 ok");
}

// run_openclaw_cli is the awaitable form of the blocking run. set_openclaw_identity sends agents
// set-identity with --agent, --name, --workspace and --json. It adds --emoji only when the emoji
// is not blank after Unicode trimming, and it passes both name and emoji untrimmed.
TEST_F(OpenClawRun, AwaitedRunsAndIdentityGoThroughTheBlockingPool) {
  json added = await(
      [&]() -> boost::asio::awaitable<json> {
        ProcessOutput out = co_await run_openclaw_cli(resolve_openclaw_paths(base_).env, add_argv,
                                                      "Failed to run openclaw agents add");
        co_return parse_openclaw_output(out, "openclaw agents add");
      }());
  EXPECT_EQ(added["agentId"], "web-writer");

  struct Case {
    const char* name;
    std::string emoji;
    std::vector<std::string> tail;
  };
  const Case cases[] = {
      {"no emoji", "", {"--json"}},
      {"blank emoji is left out", "   ", {"--json"}},
      {"an emoji of Unicode white space is left out", "\u3000", {"--json"}},
      {"emoji passed untrimmed", " 🦞", {"--json", "--emoji", " 🦞"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(tool_dir_ / "calls.jsonl");
    await(set_openclaw_identity(resolve_openclaw_paths(base_).env, "web-writer", " Writer ", "/w", c.emoji));
    std::vector<std::string> expected = {"agents", "set-identity", "--agent", "web-writer", "--name", " Writer ",
                                         "--workspace", "/w"};
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(tool_calls().at(0)["args"], json(expected));
  }

  set_tool_outcomes({{"set-identity", {{"mode", "fail_stderr"}, {"message", "no such agent"}}}});
  // With an empty variable map and a failing set-identity outcome, the trimmed stderr message
  // becomes the only error.
  EXPECT_EQ(chain_of([&] { await(set_openclaw_identity({}, "web-writer", "W", "/w", "")); }),
            std::vector<std::string>{"openclaw agents set-identity failed: no such agent"});
}

}  // namespace
