// The peer check of guardian.sock: only the daemon's own user may use the control API.
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <variant>

#include <fmt/format.h>

#include "guardian_core/error.hpp"
#include "guardian_core/log.hpp"
#include "guardian_core/rpc_server.hpp"

namespace guardian_core {

namespace {

constexpr std::string_view kTarget = "guardian_core::api::auth";

struct PeerCredentials {
  uid_t uid;
  gid_t gid;
};

// The credentials the peer had when it connected; the kernel records them, so the peer cannot change them
// afterwards. Returns the errno on failure.
std::variant<PeerCredentials, int> peer_credentials(int fd) {
#if defined(__linux__)
  struct ucred cred {};
  socklen_t length = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return errno;
  return PeerCredentials{cred.uid, cred.gid};
#else
  PeerCredentials cred{};
  if (::getpeereid(fd, &cred.uid, &cred.gid) != 0) return errno;
  return cred;
#endif
}

}  // namespace

void authenticate_peer(int fd) {
  auto result = peer_credentials(fd);
  if (const int* errnum = std::get_if<int>(&result)) {
    throw Error(fmt::format("getpeereid failed: {}", os_error(*errnum).what()));
  }
  const auto& peer = std::get<PeerCredentials>(result);
  const uid_t my_uid = ::getuid();
  if (peer.uid != my_uid) {
    LOG_WARN(kTarget, "UDS auth rejected: UID mismatch", {"peer_uid", peer.uid}, {"my_uid", my_uid});
    throw Error(fmt::format("Authentication failed: peer UID {} != daemon UID {}", peer.uid, my_uid));
  }
  LOG_INFO(kTarget, "UDS peer authenticated", {"uid", peer.uid}, {"gid", peer.gid});
}

}  // namespace guardian_core
