// Linux: the kernel's socket tables /proc/net/tcp and /proc/net/tcp6, one socket per line with its two
// addresses, its state and its owner's uid. A connection that a listener has not accepted yet is listed too,
// with the listener's uid.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "guardian_core/platform/tcp_peer_owner.hpp"
#include "guardian_core/util/error.hpp"
#include "guardian_core/util/unique_fd.hpp"

namespace guardian_core {

namespace {

// A table of a few hundred thousand sockets; the lines are about 150 bytes long.
constexpr std::size_t kMaxTableBytes = std::size_t{64} << 20;
constexpr std::size_t kMaxLineBytes = 4096;
constexpr std::string_view kTimeWaitState = "06";

// The next field of `rest` separated by white space, or "" at the end.
std::string_view next_field(std::string_view& rest) {
  size_t start = rest.find_first_not_of(" \t");
  if (start == std::string_view::npos) {
    rest = {};
    return {};
  }
  rest.remove_prefix(start);
  size_t end = rest.find_first_of(" \t");
  std::string_view field = rest.substr(0, end);
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  return field;
}

template <typename T>
bool parse_number(std::string_view text, T& out, int base) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return ec == std::errc() && end == text.data() + text.size();
}

// An address field of the table: the address, ':', the port, in hexadecimal. The kernel writes each 32-bit
// word of an address as it lies in memory, read as a host-order number: so a word parsed from the table, put
// back into memory, gives the address's bytes in network order.
std::optional<TcpEndpoint> parse_endpoint(std::string_view field) {
  const size_t colon = field.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view address = field.substr(0, colon);
  std::uint16_t port = 0;
  if (!parse_number(field.substr(colon + 1), port, 16)) return std::nullopt;
  const size_t count = address.size() / 8;
  if ((count != 1 && count != 4) || address.size() % 8 != 0) return std::nullopt;
  std::uint32_t words[4] = {};
  for (size_t i = 0; i < count; ++i) {
    if (!parse_number(address.substr(i * 8, 8), words[i], 16)) return std::nullopt;
  }
  return count == 1 ? TcpEndpoint::ipv4(&words[0], port) : TcpEndpoint::ipv6(words, port);
}

// Feeds every line of `path` to `on_line`, reading at most kMaxTableBytes. A missing table (no IPv6) is
// empty; any other failure throws.
template <typename OnLine>
void read_table(const char* path, OnLine on_line) {
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) {
    if (errno == ENOENT) return;
    throw Error(fmt::format("Failed to read {}: {}", path, std::strerror(errno)));
  }
  std::string line;
  char buffer[65536];
  std::size_t total = 0;
  bool overlong = false;
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error(fmt::format("Failed to read {}: {}", path, std::strerror(errno)));
    }
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
    if (total > kMaxTableBytes) {
      throw Error(fmt::format("Failed to read {}: larger than {} bytes", path, kMaxTableBytes));
    }
    for (std::string_view chunk(buffer, static_cast<size_t>(n)); !chunk.empty();) {
      size_t newline = chunk.find('\n');
      std::string_view piece = chunk.substr(0, newline);
      if (!overlong) {
        if (line.size() + piece.size() > kMaxLineBytes) {
          overlong = true;  // no socket's line is this long: skipped
          line.clear();
        } else {
          line.append(piece);
        }
      }
      if (newline == std::string_view::npos) break;
      if (!overlong) on_line(std::string_view(line));
      line.clear();
      overlong = false;
      chunk.remove_prefix(newline + 1);
    }
  }
  if (!overlong && !line.empty()) on_line(std::string_view(line));
}

}  // namespace

std::optional<uid_t> proc_net_tcp_socket_uid(std::string_view line, const TcpEndpoint& local,
                                             const TcpEndpoint& remote) {
  std::string_view rest = line;
  next_field(rest);  // slot number
  const std::optional<TcpEndpoint> line_local = parse_endpoint(next_field(rest));
  const std::optional<TcpEndpoint> line_remote = parse_endpoint(next_field(rest));
  const std::string_view state = next_field(rest);
  for (int i = 0; i < 3; ++i) next_field(rest);  // queues, timer, retransmits
  const std::string_view uid_text = next_field(rest);

  if (line_local != local || line_remote != remote || state.empty() || state == kTimeWaitState) return std::nullopt;
  uid_t uid = 0;
  if (!parse_number(uid_text, uid, 10)) return std::nullopt;
  return uid;
}

std::optional<uid_t> tcp_socket_owner(const TcpEndpoint& local, const TcpEndpoint& remote) {
  std::optional<uid_t> owner;
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    read_table(path, [&](std::string_view line) {
      if (!owner) owner = proc_net_tcp_socket_uid(line, local, remote);
    });
    if (owner) break;
  }
  return owner;
}

}  // namespace guardian_core
