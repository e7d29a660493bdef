/*
 * Gets the uid and gid of a connected Unix socket's peer through SO_PEERCRED; a failure returns
 * errno instead.
 */
#include "guardian_core/platform/peer_credentials.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace guardian_core {

std::variant<PeerCredentials, int> peer_credentials(int fd) {
  struct ucred cred {};
  socklen_t length = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return errno;
  return PeerCredentials{cred.uid, cred.gid};
}

}  // namespace guardian_core
