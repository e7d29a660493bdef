/*
 * Unit tests for the pack subsystem: parsing and loading the registry, listing installed packs,
 * checking capabilities, uninstalling, resolving encryption keys, decrypting, verifying
 * signatures, and the full download-and-unpack installation. Each PacksTest runs in a temporary
 * home with every pack-related environment variable unset by ScopedEnv objects, so results do not
 * depend on the shell running the suite. InstallTest adds a local HTTP server and rewrites the
 * registry file so each offered pack points at it. Failures are compared as chains of messages
 * from chain_of, outermost context first and the innermost cause last. install_pack is a
 * coroutine, so it is driven to completion through run_sync.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "host/daemon_config.hpp"
#include "chain_of.hpp"
#include "crypto_fixtures.hpp"
#include "guardian_core/util/error.hpp"
#include "guardian_core/util/fs.hpp"
#include "guardian_core/platform/process.hpp"
#include "http_test_server.hpp"
#include "log_capture.hpp"
#include "distribution/pack_crypto.hpp"
#include "distribution/packs.hpp"
#include "temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using brivane::PackInfo;
using nlohmann::json;
using Chain = std::vector<std::string>;
using Reply = testing_support::HttpTestServer::Reply;

// Every variable that key or signature lookup reads, cleared before each PacksTest. MY_PACK_KEY is
// here because the tests use it as the variable named by an `env:` key_source.
constexpr const char* kPackVariables[] = {"BRIVANE_PACK_SIGNING_PUBLIC_KEY_HEX", "BRIVANE_PACK_ENCRYPTION_KEY_B64",
                                          "BRIVANE_PACK_ENCRYPTION_KEY_HEX", "BRIVANE_PACK_ENCRYPTION_KEY",
                                          "MY_PACK_KEY"};

// Sets (or, with nullptr, unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  // Saves the current value before changing it, so the destructor can put back exactly what was
  // there, including "unset".
  ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
    // Copied into a std::string at once, because the pointer returned by getenv may be overwritten
    // by the setenv or unsetenv that follows.
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    // The final argument 1 overwrites an existing value; nullptr means remove the variable for the
    // scope.
    if (value != nullptr) setenv(name_.c_str(), value, 1);
    else unsetenv(name_.c_str());
  }
  // Restores the saved value, or removes the variable if it had none, so a case cannot leak
  // settings into the next one.
  ~ScopedEnv() {
    if (old_) setenv(name_.c_str(), old_->c_str(), 1);
    else unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  // Empty when the variable did not exist at construction.
  std::optional<std::string> old_;
};

using testing_support::chain_of;

// Runs one coroutine to completion on a private io_context and rethrows anything it threw, so
// EXPECT_THROW and chain_of see install_pack's errors as ordinary exceptions.
void run_sync(boost::asio::awaitable<void> task) {
  boost::asio::io_context io;
  // use_future turns the coroutine's result, including an exception, into a std::future.
  auto done = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  // run() must return before get() is called; on this single thread, calling get() first would
  // block with nothing left to drive the coroutine.
  io.run();
  // Rethrows the exception stored by the coroutine, if any.
  done.get();
}

// A throwaway HOME with none of the pack variables of the surrounding environment.
class PacksTest : public ::testing::Test {
 protected:
  // Unsets each listed variable; clean_ holds the guards until the fixture is destroyed, when the
  // outer values come back.
  PacksTest() {
    for (const char* name : kPackVariables) clean_.emplace_back(std::make_unique<ScopedEnv>(name, nullptr));
  }

  // The folder that pack commands read and write, inside the temporary home.
  fs::path packs() const { return home_.base_dir() / "packs"; }

  // Writes raw registry text, valid or not, so malformed-file cases can be set up as easily as
  // good ones.
  void write_registry(const std::string& text) {
    // Created here in case the base directory does not exist yet when the first command has not
    // run.
    fs::create_directories(home_.base_dir());
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before the next command reads it.
    std::ofstream(home_.base_dir() / "packs-registry.json", std::ios::binary) << text;
  }
  // Pretty-printed JSON, which the parser must accept like compact text.
  void write_entries(const json& entries) { write_registry(entries.dump(2)); }

  // Files left in the packs folder (the folder itself is created by every command).
  std::vector<std::string> packs_content() const {
    // Returns an empty list when the folder is missing, so callers need no existence check.
    std::vector<std::string> names;
    if (!fs::exists(packs())) return names;
    for (const auto& e : fs::directory_iterator(packs())) names.push_back(e.path().filename().string());
    // Sorted because directory_iterator gives no fixed order and the tests compare whole vectors.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Provides the private home that base_dir() and path() point into.
  testing_support::TempHome home_;
  // Destroyed with the fixture, restoring the variables cleared in the constructor.
  std::vector<std::unique_ptr<ScopedEnv>> clean_;
};

// Builds a registry row that has every required field. The default URL on loopback port 9 is only
// for tests that never download. sha256 is empty, and the capability is "cap_" plus the name, so
// entry("a") provides "cap_a".
json entry(const std::string& name, const std::string& url = "http://127.0.0.1:9/none") {
  return json{{"name", name},
              {"version", "1.0.0"},
              {"platform", "darwin-arm64"},
              {"size_mb", 1.5},
              {"sha256", ""},
              {"download_url", url},
              {"description", "A pack"},
              {"capabilities", json::array({"cap_" + name})}};
}

// --- Registry ---

TEST_F(PacksTest, RegistryReadsEveryFieldAndIgnoresForeignKeys) {
  // Fills every optional field, plus keys the parser must skip.
  json e = entry("full");
  // An integer size must be accepted where a floating-point number is expected; it reads back as
  // 12.0.
  e["size_mb"] = 12;  // an integer is a number too
  e["encrypted"] = true;
  // "extra" inside the encryption object must be ignored rather than rejected.
  e["encryption"] = {{"algorithm", "aes-256-gcm"}, {"nonce", "bm9uY2U="}, {"aad", "x"}, {"key_id", "k1"},
                     {"key_source", "env:MY_PACK_KEY"}, {"ciphertext_sha256", "ab"}, {"extra", {1, 2}}};
  e["build_id"] = "b1";
  e["ttl_hours"] = 48;
  e["channel"] = "beta";
  e["signature"] = "c2ln";
  // An unknown top-level key with nested content must also be ignored.
  e["unknown"] = {{"nested", true}};
  json minimal = entry("minimal");
  // Explicit nulls for the optional fields must read as absent, which is checked on the second
  // entry.
  for (const char* key : {"encrypted", "encryption", "build_id", "ttl_hours", "channel", "signature"}) minimal[key] = nullptr;

  // Entries come back in array order, so index 0 is "full" and index 1 is "minimal".
  auto packs = brivane::parse_pack_registry(json::array({e, minimal}).dump());
  ASSERT_EQ(packs.size(), 2u);
  const PackInfo& p = packs[0];
  EXPECT_EQ(p.name, "full");
  EXPECT_EQ(p.size_mb, 12.0);
  EXPECT_TRUE(p.encrypted);
  ASSERT_TRUE(p.encryption);
  EXPECT_EQ(p.encryption->nonce, "bm9uY2U=");
  EXPECT_EQ(p.encryption->key_source, "env:MY_PACK_KEY");
  EXPECT_EQ(p.encryption->ciphertext_sha256, "ab");
  EXPECT_EQ(p.ttl_hours, 48u);
  EXPECT_EQ(p.channel, "beta");
  EXPECT_EQ(p.signature, "c2ln");
  const PackInfo& m = packs[1];
  EXPECT_FALSE(m.encrypted);
  // null produced no value for any optional field, and encrypted defaults to false.
  EXPECT_FALSE(m.encryption || m.build_id || m.ttl_hours || m.channel || m.signature);
  EXPECT_EQ(m.capabilities, std::vector<std::string>{"cap_minimal"});
}

TEST_F(PacksTest, MalformedRegistryIsAnErrorWithItsPlace) {
  // Makes a single-entry registry that lacks one required key.
  auto without = [](const char* key) {
    json e = entry("a");
    e.erase(key);
    return json::array({e}).dump();
  };
  // Makes a single-entry registry with one field replaced, usually by a value of the wrong type.
  auto with = [](const char* key, json value) {
    json e = entry("a");
    e[key] = std::move(value);
    return json::array({e}).dump();
  };
  struct Case {
    const char* name;
    std::string text;
    std::string message_part;
  };
  // Each case pairs bad input with a fragment of the innermost error. Duplicate keys are written
  // as raw text because a json object cannot hold the same key twice.
  const Case cases[] = {
      {"not an array", R"({"name": "a"})", "expected a sequence"},
      {"trailing text", "[] x", "line 1"},
      {"not JSON", "[", "line 1"},
      {"missing description", without("description"), "missing field `description`"},
      {"field twice", R"([{"name": "a", "name": "b"}])", "duplicate field `name`"},
      {"negative ttl", with("ttl_hours", -1), "invalid value: integer `-1`, expected u64"},
      {"fractional ttl", with("ttl_hours", 1.5), "expected u64"},
      {"size as text", with("size_mb", "12"), "expected f64"},
      {"null required", with("sha256", nullptr), "invalid type: null, expected a string"},
      {"capability not text", with("capabilities", json::array({1})), "expected a string"},
      {"encrypted as text", with("encrypted", "yes"), "expected a boolean"},
      {"encryption without nonce", with("encryption", {{"algorithm", "aes-256-gcm"}}), "missing field `nonce`"},
      {"entry not an object", "[1]", "expected struct PackInfo"},
  };
  // Every case must throw; an empty chain here would mean the bad text was accepted.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Chain chain = chain_of([&] { brivane::parse_pack_registry(c.text); });
    ASSERT_FALSE(chain.empty());
    // The last message is the innermost cause; it must name the specific problem and also contain
    // a line reference.
    EXPECT_NE(chain.back().find(c.message_part), std::string::npos) << chain.back();
    EXPECT_NE(chain.back().find("line"), std::string::npos) << chain.back();
  }
}

// The built-in rows are checked first, because once a registry file exists it replaces them.
TEST_F(PacksTest, RegistrySourceIsTheFileWhenPresentElseTheBuiltInRows) {
  auto builtin = brivane::load_pack_registry();
  // Three built-in rows, whose first URL is built from kPackServerUrl.
  ASSERT_EQ(builtin.size(), 3u);
  EXPECT_EQ(builtin[0].name, "node-llama-cpp-arm64");
  EXPECT_EQ(builtin[0].download_url,
            std::string(brivane::kPackServerUrl) + "/packs/node-llama-cpp-3.5.0-darwin-arm64.tar.gz");
  EXPECT_EQ(builtin[2].capabilities, std::vector<std::string>{"image_generation"});

  write_registry("[]");
  // An existing but empty registry yields no packs rather than the built-in rows.
  EXPECT_TRUE(brivane::load_pack_registry().empty());
  write_registry("[{]");
  EXPECT_THROW(brivane::load_pack_registry(), std::exception);  // no fall-back to the built-in rows
}

// Only directories directly inside the packs folder count; the folder itself is created by the
// call.
TEST_F(PacksTest, OnlyRealDirectoriesCountAsInstalled) {
  EXPECT_TRUE(brivane::installed_pack_names().empty());
  EXPECT_TRUE(fs::is_directory(packs()));  // created on the way
  fs::create_directory(packs() / "real");
  // A regular file must not be listed as installed.
  std::ofstream(packs() / "file");
  fs::create_directory(home_.path() / "elsewhere");
  // A symbolic link to a real directory elsewhere must not be listed either.
  fs::create_directory_symlink(home_.path() / "elsewhere", packs() / "link");
  // A name with an invalid byte is still listed.
  fs::create_directory(packs() / "bad\xff");
  auto names = brivane::installed_pack_names();
  std::sort(names.begin(), names.end());
  // The invalid 0xff byte is reported as the three bytes shown, so the reported name differs from
  // the name on disk.
  EXPECT_EQ(names, (std::vector<std::string>{"bad\xEF\xBF\xBD", "real"}));
}

// --- Commands ---

TEST_F(PacksTest, ListMarksInstalledPacksAndAlignsTheSizeColumn) {
  // With no registry file, the list is built from the built-in rows and shows none as installed.
  std::ostringstream builtin;
  brivane::print_pack_list(builtin);
  // The name column is padded to 30 characters and followed by one space: "node-llama-cpp-arm64"
  // (20) gets 11 spaces and "sharp-arm64" (11) gets 20.
  EXPECT_EQ(builtin.str(),
            "Optional Packs\n"
            "──────────────\n"
            "  ○  node-llama-cpp-arm64           670MB  Local LLM runtime (llama.cpp) for Apple Silicon\n"
            "  ○  sharp-arm64                    12MB  Image processing (resize, convert, compress)\n"
            "  ○  napi-canvas-arm64              25MB  Canvas rendering for image generation\n");

  // A 35-character name overruns the column and is followed by a single space.
  json long_name = entry(std::string(35, 'x'));
  // Sizes print as whole megabytes: 1.5 becomes 2 and 2.5 also becomes 2, as the comment says.
  long_name["size_mb"] = 2.5;  // rounds half to even
  // Padding counts the seven characters of "ünïcode", not its nine UTF-8 bytes, so it gets 24
  // spaces; 0.4 prints as 0.
  json wide = entry("ünïcode");
  wide["size_mb"] = 0.4;
  write_entries(json::array({entry("here"), long_name, wide}));
  // Only "here" has a folder, so only it gets the check mark.
  fs::create_directories(packs() / "here");
  std::ostringstream custom;
  brivane::print_pack_list(custom);
  EXPECT_EQ(custom.str(),
            "Optional Packs\n"
            "──────────────\n"
            "  ✅ here                           2MB  A pack\n"
            "  ○  " + std::string(35, 'x') + " 2MB  A pack\n"
            "  ○  ünïcode                        0MB  A pack\n");

  write_registry("[]");
  std::ostringstream empty;
  brivane::print_pack_list(empty);
  // An empty registry still prints the header and underline.
  EXPECT_EQ(empty.str(), "Optional Packs\n──────────────\n");
}

TEST_F(PacksTest, CheckListsEveryProviderOfEachCapabilityInOrder) {
  json both = entry("both");
  // One pack may provide several capabilities.
  both["capabilities"] = {"local_llm", "image_generation"};
  write_entries(json::array({entry("a"), both, entry("b")}));
  fs::create_directories(packs() / "both");
  std::ofstream(packs() / "a");  // a plain file is not an installed pack
  std::ostringstream out;
  // Requests are answered in the order given. "nothing" has no provider and prints no line, and
  // the repeated "cap_a" prints twice.
  brivane::check_pack_capabilities({"image_generation", "cap_a", "nothing", "cap_a"}, out);
  EXPECT_EQ(out.str(),
            "  ✅ image_generation → both (installed)\n"
            "  ❌ cap_a → a (not installed)\n"
            "  ❌ cap_a → a (not installed)\n");
  std::ostringstream none;
  brivane::check_pack_capabilities({}, none);
  // No requested capabilities means no output at all.
  EXPECT_EQ(none.str(), "");
}

TEST_F(PacksTest, UninstallRemovesAnyFolderAndWarnsWhenThereIsNone) {
  testing_support::LogCapture logs;
  // The pack is neither listed nor empty: a nested folder with a file must still be removed
  // entirely.
  fs::create_directories(packs() / "unlisted" / "deep");
  std::ofstream(packs() / "unlisted" / "deep" / "f");
  // A malformed registry would throw if read, so success proves uninstall only uses the name.
  write_registry("[{]");  // the registry is not read
  std::ostringstream out;
  brivane::uninstall_pack("unlisted", out);
  EXPECT_FALSE(fs::exists(packs() / "unlisted"));
  EXPECT_TRUE(logs.contains("Pack uninstalled"));
  // Removing again only changes the log message.
  brivane::uninstall_pack("unlisted", out);
  EXPECT_TRUE(logs.contains("Pack not installed"));
  // The printed line is the same whether or not a folder was removed.
  EXPECT_EQ(out.str(), "✅ Pack 'unlisted' uninstalled\n✅ Pack 'unlisted' uninstalled\n");
  // Every log record of the packs target carries the pack name as a field.
  for (const auto& r : logs.records()) {
    if (r.target == "brivane_daemon::packs") {
      EXPECT_EQ(r.field("name"), "unlisted");
    }
  }
}

TEST_F(PacksTest, UnsafeNamesAreRefusedBeforeAnyPathIsBuilt) {
  fs::create_directories(home_.base_dir() / "keep");
  // Each name would resolve outside a single folder under packs: for example, packs()/"../keep" is
  // base_dir/keep.
  for (const char* name : {"", ".", "..", "a/b", "../keep", "/"}) {
    SCOPED_TRACE(name);
    std::ostringstream out;
    // Both commands must refuse the name with guardian_core::Error before touching the disk.
    EXPECT_THROW(brivane::uninstall_pack(name, out), guardian_core::Error);
    EXPECT_THROW(run_sync(brivane::install_pack(name)), guardian_core::Error);
    // Nothing is printed for a refused name.
    EXPECT_EQ(out.str(), "");
  }
  // The decoy folder and the base directory survive, so no refused name reached remove_all.
  EXPECT_TRUE(fs::exists(home_.base_dir() / "keep"));
  EXPECT_TRUE(fs::exists(home_.base_dir()));

  // The folder of installations in progress is no pack: "installing" it must not report it installed.
  write_entries(json::array({entry(std::string(brivane::kInstallWorkFolder))}));
  fs::create_directories(packs() / brivane::kInstallWorkFolder);
  Chain chain = chain_of([&] { run_sync(brivane::install_pack(std::string(brivane::kInstallWorkFolder))); });
  // The name is refused with a single message instead of being reported as already installed.
  ASSERT_EQ(chain.size(), 1u);
  EXPECT_TRUE(chain[0].starts_with("Invalid pack name '.installing'")) << chain[0];
}

// Checks the clamped size limits used while downloading and unpacking.
TEST(PackBounds, DownloadAndUnpackLimitsKeepToTheirFloorAndCeiling) {
  constexpr std::uint64_t MiB = std::uint64_t{1} << 20;
  // The table fits twice size_mb in MiB, held between 32 and 4096 MiB: 16 gives 32 MiB, 670 gives
  // 1340 MiB, and 4096 would give 8192 but is capped. Negative, NaN and tiny sizes get the floor,
  // and infinity gets the ceiling.
  const std::pair<double, std::uint64_t> downloads[] = {
      {0.1, 32 * MiB},     {-5, 32 * MiB},          {std::nan(""), 32 * MiB}, {16, 32 * MiB},
      {100, 200 * MiB},    {670, 1340 * MiB},       {4096, 4096 * MiB},       {1e12, 4096 * MiB},
      {std::numeric_limits<double>::infinity(), 4096 * MiB},
  };
  for (const auto& [size_mb, limit] : downloads) {
    SCOPED_TRACE(size_mb);
    EXPECT_EQ(brivane::pack_download_limit(size_mb), limit);
  }
  // The table fits twenty times the archive size, held between 256 MiB and 32768 MiB: 100 MiB
  // gives 2000 MiB, 1 MiB gives 256 MiB, and 4096 MiB is capped at 32768 MiB.
  const std::pair<std::uint64_t, std::uint64_t> unpacked[] = {
      {0, 256 * MiB}, {MiB, 256 * MiB}, {100 * MiB, 2000 * MiB}, {4096 * MiB, 32768 * MiB}};
  for (const auto& [archive, limit] : unpacked) {
    SCOPED_TRACE(archive);
    EXPECT_EQ(brivane::pack_unpack_limit(archive), limit);
  }
}

// --- Keys, decryption and signatures ---

PackInfo encrypted_entry(std::optional<std::string> key_source = std::nullopt) {
  // Built directly rather than parsed, for tests that only exercise key lookup and decryption.
  PackInfo p;
  p.name = "secret";
  p.encrypted = true;
  // A base64 nonce of 12 bytes. Only key_source varies between callers; the other optional
  // metadata stays empty.
  p.encryption = brivane::PackEncryptionInfo{"aes-256-gcm", testing_support::base64(std::string(12, 'n')),
                                             std::nullopt, std::nullopt, std::move(key_source), std::nullopt};
  return p;
}

TEST_F(PacksTest, PackKeyComesFromTheFirstPlaceThatHasOne) {
  // 32 bytes, the size AES-256-GCM requires; the same key is supplied as hex, base64 or raw text
  // depending on the case.
  const std::string key(32, '\x42');
  const std::string hex = brivane::encode_hex(key);
  const std::string b64 = testing_support::base64(key);
  struct Case {
    const char* name;
    std::optional<std::string> key_source;
    std::vector<std::pair<const char*, const char*>> env;
    std::optional<std::string> key;  // none: fails with `chain`
    Chain chain;
  };
  // Lookup order, as the cases show: the variable named by an `env:` key_source (spaces around it
  // are trimmed); a key_source without that prefix, which is the key itself; then _B64, then _HEX,
  // then the generic variable. An unset or non-UTF-8 variable is skipped, but a set and invalid
  // one stops the search with an error. The generic variable accepts hex, base64 or 32 raw
  // characters. Base64-decoding the 64-character hex form yields 48 bytes, hence "got 48".
  const std::vector<Case> cases = {
      {"named variable unset, hex variable used", "env:MY_PACK_KEY", {{"BRIVANE_PACK_ENCRYPTION_KEY_HEX", hex.c_str()}}, key, {}},
      {"named variable empty stops the search", " env: MY_PACK_KEY ",
       {{"MY_PACK_KEY", "  "}, {"BRIVANE_PACK_ENCRYPTION_KEY_HEX", hex.c_str()}}, std::nullopt,
       {"Invalid pack encryption key for 'secret' from MY_PACK_KEY", "MY_PACK_KEY is empty"}},
      {"key written into the entry", b64, {{"BRIVANE_PACK_ENCRYPTION_KEY", "ignored"}}, key, {}},
      {"B64 variable before HEX", std::nullopt,
       {{"BRIVANE_PACK_ENCRYPTION_KEY_B64", b64.c_str()}, {"BRIVANE_PACK_ENCRYPTION_KEY_HEX", "zz"}}, key, {}},
      {"B64 variable must be base64", std::nullopt, {{"BRIVANE_PACK_ENCRYPTION_KEY_B64", "@@@@"}}, std::nullopt,
       {"Invalid pack encryption key for 'secret' from BRIVANE_PACK_ENCRYPTION_KEY_B64", "Invalid base64-encoded key",
        "Invalid symbol at offset 0"}},
      {"B64 variable holding hex", std::nullopt, {{"BRIVANE_PACK_ENCRYPTION_KEY_B64", hex.c_str()}}, std::nullopt,
       {"Invalid pack encryption key for 'secret' from BRIVANE_PACK_ENCRYPTION_KEY_B64",
        "BRIVANE_PACK_ENCRYPTION_KEY_B64 must decode to exactly 32 bytes for AES-256-GCM, got 48"}},
      {"HEX variable must be hex", std::nullopt, {{"BRIVANE_PACK_ENCRYPTION_KEY_HEX", "abc"}}, std::nullopt,
       {"Invalid pack encryption key for 'secret' from BRIVANE_PACK_ENCRYPTION_KEY_HEX",
        "hex key must have an even number of characters"}},
      {"generic variable as hex", std::nullopt, {{"BRIVANE_PACK_ENCRYPTION_KEY", hex.c_str()}}, key, {}},
      {"generic variable as base64", std::nullopt, {{"BRIVANE_PACK_ENCRYPTION_KEY", b64.c_str()}}, key, {}},
      {"generic variable as plain text", std::nullopt, {{"BRIVANE_PACK_ENCRYPTION_KEY", "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB"}},
       key, {}},
      {"31 plain characters", std::nullopt, {{"BRIVANE_PACK_ENCRYPTION_KEY", "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB"}},
       std::nullopt,
       {"Invalid pack encryption key for 'secret' from BRIVANE_PACK_ENCRYPTION_KEY",
        "BRIVANE_PACK_ENCRYPTION_KEY must decode to exactly 32 bytes for AES-256-GCM, got 31"}},
      {"entry key too short", "short", {}, std::nullopt,
       {"Invalid pack encryption key for 'secret' from encryption.key_source",
        "encryption.key_source must decode to exactly 32 bytes for AES-256-GCM, got 5"}},
      {"not UTF-8 counts as unset", std::nullopt,
       {{"BRIVANE_PACK_ENCRYPTION_KEY_B64", "\xff"}, {"BRIVANE_PACK_ENCRYPTION_KEY_HEX", hex.c_str()}}, key, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh guards each iteration, so one case's variables are gone before the next one starts.
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& [name, value] : c.env) env.push_back(std::make_unique<ScopedEnv>(name, value));
    PackInfo p = encrypted_entry(c.key_source);
    if (c.key) {
      // On success the key is the 32 raw bytes, whatever encoding supplied it.
      EXPECT_EQ(brivane::resolve_pack_key(p), *c.key);
    } else {
      // On failure the whole chain must match, context line first and then the cause.
      EXPECT_EQ(chain_of([&] { brivane::resolve_pack_key(p); }), c.chain);
    }
  }
}

TEST_F(PacksTest, NoPackKeyNamesTheVariablesAndTheKeyId) {
  PackInfo p = encrypted_entry("env:MY_PACK_KEY");
  // A non-blank key_id is quoted in the message to help pick the right key.
  p.encryption->key_id = "k-7";
  const std::string tail =
      ". Set BRIVANE_PACK_ENCRYPTION_KEY_B64, BRIVANE_PACK_ENCRYPTION_KEY_HEX, BRIVANE_PACK_ENCRYPTION_KEY, or the "
      "env var declared in encryption.key_source";
  EXPECT_EQ(chain_of([&] { brivane::resolve_pack_key(p); }),
            Chain{"Encrypted pack 'secret' requires an AES-256-GCM key (key_id=k-7)" + tail});
  // A blank key_id is left out of the message rather than printed as spaces.
  p.encryption->key_id = "  ";
  EXPECT_EQ(chain_of([&] { brivane::resolve_pack_key(p); }),
            Chain{"Encrypted pack 'secret' requires an AES-256-GCM key" + tail});
}

TEST_F(PacksTest, KeyTextNeverAppearsInErrors) {
  // A generic key that is neither 32 bytes raw, hex nor base64, so lookup fails while holding the
  // key text.
  ScopedEnv key("BRIVANE_PACK_ENCRYPTION_KEY", "hunter2-hunter2");
  PackInfo p = encrypted_entry();
  // No message in the chain may repeat any part of the rejected key.
  for (const std::string& line : chain_of([&] { brivane::resolve_pack_key(p); })) {
    EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
  }
  // The same holds for a key written into the entry itself.
  p.encryption->key_source = "hunter2-hunter2-in-the-entry";
  for (const std::string& line : chain_of([&] { brivane::resolve_pack_key(p); })) {
    EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
  }
}

TEST_F(PacksTest, DecryptionChecksEachStepInOrder) {
  const std::string key(32, 'k');
  const std::string nonce(12, 'n');
  // The generic variable holds the 32 raw characters; the temporary copy lives until the guard has
  // stored the value.
  ScopedEnv env("BRIVANE_PACK_ENCRYPTION_KEY", std::string(key).c_str());
  // Sealed with AAD "meta", so a matching entry must declare the same AAD.
  const std::string sealed = testing_support::aes_256_gcm_seal(key, nonce, "meta", "PLAIN");
  auto good = [&] {
    PackInfo p = encrypted_entry();
    p.encryption->nonce = testing_support::base64(nonce);
    p.encryption->aad = "meta";
    // Uppercase is accepted for the algorithm name.
    p.encryption->algorithm = "AES-256-GCM";
    return p;
  };
  EXPECT_EQ(brivane::decrypt_pack(good(), sealed), "PLAIN");

  struct Case {
    const char* name;
    std::function<void(PackInfo&)> change;
    std::string body;
    Chain chain;
  };
  // The digest of the exact ciphertext, expected in the mismatch message when another digest is
  // declared.
  const std::string cipher_digest = brivane::sha256_hex(sealed);
  // Each case breaks one step, and the message shows which check stopped it. An empty declared
  // digest is compared like any other value rather than treated as absent, and the algorithm name
  // must match without extra spaces.
  const std::vector<Case> cases = {
      {"no encryption object", [](PackInfo& p) { p.encryption.reset(); }, sealed,
       {"Encrypted pack 'secret' is missing encryption metadata"}},
      {"empty ciphertext digest", [](PackInfo& p) { p.encryption->ciphertext_sha256 = ""; }, sealed,
       {"SHA-256 mismatch for ciphertext for secret: expected , got " + cipher_digest}},
      {"other cipher", [](PackInfo& p) { p.encryption->algorithm = "aes-128-gcm"; }, sealed,
       {"Unsupported encryption algorithm for secret: aes-128-gcm"}},
      {"cipher name with extra text", [](PackInfo& p) { p.encryption->algorithm = "aes-256-gcm "; }, sealed,
       {"Unsupported encryption algorithm for secret: aes-256-gcm "}},
      {"nonce not base64", [](PackInfo& p) { p.encryption->nonce = " bm9uY2Vub25jZW5u"; }, sealed,
       {"Invalid pack encryption nonce", "Invalid input length 17"}},
      {"nonce of 16 bytes", [](PackInfo& p) { p.encryption->nonce = testing_support::base64(std::string(16, 'n')); },
       sealed, {"Invalid pack encryption nonce length for secret: expected 12 bytes, got 16"}},
      {"other aad", [](PackInfo& p) { p.encryption->aad.reset(); }, sealed,
       {"Failed to decrypt encrypted pack 'secret'"}},
      {"shorter than a tag", [](PackInfo&) {}, "short", {"Failed to decrypt encrypted pack 'secret'"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PackInfo p = good();
    c.change(p);
    // Each change is applied to a fresh good entry, so only one thing differs at a time.
    EXPECT_EQ(chain_of([&] { brivane::decrypt_pack(p, c.body); }), c.chain);
  }
  PackInfo digest_ok = good();
  // A matching declared digest lets decryption go ahead.
  digest_ok.encryption->ciphertext_sha256 = cipher_digest;
  EXPECT_EQ(brivane::decrypt_pack(digest_ok, sealed), "PLAIN");
}

TEST_F(PacksTest, SignatureRules) {
  testing_support::TestSigningKey signer;
  // Leading and trailing whitespace around the trusted key must be ignored.
  ScopedEnv trust("BRIVANE_PACK_SIGNING_PUBLIC_KEY_HEX", (" " + signer.public_key_hex() + "\n").c_str());
  const std::string plain = "archive bytes";
  auto named = [](std::function<void(PackInfo&)> change) {
    PackInfo p;
    p.name = "p";
    change(p);
    return p;
  };
  struct Case {
    const char* name;
    PackInfo entry;
    Chain chain;  // empty: accepted
  };
  const std::string requires_signature =
      "Pack 'p' requires an Ed25519 signature but registry metadata is missing 'signature'";
  // A blank signature is accepted as legacy unsigned, unless channel, build_id or ttl_hours is
  // present (even empty or zero) or the pack is encrypted; then one is required. Spaces around a
  // signature are trimmed before base64 decoding.
  const std::vector<Case> cases = {
      {"good signature", named([&](PackInfo& p) { p.signature = " " + signer.sign_base64(plain) + " "; }), {}},
      {"legacy unsigned", named([](PackInfo& p) { p.signature = "  "; }), {}},
      {"unsigned with empty channel", named([](PackInfo& p) { p.channel = ""; }), {requires_signature}},
      {"unsigned with build id", named([](PackInfo& p) { p.build_id = "b"; }), {requires_signature}},
      {"unsigned with ttl", named([](PackInfo& p) { p.ttl_hours = 0; }), {requires_signature}},
      {"unsigned encrypted", named([](PackInfo& p) { p.encrypted = true; }), {requires_signature}},
      {"not base64", named([](PackInfo& p) { p.signature = "@@@@"; }),
       {"Invalid base64 pack signature", "Invalid symbol at offset 0"}},
      {"wrong length", named([](PackInfo& p) { p.signature = testing_support::base64(std::string(63, 's')); }),
       {"Invalid pack signature bytes"}},
      {"other message", named([&](PackInfo& p) { p.signature = signer.sign_base64("other"); }),
       {"Ed25519 pack signature verify failed for p", "signature does not match the message and key"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty chain means the signature was accepted.
    EXPECT_EQ(chain_of([&] { brivane::verify_pack_signature(c.entry, plain); }), c.chain);
  }
}

TEST_F(PacksTest, SigningKeySettingFallsBackToTheBuiltInKeyOnlyWhenBlank) {
  testing_support::TestSigningKey signer;
  PackInfo p;
  p.name = "p";
  p.signature = signer.sign_base64("x");
  {
    // Blank: the built-in key, which did not make this signature.
    ScopedEnv trust("BRIVANE_PACK_SIGNING_PUBLIC_KEY_HEX", "   ");
    EXPECT_EQ(chain_of([&] { brivane::verify_pack_signature(p, "x"); }).front(),
              "Ed25519 pack signature verify failed for p");
  }
  const std::string invalid_point = "02" + std::string(62, '0');
  // A set but invalid key is reported instead of falling back: odd length, non-hex text, 31 bytes
  // from 62 hex digits, and 32 bytes that do not form a valid Ed25519 key.
  const std::pair<std::string, Chain> cases[] = {
      {std::string(63, 'a'), {"hex key must have an even number of characters"}},
      {"zz" + std::string(62, '0'), {"Invalid hex at byte offset 0", "invalid digit found in string"}},
      {std::string(62, 'a'), {"Pack public key must be 32 bytes"}},
      {invalid_point, {"Invalid Ed25519 pack public key"}},
  };
  for (const auto& [value, chain] : cases) {
    SCOPED_TRACE(value);
    ScopedEnv trust("BRIVANE_PACK_SIGNING_PUBLIC_KEY_HEX", value.c_str());
    EXPECT_EQ(chain_of([&] { brivane::verify_pack_signature(p, "x"); }), chain);
  }
  // The built-in key itself must decode to a usable Ed25519 key.
  EXPECT_TRUE(brivane::is_valid_ed25519_public_key(brivane::decode_hex_key(brivane::kDefaultPackSigningPublicKeyHex)));
}

// --- Installation ---

class InstallTest : public PacksTest {
 protected:
  // Serves `body` at /<name>.tar.gz and lists it in the registry with `change` applied.
  void offer(const std::string& name, const std::string& body, std::function<void(json&)> change = {}) {
    // The archive is served at /<name>.tar.gz, the URL written into the entry.
    server_.set("/" + name + ".tar.gz", Reply::with(200, body));
    json e = entry(name, server_.url("/" + name + ".tar.gz"));
    if (change) change(e);
    // Entries accumulate and the whole registry is rewritten, so earlier offers stay installable.
    entries_.push_back(e);
    write_entries(entries_);
  }
  // Returns the error chain of one installation; an empty chain means it succeeded.
  Chain install(const std::string& name) {
    return chain_of([&] { run_sync(brivane::install_pack(name)); });
  }

  testing_support::HttpTestServer server_;
  // Every entry offered so far, in the order offered.
  json entries_ = json::array();
};

TEST_F(InstallTest, UnsignedLegacyPackInstallsWithAWarning) {
  testing_support::LogCapture logs;
  // No signature, channel, build id, ttl or encryption, so the pack is treated as legacy unsigned.
  offer("plain", testing_support::make_tar_gz({{"lib/index.js", "module.exports = 1;\n"}}));
  EXPECT_EQ(install("plain"), Chain{});
  EXPECT_EQ(guardian_core::read_file(packs() / "plain" / "lib" / "index.js"), "module.exports = 1;\n");
  // The downloaded archive and the work folder are gone; only the unpacked pack remains.
  EXPECT_EQ(packs_content(), std::vector<std::string>{"plain"});  // no archive, no staging folder
  EXPECT_TRUE(logs.contains("Pack signature missing; allowing legacy unsigned pack"));
  EXPECT_TRUE(logs.contains("Pack installed successfully"));
  for (const auto& r : logs.records()) {
    if (r.message == "Downloading pack") {
      EXPECT_EQ(r.field("url"), server_.url("/plain.tar.gz"));
      // The logged size keeps the registry's fractional value.
      EXPECT_EQ(r.field("size_mb"), "1.5");
    }
  }

  // Installed already: nothing is downloaded again.
  logs.clear();
  EXPECT_EQ(install("plain"), Chain{});
  EXPECT_TRUE(logs.contains("Pack already installed"));
  // The second call found the folder and did not download: one request in total.
  EXPECT_EQ(server_.hits("/plain.tar.gz"), 1);
}

TEST_F(InstallTest, SignedEncryptedPackIsDecryptedCheckedAndUnpacked) {
  testing_support::TestSigningKey signer;
  ScopedEnv trust("BRIVANE_PACK_SIGNING_PUBLIC_KEY_HEX", signer.public_key_hex().c_str());
  const std::string key(32, 'K'), nonce(12, 'N');
  ScopedEnv env("MY_PACK_KEY", brivane::encode_hex(key).c_str());
  std::string plain = testing_support::make_tar_gz({{"native.node", "\x7f" "ELF"}});
  // Sealed with empty AAD while the entry declares none, so an absent AAD acts as empty.
  std::string sealed = testing_support::aes_256_gcm_seal(key, nonce, "", plain);
  offer("enc", sealed, [&](json& e) {
    e["encrypted"] = true;
    e["encryption"] = {{"algorithm", "aes-256-gcm"}, {"nonce", testing_support::base64(nonce)},
                       {"key_source", "env:MY_PACK_KEY"}, {"ciphertext_sha256", brivane::sha256_hex(sealed)}};
    // The archive digest and the signature cover the decrypted archive, not the ciphertext.
    e["sha256"] = brivane::sha256_hex(plain);
    e["signature"] = signer.sign_base64(plain);
    // A channel makes a signature mandatory, so this pack exercises the signed path.
    e["channel"] = "stable";
  });
  EXPECT_EQ(install("enc"), Chain{});
  EXPECT_EQ(guardian_core::read_file(packs() / "enc" / "native.node"), "\x7f" "ELF");
  EXPECT_EQ(packs_content(), std::vector<std::string>{"enc"});
}

TEST_F(InstallTest, EveryCheckRunsBeforeAnythingIsWritten) {
  testing_support::TestSigningKey signer;
  ScopedEnv trust("BRIVANE_PACK_SIGNING_PUBLIC_KEY_HEX", signer.public_key_hex().c_str());
  std::string archive = testing_support::make_tar_gz({{"f", "x"}});
  offer("channel", archive, [](json& e) { e["channel"] = "beta"; });
  offer("upper", archive, [&](json& e) {
    std::string digest = brivane::sha256_hex(archive);
    // Uppercasing the correct digest must make it a mismatch, so digests are compared
    // case-sensitively.
    for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    e["sha256"] = digest;
  });
  offer("forged", archive, [&](json& e) { e["signature"] = signer.sign_base64("something else"); });
  offer("enc-unsigned", archive, [](json& e) {
    e["encrypted"] = true;
    // The key_source holds 32 raw characters, so a key is found, but the plain archive served is
    // not valid ciphertext.
    e["encryption"] = {{"algorithm", "aes-256-gcm"}, {"nonce", testing_support::base64(std::string(12, 'n'))},
                       {"key_source", std::string(32, 'k')}};
  });
  server_.set("/gone.tar.gz", Reply::with(404, "nothing here"));
  entries_.push_back(entry("gone", server_.url("/gone.tar.gz")));
  // A status with no standard reason text.
  server_.set("/teapot.tar.gz", Reply::with(599));
  entries_.push_back(entry("teapot", server_.url("/teapot.tar.gz")));
  Reply cut = Reply::with(200, archive);
  // The server sends less body than it announced.
  cut.cut_short = true;
  server_.set("/cut.tar.gz", cut);
  entries_.push_back(entry("cut", server_.url("/cut.tar.gz")));
  // Nothing listens on port 1, so the connection is refused.
  entries_.push_back(entry("refused", "http://127.0.0.1:1/refused.tar.gz"));
  // An unsupported scheme fails before any transfer.
  entries_.push_back(entry("no-scheme", "ftp://127.0.0.1/x.tar.gz"));
  write_entries(entries_);

  struct Case {
    const char* name;
    std::function<void(const Chain&)> check;
  };
  // Builds a check that the chain matches exactly.
  auto is = [](Chain expected) { return [expected](const Chain& chain) { EXPECT_EQ(chain, expected); }; };
  // Builds a check on length and the first message only, where the inner text comes from the HTTP
  // or crypto library.
  auto starts = [](std::string first, size_t length) {
    return [first, length](const Chain& chain) {
      ASSERT_EQ(chain.size(), length);
      EXPECT_EQ(chain[0], first);
    };
  };
  // Each failure is caught before anything is kept. "enc-unsigned" fails at decryption before the
  // missing signature is noticed.
  const Case cases[] = {
      {"missing", is({"Pack 'missing' not found in registry"})},
      {"channel", is({"Pack 'channel' requires an Ed25519 signature but registry metadata is missing 'signature'"})},
      {"upper", [&](const Chain& c) { ASSERT_EQ(c.size(), 1u); EXPECT_TRUE(c[0].starts_with("SHA-256 mismatch for upper: expected ")); }},
      {"forged", starts("Ed25519 pack signature verify failed for forged", 2)},
      {"enc-unsigned", is({"Failed to decrypt encrypted pack 'enc-unsigned'"})},
      {"gone", is({"Download failed: HTTP 404 Not Found"})},
      {"teapot", is({"Download failed: HTTP 599 <unknown status code>"})},
      {"cut",
       [&](const Chain& c) {
         ASSERT_EQ(c.size(), 3u);
         EXPECT_EQ(c[0], "Failed to download pack");
         EXPECT_EQ(c[1], "Cannot read the body of pack 'cut' from " + server_.url("/cut.tar.gz"));
         EXPECT_NE(c[2].find("transfer closed"), std::string::npos) << c[2];
       }},
      {"refused", starts("Failed to download pack", 2)},
      {"no-scheme", starts("Failed to download pack", 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(install(c.name));
    // After every failure the packs folder is empty, with no pack folder, archive or work folder
    // left behind.
    EXPECT_EQ(packs_content(), std::vector<std::string>{});
  }
}

TEST_F(InstallTest, EncryptedPackIsDecryptedBeforeItsSignatureIsAskedFor) {
  const std::string key(32, 'K'), nonce(12, 'N');
  // The key comes from the generic variable as 32 raw characters.
  ScopedEnv env("BRIVANE_PACK_ENCRYPTION_KEY", std::string(key).c_str());
  offer("enc", testing_support::aes_256_gcm_seal(key, nonce, "", "plain"), [&](json& e) {
    e["encrypted"] = true;
    e["encryption"] = {{"algorithm", "aes-256-gcm"}, {"nonce", testing_support::base64(nonce)}};
  });
  // Decryption succeeded, so the only error left is the signature that encryption requires.
  EXPECT_EQ(install("enc"),
            Chain{"Pack 'enc' requires an Ed25519 signature but registry metadata is missing 'signature'"});
}

TEST_F(InstallTest, StaleStagingOfThePackIsRemovedAndOtherInstallationsAreLeftAlone) {
  offer("p", testing_support::make_tar_gz({{"f", "x"}}));
  const fs::path work = packs() / brivane::kInstallWorkFolder;
  // A leftover staging folder for "p", named "p." plus a suffix.
  fs::create_directories(work / "p.AbC123" / "p" / "half");  // an installation of p that was killed
  std::ofstream(work / "p.AbC123" / "p.tar.gz") << "archive";
  fs::create_directories(work / "q.XyZ789");         // another pack's, still running
  // Starts with "p." but belongs to the pack "p.extra", so clean-up must not match on the prefix
  // alone.
  fs::create_directories(work / "p.extra.Abc123");   // the pack "p.extra"'s
  std::ofstream(work / "q.lock");
  EXPECT_EQ(install("p"), Chain{});
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(work)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  // Only the staging folder of "p" was removed; other packs' folders and the lock file stay.
  EXPECT_EQ(left, (std::vector<std::string>{"p.extra.Abc123", "q.XyZ789", "q.lock"}));
  EXPECT_EQ(guardian_core::read_file(packs() / "p" / "f"), "x");
}

TEST_F(InstallTest, ArchiveThatTarCannotUnpackLeavesNothingAndIsFetchedAgain) {
  offer("broken", "this is not a gzip file");
  const Chain refused{"Failed to extract pack",
                      "the pack is not a readable gzip-compressed tar archive: Unrecognized archive format"};
  // The tar error is wrapped with the extraction context.
  EXPECT_EQ(install("broken"), refused);
  EXPECT_EQ(packs_content(), std::vector<std::string>{});
  EXPECT_EQ(install("broken"), refused);
  // A failed archive is not kept, so the second attempt downloads it again.
  EXPECT_EQ(server_.hits("/broken.tar.gz"), 2);
}

TEST_F(InstallTest, ArchiveEntriesCannotLeaveThePackFolder) {
  // The system tar refuses these members itself when creating, so the archive is built from a crafted folder
  // with --transform.
  fs::path src = home_.path() / "src";
  // Holds one file that the crafted archives rename on the fly.
  fs::create_directories(src);
  std::ofstream(src / "evil") << "x";
  // Builds an archive whose single member is "evil" after the sed-style --transform.
  auto craft = [&](const std::string& transform) {
    fs::path out = home_.path() / "crafted.tar.gz";
    auto r = guardian_core::run_command("tar", {"czf", out.string(), "-C", src.string(),
                                                "--transform=" + transform, "evil"});
    EXPECT_TRUE(r.success()) << r.stderr_bytes;
    return guardian_core::read_file(out);
  };
  // Prefixes "../", so the member would land in base_dir, one level above packs.
  offer("dotdot", craft("s,^,../,"));
  EXPECT_EQ(install("dotdot"), (Chain{"Failed to extract pack", "archive entry '../evil' leaves its folder"}));
  // Nothing was written outside the pack folder.
  EXPECT_FALSE(fs::exists(home_.base_dir() / "evil"));
  EXPECT_EQ(packs_content(), std::vector<std::string>{});

  // A link out of the folder, inside a folder without write permission: found after unpacking, and the
  // private folder it was unpacked into is still removed.
  fs::create_directories(src / "ro");
  // From ro/link the target climbs four levels, well above the pack folder.
  fs::create_symlink("../../../../outside", src / "ro" / "link");
  // Read and execute only, so the unpacked copy keeps a folder the installer cannot simply write
  // into.
  fs::permissions(src / "ro", fs::perms::owner_read | fs::perms::owner_exec);
  fs::path out = home_.path() / "linked.tar.gz";
  ASSERT_TRUE(guardian_core::run_command("tar", {"czf", out.string(), "-C", src.string(), "ro"}).success());
  // Write permission is restored so the source folder can be removed afterwards.
  fs::permissions(src / "ro", fs::perms::owner_all);
  offer("linked", guardian_core::read_file(out));
  EXPECT_EQ(install("linked"),
            (Chain{"Failed to extract pack", "archive entry 'ro/link' links outside the pack folder"}));
  // The private folder was removed despite the read-only folder inside it.
  EXPECT_EQ(packs_content(), std::vector<std::string>{});
}

TEST_F(PacksTest, ExtractedTreeMayOnlyLinkInsideItself) {
  fs::path root = home_.path() / "tree";
  fs::create_directories(root / "node_modules" / "mod" / "bin");
  fs::create_directories(root / "node_modules" / ".bin");
  std::ofstream(root / "node_modules" / "mod" / "bin" / "cli.js") << "x";
  // The usual npm layout: links that climb but stay inside.
  fs::create_symlink("../mod/bin/cli.js", root / "node_modules" / ".bin" / "cli");
  // A dangling link whose target would be inside is allowed.
  fs::create_symlink("missing-target", root / "dangling-inside");
  // A hard link between two files that are both inside is allowed.
  fs::create_hard_link(root / "node_modules" / "mod" / "bin" / "cli.js", root / "twin.js");
  EXPECT_NO_THROW(brivane::check_extracted_tree(root));

  std::ofstream(home_.path() / "outside.txt") << "secret";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> add;
  };
  // Each case adds one escape: an absolute link, a link climbing out, a hard link to an outside
  // file, or a link that looks inside only when read lexically. "deep/up/../.." reads as the tree
  // root, but deep/up resolves to root/node_modules, so climbing two levels from there leaves the
  // tree.
  const Case cases[] = {
      {"absolute link", [&](const fs::path& r) { fs::create_symlink(home_.path() / "outside.txt", r / "x"); }},
      {"climbing link", [](const fs::path& r) { fs::create_symlink("../../outside.txt", r / "node_modules" / "x"); }},
      {"climb through a link",
       [](const fs::path& r) {
         fs::create_directories(r / "deep");
         fs::create_directory_symlink("../node_modules", r / "deep" / "up");
         fs::create_symlink("deep/up/../..", r / "x");
       }},
      {"hard link to a file outside",
       [&](const fs::path& r) { fs::create_hard_link(home_.path() / "outside.txt", r / "x"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh tree per case, so only the one added entry can cause the failure.
    fs::path bad = home_.path() / "bad";
    fs::remove_all(bad);
    fs::create_directories(bad / "node_modules");
    c.add(bad);
    Chain chain = chain_of([&] { brivane::check_extracted_tree(bad); });
    ASSERT_EQ(chain.size(), 1u);
    // The error names the offending entry and says it points outside the pack folder.
    EXPECT_TRUE(chain[0].starts_with("archive entry '")) << chain[0];
    EXPECT_NE(chain[0].find("outside the pack folder"), std::string::npos) << chain[0];
  }
}

}  // namespace
