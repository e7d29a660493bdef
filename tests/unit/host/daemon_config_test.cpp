/*
 * Covers how the daemon locates its files from HOME, and how Config::load reads the JSON config. A
 * missing file, even behind a dangling link, gives defaults. A malformed file is rejected with a
 * two-message error chain that names the path and then the parser's line and column.
 * Config::serialize writes a fixed layout, and Config::save writes only the known keys, with mode
 * 0600. Each test runs under a TempHome, so every path resolves inside a temporary home.
 */
#include <gtest/gtest.h>

#include "chain_of.hpp"

#include <sys/stat.h>

#include <fstream>
#include <optional>

#include "host/daemon_config.hpp"
#include "guardian_core/util/error.hpp"
#include "guardian_core/util/fs.hpp"
#include "log_capture.hpp"
#include "temp_home.hpp"

namespace {

using brivane::Config;
namespace fs = std::filesystem;

// Creates the folder first and writes in binary mode, so the text, including invalid bytes,
// reaches disk unchanged.
void write_config(const std::string& text) {
  fs::create_directories(brivane::config_path().parent_path());
  std::ofstream(brivane::config_path(), std::ios::binary) << text;
}

// Runs load and returns the messages of the error it raises, outermost first; the first is the
// "Failed to ..." line naming the path.
std::vector<std::string> load_error() {
  return testing_support::chain_of([] { Config::load(); });
}

// Every path follows HOME. A custom log_dir is used as given, spaces included.
TEST(ConfigPaths, FollowHome) {
  testing_support::TempHome home;
  EXPECT_EQ(brivane::base_dir(), home.path() / "Library/Application Support/Brivane");
  EXPECT_EQ(brivane::daemon_dir(), home.base_dir() / "daemon");
  EXPECT_EQ(brivane::config_path(), home.base_dir() / "brivane.json");
  EXPECT_EQ(brivane::resolve_log_dir(Config{}), home.path() / "Library/Logs/Brivane");
  Config custom;
  custom.log_dir = "/var/tmp/custom logs";
  EXPECT_EQ(brivane::resolve_log_dir(custom), fs::path("/var/tmp/custom logs"));
}

// With an empty HOME, the base directory is still non-empty and contains the usual suffix.
TEST(ConfigPaths, EmptyHomeFallsBackToUserDatabase) {
  testing_support::TempHome home;
  setenv("HOME", "", 1);
  EXPECT_FALSE(brivane::base_dir().empty());
  EXPECT_NE(brivane::base_dir().string().find("Library/Application Support/Brivane"), std::string::npos);
}

// A missing file and a link to a missing target both yield defaults. Load creates no file and
// leaves the link in place.
TEST(ConfigLoad, MissingFileGivesDefaultsAndCreatesNothing) {
  struct Case {
    const char* name;
    std::optional<std::string> link_to;  // a symbolic link at the path, to this (missing) target
  };
  const Case cases[] = {
      {"no file", std::nullopt},
      {"a link to nothing", "elsewhere/brivane.json"},
      {"a link to a file in a missing folder", "/nonexistent-brivane-folder/brivane.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempHome home;
    if (c.link_to) {
      fs::create_directories(brivane::config_path().parent_path());
      fs::create_symlink(*c.link_to, brivane::config_path());
    }
    testing_support::LogCapture logs;
    EXPECT_EQ(Config::load(), Config{});
    EXPECT_TRUE(logs.contains("No config found, using defaults"));
    EXPECT_FALSE(fs::exists(brivane::config_path()));
    EXPECT_EQ(fs::is_symlink(brivane::config_path()), c.link_to.has_value());
  }
}

// `expected` is compared only when `ok` is true.
struct LoadCase {
  const char* name;
  std::string text;
  bool ok;
  Config expected{};
};

TEST(ConfigLoad, Table) {
  Config port;
  port.gateway_port = 18800;
  Config prefs;
  prefs.user_preferences.scenario = "coding";
  Config nulls;
  Config full;
  full.active_version = "1.2.3";
  full.previous_version = "1.2.2";
  // Zero is accepted for both the port and the interval.
  full.gateway_port = 0;
  full.auto_start = false;
  full.log_dir = "/tmp/logs";
  full.manifest_url = "https://example.test/m.json";
  full.update_check_interval_hours = 0;
  full.update_check_enabled = false;

  // Unknown keys are ignored at every depth, and null is allowed only for optional fields. A wrong
  // type, a value out of range, a duplicate key, a non-object root, an empty or truncated
  // document, or trailing text fails the whole load.
  const LoadCase cases[] = {
      {"empty object", "{}", true, Config{}},
      {"unknown keys at every level", R"({"gateway_port":18800,"foo":[1,{"x":null}],"user_preferences":{"bar":1}})",
       true, port},
      {"scenario only", R"({"user_preferences":{"scenario":"coding"}})", true, prefs},
      {"null optionals",
       R"({"previous_version":null,"log_dir":null,"manifest_url":null,"user_preferences":{"scenario":null,"llm_provider":null}})",
       true, nulls},
      {"every key", R"({"active_version":"1.2.3","previous_version":"1.2.2","gateway_port":0,"auto_start":false,
         "log_dir":"/tmp/logs","manifest_url":"https://example.test/m.json","update_check_interval_hours":0,
         "update_check_enabled":false})",
       true, full},
      {"port above range", R"({"gateway_port":70000})", false},
      {"negative port", R"({"gateway_port":-1})", false},
      {"fractional port", R"({"gateway_port":18789.5})", false},
      {"port as string", R"({"gateway_port":"18789"})", false},
      {"null boolean", R"({"auto_start":null})", false},
      {"null non-optional text", R"({"active_version":null})", false},
      {"negative interval", R"({"update_check_interval_hours":-6})", false},
      {"preferences not an object", R"({"user_preferences":"x"})", false},
      {"duplicate key", R"({"gateway_port":1,"gateway_port":2})", false},
      {"array", "[]", false},
      {"empty file", "", false},
      {"trailing text", "{} junk", false},
      {"truncated", R"({"gateway_port":)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempHome home;
    write_config(c.text);
    if (c.ok) {
      testing_support::LogCapture logs;
      EXPECT_EQ(Config::load(), c.expected);
      ASSERT_TRUE(logs.contains("Config loaded"));
      EXPECT_EQ(logs.records().back().field("path"), brivane::config_path().string());
    } else {
      // Each parse failure yields exactly two messages: the path line, then a parser message
      // giving line and column.
      auto chain = load_error();
      ASSERT_EQ(chain.size(), 2u);
      EXPECT_EQ(chain[0], "Failed to parse " + brivane::config_path().string());
      EXPECT_NE(chain[1].find("line"), std::string::npos) << chain[1];
      EXPECT_NE(chain[1].find("column"), std::string::npos) << chain[1];
    }
  }
}

// A wrong shape names the record it was meant to fill, at the top level or nested.
TEST(ConfigLoad, TypeErrorsNameTheRecord) {
  testing_support::TempHome home;
  write_config("[]");
  EXPECT_NE(load_error().at(1).find("struct Config"), std::string::npos);
  write_config(R"({"user_preferences":[]})");
  EXPECT_NE(load_error().at(1).find("struct UserPreferences"), std::string::npos);
}

TEST(ConfigLoad, UnreadableFileIsAReadError) {
  testing_support::TempHome home;
  // A directory at the file's path cannot be read as a file.
  fs::create_directories(brivane::config_path());  // a directory where the file should be
  auto chain = load_error();
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0], "Failed to read " + brivane::config_path().string());
  write_config("");
  // Removes the empty directory, so the path can be written as a file.
  fs::remove(brivane::config_path());
  // A 0xFF byte is not valid UTF-8, so load reports it as a read error, not a parse error.
  write_config("{\"active_version\":\"\xff\"}");
  chain = load_error();
  ASSERT_FALSE(chain.empty());
  EXPECT_EQ(chain[0], "Failed to read " + brivane::config_path().string());
  fs::remove(brivane::config_path());
  // A link to a device is refused as "not a regular file" before anything is read from it.
  fs::create_symlink("/dev/zero", brivane::config_path());
  EXPECT_EQ(load_error(),
            (std::vector<std::string>{"Failed to read " + brivane::config_path().string(), "not a regular file"}));
}

TEST(ConfigSave, DefaultLayoutIsExact) {
  // Two-space indent, a fixed key order, null for unset optionals, no manifest_url line while it
  // is unset, and no trailing newline.
  EXPECT_EQ(Config::serialize(Config{}),
            "{\n"
            "  \"active_version\": \"latest\",\n"
            "  \"previous_version\": null,\n"
            "  \"gateway_port\": 18789,\n"
            "  \"auto_start\": true,\n"
            "  \"log_dir\": null,\n"
            "  \"user_preferences\": {\n"
            "    \"scenario\": null,\n"
            "    \"llm_provider\": null\n"
            "  },\n"
            "  \"update_check_interval_hours\": 6,\n"
            "  \"update_check_enabled\": true\n"
            "}");
}

TEST(ConfigSave, ManifestUrlSitsBeforeTheInterval) {
  Config config;
  // Once set, manifest_url appears between user_preferences and the interval, with embedded quotes
  // escaped.
  config.manifest_url = "https://u.test/\"m\".json";
  config.user_preferences.llm_provider = "local";
  config.log_dir = "/l";
  std::string text = Config::serialize(config);
  EXPECT_NE(text.find("    \"llm_provider\": \"local\"\n  },\n  \"manifest_url\": \"https://u.test/\\\"m\\\".json\",\n"
                      "  \"update_check_interval_hours\": 6"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"log_dir\": \"/l\""), std::string::npos);
}

TEST(ConfigSave, RoundTripDropsUnknownKeysAtomicallyWith0600) {
  // The unknown key is dropped on save. The result has no trailing newline and loads back equal,
  // with permissions 0600.
  testing_support::TempHome home;
  write_config(R"({"gateway_port":18800,"foreign":true})");
  Config config = Config::load();
  testing_support::LogCapture logs;
  Config::save(config);
  EXPECT_TRUE(logs.contains("Config saved"));
  std::string text = guardian_core::read_file(brivane::config_path());
  EXPECT_EQ(text.find("foreign"), std::string::npos);
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(Config::load(), config);
  struct stat st{};
  ASSERT_EQ(stat(brivane::config_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file is left beside it.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(brivane::config_path().parent_path())) ++entries;
  // A single directory entry shows no temporary file is left beside the config.
  EXPECT_EQ(entries, 1u);
}

// save creates the missing base directory before writing.
TEST(ConfigSave, CreatesTheBaseDirectory) {
  testing_support::TempHome home;
  ASSERT_FALSE(fs::exists(home.base_dir()));
  Config::save(Config{});
  EXPECT_TRUE(fs::exists(brivane::config_path()));
}

}  // namespace
