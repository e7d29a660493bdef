// The Keychain on Linux: the user's persistent kernel keyring. Each test writes items of its own (a fresh
// identifier in every account name) and removes them afterwards, so the user's own keys are never touched and
// nothing is left behind.
#include <gtest/gtest.h>

#include <keyutils.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "chain_of.hpp"
#include "guardian_core/keychain/secret_store.hpp"
#include "guardian_core/platform/keyring.hpp"
#include "guardian_core/util/ids.hpp"
#include "log_capture.hpp"

namespace {

using namespace guardian_core;

class KernelKeyring : public ::testing::Test {
 protected:
  void SetUp() override {
    ring_ = keyctl_get_persistent(::getuid(), KEY_SPEC_PROCESS_KEYRING);
    if (ring_ < 0) {
      GTEST_SKIP() << "the kernel's persistent keyring is not available here: " << std::strerror(errno);
    }
  }

  void TearDown() override {
    if (ring_ < 0) return;
    for (const std::string& account : accounts_) {
      for (key_serial_t key : keys_named(account)) {
        if (keyctl_invalidate(key) != 0) keyctl_unlink(key, ring_);
      }
    }
  }

  // An account name no other test and no real item holds.
  std::string fresh_account() {
    accounts_.push_back("com.brivane.apikey.keyring-test." + new_id());
    return accounts_.back();
  }

  // The keys in the persistent keyring that carry this item's description.
  std::vector<key_serial_t> keys_named(const std::string& account) {
    const std::string description = keyring_description(kKeychainService, account);
    std::vector<key_serial_t> found;
    void* buffer = nullptr;
    const long size = keyctl_read_alloc(ring_, &buffer);
    if (size < 0) return found;
    const auto* keys = static_cast<const key_serial_t*>(buffer);
    for (long i = 0; i < size / static_cast<long>(sizeof(key_serial_t)); ++i) {
      char* text = nullptr;
      if (keyctl_describe_alloc(keys[i], &text) < 0) continue;
      // "type;uid;gid;perm;description"
      std::string info(text);
      std::free(text);
      if (info.rfind("user;", 0) == 0 && info.substr(info.rfind(';') + 1) == description) found.push_back(keys[i]);
    }
    std::free(buffer);
    return found;
  }

  // What the one key of that item holds (the daemon itself never reads it back).
  std::string payload_of(const std::string& account) {
    const auto keys = keys_named(account);
    EXPECT_EQ(keys.size(), 1u);
    if (keys.empty()) return {};
    void* buffer = nullptr;
    const long size = keyctl_read_alloc(keys[0], &buffer);
    EXPECT_GE(size, 0) << std::strerror(errno);
    std::string payload(static_cast<const char*>(buffer), size < 0 ? 0 : static_cast<std::size_t>(size));
    std::free(buffer);
    return payload;
  }

  key_serial_t ring_ = -1;
  std::vector<std::string> accounts_;
};

TEST_F(KernelKeyring, AddsAndThenReplacesOneItem) {
  const std::string account = fresh_account();
  keyring_store(kKeychainService, account, "sk-first");
  EXPECT_EQ(payload_of(account), "sk-first");
  keyring_store(kKeychainService, account, "sk-second");
  EXPECT_EQ(payload_of(account), "sk-second");  // one key, its data replaced

  // Every byte of a secret is kept, a NUL included.
  const std::string binary("a\0b\xff", 4);
  keyring_store(kKeychainService, account, binary);
  EXPECT_EQ(payload_of(account), binary);
}

TEST_F(KernelKeyring, ItemsOfOtherAccountsStayApart) {
  const std::string first = fresh_account();
  const std::string second = fresh_account();
  keyring_store(kKeychainService, first, "one");
  keyring_store(kKeychainService, second, "two");
  EXPECT_EQ(payload_of(first), "one");
  EXPECT_EQ(payload_of(second), "two");
}

TEST_F(KernelKeyring, TheKeychainLogsTheAccountAndNeverTheSecret) {
  const std::string account = fresh_account();
  testing_support::LogCapture logs;
  keychain()->store_secret(account, "sk-do-not-log-me");
  EXPECT_EQ(payload_of(account), "sk-do-not-log-me");
  const auto records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Info);
  EXPECT_EQ(records[0].target, "guardian_core::keychain");
  EXPECT_EQ(records[0].message, "Secret stored in Keychain");
  EXPECT_EQ(records[0].fields, (std::vector<std::pair<std::string, std::string>>{{"key", account}}));
}

TEST_F(KernelKeyring, ANameHoldingNulIsRefusedBeforeTheKernelSeesIt) {
  const std::string account = fresh_account();
  const std::string cut = account + std::string("\0.other", 7);
  testing_support::LogCapture logs;
  EXPECT_EQ(testing_support::chain_of([&] { keychain()->store_secret(cut, "sk-x"); }),
            (std::vector<std::string>{"Failed to store secret in Keychain",
                                      "Keyring item names cannot hold NUL characters"}));
  EXPECT_TRUE(keys_named(account).empty());
  EXPECT_TRUE(logs.records().empty());
}

TEST_F(KernelKeyring, AnEmptySecretIsRefusedByTheKernelWithItsReason) {
  // A "user" key cannot be empty; the failure names the step and carries the kernel's reason, never the data.
  const std::string account = fresh_account();
  const auto chain = testing_support::chain_of([&] { keychain()->store_secret(account, ""); });
  ASSERT_EQ(chain.size(), 3u);
  EXPECT_EQ(chain[0], "Failed to store secret in Keychain");
  EXPECT_EQ(chain[1], "Failed to add the key to the persistent keyring");
  EXPECT_EQ(chain[2], "Invalid argument (os error 22)");
}

}  // namespace
