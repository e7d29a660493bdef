// Where the gateway token comes from: the environment first, then exactly one openclaw.json, never a second
// candidate; and the token itself never reaches a log line.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "adapter/gateway_token.hpp"
#include "log_capture.hpp"
#include "temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using guardian_core::adapter::resolve_gateway_token;

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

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
    for (const auto& [path, content] : c.files) write(dir / path, content);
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

}  // namespace
