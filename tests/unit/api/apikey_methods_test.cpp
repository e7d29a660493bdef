// apikey.list and apikey.add against a real event store, with a secret store that records what reaches it or
// fails as a locked Keychain would.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/methods/handlers.hpp"
#include "guardian_core/keychain/secret_store.hpp"
#include "guardian_core/util/error.hpp"
#include "guardian_core/util/fs.hpp"
#include "guardian_core/util/ids.hpp"
#include "log_capture.hpp"
#include "method_test_support.hpp"

namespace {

using namespace guardian_core;
using nlohmann::json;
using method_testing::MethodTest;

class RecordingSecretStore final : public SecretStore {
 public:
  void store_secret(std::string_view account, std::string_view secret) override {
    if (fail) {
      try {
        throw Error("User interaction is not allowed");
      } catch (...) {
        std::throw_with_nested(Error("Failed to store secret in Keychain"));
      }
    }
    items.emplace_back(account, secret);
  }
  bool fail = false;
  std::vector<std::pair<std::string, std::string>> items;
};

class ApiKeyMethods : public MethodTest {
 protected:
  json add(const json& params) {
    return apikey_add(MethodCall{std::chrono::seconds(0), params, "apikey.add", ctx_}, secrets_);
  }
  std::string add_error(const json& params) {
    try {
      add(params);
      return {};
    } catch (const std::exception& e) {
      return guardian_core::error_message(e);
    }
  }
  RecordingSecretStore secrets_;
};

TEST_F(ApiKeyMethods, RefusedParametersReachNeitherKeychainNorRegistry) {
  struct Case {
    const char* name;
    json params;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"nothing: the provider is named first", json::object(), "Missing 'provider'"},
      {"no params object", json(nullptr), "Missing 'provider'"},
      {"no provider", {{"key_value", "sk-1"}}, "Missing 'provider'"},
      {"a provider that is no text", {{"provider", 1}, {"key_value", "sk-1"}}, "Missing 'provider'"},
      {"no key", {{"provider", "openai"}}, "Missing 'key_value'"},
      {"a key that is no text", {{"provider", "openai"}, {"key_value", 12345}}, "Missing 'key_value'"},
      {"a NUL would cut the account short", {{"provider", std::string("open\0ai", 7)}, {"key_value", "sk-1"}},
       "Invalid 'provider'"},
      {"a line break", {{"provider", "openai\nINFO forged"}, {"key_value", "sk-1"}}, "Invalid 'provider'"},
      {"an escape", {{"provider", "\x1b[31mopenai"}, {"key_value", "sk-1"}}, "Invalid 'provider'"},
      {"DEL", {{"provider", "openai\x7f"}, {"key_value", "sk-1"}}, "Invalid 'provider'"},
      {"a C1 control", {{"provider", "openai\xc2\x85"}, {"key_value", "sk-1"}}, "Invalid 'provider'"},
      {"a missing key is named before a bad provider", {{"provider", "a\tb"}}, "Missing 'key_value'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(add_error(c.params), c.error);
    EXPECT_TRUE(secrets_.items.empty());
    EXPECT_EQ(count("api_key_registry"), 0);
  }
}

TEST_F(ApiKeyMethods, AddStoresTheKeyUnderAnAccountOfTheWholeIdentifier) {
  struct Case {
    const char* name;
    std::string provider;
  };
  // Texts are not otherwise checked: the empty provider and any printable text are taken as they are.
  const std::vector<Case> cases = {
      {"plain", "openai"}, {"empty", ""}, {"non-ASCII letters", "Ünïcode prövider"}, {"dots", "a.b"}};
  EXPECT_EQ(call("apikey.list"), json::array());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    secrets_.items.clear();
    const json result = add({{"provider", c.provider}, {"key_value", "sk-" + c.provider}});
    const std::string key_id = result.at("key_id");
    EXPECT_EQ(key_id.size(), 36u);
    const std::string account = "com.brivane.apikey." + c.provider + "." + key_id;
    EXPECT_EQ(result, (json{{"ok", true}, {"key_id", key_id}, {"keychain_ref", account}}));
    ASSERT_EQ(secrets_.items.size(), 1u);
    EXPECT_EQ(secrets_.items[0], std::make_pair(account, "sk-" + c.provider));
  }

  const json listed = call("apikey.list");
  ASSERT_EQ(listed.size(), cases.size());
  std::vector<std::string> providers;
  for (const auto& row : listed) {
    providers.push_back(row["provider"]);
    EXPECT_EQ(row["status"], "unknown");
    EXPECT_EQ(row["keychain_ref"], "com.brivane.apikey." + row["provider"].get<std::string>() + "." +
                                       row["key_id"].get<std::string>());
    for (const char* member : {"balance_usd", "rate_limit_rpm", "last_verified"}) EXPECT_TRUE(row[member].is_null());
    for (const char* member : {"created_at", "updated_at"}) EXPECT_TRUE(row[member].is_string());
    EXPECT_EQ(row.size(), 9u) << row.dump();
  }
  EXPECT_EQ(providers, (std::vector<std::string>{"", "a.b", "openai", "Ünïcode prövider"}));
}

TEST_F(ApiKeyMethods, TwoQuickAddsForOneProviderKeepTwoSecrets) {
  // Identifiers made in one millisecond share their first 13 characters (those of one 65.536 s slice their
  // first 8): the accounts of two such keys must still differ.
  IdGenerator one_moment([] { return std::int64_t{1'750'000'000'000}; }, &IdGenerator::os_random);
  const std::string id_a = one_moment.next();
  const std::string id_b = one_moment.next();
  ASSERT_EQ(id_a.substr(0, 13), id_b.substr(0, 13));
  EXPECT_NE(apikey_account("openai", id_a), apikey_account("openai", id_b));

  const json first = add({{"provider", "openai"}, {"key_value", "sk-first"}});
  const json second = add({{"provider", "openai"}, {"key_value", "sk-second"}});
  EXPECT_NE(first["keychain_ref"], second["keychain_ref"]);
  ASSERT_EQ(secrets_.items.size(), 2u);
  EXPECT_EQ(secrets_.items[0].second, "sk-first");
  EXPECT_EQ(secrets_.items[1].second, "sk-second");
  EXPECT_NE(secrets_.items[0].first, secrets_.items[1].first);
  EXPECT_EQ(count("api_key_registry"), 2);
}

TEST_F(ApiKeyMethods, AFailingKeychainStillRegistersTheKeyAndWarns) {
  secrets_.fail = true;
  testing_support::LogCapture logs;
  const json result = add({{"provider", "anthropic"}, {"key_value", "sk-ant-locked"}});
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(result["keychain_ref"], "com.brivane.apikey.anthropic." + result["key_id"].get<std::string>());

  const auto records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Warn);
  EXPECT_EQ(records[0].target, "guardian_core::api::methods");
  EXPECT_EQ(records[0].message, "Failed to store key in Keychain, falling back to registry only");
  EXPECT_EQ(records[0].field("error"), "Failed to store secret in Keychain: User interaction is not allowed");

  const json listed = call("apikey.list");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["key_id"], result["key_id"]);
  EXPECT_EQ(listed[0]["keychain_ref"], result["keychain_ref"]);
  EXPECT_EQ(listed[0]["status"], "unknown");
}

TEST_F(ApiKeyMethods, TheKeyStaysOutOfResultsLogsAndTheDatabase) {
  const std::string key = "sk-live-5f2b9c0e7d1a4b6c8e3f";
  for (bool failing : {false, true}) {
    SCOPED_TRACE(failing ? "failing Keychain" : "working Keychain");
    secrets_.fail = failing;
    testing_support::LogCapture logs;
    const json result = add({{"provider", "openai"}, {"key_value", key}});
    EXPECT_EQ(result.dump().find(key), std::string::npos);
    EXPECT_EQ(call("apikey.list").dump().find(key), std::string::npos);
    for (const auto& record : logs.records()) {
      EXPECT_EQ(record.message.find(key), std::string::npos);
      for (const auto& [name, value] : record.fields) EXPECT_EQ(value.find(key), std::string::npos) << name;
    }
  }
  // Neither the database nor its write-ahead log holds the key's bytes.
  for (const char* file : {"ledger.db", "ledger.db-wal"}) {
    const std::filesystem::path path = base_ / "data" / file;
    if (!std::filesystem::exists(path)) continue;
    EXPECT_EQ(read_file(path).find(key), std::string::npos) << file;
  }
  EXPECT_TRUE(std::filesystem::exists(base_ / "data" / "ledger.db-wal"));
}

}  // namespace
