// The platform's store of secret items, the ground under the Keychain: one item per (service, account), added,
// or replaced when one exists, and never read back by the daemon. On macOS a generic-password item of the
// Keychain; on Linux a "user" key in the user's persistent kernel keyring (it outlives logins and reboots of
// the session, and only the user and root can reach it). Never a plain file.
#pragma once

#include <string>
#include <string_view>

namespace guardian_core {

// Writes `secret` under (service, account), replacing the data of an item already there. Throws Error naming
// the step that failed, with the platform's reason as its cause ("Operation not supported (os error 95)" where
// the kernel has no persistent keyrings); the secret never appears in an error. Names holding NUL characters
// are refused, since the platform would cut them short and land on another item.
void keyring_store(std::string_view service, std::string_view account, std::string_view secret);

// How an item is named where the platform has one name per item (the kernel keyring's key description),
// "{service}:{account}": what `keyctl search` finds it by.
inline std::string keyring_description(std::string_view service, std::string_view account) {
  std::string description;
  description.reserve(service.size() + 1 + account.size());
  return description.append(service).append(":").append(account);
}

}  // namespace guardian_core
