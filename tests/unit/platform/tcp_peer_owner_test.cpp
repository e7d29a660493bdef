// Who owns the other end of one of our TCP connections: lines of the kernel's socket tables, and real loopback
// connections of ours over IPv4, IPv6 and IPv4-mapped IPv6.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "guardian_core/platform/tcp_peer_owner.hpp"
#include "guardian_core/util/error.hpp"
#include "guardian_core/util/unique_fd.hpp"

namespace {

using namespace guardian_core;

// Parses address text as IPv4 first and falls back to IPv6. If neither parses, a non-fatal failure
// is recorded and the zeroed in6_addr is used.
TcpEndpoint endpoint(const char* address, std::uint16_t port) {
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, address, &v4) == 1) return TcpEndpoint::ipv4(&v4.s_addr, port);
  EXPECT_EQ(::inet_pton(AF_INET6, address, &v6), 1) << address;
  return TcpEndpoint::ipv6(&v6, port);
}

// The gateway's end of the connection, port 18789 (0x4965), and ours, port 53936 (0xD2B0).
constexpr std::uint16_t kGatewayPort = 18789;
constexpr std::uint16_t kOurPort = 53936;

// The table line's local field must equal `local` and its remote field must equal `remote`. Here
// that means gateway port 4965 local and our port D2B0 remote, with 0100007F as the kernel prints
// 127.0.0.1. The uid column is returned only for a match in an accepted-state line.
TEST(ProcNetTcp, OnlyTheSocketWithBothAddressesOfTheOtherEndCounts) {
  const TcpEndpoint v4_gateway = endpoint("127.0.0.1", kGatewayPort);
  const TcpEndpoint v4_ours = endpoint("127.0.0.1", kOurPort);
  const TcpEndpoint v6_gateway = endpoint("::1", kGatewayPort);
  const TcpEndpoint v6_ours = endpoint("::1", kOurPort);
  // local and remote are references to the endpoints above, which outlive the vector of cases.
  struct Case {
    const char* name;
    const char* line;
    const TcpEndpoint& local;
    const TcpEndpoint& remote;
    std::optional<uid_t> uid;
  };
  const std::vector<Case> cases = {
      {"the other end, ours",
       "   3: 0100007F:4965 0100007F:D2B0 01 00000000:00000000 00:00000000 00000000  1000        0 41236 1 0 20 4 30 "
       "10 -1",
       v4_gateway, v4_ours, 1000},
      {"the other end, another user's",
       "   3: 0100007F:4965 0100007F:D2B0 01 00000000:00000000 00:00000000 00000000 65534        0 41236 1", v4_gateway,
       v4_ours, 65534},
      {"not accepted yet: listed with its listener's uid",
       "   4: 0100007F:4965 0100007F:D2B0 03 00000000:00000000 02:00000063 00000000 65534        0 0 2", v4_gateway,
       v4_ours, 65534},
      {"closed by its owner, still held by the kernel",
       "   4: 0100007F:4965 0100007F:D2B0 04 00000000:00000000 01:00000014 00000000   501        0 0 3", v4_gateway,
       v4_ours, 501},
      {"TIME_WAIT belongs to no one",
       "   5: 0100007F:4965 0100007F:D2B0 06 00000000:00000000 03:00000F8B 00000000     0        0 0 3", v4_gateway,
       v4_ours, std::nullopt},
      {"our own socket: the addresses the other way round",
       "   6: 0100007F:D2B0 0100007F:4965 01 00000000:00000000 00:00000000 00000000  1000        0 41237 1",
       v4_gateway, v4_ours, std::nullopt},
      {"another connection to the same port",
       "   7: 0100007F:4965 0100007F:D2B1 01 00000000:00000000 00:00000000 00000000 65534        0 41238 1",
       v4_gateway, v4_ours, std::nullopt},
      {"the listener on the port",
       "   0: 0100007F:4965 00000000:0000 0A 00000000:00000000 00:00000000 00000000 65534        0 41234 1",
       v4_gateway, v4_ours, std::nullopt},
      {"another local address",
       "   8: 0200007F:4965 0100007F:D2B0 01 00000000:00000000 00:00000000 00000000 65534        0 41239 1",
       v4_gateway, v4_ours, std::nullopt},
      {"IPv6 loopback",
       "   0: 00000000000000000000000001000000:4965 00000000000000000000000001000000:D2B0 01 00000000:00000000 "
       "00:00000000 00000000   501        0 51236 1",
       v6_gateway, v6_ours, 501},
      {"IPv6 loopback is not 127.0.0.1",
       "   0: 00000000000000000000000001000000:4965 00000000000000000000000001000000:D2B0 01 00000000:00000000 "
       "00:00000000 00000000   501        0 51236 1",
       v4_gateway, v4_ours, std::nullopt},
      {"IPv4-mapped in tcp6: a dual-stack listener's accepted socket",
       "   1: 0000000000000000FFFF00000100007F:4965 0000000000000000FFFF00000100007F:D2B0 01 00000000:00000000 "
       "00:00000000 00000000 65534        0 51235 1",
       v4_gateway, v4_ours, 65534},
      {"IPv4-mapped, another of our ports",
       "   1: 0000000000000000FFFF00000100007F:4965 0000000000000000FFFF00000100007F:D2B1 01 00000000:00000000 "
       "00:00000000 00000000 65534        0 51235 1",
       v4_gateway, v4_ours, std::nullopt},
      {"the header", "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode",
       v4_gateway, v4_ours, std::nullopt},
      {"a uid that is no number",
       "   3: 0100007F:4965 0100007F:D2B0 01 00000000:00000000 00:00000000 00000000  x1000", v4_gateway, v4_ours,
       std::nullopt},
      {"cut short", "   3: 0100007F:4965 0100007F:D2B0 01", v4_gateway, v4_ours, std::nullopt},
      {"an address without its port",
       "   3: 0100007F4965 0100007F:D2B0 01 00000000:00000000 00:00000000 00000000  1000", v4_gateway, v4_ours,
       std::nullopt},
      {"an address of seven digits",
       "   3: 0100007:4965 0100007F:D2B0 01 00000000:00000000 00:00000000 00000000  1000", v4_gateway, v4_ours,
       std::nullopt},
      {"empty", "", v4_gateway, v4_ours, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(proc_net_tcp_socket_uid(c.line, c.local, c.remote), c.uid);
  }
}

// tcp_endpoint_of turns a socket address into an endpoint with mapped IPv6 folded into IPv4. It
// returns nullopt for a length too short for the family's struct or for a family other than IPv4
// and IPv6.
TEST(TcpEndpoint, AnIPv4AddressEqualsItsMappedIPv6Form) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(kOurPort);
  v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_in6 mapped{};
  mapped.sin6_family = AF_INET6;
  mapped.sin6_port = htons(kOurPort);
  ASSERT_EQ(::inet_pton(AF_INET6, "::ffff:127.0.0.1", &mapped.sin6_addr), 1);
  // Copies mapped to keep the family and port, and replaces only the address with ::1.
  sockaddr_in6 loopback6 = mapped;
  loopback6.sin6_addr = in6addr_loopback;
  // Generic over the sockaddr kind, so each call passes the full size of the struct given.
  const auto of = [](const auto& address) {
    return tcp_endpoint_of(reinterpret_cast<const sockaddr*>(&address), sizeof address);
  };
  EXPECT_EQ(of(v4), endpoint("127.0.0.1", kOurPort));
  EXPECT_EQ(of(v4), of(mapped));
  EXPECT_NE(of(v4), of(loopback6));
  EXPECT_EQ(of(loopback6), endpoint("::1", kOurPort));
  EXPECT_EQ(tcp_endpoint_of(reinterpret_cast<const sockaddr*>(&v4), sizeof v4 - 1), std::nullopt);
  sockaddr other{};
  other.sa_family = AF_UNIX;
  EXPECT_EQ(tcp_endpoint_of(&other, sizeof other), std::nullopt);
}

// A listener of ours on a free loopback port, and a connection to it.
struct Connection {
  UniqueFd listener;
  UniqueFd client;
  UniqueFd accepted;
};

// The socket address of `address` (IPv4 or IPv6 text) and `port`.
std::pair<sockaddr_storage, socklen_t> socket_address(int family, const char* address, std::uint16_t port) {
  sockaddr_storage storage{};
  if (family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    EXPECT_EQ(::inet_pton(AF_INET6, address, &in6->sin6_addr), 1) << address;
    return {storage, sizeof(sockaddr_in6)};
  }
  auto* in = reinterpret_cast<sockaddr_in*>(&storage);
  in->sin_family = AF_INET;
  in->sin_port = htons(port);
  EXPECT_EQ(::inet_pton(AF_INET, address, &in->sin_addr), 1) << address;
  return {storage, sizeof(sockaddr_in)};
}

// Binds port 0 so the kernel picks a free port. IPV6_V6ONLY is always set explicitly because its
// default is a system setting. With it off on "::", IPv4 clients reach the listener as mapped
// addresses.
UniqueFd bound_listener(int family, const char* address, bool v6_only) {
  UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_TRUE(fd);
  if (family == AF_INET6) {
    int only = v6_only ? 1 : 0;
    EXPECT_EQ(::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only), 0);
  }
  auto [storage, length] = socket_address(family, address, 0);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&storage), length), 0) << std::strerror(errno);
  EXPECT_EQ(::listen(fd.get(), 4), 0);
  return fd;
}

// Reads the port the kernel assigned through getsockname. If the address cannot be converted, it
// falls back to a default TcpEndpoint's port.
std::uint16_t port_of(int fd) {
  sockaddr_storage a{};
  socklen_t length = sizeof a;
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length), 0);
  return tcp_endpoint_of(reinterpret_cast<sockaddr*>(&a), length).value_or(TcpEndpoint{}).port;
}

// A blocking connect; on loopback it completes through the listener's backlog before any accept.
UniqueFd connected(int family, const char* address, std::uint16_t port) {
  UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_TRUE(fd);
  auto [storage, length] = socket_address(family, address, port);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&storage), length), 0) << std::strerror(errno);
  return fd;
}

TEST(TcpPeerOwner, TheOtherEndOfOurConnectionToOurOwnListenerIsOurs) {
  struct Case {
    const char* name;
    int listen_family;
    const char* listen_address;
    bool v6_only;
    int connect_family;
    const char* connect_address;
  };
  const std::vector<Case> cases = {
      {"IPv4", AF_INET, "127.0.0.1", false, AF_INET, "127.0.0.1"},
      {"IPv6 loopback", AF_INET6, "::1", true, AF_INET6, "::1"},
      // The accepted socket is listed in tcp6 with mapped addresses, ours in tcp.
      {"IPv4 to a dual-stack listener", AF_INET6, "::", false, AF_INET, "127.0.0.1"},
      // The other way round.
      {"IPv4-mapped to an IPv4 listener", AF_INET, "127.0.0.1", false, AF_INET6, "::ffff:127.0.0.1"},
  };
  // Every socket here is made by this process, so its effective uid is the owner expected on both
  // ends.
  const uid_t self = ::geteuid();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connection link;
    link.listener = bound_listener(c.listen_family, c.listen_address, c.v6_only);
    link.client = connected(c.connect_family, c.connect_address, port_of(link.listener.get()));
    // Not accepted yet: the kernel already holds the other end for the listener.
    EXPECT_EQ(tcp_peer_owner(link.client.get()), self);
    // SOCK_CLOEXEC matches the other sockets here.
    link.accepted = UniqueFd(::accept4(link.listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(link.accepted);
    // The listener goes; the socket it accepted keeps its owner.
    link.listener.reset();
    EXPECT_EQ(tcp_peer_owner(link.client.get()), self);
    // Our own socket, as seen from the other end, is ours too.
    EXPECT_EQ(tcp_peer_owner(link.accepted.get()), self);
  }
}

// An unconnected TCP socket has no peer, and a Unix socket pair is not TCP at all; both throw
// Error. b stays open, so the second throw comes from the family, not from a closed peer.
TEST(TcpPeerOwner, ASocketWithoutAPeerIsAnError) {
  UniqueFd unconnected(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(unconnected);
  EXPECT_THROW(tcp_peer_owner(unconnected.get()), Error);
  int pair[2] = {-1, -1};
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd a(pair[0]);
  UniqueFd b(pair[1]);
  EXPECT_THROW(tcp_peer_owner(a.get()), Error);
}

}  // namespace
