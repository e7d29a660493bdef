// macOS: the sockets of the user's own processes, through libproc. Other users' processes cannot be looked
// into, so a listener that none of ours holds is taken as someone else's, of a user not known.
#include <arpa/inet.h>
#include <libproc.h>
#include <netinet/in.h>
#include <sys/proc_info.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "guardian_core/platform/listener_owner.hpp"
#include "guardian_core/util/error.hpp"

namespace guardian_core {

namespace {

bool takes_loopback(const in_sockinfo& in) {
  if (in.insi_vflag & INI_IPV4) {
    const std::uint32_t address = in.insi_laddr.ina_46.i46a_addr4.s_addr;
    return address == htonl(INADDR_LOOPBACK) || address == htonl(INADDR_ANY);
  }
  if (in.insi_vflag & INI_IPV6) {
    const in6_addr& address = in.insi_laddr.ina_6;
    return IN6_IS_ADDR_UNSPECIFIED(&address) || IN6_IS_ADDR_LOOPBACK(&address) ||
           (IN6_IS_ADDR_V4MAPPED(&address) && std::memcmp(&address.s6_addr[12], "\x7f\x00\x00\x01", 4) == 0);
  }
  return false;
}

// The first call only asks for the size of the descriptor list; the second call fills it.
bool listens_on(pid_t pid, std::uint16_t port) {
  int bytes = proc_pidinfo(pid, PROC_PIDLISTFDS, 0, nullptr, 0);
  if (bytes <= 0) return false;
  // Eight spare entries leave room for descriptors opened between the two calls. The second call's
  // return counts only the entries it filled.
  std::vector<proc_fdinfo> fds(static_cast<size_t>(bytes) / sizeof(proc_fdinfo) + 8);
  bytes = proc_pidinfo(pid, PROC_PIDLISTFDS, 0, fds.data(), static_cast<int>(fds.size() * sizeof(proc_fdinfo)));
  if (bytes <= 0) return false;
  const size_t count = static_cast<size_t>(bytes) / sizeof(proc_fdinfo);
  for (size_t i = 0; i < count; ++i) {
    if (fds[i].proc_fdtype != PROX_FDTYPE_SOCKET) continue;
    socket_fdinfo info{};
    // Descriptors closed in the meantime, or a short reply, are skipped.
    if (proc_pidfdinfo(pid, fds[i].proc_fd, PROC_PIDFDSOCKETINFO, &info, sizeof info) != sizeof info) continue;
    if (info.psi.soi_kind != SOCKINFO_TCP) continue;
    const tcp_sockinfo& tcp = info.psi.soi_proto.pri_tcp;
    if (tcp.tcpsi_state != TSI_S_LISTEN) continue;
    // insi_lport is held in network byte order.
    if (ntohs(static_cast<std::uint16_t>(tcp.tcpsi_ini.insi_lport)) == port && takes_loopback(tcp.tcpsi_ini)) {
      return true;
    }
  }
  return false;
}

}  // namespace

// Returns our own uid as soon as one of our processes listens on the port. Otherwise it returns
// nullopt, which covers both no listener at all and a listener held by another user.
std::optional<uid_t> loopback_listener_owner(std::uint16_t port) {
  const uid_t self = ::geteuid();
  int bytes = proc_listpids(PROC_UID_ONLY, self, nullptr, 0);
  if (bytes <= 0) throw Error(fmt::format("Failed to list processes: {}", std::strerror(errno)));
  // Sixty-four spare slots leave room for processes started between the two calls.
  std::vector<pid_t> pids(static_cast<size_t>(bytes) / sizeof(pid_t) + 64);
  bytes = proc_listpids(PROC_UID_ONLY, self, pids.data(), static_cast<int>(pids.size() * sizeof(pid_t)));
  if (bytes <= 0) throw Error(fmt::format("Failed to list processes: {}", std::strerror(errno)));
  const size_t count = static_cast<size_t>(bytes) / sizeof(pid_t);
  for (size_t i = 0; i < count; ++i) {
    // Zero entries in the filled list are skipped.
    if (pids[i] > 0 && listens_on(pids[i], port)) return self;
  }
  return std::nullopt;
}

// The Linux table never reaches a Mac.
std::optional<uid_t> proc_net_tcp_listener_uid(std::string_view, std::uint16_t) { return std::nullopt; }

}  // namespace guardian_core
