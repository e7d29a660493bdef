// macOS: the kernel's list of TCP sockets, the sysctl "net.inet.tcp.pcblist64" that netstat reads. It holds
// every TCP socket of the system, other users' included, each with its two addresses, its state and the uid
// of the credentials it was made with (an accepted socket takes its listener's).
// The order netstat includes them in: the exported records are declared only once the socket and inpcb
// headers are in.
#include <sys/types.h>
#include <sys/queue.h>
#include <sys/socket.h>
#include <sys/socketvar.h>
#include <sys/sysctl.h>
#include <net/route.h>
#include <netinet/in.h>
#include <netinet/in_pcb.h>
#include <netinet/tcp.h>
#include <netinet/tcp_fsm.h>
#include <netinet/tcp_timer.h>
#include <netinet/tcp_var.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "guardian_core/platform/tcp_peer_owner.hpp"
#include "guardian_core/util/error.hpp"

namespace guardian_core {

namespace {

constexpr const char* kPcbList = "net.inet.tcp.pcblist64";
// The list of a few hundred thousand sockets; a record is well under 1 KiB.
constexpr std::size_t kMaxListBytes = std::size_t{256} << 20;

Error list_error(int errnum) {
  return Error(fmt::format("Failed to read the TCP socket list ({}): {}", kPcbList, std::strerror(errnum)));
}

// The whole list: its size is asked first and some room left for sockets opened in between.
std::vector<char> read_list() {
  for (int attempt = 0;; ++attempt) {
    std::size_t length = 0;
    if (::sysctlbyname(kPcbList, nullptr, &length, nullptr, 0) != 0) throw list_error(errno);
    length += length / 8 + 4096;
    if (length > kMaxListBytes) throw Error(fmt::format("The TCP socket list is larger than {} bytes", kMaxListBytes));
    std::vector<char> buffer(length);
    if (::sysctlbyname(kPcbList, buffer.data(), &length, nullptr, 0) == 0) {
      buffer.resize(length);
      return buffer;
    }
    if (errno != ENOMEM || attempt == 3) throw list_error(errno);
  }
}

// One end of a record's connection: the local one or the foreign one. `inp_vflag` tells which half of the
// address unions holds it; an IPv6 socket that took an IPv4 connection is marked IPv4.
std::optional<TcpEndpoint> endpoint_of(const xinpcb64& inp, bool local) {
  const std::uint16_t port = ntohs(local ? inp.inp_lport : inp.inp_fport);
  if (inp.inp_vflag & INP_IPV4) {
    const in_addr& address =
        local ? inp.inp_dependladdr.inp46_local.ia46_addr4 : inp.inp_dependfaddr.inp46_foreign.ia46_addr4;
    return TcpEndpoint::ipv4(&address.s_addr, port);
  }
  if (inp.inp_vflag & INP_IPV6) {
    const in6_addr& address = local ? inp.inp_dependladdr.inp6_local : inp.inp_dependfaddr.inp6_foreign;
    return TcpEndpoint::ipv6(&address, port);
  }
  return std::nullopt;
}

}  // namespace

std::optional<uid_t> tcp_socket_owner(const TcpEndpoint& local, const TcpEndpoint& remote) {
  const std::vector<char> list = read_list();
  // An xinpgen header, one xtcpcb64 per socket, an xinpgen trailer; each record begins with its length. The
  // records are copied out, as the buffer promises no alignment.
  xinpgen head{};
  if (list.size() < sizeof head) return std::nullopt;
  std::memcpy(&head, list.data(), sizeof head);
  for (std::size_t at = head.xig_len; at + sizeof(xinpgen) <= list.size();) {
    xinpgen next{};
    std::memcpy(&next, list.data() + at, sizeof next);
    if (next.xig_len <= sizeof(xinpgen)) break;  // the trailer
    if (next.xig_len < sizeof(xtcpcb64) || at + sizeof(xtcpcb64) > list.size()) break;
    xtcpcb64 record{};
    std::memcpy(&record, list.data() + at, sizeof record);
    at += next.xig_len;
    const xinpcb64& inp = record.xt_inpcb;
    if (record.t_state == TCPS_TIME_WAIT) continue;
    if (endpoint_of(inp, true) != local || endpoint_of(inp, false) != remote) continue;
    return inp.xi_socket.so_uid;
  }
  return std::nullopt;
}

// The Linux table never reaches a Mac.
std::optional<uid_t> proc_net_tcp_socket_uid(std::string_view, const TcpEndpoint&, const TcpEndpoint&) {
  return std::nullopt;
}

}  // namespace guardian_core
