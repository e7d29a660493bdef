// Where the guardian puts the secrets a user hands it (model-provider API keys): the Keychain's
// generic-password items of the service "com.brivane". The daemon adds and updates items and never reads,
// lists or deletes them. An interface, so the API's tests can put a recording or failing store in its place.
#pragma once

#include <memory>
#include <string_view>

namespace guardian_core {

inline constexpr std::string_view kKeychainService = "com.brivane";

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // Stores `secret` under `account`, replacing the data of an item already there. Throws Error("Failed to store
  // secret in Keychain") with the platform's reason as its cause; the secret is in no error and no log line.
  virtual void store_secret(std::string_view account, std::string_view secret) = 0;
};

// The Keychain of this platform (on Linux the kernel keyring); logs INFO "Secret stored in Keychain" with the
// account name as `key`. Safe to use from any thread.
std::shared_ptr<SecretStore> keychain();

}  // namespace guardian_core
