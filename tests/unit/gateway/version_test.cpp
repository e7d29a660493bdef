/*
 * Exercises the runtime-version helpers. parse_version turns a name into one unsigned piece per
 * dot-separated part. compare_runtime_versions orders names by those lists and then by their
 * bytes. resolve_runtime_dir maps "latest" to the highest real folder below runtime/ and joins any
 * other single folder name. switch_version checks a runtime folder before saving the new active
 * and previous versions into the config file. The filesystem tests each build a TempHome and
 * create folders below its base_dir(), and the SwitchVersion fixture also captures stdout and log
 * records so one call's printed line, log fields and saved file can all be checked.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "host/daemon_config.hpp"
#include "guardian_core/util/error.hpp"
#include "guardian_core/util/fs.hpp"
#include "log_capture.hpp"
#include "temp_home.hpp"
#include "gateway/version.hpp"

namespace {

namespace fs = std::filesystem;
using brivane::compare_runtime_versions;
using brivane::Config;
using brivane::parse_version;
using brivane::resolve_runtime_dir;

// The cases pin down the piece rules. A piece that is empty, holds a non-digit, starts with space
// or '-', has more than one leading '+', or passes 4294967295 reads as 0, and leading zeros are
// dropped. For example "r2.1" gives 0 for "r2" and 1 for "1", so {0, 1}. An empty name still
// yields one piece, {0}, so the list is never empty.
TEST(ParseVersion, OneNumberPerPieceAndZeroForAnythingElse) {
  struct Case {
    std::string name;
    std::vector<std::uint32_t> list;
  };
  const Case cases[] = {
      {"1.10.0", {1, 10, 0}},
      {"r2.1", {0, 1}},
      {"2.0.0-beta", {2, 0, 0}},
      {"1..3", {1, 0, 3}},
      {"", {0}},
      {"latest", {0}},
      {".hidden", {0, 0}},
      {"+3", {3}},
      {"1.+2", {1, 2}},
      {"+", {0}},
      {"++1", {0}},
      {"-1", {0}},
      {" 1", {0}},
      {"007", {7}},
      {"4294967295", {4294967295u}},
      {"4294967296", {0}},                     // one past the largest piece
      {"99999999999999999999.1", {0, 1}},      // far past it
      {"1.", {1, 0}},
  };
  // The name is quoted in the failure text so that empty and space-led names stay visible.
  for (const auto& c : cases) EXPECT_EQ(parse_version(c.name), c.list) << '"' << c.name << '"';
}

// Lists are compared piece by piece, and a list that is a prefix of another is lower. Only when
// the lists are equal do the raw names decide. "1.02" and "1.2" both give {1, 2}, and byte '0'
// sorts before '2', so "1.02" is lower.
TEST(CompareRuntimeVersions, ListsFirstThenTheNamesBytes) {
  struct Case {
    std::string lower;
    std::string higher;
  };
  const Case cases[] = {
      {"1.2", "1.10"},
      {"1.9.9", "1.10.0"},
      {"1.2", "1.2.0"},             // a prefix list is lower
      {"1.02", "1.2"},              // equal lists: byte order of the names
      {"2.0.0", "2.0.0-beta"},      // equal lists, the shorter name is a prefix
      {"next", "1.0"},              // "next" reads as 0
      {"+3", "3"},                  // equal lists; '+' sorts before '3'
      {"4294967296", "1"},          // an overflowing piece counts as 0
      {"latest", "0.0.1"},
      {"\xEF\xBF\xBD", "\xFF" "a"},  // ill-formed bytes compare as U+FFFD
  };
  for (const auto& c : cases) {
    // Each pair is checked in both directions so that a comparison always returning less cannot
    // pass.
    EXPECT_EQ(compare_runtime_versions(c.lower, c.higher), std::strong_ordering::less) << c.lower << " " << c.higher;
    EXPECT_EQ(compare_runtime_versions(c.higher, c.lower), std::strong_ordering::greater) << c.lower;
  }
  EXPECT_EQ(compare_runtime_versions("1.0", "1.0"), std::strong_ordering::equal);
  // Two different byte strings compare equal here, so equal ordering does not mean the names are
  // identical.
  EXPECT_EQ(compare_runtime_versions("\xFF", "\xEF\xBF\xBD"), std::strong_ordering::equal);
}

void make_dir(const fs::path& p) { fs::create_directories(p); }
// Parent folders are created first so a file can be placed at any depth. Binary mode writes the
// text bytes unchanged, and the default text gives an empty file.
void make_file(const fs::path& p, const std::string& text = "") {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// In the "hidden folders" case ".5" gives {0, 5} and beats {0, 1}. In the "only files" case no
// folder qualifies, so the result is the fallback runtime/latest. The link named "9.0" would
// outrank "1.0" by number but is skipped.
TEST(ResolveRuntimeDir, LatestIsTheHighestRealFolder) {
  struct Case {
    std::string what;
    std::vector<std::string> folders;
    std::vector<std::string> files;
    std::vector<std::pair<std::string, std::string>> links;  // name -> target folder
    std::string expected;                                     // a folder name below runtime/
  };
  const Case cases[] = {
      {"numeric order", {"1.2.0", "1.10.0", "1.9.9"}, {}, {}, "1.10.0"},
      {"longer list", {"1.2", "1.2.0"}, {}, {}, "1.2.0"},
      {"tie by name", {"1.02", "1.2"}, {}, {}, "1.2"},
      {"suffix", {"2.0.0", "2.0.0-beta"}, {}, {}, "2.0.0-beta"},
      {"non-numeric", {"next", "1.0"}, {}, {}, "1.0"},
      {"hidden folders take part", {".5", "0.1"}, {}, {}, ".5"},
      {"a folder named latest reads as 0", {"latest", "0.0.1"}, {}, {}, "0.0.1"},
      {"files are not runtimes", {"1.0"}, {"9.0"}, {}, "1.0"},
      {"only files", {}, {"1.0", "2.0"}, {}, "latest"},
      {"a link to a folder is never chosen", {"1.0"}, {}, {{"9.0", "1.0"}}, "1.0"},
  };
  for (const auto& c : cases) {
    // Each case gets its own TempHome, so runtime/ holds only that case's entries.
    testing_support::TempHome home;
    fs::path root = home.base_dir() / "runtime";
    make_dir(root);
    for (const auto& f : c.folders) make_dir(root / f);
    for (const auto& f : c.files) make_file(root / f);
    // The link is made at root/name and points at root/target.
    for (const auto& [name, target] : c.links) fs::create_directory_symlink(root / target, root / name);
    EXPECT_EQ(resolve_runtime_dir("latest"), root / c.expected) << c.what;
  }
}

// Both an absent runtime/ and one holding only a link fall back to the same path, which the helper
// does not create.
TEST(ResolveRuntimeDir, LatestWithoutAnyRuntimeIsRuntimeLatest) {
  testing_support::TempHome home;
  fs::path expected = home.base_dir() / "runtime" / "latest";
  EXPECT_EQ(resolve_runtime_dir("latest"), expected);  // no runtime folder at all
  make_dir(home.base_dir() / "runtime");
  // The link target lies outside the home, and the name "5.0" would rank first if links were
  // counted.
  fs::create_directory_symlink("/tmp", home.base_dir() / "runtime" / "5.0");
  EXPECT_EQ(resolve_runtime_dir("latest"), expected);  // only a link
  EXPECT_FALSE(fs::exists(expected));                  // nothing is created
}

// The Config overload uses active_version. A named version is joined as given, even when that
// folder does not exist.
TEST(ResolveRuntimeDir, NamedVersionIsJoinedWithoutExistenceCheck) {
  testing_support::TempHome home;
  Config config;
  config.active_version = "1.0.0";
  EXPECT_EQ(resolve_runtime_dir(config), home.base_dir() / "runtime" / "1.0.0");
  EXPECT_EQ(resolve_runtime_dir("Latest"), home.base_dir() / "runtime" / "Latest");  // only "latest" is special
  // A new higher folder is seen by the next call.
  make_dir(home.base_dir() / "runtime" / "1.0");
  EXPECT_EQ(resolve_runtime_dir("latest"), home.base_dir() / "runtime" / "1.0");
  make_dir(home.base_dir() / "runtime" / "2.0");
  EXPECT_EQ(resolve_runtime_dir("latest"), home.base_dir() / "runtime" / "2.0");
}

TEST(ResolveRuntimeDir, VersionThatIsNoSingleFolderNameIsRefused) {
  testing_support::TempHome home;
  // The NUL case is built with an explicit length of 3 so the bytes after the NUL are kept. Every
  // entry is either empty, a dot name, or contains a separator.
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "../..", "../x", "a/b", "/", "/etc", std::string("a\0b", 3)}) {
    try {
      resolve_runtime_dir(bad);
      // ADD_FAILURE records the acceptance without leaving the loop, so every bad value is still
      // tried.
      ADD_FAILURE() << "accepted \"" << bad << '"';
    } catch (const guardian_core::Error& e) {
      // Only the thrown guardian_core::Error is caught; any other exception type fails the test.
      EXPECT_NE(std::string(e.what()).find("a version must be a single folder name"), std::string::npos) << e.what();
    }
  }
}

class SwitchVersion : public ::testing::Test {
 protected:
  testing_support::TempHome home;
  testing_support::LogCapture logs;
  // home is declared before runtime, so its base_dir() is ready when this member is initialised.
  fs::path runtime = home.base_dir() / "runtime";

  // The default file set is the three files whose absence the failure cases report.
  void make_runtime(const std::string& version, std::vector<std::string> files = {"node", "openclaw.mjs",
                                                                                  "package.json"}) {
    make_dir(runtime / version);
    for (const auto& f : files) make_file(runtime / version / f);
  }

  // Runs the command; returns its error chain (empty on success) and what it printed.
  std::pair<std::vector<std::string>, std::string> run(const Config& config, const std::string& version) {
    // Capture starts before the call, and GetCapturedStdout runs after the catch, so capture is
    // ended even when switch_version throws.
    testing::internal::CaptureStdout();
    std::vector<std::string> chain;
    try {
      brivane::switch_version(config, version);
    } catch (const std::exception& e) {
      // error[0] is the message the tests compare against; deeper entries carry the causes.
      chain = guardian_core::error_chain(e);
    }
    return {chain, testing::internal::GetCapturedStdout()};
  }
};

TEST_F(SwitchVersion, RecordsTheNewAndThePreviousVersion) {
  make_runtime("1.3.0");
  Config config;
  // A non-default port checks that saving keeps fields the switch does not touch. The expected
  // "from latest" shows that a default Config has "latest" as its active version.
  config.gateway_port = 18800;
  auto [error, out] = run(config, "1.3.0");
  // The streamed error[0] is only evaluated when the assertion fails, which is exactly when the
  // chain is non-empty.
  ASSERT_TRUE(error.empty()) << error[0];
  EXPECT_EQ(out, "✅ Switched from latest to 1.3.0\n");
  Config saved = Config::load();
  EXPECT_EQ(saved.active_version, "1.3.0");
  EXPECT_EQ(saved.previous_version, "latest");
  EXPECT_EQ(saved.gateway_port, 18800);
  ASSERT_TRUE(logs.contains("Switched runtime version"));
  // Every matching record is checked, not just the first.
  for (const auto& r : logs.records()) {
    if (r.message != "Switched runtime version") continue;
    EXPECT_EQ(r.target, "brivane_daemon::version");
    EXPECT_EQ(r.field("from"), "latest");
    EXPECT_EQ(r.field("to"), "1.3.0");
  }

  // Switching to the version already active is fine; the previous one becomes the same text.
  auto [again, out2] = run(saved, "1.3.0");
  ASSERT_TRUE(again.empty());
  EXPECT_EQ(out2, "✅ Switched from 1.3.0 to 1.3.0\n");
  EXPECT_EQ(Config::load().previous_version, "1.3.0");
}

TEST_F(SwitchVersion, FailuresLeaveBrivaneJsonByteIdentical) {
  // The file carries an unknown key and hand-made spacing, and a rewrite would not keep these.
  // Comparing bytes therefore proves that no failure path writes the file.
  const std::string original = "{\"active_version\": \"1.0.0\", \"gateway_port\": 18790, \"unknown\": [1, 2]}";
  make_file(brivane::config_path(), original);
  Config config = Config::load();
  // Each of these three runtimes lacks exactly one required file, and the message must name that
  // file.
  make_runtime("1.3.0", {"node", "openclaw.mjs"});
  make_runtime("1.4.0", {"openclaw.mjs", "package.json"});
  make_runtime("1.5.0", {"node", "package.json"});
  // This complete runtime sits beside the home's base folder, so it is reachable only by climbing
  // out with "..".
  make_dir(home.path() / "outside");
  for (const auto& f : {"node", "openclaw.mjs", "package.json"}) make_file(home.path() / "outside" / f);

  struct Case {
    std::string version;
    std::string message;
  };
  const Case cases[] = {
      {"9.9.9", "Version 9.9.9 not found at " + (runtime / "9.9.9").string()},
      {"latest", "Version latest not found at " + (runtime / "latest").string()},  // "latest" is not resolved
      {"1.3.0", "Version 1.3.0 is missing critical file: package.json"},
      {"1.4.0", "Version 1.4.0 is missing critical file: node"},
      {"1.5.0", "Version 1.5.0 is missing critical file: openclaw.mjs"},
      {"../../../../outside", ""},  // a complete runtime, but outside runtime/
      {"..", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto [error, out] = run(config, c.version);
    ASSERT_FALSE(error.empty()) << c.version;
    if (!c.message.empty()) {
      EXPECT_EQ(error[0], c.message);
    } else {
      EXPECT_NE(error[0].find("a version must be a single folder name"), std::string::npos) << error[0];
    }
    // A failed switch prints nothing.
    EXPECT_EQ(out, "") << c.version;
    EXPECT_EQ(guardian_core::read_file(brivane::config_path()), original) << c.version;
  }
  EXPECT_FALSE(logs.contains("Switched runtime version"));
}

TEST_F(SwitchVersion, SaveFailureFailsTheCommand) {
  // The runtime is complete, so the save is the only step left to fail.
  make_runtime("1.3.0");
  make_dir(brivane::config_path());  // a folder where the file should be: the rename over it fails
  auto [error, out] = run(Config{}, "1.3.0");
  ASSERT_FALSE(error.empty());
  EXPECT_NE(error[0].find("os error"), std::string::npos) << error[0];
  EXPECT_EQ(out, "");
}

}  // namespace
