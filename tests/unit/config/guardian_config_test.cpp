/*
 * Tests loading and saving guardian.toml in the config folder of a temporary home. A missing file
 * is created with the defaults in a fixed layout and mode 0600, and the creation is logged; a
 * present file is parsed, absent keys take defaults, unknown keys are ignored and the file is
 * never rewritten by loading. Every failure is checked as an error chain: an outer line naming the
 * action and path, then the underlying cause. Saving replaces the whole file, escapes strings so
 * they cannot add keys or tables, and leaves only the one file in the folder.
 */
#include <gtest/gtest.h>

#include "chain_of.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "guardian_core/util/error.hpp"
#include "guardian_core/util/fs.hpp"
#include "guardian_core/config/guardian_config.hpp"
#include "log_capture.hpp"
#include "temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using guardian_core::GuardianConfig;
using guardian_core::GuardianMode;

// The exact text for the defaults, compared both after loading a missing file and after saving
// GuardianConfig{}, so both paths must agree on key order, blank lines and float forms such as
// 85.0.
constexpr std::string_view kDefaultFile =
    "guardian_mode = \"Repair\"\n"
    "\n"
    "[ws]\n"
    "port = 18789\n"
    "max_reconnect_delay_secs = 60\n"
    "http_base_url = \"http://localhost:18789/api\"\n"
    "\n"
    "[health]\n"
    "l0_interval_secs = 30\n"
    "l1_interval_secs = 10\n"
    "l2_interval_secs = 15\n"
    "l3_interval_secs = 60\n"
    "ram_warn_pct = 85.0\n"
    "disk_warn_bytes = 1073741824\n"
    "cpu_warn_pct = 90.0\n"
    "\n"
    "[backup]\n"
    "git_enabled = false\n"
    "snapshot_enabled = false\n"
    "snapshot_interval_hours = 6\n"
    "\n"
    "[logging]\n"
    "level = \"info\"\n"
    "json = true\n"
    "rotate_days = 7\n"
    "\n"
    "[brain]\n"
    "local_only = false\n"
    "circuit_breaker_threshold = 5\n"
    "circuit_breaker_half_open_secs = 30\n";

class GuardianConfigFile : public ::testing::Test {
 protected:
  // Tests that need the folder absent remove it themselves.
  void SetUp() override { guardian_core::create_dirs(base / "config"); }

  void write(std::string_view text) { std::ofstream(path, std::ios::binary) << text; }
  std::string contents() const { return guardian_core::read_file(path); }
  // load_or_create takes the base folder, not the file path; the file is always
  // config/guardian.toml under it.
  GuardianConfig load() const { return GuardianConfig::load_or_create(base); }

  // The error chain of a call that must fail.
  static std::vector<std::string> failure(const std::function<void()>& call) {
    // chain_of gives an empty chain when the call did not throw; the empty chain is still returned
    // so the caller's comparison reports the mismatch as well.
    std::vector<std::string> chain = testing_support::chain_of(call);
    if (chain.empty()) ADD_FAILURE() << "did not fail";
    return chain;
  }

  testing_support::TempHome home;
  // Members are initialised in declaration order, so home must stay above base and path, which are
  // built from it.
  fs::path base = home.base_dir();
  fs::path path = base / "config" / "guardian.toml";
};

// Masks with 0777 so the file type bits drop out; a failed stat is recorded and leaves the zeroed
// struct, giving 0.
mode_t file_mode(const fs::path& p) {
  struct stat info {};
  EXPECT_EQ(::stat(p.c_str(), &info), 0);
  return info.st_mode & 0777;
}

TEST_F(GuardianConfigFile, MissingFileIsCreatedWithTheDefaultsLayout) {
  testing_support::LogCapture capture;
  // A missing file yields a config equal to a default-constructed one.
  EXPECT_EQ(load(), GuardianConfig{});
  EXPECT_EQ(contents(), kDefaultFile);
  EXPECT_EQ(file_mode(path), 0600u);
  ASSERT_TRUE(capture.contains("Created default configuration"));
  auto records = capture.records();
  // The creation record must be the last one captured, with the file's path in its path field.
  EXPECT_EQ(records.back().target, "guardian_core::config");
  EXPECT_EQ(records.back().field("path"), path.string());
}

TEST_F(GuardianConfigFile, MissingConfigFolderFailsToWriteTheDefaults) {
  // Without the config folder, writing the defaults fails with ENOENT, wrapped in a line naming
  // the target path.
  fs::remove(base / "config");
  EXPECT_EQ(failure([&] { load(); }),
            (std::vector<std::string>{"Failed to write default config to " + path.string(),
                                      "No such file or directory (os error 2)"}));
}

struct LoadCase {
  const char* name;
  const char* text;
  // Mutates a default-constructed config into the value the case expects, so each case states only
  // what differs.
  std::function<void(GuardianConfig&)> expect;  // applied to the defaults
};

TEST_F(GuardianConfigFile, ReadsWhatIsThereAndDefaultsTheRest) {
  // The cases cover an empty file, a lone key, a table missing one optional key, integers accepted
  // for float fields, ignored extras, positional arrays filled in field order and inline tables
  // matched by key name.
  const LoadCase cases[] = {
      {"empty file", "", [](GuardianConfig&) {}},
      {"mode only", "guardian_mode = \"Autonomous\"\n",
       [](GuardianConfig& c) { c.guardian_mode = GuardianMode::Autonomous; }},
      {"backup without remote",
       "[backup]\ngit_enabled = true\nsnapshot_enabled = true\nsnapshot_interval_hours = 2\n",
       [](GuardianConfig& c) {
         // git_remote_url is absent from this text and keeps its default.
         c.backup.git_enabled = true;
         c.backup.snapshot_enabled = true;
         c.backup.snapshot_interval_hours = 2;
       }},
      {"integer for a float",
       "[health]\nl0_interval_secs = 1\nl1_interval_secs = 2\nl2_interval_secs = 3\nl3_interval_secs = 4\n"
       "ram_warn_pct = 80\ndisk_warn_bytes = 0\ncpu_warn_pct = 99.5\n",
       [](GuardianConfig& c) { c.health = {1, 2, 3, 4, 80.0, 0, 99.5}; }},
      {"unknown table and keys ignored",
       "extra_top = [1, \"x\"]\n[extra]\nanything = true\n[ws]\nport = 1\nmax_reconnect_delay_secs = 2\n"
       "http_base_url = \"u\"\nsurplus = {a = 1}\n",
       [](GuardianConfig& c) { c.ws = {1, 2, "u"}; }},
      {"positional array and inline table",
       "ws = [65535, 0, \"http://127.0.0.1:4000/api\"]\nbrain = {circuit_breaker_half_open_secs = 9, "
       "local_only = true, circuit_breaker_threshold = 4294967295}\n",
       [](GuardianConfig& c) {
         // Positional ws fields go in the order port, max_reconnect_delay_secs, http_base_url;
         // 65535 is the largest u16 and is accepted.
         c.ws = {65535, 0, "http://127.0.0.1:4000/api"};
         // The inline table lists its keys out of order yet maps by name; 4294967295 is the
         // largest u32 and is accepted.
         c.brain = {true, 4294967295u, 9};
       }},
      {"positional backup carries the remote", "backup = [true, \"git@example:r.git\", false, 1]\n",
       [](GuardianConfig& c) { c.backup = {true, "git@example:r.git", false, 1}; }},
  };
  for (const auto& c : cases) {
    // Each case overwrites the file, and the second check shows that loading wrote nothing back
    // even when keys were defaulted.
    write(c.text);
    GuardianConfig expected;
    c.expect(expected);
    EXPECT_EQ(load(), expected) << c.name;
    EXPECT_EQ(contents(), c.text) << c.name << ": loading never writes";
  }
}

struct ErrorCase {
  const char* text;
  // A substring expected in the cause, since only some causes carry a line and column.
  const char* cause;
};

// Any bad value rejects the whole file rather than defaulting that key. A table that is present
// must hold all of its fields, even though a table that is absent is defaulted. Integers are
// range-checked against their field's width, variant names match case, and positional arrays must
// have exactly as many elements as the struct has fields.
TEST_F(GuardianConfigFile, RejectsBadFilesWhole) {
  const ErrorCase cases[] = {
      {"[health]\nl1_interval_secs = 5\n", "missing field `l0_interval_secs` in `health` at line 1 column 1"},
      {"[logging]\n", "missing field `level` in `logging`"},
      {"[ws]\nport = 70000\nmax_reconnect_delay_secs = 1\nhttp_base_url = \"u\"\n",
       "invalid value: integer `70000`, expected u16 in `ws.port` at line 2 column 8"},
      {"[logging]\nlevel = \"info\"\njson = true\nrotate_days = -1\n",
       "invalid value: integer `-1`, expected u64 in `logging.rotate_days`"},
      {"brain = [false, 4294967296, 1]\n", "invalid value: integer `4294967296`, expected u32 in `brain[1]`"},
      {"guardian_mode = \"repair\"\n",
       "unknown variant `repair`, expected one of `Observe`, `Repair`, `Recover`, `Autonomous` in `guardian_mode`"},
      {"guardian_mode = 1\n", "invalid type: integer `1`, expected enum GuardianMode"},
      {"ws = [1, 2]\n", "invalid length 2, expected struct WsConfig with 3 elements"},
      {"ws = [1, 2, \"u\", 4]\n", "invalid length 4, expected struct WsConfig with 3 elements"},
      {"backup = [true, false, 1]\n", "invalid type: boolean `false`, expected a string in `backup[1]`"},
      {"health = []\n", "invalid length 0, expected struct HealthConfig with 7 elements"},
      {"ws = 5\n", "invalid type: integer `5`, expected struct WsConfig in `ws`"},
      {"logging = \"info\"\n", "invalid type: string \"info\", expected struct LogConfig"},
      {"[ws]\nport = \"18789\"\n", "invalid type: string \"18789\", expected u16 in `ws.port`"},
      {"[ws]\nport = 1.5\n", "invalid type: floating point `1.5`, expected u16"},
      {"[brain]\nlocal_only = 0\n", "invalid type: integer `0`, expected a boolean in `brain.local_only`"},
      {"[logging]\nlevel = 3\njson = true\nrotate_days = 1\n", "invalid type: integer `3`, expected a string"},
      {"[health]\nl0_interval_secs = 1\nl1_interval_secs = 2\nl2_interval_secs = 3\nl3_interval_secs = 4\n"
       "ram_warn_pct = \"80\"\ndisk_warn_bytes = 0\ncpu_warn_pct = 1.0\n",
       "invalid type: string \"80\", expected f64 in `health.ram_warn_pct`"},
  };
  for (const auto& c : cases) {
    write(c.text);
    auto chain = failure([&] { load(); });
    // Exactly two links: the parse context naming the file, then the cause.
    ASSERT_EQ(chain.size(), 2u) << c.text;
    EXPECT_EQ(chain[0], "Failed to parse " + path.string());
    EXPECT_NE(chain[1].find(c.cause), std::string::npos) << "got: " << chain[1];
  }
}

// Repeated keys, a repeated table header, an unclosed header and an unterminated string are syntax
// errors, and each cause carries its position.
TEST_F(GuardianConfigFile, MalformedTomlAndRepeatedKeysFailWithTheirPosition) {
  const char* texts[] = {
      "[ws]\nport = 1\nport = 2\n",
      "guardian_mode = \"Repair\"\nguardian_mode = \"Observe\"\n",
      "[ws]\nport = 1\nmax_reconnect_delay_secs = 1\nhttp_base_url = \"u\"\n[ws]\n",
      "[ws\n",
      "guardian_mode = \"Repair\n",
  };
  for (const char* text : texts) {
    write(text);
    auto chain = failure([&] { load(); });
    ASSERT_EQ(chain.size(), 2u) << text;
    EXPECT_EQ(chain[0], "Failed to parse " + path.string());
    EXPECT_NE(chain[1].find(" at line "), std::string::npos) << chain[1];
  }
}

TEST_F(GuardianConfigFile, UnreadableFilesFailToRead) {
  // A byte that is not valid UTF-8 fails while reading, before parsing, so the outer line says
  // "read" and not "parse".
  write("guardian_mode = \"\xff\"\n");
  EXPECT_EQ(failure([&] { load(); }),
            (std::vector<std::string>{"Failed to read " + path.string(), "stream did not contain valid UTF-8"}));
  fs::remove(path);
  fs::create_directory(path);
  // A directory at the name fails with EISDIR, error 21.
  EXPECT_EQ(failure([&] { load(); }),
            (std::vector<std::string>{"Failed to read " + path.string(), "Is a directory (os error 21)"}));
  // Nothing at the name holds the start-up: a FIFO or a device is refused before a byte is read, a huge file
  // at the bound.
  fs::remove(path);
  // Opening a FIFO for reading blocks until a writer appears, so refusal has to come from a
  // file-type check made before opening for reading.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_EQ(failure([&] { load(); }),
            (std::vector<std::string>{"Failed to read " + path.string(), "not a regular file"}));
  fs::remove(path);
  // The symlink is followed, and its target, a character device, is what gets refused.
  fs::create_symlink("/dev/urandom", path);
  EXPECT_EQ(failure([&] { load(); }),
            (std::vector<std::string>{"Failed to read " + path.string(), "not a regular file"}));
  fs::remove(path);
  write("");
  // resize_file makes a sparse file one byte past the limit, so the bound is tested without
  // writing 16 MiB of data.
  fs::resize_file(path, guardian_core::kMaxReadBytes + 1);
  EXPECT_EQ(failure([&] { load(); }),
            (std::vector<std::string>{"Failed to read " + path.string(),
                                      "file is larger than the limit of 16 MiB (16777216 bytes)"}));
}

TEST_F(GuardianConfigFile, SaveRoundTripsEveryValueAndDropsUnknownKeys) {
  write("extra = 1\n[health]\nl0_interval_secs = 30\nl1_interval_secs = 10\nl2_interval_secs = 15\n"
        "l3_interval_secs = 60\nram_warn_pct = 80\ndisk_warn_bytes = 1073741824\ncpu_warn_pct = 90\nnoise = 2\n");
  // The file has one table plus stray keys; everything else comes from defaults.
  GuardianConfig loaded = load();
  loaded.save(base);
  std::string expected(kDefaultFile);
  // The replaced span is the 19 characters of "ram_warn_pct = 85.0"; the integer 80 comes back as
  // the float 80.0, and both unknown keys are gone.
  expected.replace(expected.find("ram_warn_pct = 85.0"), 19, "ram_warn_pct = 80.0");
  EXPECT_EQ(contents(), expected);

  GuardianConfig config;
  config.guardian_mode = GuardianMode::Observe;
  // Texts that would end the string early or add keys and tables of their own if written unescaped.
  config.ws.http_base_url = "http://x/\"\n[brain]\nlocal_only = true\n\\\t\r\b\f\x01\x1f\x7f é 🛡";
  config.backup.git_remote_url = "\"\"\" ''' # not a comment";
  // The length argument keeps the embedded NUL, which must be escaped and read back.
  config.logging.level = std::string("nul\0inside", 10);
  config.health.ram_warn_pct = 1e20;
  config.health.cpu_warn_pct = 0.1;
  config.ws.port = 0;
  // The largest signed 64-bit value, which is as far as a TOML integer reaches, even though the
  // field is unsigned.
  config.health.disk_warn_bytes = UINT64_C(9223372036854775807);
  config.save(base);
  EXPECT_EQ(load(), config);

  std::string text = contents();
  // Large floats are written in exponent form and still read back as floats.
  EXPECT_NE(text.find("ram_warn_pct = 1.0e+20\n"), std::string::npos) << text;
  // git_remote_url is written directly after git_enabled, even though the default file omits it.
  EXPECT_NE(text.find("git_enabled = false\ngit_remote_url = "), std::string::npos) << text;
  // The first and last occurrence match only if the header appears once, so the URL's text added
  // no table.
  EXPECT_EQ(text.find("\n[brain]\n"), text.rfind("\n[brain]\n")) << "one brain table only";
}

TEST_F(GuardianConfigFile, SaveReplacesTheFileWithMode0600AndLeavesNoTemporaries) {
  // The old file neither parses nor has mode 0600; saving neither reads it nor keeps its mode.
  write("garbage that would not parse [");
  ::chmod(path.c_str(), 0644);
  GuardianConfig{}.save(base);
  EXPECT_EQ(contents(), kDefaultFile);
  EXPECT_EQ(file_mode(path), 0600u);
  // Exactly one entry in the folder, so no temporary file is left after the replacement.
  EXPECT_EQ(std::distance(fs::directory_iterator(base / "config"), fs::directory_iterator{}), 1);
}

TEST_F(GuardianConfigFile, SaveFailuresLeaveTheOldFile) {
  write(kDefaultFile);
  GuardianConfig config;
  // This level is not valid UTF-8, so saving fails on validation with a single-link chain and
  // leaves the old file as it was.
  config.logging.level = "\xc3(";
  auto chain = failure([&] { config.save(base); });
  ASSERT_EQ(chain.size(), 1u);
  EXPECT_EQ(chain[0], "Cannot write `logging.level` to guardian.toml: the text is not valid UTF-8");
  EXPECT_EQ(contents(), kDefaultFile);

  fs::remove_all(base / "config");
  // With the folder gone the write fails with ENOENT, wrapped in a line naming the path.
  EXPECT_EQ(failure([&] { GuardianConfig{}.save(base); }),
            (std::vector<std::string>{"Failed to write config to " + path.string(),
                                      "No such file or directory (os error 2)"}));
}

}  // namespace
