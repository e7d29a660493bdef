#include "guardian_core/rpc_server.hpp"
#include "guardian_core/text.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "guardian_core/context.hpp"
#include "guardian_core/error.hpp"
#include "guardian_core/log.hpp"
#include "guardian_core/methods.hpp"
#include "guardian_core/rpc.hpp"

namespace guardian_core {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using stream_protocol = asio::local::stream_protocol;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "guardian_core::api::rpc_server";
constexpr std::size_t kReadBufferBytes = 8 * 1024;
// The "method" field of the response log line shows this much of the request line.
constexpr std::size_t kLoggedRequestPrefixBytes = 80;
constexpr std::string_view kAuthFailedLine =
    "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32000,\"message\":\"Authentication failed: UID mismatch\"}}\n";
constexpr std::string_view kKeyMask = "\"***\"";

// ---- descriptors -------------------------------------------------------------------------------------------

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept { return std::exchange(fd_, -1); }
  void reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

std::string io_error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return os_error(ec.value()).what();
  return ec.message();
}

// A folder only the daemon's user can enter, next to the final socket path and removed with everything in it
// when it goes out of scope. Binding inside it means no other user can reach the socket before its mode is
// set, without touching the process-wide umask while other threads run.
class PrivateFolder {
 public:
  explicit PrivateFolder(const fs::path& parent) {
    // Short on purpose: the socket path inside it must fit sockaddr_un wherever "guardian.sock" itself fits.
    std::string pattern = (parent / ".rpcXXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw_os_error();
    path_ = pattern;
  }
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  ~PrivateFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

sockaddr_un socket_address(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof address.sun_path) throw os_error(ENAMETOOLONG);
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

// Binds and listens at `socket_path`. The socket is created in a private folder, given mode 0700 and then
// renamed over the final path, so it never exists there before it is listening and locked down.
UniqueFd open_listener(const fs::path& socket_path) {
  std::error_code ignored;
  fs::remove(socket_path, ignored);  // a stale socket from a crash, or anything else in the way

  PrivateFolder folder(socket_path.parent_path());
  const fs::path staged = folder.path() / "s";
  const sockaddr_un address = socket_address(staged);

#if defined(SOCK_CLOEXEC)
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) throw_os_error();
#else
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
  if (!fd) throw_os_error();
  if (::fcntl(fd.get(), F_SETFD, FD_CLOEXEC) != 0) throw_os_error();
#endif
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) throw_os_error();
  if (::listen(fd.get(), SOMAXCONN) != 0) throw_os_error();
  // A failure leaves the mode the umask gave; the folder still kept everyone else out until now.
  (void)::chmod(staged.c_str(), S_IRWXU);
  if (::rename(staged.c_str(), socket_path.c_str()) != 0) throw_os_error();
  return fd;
}

// Accepts one pending connection as a close-on-exec, non-blocking descriptor, so that no child process the
// daemon starts inherits a client connection. Returns the errno when nothing was accepted.
std::variant<UniqueFd, int> accept_connection(int listener) {
#if defined(__linux__)
  int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return errno;
  return UniqueFd(fd);
#else
  UniqueFd fd(::accept(listener, nullptr, nullptr));
  if (!fd) return errno;
  if (::fcntl(fd.get(), F_SETFD, FD_CLOEXEC) != 0) return errno;
  return fd;
#endif
}

// The server task may itself run on a strand; connection strands must not be queued behind it.
asio::any_io_executor connection_executor(const asio::any_io_executor& executor) {
  if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) {
    return strand->get_inner_executor();
  }
  if (const auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>()) {
    return strand->get_inner_executor();
  }
  return executor;
}

// ---- text ----------------------------------------------------------------------------------------------------

// Decodes the code point starting at `i` of text already known to be valid UTF-8; returns its length.
std::size_t decode_utf8(std::string_view text, std::size_t i, char32_t& cp) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) {
    cp = lead;
    return 1;
  }
  const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  cp = lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (byte(k) & 0x3F);
  return length;
}

// The Unicode White_Space property.
bool is_unicode_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// REQUIRES: `text` is valid UTF-8.
std::string_view trim_unicode_space(std::string_view text) {
  char32_t cp;
  while (!text.empty()) {
    const std::size_t length = decode_utf8(text, 0, cp);
    if (!is_unicode_space(cp)) break;
    text.remove_prefix(length);
  }
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    decode_utf8(text, start, cp);
    if (!is_unicode_space(cp)) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

// The first bytes of a request line for the response log line; the whole line when the cut would split a
// character.
std::string_view logged_prefix(std::string_view masked) {
  if (masked.size() <= kLoggedRequestPrefixBytes) return masked;
  if ((static_cast<unsigned char>(masked[kLoggedRequestPrefixBytes]) & 0xC0) == 0x80) return masked;
  return masked.substr(0, kLoggedRequestPrefixBytes);
}

// Index just past the string token that opens at `open` (a '"'), or the end of the line when it is never
// closed.
std::size_t string_token_end(std::string_view line, std::size_t open) {
  for (std::size_t i = open + 1; i < line.size(); ++i) {
    if (line[i] == '\\') {
      ++i;
    } else if (line[i] == '"') {
      return i + 1;
    }
  }
  return line.size();
}

// Whether the raw string token (quotes included, maybe unterminated) decodes to `key_value`; escapes such as
// "key\u005fvalue" name the same member for the JSON reader, so they must match too.
bool names_key_value(std::string_view token) {
  constexpr std::string_view kName = "key_value";
  // No escape is longer than six characters.
  if (token.size() > kName.size() * 6 + 2) return false;
  std::string decoded;
  for (std::size_t i = 1; i < token.size(); ++i) {
    char c = token[i];
    if (c == '"') break;
    if (c != '\\') {
      decoded += c;
      continue;
    }
    if (++i >= token.size()) return false;
    c = token[i];
    if (c == 'u') {
      if (i + 4 >= token.size()) return false;
      unsigned value = 0;
      for (std::size_t k = 1; k <= 4; ++k) {
        const char h = token[i + k];
        const int digit = (h >= '0' && h <= '9')   ? h - '0'
                          : (h >= 'a' && h <= 'f') ? h - 'a' + 10
                          : (h >= 'A' && h <= 'F') ? h - 'A' + 10
                                                   : -1;
        if (digit < 0) return false;
        value = value * 16 + static_cast<unsigned>(digit);
      }
      if (value >= 0x80) return false;
      decoded += static_cast<char>(value);
      i += 4;
    } else {
      decoded += c;  // \" \\ \/ and the letter escapes, none of which can spell the name
    }
  }
  return decoded == kName;
}

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_structural(char c) { return c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == ':'; }

// ---- one connection ------------------------------------------------------------------------------------------

struct RequestLine {
  std::string text;      // without the newline
  bool oversized = false;  // longer than kMaxRequestLineBytes; `text` was dropped
};

// Reads newline-terminated lines through an 8 KiB buffer. A line over the limit is not kept: the rest of it is
// read and dropped, so the connection can go on with the next line.
class LineReader {
 public:
  explicit LineReader(stream_protocol::socket& socket) : socket_(socket) {}

  // False at the end of the stream with nothing read; a last line without a newline still counts.
  // Throws Error with the system's text on a read error.
  asio::awaitable<bool> next(RequestLine& line) {
    line.text.clear();
    line.oversized = false;
    bool read_any = false;
    for (;;) {
      if (begin_ == end_) {
        // Asio waits for a fresh readiness edge after a short read, and a stream gives none after its end:
        // reading again would wait forever instead of seeing the end a second time.
        if (at_end_) co_return read_any;
        boost::system::error_code ec;
        const std::size_t n =
            co_await socket_.async_read_some(asio::buffer(buffer_), asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::eof) {
          at_end_ = true;
          co_return read_any;
        }
        if (ec) throw Error(io_error_text(ec));
        begin_ = 0;
        end_ = n;
      }
      read_any = true;
      const char* first = buffer_.data() + begin_;
      const char* last = buffer_.data() + end_;
      const char* newline = std::find(first, last, '\n');
      keep(line, std::string_view(first, static_cast<std::size_t>(newline - first)));
      begin_ = static_cast<std::size_t>(newline - buffer_.data());
      if (newline != last) {
        ++begin_;
        co_return true;
      }
    }
  }

 private:
  static void keep(RequestLine& line, std::string_view bytes) {
    if (line.oversized) return;
    if (line.text.size() + bytes.size() > kMaxRequestLineBytes) {
      line.oversized = true;
      std::string().swap(line.text);
      return;
    }
    line.text.append(bytes);
  }

  stream_protocol::socket& socket_;
  std::array<char, kReadBufferBytes> buffer_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool at_end_ = false;
};

RpcResponse respond(std::string_view text, const RpcDispatch& dispatch, Clock::time_point server_start) {
  RpcRequest request;
  try {
    request = RpcRequest::parse(text);
  } catch (const std::exception& e) {
    return RpcResponse::failure(std::nullopt, rpc_code::kParseError, fmt::format("Parse error: {}", e.what()));
  }
  if (request.jsonrpc != "2.0") {
    return RpcResponse::failure(std::move(request.id), rpc_code::kInvalidRequest,
                                fmt::format("Unsupported JSON-RPC version: {}", request.jsonrpc));
  }
  try {
    nlohmann::json result = dispatch(Clock::now() - server_start, request.params, request.method);
    return RpcResponse::success(std::move(request.id), std::move(result));
  } catch (const std::exception& e) {
    // Only the outermost message: causes may name internal paths and are for the log, not the client.
    std::string message = e.what();
    const auto code = message.find("Method not found") != std::string::npos ? rpc_code::kMethodNotFound
                                                                            : rpc_code::kInternalError;
    return RpcResponse::failure(std::move(request.id), code, std::move(message));
  } catch (...) {
    return RpcResponse::failure(std::move(request.id), rpc_code::kInternalError, "unknown error");
  }
}

// The response line for one request line, or nothing for a blank line. Throws Error when the line is not
// valid UTF-8 (the connection ends then).
std::optional<std::string> answer(const RequestLine& line, const RpcDispatch& dispatch, Clock::time_point server_start,
                                  std::uint64_t conn_id) {
  std::string_view text;
  if (!line.oversized) {
    if (!is_valid_utf8(line.text)) throw Error("stream did not contain valid UTF-8");
    text = trim_unicode_space(line.text);
    if (text.empty()) return std::nullopt;
  }
  const auto request_start = Clock::now();
  // Masking walks the whole line; skip it when nobody reads the debug lines.
  const bool debug = log::enabled(log::Level::Debug, kTarget);
  std::string masked;
  if (debug) {
    masked = line.oversized ? fmt::format("(request line longer than {} bytes)", kMaxRequestLineBytes)
                            : mask_request_line(text);
    LOG_DEBUG(kTarget, "RPC request received", {"conn_id", conn_id}, {"request", masked});
  }

  const RpcResponse response =
      line.oversized ? RpcResponse::failure(std::nullopt, rpc_code::kParseError,
                                            fmt::format("Parse error: request line longer than {} bytes",
                                                        kMaxRequestLineBytes))
                     : respond(text, dispatch, server_start);

  if (debug) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - request_start);
    LOG_DEBUG(kTarget, "RPC response", {"conn_id", conn_id}, {"method", logged_prefix(masked)},
              {"elapsed_us", static_cast<std::int64_t>(elapsed.count())});
  }
  std::string out = serialize_response(response);
  out += '\n';
  return out;
}

asio::awaitable<void> handle_connection(stream_protocol::socket socket, std::shared_ptr<const RpcDispatch> dispatch,
                                        Clock::time_point server_start, std::uint64_t conn_id) {
  // Nothing is read before the peer check, so a foreign user's bytes never reach the parser.
  std::optional<std::string> rejected;
  try {
    authenticate_peer(socket.native_handle());
  } catch (const std::exception& e) {
    rejected = error_text(e);
  }
  if (rejected) {
    LOG_WARN(kTarget, "Connection rejected: auth failed", {"conn_id", conn_id}, {"error", *rejected});
    boost::system::error_code ignored;
    co_await asio::async_write(socket, asio::buffer(kAuthFailedLine),
                               asio::redirect_error(asio::use_awaitable, ignored));
    co_return;
  }
  LOG_DEBUG(kTarget, "Connection authenticated", {"conn_id", conn_id});

  std::optional<std::string> closed_by;
  try {
    LineReader reader(socket);
    RequestLine line;
    while (co_await reader.next(line)) {
      const std::optional<std::string> response = answer(line, *dispatch, server_start, conn_id);
      if (!response) continue;
      boost::system::error_code ec;
      co_await asio::async_write(socket, asio::buffer(*response), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) throw Error(io_error_text(ec));
    }
  } catch (const std::exception& e) {
    closed_by = error_text(e);
  }
  if (closed_by) LOG_DEBUG(kTarget, "Connection closed", {"conn_id", conn_id}, {"error", *closed_by});
}

}  // namespace

std::string mask_request_line(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  // After a `key_value` name (and its ':'), the next value token is the key.
  enum class After { other, name, colon } after = After::other;
  std::size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    if (is_json_space(c)) {
      out += c;
      ++i;
    } else if (c == '"') {
      const std::size_t end = string_token_end(line, i);
      const std::string_view token = line.substr(i, end - i);
      if (after != After::other) {
        out += kKeyMask;
        after = After::other;
      } else {
        out += token;
        after = names_key_value(token) ? After::name : After::other;
      }
      i = end;
    } else if (c == ':' && after == After::name) {
      out += c;
      after = After::colon;
      ++i;
    } else if (after != After::other && !is_structural(c)) {
      // Not valid JSON, but the bare token still stands where the key would be.
      std::size_t end = i;
      while (end < line.size() && !is_structural(line[end]) && !is_json_space(line[end])) ++end;
      out += kKeyMask;
      after = After::other;
      i = end;
    } else {
      out += c;
      after = After::other;
      ++i;
    }
  }
  return out;
}

asio::awaitable<void> serve_rpc(fs::path socket_path, RpcDispatch dispatch) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  UniqueFd listener = open_listener(socket_path);
  LOG_INFO(kTarget, "JSON-RPC server listening on guardian.sock", {"path", socket_path});

  stream_protocol::acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.assign(stream_protocol(), listener.get(), ec);
  if (ec) throw Error(io_error_text(ec));
  listener.release();

  const asio::any_io_executor connections = connection_executor(executor);
  const auto shared_dispatch = std::make_shared<const RpcDispatch>(std::move(dispatch));
  const Clock::time_point server_start = Clock::now();
  std::uint64_t conn_id = 0;
  for (;;) {
    co_await acceptor.async_wait(stream_protocol::acceptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) {
      LOG_ERROR(kTarget, "Failed to accept connection", {"error", io_error_text(ec)});
      continue;
    }
    std::variant<UniqueFd, int> accepted = accept_connection(acceptor.native_handle());
    if (const int* errnum = std::get_if<int>(&accepted)) {
      // A connection that went away before it was taken: nothing failed.
      if (*errnum == EAGAIN || *errnum == EWOULDBLOCK || *errnum == EINTR) continue;
      LOG_ERROR(kTarget, "Failed to accept connection", {"error", os_error(*errnum).what()});
      continue;
    }
    const auto strand = asio::make_strand(connections);
    stream_protocol::socket socket(strand);
    UniqueFd& client = std::get<UniqueFd>(accepted);
    socket.assign(stream_protocol(), client.get(), ec);
    if (ec) {
      LOG_ERROR(kTarget, "Failed to accept connection", {"error", io_error_text(ec)});
      continue;
    }
    client.release();
    ++conn_id;
    asio::co_spawn(strand, handle_connection(std::move(socket), shared_dispatch, server_start, conn_id),
                   asio::detached);
  }
}

// Not a coroutine itself: it hands back the server's own awaitable, so the context lives in exactly one frame.
// (g++ 12 destroys a lambda temporary inside a co_await expression twice when the frame is torn down while
// suspended.)
asio::awaitable<void> run_rpc_server(GuardianContext ctx) {
  fs::path socket_path = ctx.base_dir / "guardian.sock";
  return serve_rpc(std::move(socket_path),
                   [ctx = std::move(ctx)](Clock::duration uptime, const nlohmann::json& params,
                                          const std::string& method) {
                     return dispatch_method(uptime, params, method, ctx);
                   });
}

}  // namespace guardian_core
