// Who is at the other end of a connected Unix-domain socket, as the kernel recorded it when the peer connected
// (so the peer cannot change it afterwards).
#pragma once

#include <sys/types.h>

#include <variant>

namespace guardian_core {

struct PeerCredentials {
  uid_t uid;
  gid_t gid;
};

// The peer's credentials, or the errno when the system cannot tell.
std::variant<PeerCredentials, int> peer_credentials(int fd);

}  // namespace guardian_core
