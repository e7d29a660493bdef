// The secret store on Linux: the kernel keyring through libkeyutils.
#include <keyutils.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "guardian_core/platform/keyring.hpp"
#include "guardian_core/util/error.hpp"

namespace guardian_core {

void keyring_store(std::string_view service, std::string_view account, std::string_view secret) {
  const std::string description = keyring_description(service, account);
  if (description.find('\0') != std::string::npos) throw Error("Keyring item names cannot hold NUL characters");

  // The persistent keyring, unlike the session or user keyrings, survives the user's last process ending, so a
  // key stored by a daemon that restarts at login is still there. Linking it into this process's keyring is
  // what the kernel asks in return for handing out its id.
  const key_serial_t ring = keyctl_get_persistent(::getuid(), KEY_SPEC_PROCESS_KEYRING);
  if (ring < 0) {
    const int errnum = errno;
    with_context("Failed to open the persistent keyring", [&] { throw_os_error(errnum); });
  }
  // add_key updates the payload of a "user" key of the same description in that keyring instead of adding a
  // second one: the add-or-update the Keychain does in two calls.
  if (add_key("user", description.c_str(), secret.data(), secret.size(), ring) < 0) {
    const int errnum = errno;
    with_context("Failed to add the key to the persistent keyring", [&] { throw_os_error(errnum); });
  }
}

}  // namespace guardian_core
