// The peer check of guardian.sock: only the daemon's own user may use the control API.
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <variant>

#include <fmt/format.h>

#include "guardian_core/util/error.hpp"
#include "guardian_core/util/log.hpp"
#include "guardian_core/api/rpc_server.hpp"
#include "guardian_core/platform/peer_credentials.hpp"

namespace guardian_core {

namespace {

constexpr std::string_view kAuthTarget = "guardian_core::api::auth";

}  // namespace

// Returns normally only when the peer's user ID equals the daemon's real user ID (getuid); every
// other outcome throws Error. The peer's group ID is logged but never compared, so a peer of
// another group under the same user is accepted.
void authenticate_peer(int fd) {
  auto result = peer_credentials(fd);
  // The int alternative of the variant carries the errno of a failed credential lookup; no user ID
  // is compared then.
  if (const int* errnum = std::get_if<int>(&result)) {
    throw Error(fmt::format("getpeereid failed: {}", os_error(*errnum).what()));
  }
  const auto& peer = std::get<PeerCredentials>(result);
  const uid_t my_uid = ::getuid();
  if (peer.uid != my_uid) {
    LOG_WARN(kAuthTarget, "UDS auth rejected: UID mismatch", {"peer_uid", peer.uid}, {"my_uid", my_uid});
    throw Error(fmt::format("Authentication failed: peer UID {} != daemon UID {}", peer.uid, my_uid));
  }
  LOG_INFO(kAuthTarget, "UDS peer authenticated", {"uid", peer.uid}, {"gid", peer.gid});
}

}  // namespace guardian_core
