// Who owns the listener on a loopback port: lines of the kernel's socket tables, and a real listener of ours.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "guardian_core/platform/listener_owner.hpp"
#include "guardian_core/util/unique_fd.hpp"

namespace {

using namespace guardian_core;

// Port 18789 is 0x4965.
constexpr std::uint16_t kPort = 18789;

// Each row is one line of the kernel's TCP table, IPv4 or IPv6. proc_net_tcp_listener_uid returns
// the owner's uid only for a listening socket on kPort whose local address takes connections to
// 127.0.0.1. It returns nullopt for any other socket, the header, a short or malformed line, and
// an empty one.
TEST(ProcNetTcp, OnlyListenersThatTakeLoopbackConnectionsOnThePort) {
  // An empty uid means the line must not count as the listener.
  struct Case {
    const char* line;
    std::optional<uid_t> uid;
  };
  const std::vector<Case> cases = {
      {"   0: 0100007F:4965 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 41234 1 0 100 0 0 10 0",
       1000},
      {"   1: 00000000:4965 00000000:0000 0A 00000000:00000000 00:00000000 00000000 65534        0 41235 1", 65534},
      // Established, or another port, or an address that 127.0.0.1 does not reach.
      {"   2: 0100007F:4965 0100007F:D2F0 01 00000000:00000000 00:00000000 00000000  1000        0 41236 1", {}},
      {"   3: 0100007F:4966 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 41237 1", {}},
      {"   4: 0200007F:4965 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 41238 1", {}},
      {"   5: 0101A8C0:4965 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 41239 1", {}},
      // IPv6: every address, the mapped loopback, and the IPv6 loopback (which 127.0.0.1 does not reach).
      {"   0: 00000000000000000000000000000000:4965 00000000000000000000000000000000:0000 0A "
       "00000000:00000000 00:00000000 00000000     0        0 51234 1",
       0},
      {"   1: 0000000000000000FFFF00000100007F:4965 00000000000000000000000000000000:0000 0A "
       "00000000:00000000 00:00000000 00000000   501        0 51235 1",
       501},
      {"   2: 00000000000000000000000001000000:4965 00000000000000000000000000000000:0000 0A "
       "00000000:00000000 00:00000000 00000000   501        0 51236 1",
       {}},
      // The header and malformed lines.
      {"  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode", {}},
      {"   0: 0100007F:4965 00000000:0000 0A 00000000:00000000 00:00000000 00000000  x1000", {}},
      {"   0: 0100007F:4965 00000000:0000 0A", {}},
      {"   0: 0100007F4965 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000", {}},
      {"   0: 0100007:4965 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The port is passed as a number; the line holds it in hexadecimal.
    EXPECT_EQ(proc_net_tcp_listener_uid(c.line, kPort), c.uid);
  }
}

// Binding to port 0 on loopback lets the kernel pick a free port, so the test never collides with
// a real listener.
TEST(ListenerOwner, OurOwnListenerIsOursAndAClosedOneIsNobodys) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(fd);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  // getsockname reads back the port the kernel chose.
  ASSERT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  // The port arrives in network byte order.
  const std::uint16_t port = ntohs(address.sin_port);
  // Bound but not listening yet: no listener.
  EXPECT_EQ(loopback_listener_owner(port), std::nullopt);
  ASSERT_EQ(::listen(fd.get(), 1), 0);
  // The owner seen is this process's effective uid, and only after listen.
  EXPECT_EQ(loopback_listener_owner(port), ::geteuid());
  // Resetting the handle closes the socket, so no listener remains on the port.
  fd.reset();
  EXPECT_EQ(loopback_listener_owner(port), std::nullopt);
}

}  // namespace
