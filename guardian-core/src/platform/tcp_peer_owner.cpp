// The part of the owner lookup that every system shares: the two addresses of our own socket. The tables that
// say who owns the socket at the other end are the platform's (tcp_peer_owner_<os>.cpp).
#include "guardian_core/platform/tcp_peer_owner.hpp"

#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "guardian_core/util/error.hpp"

namespace guardian_core {

TcpEndpoint TcpEndpoint::ipv4(const void* address, std::uint16_t port) {
  TcpEndpoint endpoint;
  endpoint.address[10] = 0xFF;
  endpoint.address[11] = 0xFF;
  std::memcpy(endpoint.address.data() + 12, address, 4);
  endpoint.port = port;
  return endpoint;
}

TcpEndpoint TcpEndpoint::ipv6(const void* address, std::uint16_t port) {
  TcpEndpoint endpoint;
  std::memcpy(endpoint.address.data(), address, endpoint.address.size());
  endpoint.port = port;
  return endpoint;
}

std::optional<TcpEndpoint> tcp_endpoint_of(const sockaddr* address, socklen_t length) {
  if (address == nullptr) return std::nullopt;
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in in{};
    std::memcpy(&in, address, sizeof in);
    return TcpEndpoint::ipv4(&in.sin_addr.s_addr, ntohs(in.sin_port));
  }
  if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, address, sizeof in6);
    return TcpEndpoint::ipv6(&in6.sin6_addr, ntohs(in6.sin6_port));
  }
  return std::nullopt;
}

std::optional<uid_t> tcp_peer_owner(int fd) {
  sockaddr_storage own{};
  sockaddr_storage peer{};
  socklen_t own_length = sizeof own;
  socklen_t peer_length = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &own_length) != 0) {
    throw Error(fmt::format("Failed to read the connection's own address: {}", std::strerror(errno)));
  }
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0) {
    throw Error(fmt::format("Failed to read the connection's peer address: {}", std::strerror(errno)));
  }
  const std::optional<TcpEndpoint> ours = tcp_endpoint_of(reinterpret_cast<const sockaddr*>(&own), own_length);
  const std::optional<TcpEndpoint> theirs = tcp_endpoint_of(reinterpret_cast<const sockaddr*>(&peer), peer_length);
  if (!ours || !theirs) throw Error("The connection is not an IPv4 or IPv6 one");
  // At the other end the roles are swapped: its own address is our peer's, its peer is us.
  return tcp_socket_owner(*theirs, *ours);
}

}  // namespace guardian_core
