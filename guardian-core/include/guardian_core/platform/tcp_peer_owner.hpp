// Who owns the socket at the other end of one of our TCP connections. A port is not per user: once a user's own
// server on it has gone anyone may listen there, and a listener may take a connection and close, leaving the
// port to someone else while it keeps the connection. So before a secret goes out on a connection, the socket
// at that connection's other end is looked up by its two addresses, not a listener on the port.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace guardian_core {

// One end of a TCP connection: its address in IPv6 form and its port. An IPv4 address is held as the mapped
// address ::ffff:a.b.c.d, the form in which an IPv6 socket that takes IPv4 connections sees it, so that the two
// ends of one connection compare equal however each side sees them.
struct TcpEndpoint {
  std::array<std::uint8_t, 16> address{};
  std::uint16_t port = 0;

  // The endpoint of the IPv4 address `address` (4 bytes in network order) and `port`.
  static TcpEndpoint ipv4(const void* address, std::uint16_t port);
  // The endpoint of the IPv6 address `address` (16 bytes in network order) and `port`.
  static TcpEndpoint ipv6(const void* address, std::uint16_t port);
  friend bool operator==(const TcpEndpoint&, const TcpEndpoint&) = default;
};

// The endpoint of an IPv4 or IPv6 socket address; nothing for another family or a short address.
std::optional<TcpEndpoint> tcp_endpoint_of(const sockaddr* address, socklen_t length);

// The user id that owns the socket at the other end of the connected TCP socket `fd`: the socket whose own
// address is `fd`'s peer address and whose peer address is `fd`'s own (getsockname). A socket that a listener
// accepted belongs to the listener's user, also after that listener has closed. Nothing when no such socket is
// found (it has gone). Throws Error when `fd`'s addresses or the system's socket tables cannot be read.
std::optional<uid_t> tcp_peer_owner(int fd);

// The user id that owns the TCP socket whose own address is `local` and whose peer address is `remote`, or
// nothing when there is none. A socket in TIME_WAIT, which no process holds any more, counts as none. Throws
// Error when the system's socket tables cannot be read.
std::optional<uid_t> tcp_socket_owner(const TcpEndpoint& local, const TcpEndpoint& remote);

// One line of Linux's /proc/net/tcp or /proc/net/tcp6: its owner's uid when it is the socket whose local address
// is `local` and whose remote address is `remote` and it is not in TIME_WAIT, else nothing (the header line and
// malformed lines included).
std::optional<uid_t> proc_net_tcp_socket_uid(std::string_view line, const TcpEndpoint& local,
                                             const TcpEndpoint& remote);

}  // namespace guardian_core
