// The operator device identity and the signed sign-in text: the key file's life (replaced when it is not a
// 32-byte seed, kept otherwise, never left readable by others at its own name, read through a link but never
// written or changed through one), the encodings the gateway checks, and the exact `connect` text.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "adapter/device_identity.hpp"
#include "adapter/frames.hpp"
#include "guardian_core/util/fs.hpp"
#include "log_capture.hpp"
#include "temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using namespace guardian_core::adapter;

// Views a string's characters as unsigned bytes without copying; the view is valid only while the
// string lives.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Derives the id a seed must produce, so an identity can be checked against the bytes actually
// found on disk.
std::string id_of(const std::string& seed) {
  EXPECT_EQ(seed.size(), kSeedSize);
  return DeviceIdentity::from_seed(std::span<const std::uint8_t, kSeedSize>(bytes_of(seed).data(), kSeedSize))
      .device_id();
}

// lstat examines the entry at the path itself rather than a link's target, and only the permission
// bits are returned, e.g. 0600.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0);
  return info.st_mode & 0777;
}

// EVP_DecodeBlock accepts only padded standard base64, so the URL alphabet is mapped back and '='
// is added up to a multiple of four. Its length also counts the zero bytes that padding stands
// for, so one byte is dropped per '='. For example, a 43-character key gets one '=', decodes to 33
// bytes and is cut to 32.
std::vector<std::uint8_t> decode_base64url(std::string text) {
  for (char& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (text.size() % 4 != 0) text += '=';
  std::vector<std::uint8_t> out(text.size());
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  EXPECT_GE(n, 0);
  out.resize(static_cast<size_t>(n) - std::count(text.begin(), text.end(), '='));
  return out;
}

// Ed25519 takes no separate digest, so init passes null and the one-shot EVP_DigestVerify is used.
// Any failed step, including a key that cannot be built, gives false, and both objects are freed
// on every path.
bool ed25519_verifies(std::span<const std::uint8_t> public_key, std::string_view message,
                      std::span<const std::uint8_t> signature) {
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = key != nullptr && ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, signature.data(), signature.size(),
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

// Each test gets a fresh temporary home, and key_path is the name under the given folder where the
// tests look for the key.
class DeviceKey : public ::testing::Test {
 protected:
  testing_support::TempHome home;
  fs::path base = home.path();
  fs::path key_path = base / "device_key";

  // The inner block closes the stream before chmod, so the bytes are written when the mode is set.
  // An ASSERT failure here ends only this helper, not the test.
  void write_key(std::string_view bytes, mode_t mode) {
    { std::ofstream(key_path, std::ios::binary) << bytes; }
    ASSERT_EQ(::chmod(key_path.c_str(), mode), 0);
  }
};

// A missing file and files of 31, 33 or 0 bytes all lead to a freshly generated 32-byte seed at
// mode 0600, with a log line saying so.
TEST_F(DeviceKey, AnythingButA32ByteSeedIsReplacedByANewPrivateKey) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nothing: no file
    mode_t mode;
  };
  const std::vector<Case> cases = {
      {"missing", std::nullopt, 0600},
      {"31 bytes", std::string(31, 'a'), 0644},
      {"33 bytes", std::string(33, 'a'), 0644},
      {"empty", std::string(), 0600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the file first keeps one case's new key from being taken up by the next case.
    fs::remove(key_path);
    if (c.content) write_key(*c.content, c.mode);
    testing_support::LogCapture logs;
    DeviceIdentity identity = load_device_identity(base);
    EXPECT_TRUE(logs.contains("Generated new device key"));
    std::string seed = guardian_core::read_file(key_path);
    ASSERT_EQ(seed.size(), 32u);
    // A new file, so an old file's looser mode does not carry over.
    EXPECT_EQ(mode_of(key_path), 0600u);
    EXPECT_EQ(identity.device_id(), id_of(seed));
    // The new seed must not just be the first 32 bytes of the old content, so a 33-byte file is
    // not cut down and reused.
    if (c.content) {
      EXPECT_NE(seed, c.content->substr(0, 32));
    }
  }
}

// A valid seed is reused byte for byte, so two loads give the same id. A 0644 file is narrowed to
// 0600 without its content changing, and a log line reports it.
TEST_F(DeviceKey, ASeedIsKeptAcrossLoadsAndNarrowedWhenOthersCouldReadIt) {
  const std::string seed(32, '\x07');
  write_key(seed, 0644);
  testing_support::LogCapture logs;
  DeviceIdentity first = load_device_identity(base);
  DeviceIdentity second = load_device_identity(base);
  EXPECT_TRUE(logs.contains("Loaded device key"));
  EXPECT_FALSE(logs.contains("Generated new device key"));
  EXPECT_EQ(first.device_id(), second.device_id());
  EXPECT_EQ(guardian_core::read_file(key_path), seed);
  EXPECT_EQ(mode_of(key_path), 0600u);
  EXPECT_TRUE(logs.contains("Device key was readable by others; permissions set to 0600"));
  // The id is the SHA-256 of the public key, 64 lower-case hex digits.
  EXPECT_EQ(first.device_id(), sha256_hex(first.public_key()));
  EXPECT_EQ(first.device_id().size(), 64u);
}

// A link is read through, so a key kept elsewhere keeps its id; a new key replaces the link itself, so what it
// led to stays as it was. Nothing at the name may hold the load up.
TEST_F(DeviceKey, ALinkIsReadThroughButANewKeyIsNeverWrittenThroughIt) {
  const std::string seed(32, '\x01');
  struct Case {
    const char* name;
    std::optional<std::string> target;  // what the link leads to; nothing: a dangling link
    const char* link_to = nullptr;      // a fixed target instead
    bool kept = false;                  // the seed behind the link is used
  };
  const std::vector<Case> cases = {
      {"a link to a 32-byte seed", seed, nullptr, true},
      {"a link to 31 bytes", std::string(31, 'b')},
      {"a dangling link", std::nullopt},
      {"a link to /dev/zero", std::nullopt, "/dev/zero"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(key_path);
    const fs::path target = base / "elsewhere";
    fs::remove(target);
    if (c.target) {
      std::ofstream(target, std::ios::binary) << *c.target;
    }
    // When link_to is set, the link points at that fixed path and no target is made under base.
    fs::create_symlink(c.link_to != nullptr ? fs::path(c.link_to) : target, key_path);
    testing_support::LogCapture logs;
    DeviceIdentity identity = load_device_identity(base);
    if (c.kept) {
      EXPECT_TRUE(logs.contains("Loaded device key"));
      EXPECT_EQ(identity.device_id(), id_of(seed));
      EXPECT_TRUE(fs::is_symlink(key_path));
    } else {
      EXPECT_TRUE(logs.contains("Generated new device key"));
      EXPECT_FALSE(fs::is_symlink(key_path));
      const std::string written = guardian_core::read_file(key_path);
      ASSERT_EQ(written.size(), 32u);
      EXPECT_EQ(identity.device_id(), id_of(written));
    }
    // This check shows the new key was not written through the link: the old target still holds
    // its bytes, and a dangling target was never created.
    if (c.target) {
      EXPECT_EQ(guardian_core::read_file(target), *c.target);
    } else {
      EXPECT_FALSE(fs::exists(target));
    }
  }
}

// A key kept elsewhere and linked in is someone's choice: it is used as it is, and a mode that lets others at it
// is only reported, never narrowed through the link.
TEST_F(DeviceKey, AKeyBehindALinkIsUsedAsItIsAndALooseModeIsOnlyReported) {
  const std::string seed(32, '\x05');
  struct Case {
    mode_t mode;
    bool warned;
  };
  const std::vector<Case> cases = {{0640, true}, {0604, true}, {0660, true}, {0600, false}, {0400, false}};
  testing_support::TempHome elsewhere;
  const fs::path target = elsewhere.path() / "kept-key";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    fs::remove(key_path);
    fs::remove(target);
    { std::ofstream(target, std::ios::binary) << seed; }
    ASSERT_EQ(::chmod(target.c_str(), c.mode), 0);
    fs::create_symlink(target, key_path);
    testing_support::LogCapture logs;
    DeviceIdentity identity = load_device_identity(base);
    EXPECT_TRUE(logs.contains("Loaded device key"));
    EXPECT_EQ(identity.device_id(), id_of(seed));
    EXPECT_EQ(mode_of(target), c.mode);
    EXPECT_TRUE(fs::is_symlink(key_path));
    EXPECT_EQ(guardian_core::read_file(target), seed);
    // Records are filtered down to this one warning message, so both its count and its fields can
    // be checked.
    std::vector<testing_support::CapturedRecord> warned = logs.records();
    std::erase_if(warned, [](const testing_support::CapturedRecord& r) {
      return r.message != "Device key behind a link is open to others; left as it is";
    });
    ASSERT_EQ(warned.size(), c.warned ? 1u : 0u);
    if (c.warned) {
      EXPECT_EQ(warned[0].field("mode"), fmt::format("{:04o}", c.mode));
      EXPECT_EQ(warned[0].field("path"), key_path.string());
    }
    // The in-place narrowing message must never appear here, since nothing is narrowed through a
    // link.
    EXPECT_FALSE(logs.contains("Device key was readable by others; permissions set to 0600"));
  }
}

// Opening a FIFO for reading blocks until a writer appears, so a load that opened it that way
// would hang this test. symlink_status checks the name itself, which must now be a regular file.
TEST_F(DeviceKey, AFifoAtTheNameIsReplacedWithoutWaitingForAWriter) {
  ASSERT_EQ(::mkfifo(key_path.c_str(), 0600), 0);
  testing_support::LogCapture logs;
  DeviceIdentity identity = load_device_identity(base);
  EXPECT_TRUE(logs.contains("Generated new device key"));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(key_path)));
  EXPECT_EQ(identity.device_id(), id_of(guardian_core::read_file(key_path)));
}

// Nothing can be saved under a folder that does not exist, so each load logs the failure and makes
// its own key, and two loads differ.
TEST_F(DeviceKey, AnUnwritableFolderLeavesAKeyForThisRunOnly) {
  fs::path missing = base / "no" / "such" / "folder";
  testing_support::LogCapture logs;
  DeviceIdentity a = load_device_identity(missing);
  DeviceIdentity b = load_device_identity(missing);
  EXPECT_TRUE(logs.contains("Failed to persist device key"));
  EXPECT_NE(a.device_id(), b.device_id());
}

// The URL alphabet uses - and _ in place of + and /, and padding is dropped: one byte gives two
// characters, two bytes give three, and three give four.
TEST(Base64url, UrlAlphabetWithoutPadding) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"foob", "Zm9vYg"}, {"\xfb\xff\xbf", "-_-_"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base64url(bytes_of(c.bytes)), c.text);
  }
}

// The signed text is nine fields joined by |: v2, the device id, the client id, the mode, the
// role, the comma-joined scopes, the signing time in milliseconds, the token and the nonce. An
// empty token or nonce keeps its separators, and spaces in the token are kept as they are.
TEST(DeviceAuthPayload, NineFieldsWithEmptyTokenAndNonceKeptInPlace) {
  struct Case {
    const char* token;
    const char* nonce;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"tok", "n-1", "v2|dev|openclaw-macos|ui|operator|operator.read,operator.write|1700000000123|tok|n-1"},
      {"", "n-1", "v2|dev|openclaw-macos|ui|operator|operator.read,operator.write|1700000000123||n-1"},
      {"tok", "", "v2|dev|openclaw-macos|ui|operator|operator.read,operator.write|1700000000123|tok|"},
      {" spaced ", "n", "v2|dev|openclaw-macos|ui|operator|operator.read,operator.write|1700000000123| spaced |n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(device_auth_payload("dev", 1700000000123, c.token, c.nonce), c.text);
  }
  // The masked form puts <token> in the token's field, for logging.
  EXPECT_EQ(masked_device_auth_payload("dev", 5, "n"),
            "v2|dev|openclaw-macos|ui|operator|operator.read,operator.write|5|<token>|n");
}

// The whole text is compared, so every member and its alphabetical order is fixed. The key is 43
// base64url characters (32 bytes) and the signature 86 (64 bytes). The decoded key's SHA-256 must
// equal the device id, and the signature must verify over the payload but not over the payload
// with one more character.
TEST(ConnectRequest, ExactTextWithEveryMemberInOrderAndAVerifiableSignature) {
  // A seed of all 9s gives the same identity on every run.
  std::array<std::uint8_t, 32> seed{};
  seed.fill(9);
  DeviceIdentity identity = DeviceIdentity::from_seed(seed);
  const std::string payload = device_auth_payload(identity.device_id(), 1700000000123, "sekret", "abc");
  // The nonce must match the one in the signed payload, and the signature covers that exact
  // payload text.
  DeviceAuth device{identity.device_id(), "abc", base64url(identity.public_key()),
                    base64url(identity.sign(payload)), 1700000000123};
  const std::string text = connect_request_text(device, "sekret");
  EXPECT_EQ(text,
            R"({"id":"init-1","method":"connect","params":{"auth":{"token":"sekret"},"caps":[],"client":{"id":)"
            R"("openclaw-macos","mode":"ui","platform":"macos","version":"0.1.0"},"commands":[],"device":{"id":")" +
                identity.device_id() + R"(","nonce":"abc","publicKey":")" + device.public_key +
                R"(","signature":")" + device.signature +
                R"(","signedAt":1700000000123},"locale":"en-US","maxProtocol":4,"minProtocol":3,"permissions":{},)"
                R"("role":"operator","scopes":["operator.read","operator.write"],"userAgent":"brivane-guardian/0.1.0"},)"
                R"("type":"req"})");
  EXPECT_EQ(device.public_key.size(), 43u);
  EXPECT_EQ(device.signature.size(), 86u);
  std::vector<std::uint8_t> public_key = decode_base64url(device.public_key);
  EXPECT_EQ(sha256_hex(public_key), identity.device_id());
  EXPECT_TRUE(ed25519_verifies(public_key, payload, decode_base64url(device.signature)));
  EXPECT_FALSE(ed25519_verifies(public_key, payload + "x", decode_base64url(device.signature)));
}

}  // namespace
