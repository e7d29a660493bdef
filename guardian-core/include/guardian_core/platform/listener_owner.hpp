// Who owns the TCP socket listening on a loopback port. A port is not per user: when a user's own server on it
// has gone, anyone may listen there, so the user it belongs to is checked before a secret is sent to it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace guardian_core {

// The user id of a socket that listens on `port` and takes connections made to 127.0.0.1 (bound there or to
// every address, IPv4 or IPv6). When several do, one that is not the calling process's effective user counts.
// Nothing when no such listener is found. Throws Error when the system's socket tables cannot be read.
std::optional<uid_t> loopback_listener_owner(std::uint16_t port);

// One line of Linux's /proc/net/tcp or /proc/net/tcp6: its owner's uid when it is a listening socket on `port`
// that takes connections to 127.0.0.1, else nothing (the header line and malformed lines included).
std::optional<uid_t> proc_net_tcp_listener_uid(std::string_view line, std::uint16_t port);

}  // namespace guardian_core
