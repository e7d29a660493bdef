// Where the gateway token comes from: the environment first, then exactly one openclaw.json, never a second
// candidate; and the token itself never reaches a log line. openclaw.json is read by the token lookup and by the
// hatchery's agent check alike, as OpenClaw reads it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "adapter/gateway_token.hpp"
#include "chain_of.hpp"
#include "guardian_core/hatchery/openclaw.hpp"
#include "guardian_core/util/fs.hpp"
#include "log_capture.hpp"
#include "temp_dir.hpp"
#include "temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using guardian_core::adapter::resolve_gateway_token;

using testing_support::write_text;

std::string config_with(const std::string& token_json) {
  return R"({"gateway":{"port":18789,"auth":{"mode":"token","token":)" + token_json + "}}}";
}

TEST(GatewayToken, LookupOrder) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;  // "{home}" and "{dir}" are replaced
    std::map<std::string, std::string> files;  // path under the test folder → content
    std::string token;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"environment wins, exactly as given", {{"OPENCLAW_GATEWAY_TOKEN", " env tok "}},
       {{"home/.openclaw/openclaw.json", config_with(R"("file")")}}, " env tok ",
       "Using gateway token from OPENCLAW_GATEWAY_TOKEN env"},
      {"empty environment value is ignored", {{"OPENCLAW_GATEWAY_TOKEN", ""}},
       {{"home/.openclaw/openclaw.json", config_with(R"("file")")}}, "file",
       "Using gateway token from OpenClaw config"},
      {"config path first", {{"OPENCLAW_CONFIG_PATH", " {dir}/a.json "}, {"OPENCLAW_STATE_DIR", "{dir}/state"}},
       {{"a.json", config_with(R"("from-a")")}, {"state/openclaw.json", config_with(R"("from-state")")}}, "from-a",
       "Using gateway token from OpenClaw config"},
      {"a missing config path does not fall back",
       {{"OPENCLAW_CONFIG_PATH", "{dir}/nope.json"}, {"OPENCLAW_STATE_DIR", "{dir}/state"}},
       {{"state/openclaw.json", config_with(R"("from-state")")}}, "",
       "No gateway auth token found — connection may be rejected"},
      {"blank config path counts as unset", {{"OPENCLAW_CONFIG_PATH", "   "}, {"OPENCLAW_STATE_DIR", "{dir}/state"}},
       {{"state/openclaw.json", config_with(R"("from-state")")}}, "from-state",
       "Using gateway token from OpenClaw config"},
      {"home layout last", {}, {{"home/.openclaw/openclaw.json", config_with(R"("home-tok")")}}, "home-tok",
       "Using gateway token from OpenClaw config"},
      {"token is a number", {}, {{"home/.openclaw/openclaw.json", config_with("5")}}, "",
       "No gateway auth token found — connection may be rejected"},
      {"token is empty", {}, {{"home/.openclaw/openclaw.json", config_with(R"("")")}}, "",
       "No gateway auth token found — connection may be rejected"},
      {"not strict JSON", {}, {{"home/.openclaw/openclaw.json", "{\"gateway\":{\"auth\":{\"token\":\"t\",}}}"}}, "",
       "No gateway auth token found — connection may be rejected"},
      {"token missing", {}, {{"home/.openclaw/openclaw.json", R"({"gateway":{}})"}}, "",
       "No gateway auth token found — connection may be rejected"},
      {"nothing anywhere", {}, {}, "", "No gateway auth token found — connection may be rejected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempHome scratch;
    fs::path dir = scratch.path();
    fs::path home = dir / "home";
    fs::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    for (const char* name : {"OPENCLAW_GATEWAY_TOKEN", "OPENCLAW_CONFIG_PATH", "OPENCLAW_STATE_DIR"}) {
      ::unsetenv(name);
    }
    for (const auto& [name, raw] : c.env) {
      std::string value = raw;
      if (auto at = value.find("{dir}"); at != std::string::npos) value.replace(at, 5, dir.string());
      ::setenv(name.c_str(), value.c_str(), 1);
    }
    for (const auto& [path, content] : c.files) write_text(dir / path, content);
    testing_support::LogCapture logs;
    EXPECT_EQ(resolve_gateway_token(), c.token);
    EXPECT_TRUE(logs.contains(c.line));
    for (const auto& record : logs.records()) {
      if (c.token.empty()) continue;
      EXPECT_EQ(record.message.find(c.token), std::string::npos);
      for (const auto& [name, value] : record.fields) EXPECT_EQ(value.find(c.token), std::string::npos) << name;
    }
  }
  for (const char* name : {"OPENCLAW_GATEWAY_TOKEN", "OPENCLAW_CONFIG_PATH", "OPENCLAW_STATE_DIR"}) ::unsetenv(name);
}

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// openclaw.json is OpenClaw's file: what JSON.parse accepts (a name given twice: the last counts; any nesting)
// yields the same token and agent list there; what it refuses (comments, trailing commas, text after a NUL)
// is refused here too. Both readers see one file the same way.
TEST(OpenClawJson, BothReadersReadItAsOpenClawDoes) {
  enum class Listed { yes, no, parse_error };
  struct Case {
    const char* name;
    std::string text;
    std::string token;
    Listed listed;  // whether agents.list holds web-writer
  };
  const std::string token = R"("gateway":{"auth":{"token":"T"}})";
  const std::vector<Case> cases = {
      {"a list given twice, both empty", R"({"agents":{"list":[],"list":[]},)" + token + "}", "T", Listed::no},
      {"a list given twice, the last counts",
       R"({"agents":{"list":[{"id":"web-writer"}],"list":[]},)" + token + "}", "T", Listed::no},
      {"the last list holds it", R"({"agents":{"list":[],"list":[{"id":"web-writer"}]},)" + token + "}", "T",
       Listed::yes},
      {"a token given twice", R"({"gateway":{"auth":{"token":"A","token":"B"}}})", "B", Listed::no},
      {"a later gateway without a token", R"({"gateway":{"auth":{"token":"A"}},"gateway":{"port":1}})", "",
       Listed::no},
      {"an id given twice", R"({"agents":{"list":[{"id":"x","id":"web-writer"}]}})", "", Listed::yes},
      {"deep nesting beside both", R"({"deep":)" + nested(100000) + R"(,"agents":{"list":[{"id":"web-writer"}]},)" +
       token + "}", "T", Listed::yes},
      {"deep nesting inside an agent",
       R"({"agents":{"list":[{"tools":)" + nested(100000) + R"(,"id":"web-writer"}]},)" + token + "}", "T",
       Listed::yes},
      {"nesting just past 128 inside the auth section",
       R"({"gateway":{"auth":{"x":)" + nested(130) + R"(,"token":"T"}}})", "T", Listed::no},
      {"a token that is an object", R"({"gateway":{"auth":{"token":{"t":"T"}}}})", "", Listed::no},
      {"a comment", "{" + token + "} // note", "", Listed::parse_error},
      {"a trailing comma", R"({"agents":{"list":[{"id":"web-writer"},]},)" + token + "}", "", Listed::parse_error},
      {"text after a NUL", "{" + token + "}" + std::string(1, '\0') + "junk", "", Listed::parse_error},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempHome scratch;
    const fs::path path = scratch.path() / "openclaw.json";
    write_text(path, c.text);
    ::unsetenv("OPENCLAW_GATEWAY_TOKEN");
    ::setenv("OPENCLAW_CONFIG_PATH", path.c_str(), 1);
    testing_support::LogCapture logs;
    EXPECT_EQ(resolve_gateway_token(), c.token);
    std::vector<std::string> chain;
    bool listed = false;
    chain = testing_support::chain_of([&] { listed = guardian_core::openclaw_agent_exists(path, "web-writer"); });
    if (c.listed == Listed::parse_error) {
      ASSERT_EQ(chain.size(), 2u);
      EXPECT_EQ(chain[0], "Failed to parse " + path.string());
      EXPECT_EQ(chain[1].find("\"T\""), std::string::npos) << chain[1];  // the file's text is never quoted
    } else {
      EXPECT_EQ(chain, std::vector<std::string>{});
      EXPECT_EQ(listed, c.listed == Listed::yes);
    }
  }
  ::unsetenv("OPENCLAW_CONFIG_PATH");
}

// Whatever stands at the name, both readers answer at once: no token (with the warning), and the agent check
// fails with the read error naming the file.
TEST(OpenClawJson, WhatIsNotASmallRegularFileIsNotRead) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
      {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, "not a regular file"},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }, "Is a directory (os error 21)"},
      {"past the bound",
       [](const fs::path& p) {
         write_text(p, "{}");
         fs::resize_file(p, guardian_core::kMaxReadBytes + 1);
       },
       "file is larger than the limit of 16 MiB (16777216 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempHome scratch;
    const fs::path path = scratch.path() / "openclaw.json";
    c.plant(path);
    ::unsetenv("OPENCLAW_GATEWAY_TOKEN");
    ::setenv("OPENCLAW_CONFIG_PATH", path.c_str(), 1);
    testing_support::LogCapture logs;
    EXPECT_EQ(resolve_gateway_token(), "");
    EXPECT_TRUE(logs.contains("No gateway auth token found — connection may be rejected"));
    EXPECT_EQ(testing_support::chain_of([&] { guardian_core::openclaw_agent_exists(path, "web-writer"); }),
              (std::vector<std::string>{"Failed to read " + path.string(), c.cause}));
  }
  ::unsetenv("OPENCLAW_CONFIG_PATH");
}

}  // namespace
