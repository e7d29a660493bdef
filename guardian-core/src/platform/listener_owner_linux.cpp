// Linux: the kernel's socket tables /proc/net/tcp and /proc/net/tcp6, one socket per line with its state and
// its owner's uid.
#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "guardian_core/platform/listener_owner.hpp"
#include "guardian_core/util/error.hpp"
#include "guardian_core/util/unique_fd.hpp"

namespace guardian_core {

namespace {

// A table of a few hundred thousand sockets; the lines are about 150 bytes long.
constexpr std::size_t kMaxTableBytes = std::size_t{64} << 20;
constexpr std::size_t kMaxLineBytes = 4096;
constexpr std::string_view kListenState = "0A";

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

// The kernel writes each 32-bit word of an address as it lies in memory, read as a host-order number: so a
// word parsed from the table equals the word of the address in network order.
bool takes_loopback(std::string_view address) {
  const std::uint32_t loopback = htonl(INADDR_LOOPBACK);
  std::uint32_t words[4] = {};
  const size_t count = address.size() / 8;
  if ((count != 1 && count != 4) || address.size() % 8 != 0) return false;
  for (size_t i = 0; i < count; ++i) {
    if (!parse_number(address.substr(i * 8, 8), words[i], 16)) return false;
  }
  if (count == 1) return words[0] == loopback || words[0] == 0;
  const bool any = words[0] == 0 && words[1] == 0 && words[2] == 0 && words[3] == 0;
  const bool mapped_loopback = words[0] == 0 && words[1] == 0 && words[2] == htonl(0xFFFF) && words[3] == loopback;
  return any || mapped_loopback;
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

std::optional<uid_t> proc_net_tcp_listener_uid(std::string_view line, std::uint16_t port) {
  std::string_view rest = line;
  next_field(rest);  // slot number
  std::string_view local = next_field(rest);
  next_field(rest);  // remote address
  std::string_view state = next_field(rest);
  for (int i = 0; i < 3; ++i) next_field(rest);  // queues, timer, retransmits
  std::string_view uid_text = next_field(rest);

  size_t colon = local.find(':');
  std::uint16_t local_port = 0;
  uid_t uid = 0;
  if (colon == std::string_view::npos || !parse_number(local.substr(colon + 1), local_port, 16)) return std::nullopt;
  if (local_port != port || state != kListenState || !takes_loopback(local.substr(0, colon))) return std::nullopt;
  if (!parse_number(uid_text, uid, 10)) return std::nullopt;
  return uid;
}

std::optional<uid_t> loopback_listener_owner(std::uint16_t port) {
  const uid_t self = ::geteuid();
  std::optional<uid_t> owner;
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    read_table(path, [&](std::string_view line) {
      std::optional<uid_t> uid = proc_net_tcp_listener_uid(line, port);
      if (uid && (!owner || *owner == self)) owner = uid;
    });
  }
  return owner;
}

}  // namespace guardian_core
