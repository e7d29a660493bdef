/*
 * Gets a connected Unix socket peer's uid and gid through getpeereid; a failure returns errno
 * instead.
 */
#include "guardian_core/platform/peer_credentials.hpp"

#include <unistd.h>

#include <cerrno>

namespace guardian_core {

std::variant<PeerCredentials, int> peer_credentials(int fd) {
  PeerCredentials cred{};
  if (::getpeereid(fd, &cred.uid, &cred.gid) != 0) return errno;
  return cred;
}

}  // namespace guardian_core
