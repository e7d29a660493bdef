/*
 * Provides one process-wide SecretStore that writes secrets under kKeychainService through
 * keyring_store, adding context to failures and logging only the account on success.
 */
#include "guardian_core/keychain/secret_store.hpp"

#include "guardian_core/platform/keyring.hpp"
#include "guardian_core/util/error.hpp"
#include "guardian_core/util/log.hpp"

namespace guardian_core {

namespace {

class Keychain final : public SecretStore {
 public:
  void store_secret(std::string_view account, std::string_view secret) override {
    with_context("Failed to store secret in Keychain", [&] { keyring_store(kKeychainService, account, secret); });
    LOG_INFO("guardian_core::keychain", "Secret stored in Keychain", {"key", account});
  }
};

}  // namespace

std::shared_ptr<SecretStore> keychain() {
  // A function-local static, so every caller shares one instance.
  static const std::shared_ptr<SecretStore> store = std::make_shared<Keychain>();
  return store;
}

}  // namespace guardian_core
