// apikey.list and apikey.add: the registry of the user's model-provider API keys. The key itself goes to the
// Keychain; the registry row holds only its description and the Keychain account it sits under.
#include <string>

#include <nlohmann/json.hpp>

#include "api/methods/handlers.hpp"
#include "guardian_core/context/context.hpp"
#include "guardian_core/keychain/secret_store.hpp"
#include "guardian_core/util/error.hpp"
#include "guardian_core/util/ids.hpp"
#include "guardian_core/util/log.hpp"

namespace guardian_core {

namespace {

using json = nlohmann::json;

constexpr std::string_view kApikeyTarget = "guardian_core::api::methods";

// C0 controls, DEL and C1 controls (U+0080–U+009F, two bytes in UTF-8). A Keychain account cannot hold a NUL
// (the secret store refuses it), so the key would be registered under an item that never holds it; a line
// break or escape would forge log lines and the operator's keyring listings.
bool holds_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

}  // namespace

std::string apikey_account(std::string_view provider, std::string_view key_id) {
  // The whole identifier: its first characters are only a time stamp that stays the same for about a minute,
  // so two keys of one provider added within it would share one item and the second would overwrite the first.
  std::string account = "com.brivane.apikey.";
  account.append(provider).append(".").append(key_id);
  return account;
}

boost::asio::awaitable<json> handle_apikey_list(const MethodCall& call) {
  co_return json(call.ctx.store->list_api_keys());
}

json apikey_add(const MethodCall& call, SecretStore& secrets) {
  const std::optional<std::string> provider = param_text(call.params, "provider");
  if (!provider) throw Error("Missing 'provider'");
  const std::optional<std::string> key_value = param_text(call.params, "key_value");
  if (!key_value) throw Error("Missing 'key_value'");
  if (holds_control_character(*provider)) throw Error("Invalid 'provider'");

  const std::string key_id = new_id();
  const std::string account = apikey_account(*provider, key_id);
  try {
    secrets.store_secret(account, *key_value);
  } catch (const std::exception& error) {
    // The registry row still records the key; a user can add it again once the Keychain answers.
    LOG_WARN(kApikeyTarget, "Failed to store key in Keychain, falling back to registry only",
             {"error", error_text(error)});
  }
  call.ctx.store->upsert_api_key(ApiKeyUpsert{.key_id = key_id,
                                              .provider = *provider,
                                              .keychain_ref = account,
                                              .status = "unknown",
                                              .balance_usd = std::nullopt,
                                              .rate_limit_rpm = std::nullopt,
                                              .last_verified = std::nullopt});
  return json{{"ok", true}, {"key_id", key_id}, {"keychain_ref", account}};
}

boost::asio::awaitable<json> handle_apikey_add(const MethodCall& call) { co_return apikey_add(call, *keychain()); }

}  // namespace guardian_core
