#include "api/rpc_connection.hpp"

#include <array>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "guardian_core/api/rpc.hpp"
#include "guardian_core/util/error.hpp"
#include "guardian_core/util/log.hpp"
#include "guardian_core/util/memory_release.hpp"
#include "guardian_core/util/text.hpp"

namespace guardian_core {

namespace asio = boost::asio;
using stream_protocol = asio::local::stream_protocol;
using Clock = std::chrono::steady_clock;

std::string io_error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return os_error(ec.value()).what();
  return ec.message();
}

namespace {

constexpr std::string_view kRpcConnectionTarget = "guardian_core::api::rpc_server";
constexpr std::size_t kReadBufferBytes = 8 * 1024;
// The "method" field of the response log line shows this much of the request line.
constexpr std::size_t kLoggedRequestPrefixBytes = 80;
constexpr std::string_view kAuthFailedLine =
    "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32000,\"message\":\"Authentication failed: UID mismatch\"}}\n";

// The first bytes of a request line for the response log line; the whole line when the cut would split a
// character.
std::string_view logged_prefix(std::string_view masked) {
  if (masked.size() <= kLoggedRequestPrefixBytes) return masked;
  if ((static_cast<unsigned char>(masked[kLoggedRequestPrefixBytes]) & 0xC0) == 0x80) return masked;
  return masked.substr(0, kLoggedRequestPrefixBytes);
}

// A line buffer that grew past this is freed once its line is answered rather than kept for the next line.
constexpr std::size_t kKeptLineCapacity = 64 * 1024;
// The same for the buffer an answer is written into: no more than the read buffer, as every connection may hold
// one between requests.
constexpr std::size_t kKeptAnswerCapacity = kReadBufferBytes;

struct RequestLine {
  enum class Refused { no, too_long, server_full };
  std::string text;  // without the newline; dropped when the line is refused
  Refused refused = Refused::no;
};

// Reads newline-terminated lines through an 8 KiB buffer. A line over the limit, or one the server's budget for
// held lines cannot take, is not kept: the rest of it is read and dropped, so the connection can go on with the
// next line.
class LineReader {
 public:
  LineReader(stream_protocol::socket& socket, LineBudget& budget) : socket_(socket), budget_(budget) {}
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;
  ~LineReader() { budget_.give_back(std::exchange(held_, 0)); }

  // False at the end of the stream with nothing read; a last line without a newline still counts. The previous
  // line given is released. Throws Error with the system's text on a read error.
  asio::awaitable<bool> next(RequestLine& line) {
    release(line);
    line.refused = RequestLine::Refused::no;
    bool read_any = false;
    for (;;) {
      if (begin_ == end_) {
        // Asio waits for a fresh readiness edge after a short read, and a stream gives none after its end:
        // reading again would wait forever instead of seeing the end a second time.
        if (at_end_) co_return read_any;
        take_peeked();
        // Looked at, not yet taken: taking bytes off a Unix socket wakes a client that waits to read its answer
        // (the room it may write into grew), and a client woken that way before its answer is there goes back
        // to sleep and must be woken a second time. Taken off before the next look, once the answer is out.
        boost::system::error_code ec;
        const std::size_t n = co_await socket_.async_receive(asio::buffer(buffer_), stream_protocol::socket::message_peek,
                                                             asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::eof || (!ec && n == 0)) {
          at_end_ = true;
          co_return read_any;
        }
        if (ec) throw Error(io_error_text(ec));
        begin_ = 0;
        end_ = n;
        peeked_ = n;
      }
      read_any = true;
      const char* first = buffer_.data() + begin_;
      const char* last = buffer_.data() + end_;
      const auto* found = static_cast<const char*>(std::memchr(first, '\n', static_cast<std::size_t>(last - first)));
      const char* newline = found != nullptr ? found : last;
      keep(line, std::string_view(first, static_cast<std::size_t>(newline - first)));
      begin_ = static_cast<std::size_t>(newline - buffer_.data());
      if (newline != last) {
        ++begin_;
        co_return true;
      }
    }
  }

 private:
  // Takes the bytes looked at last off the socket, into the buffer that holds them already (they have been
  // used); they are there, so this never waits.
  void take_peeked() {
    while (peeked_ > 0) {
      boost::system::error_code ec;
      const std::size_t n = socket_.receive(asio::buffer(buffer_.data(), peeked_), 0, ec);
      if (ec) throw Error(io_error_text(ec));
      if (n == 0) throw Error("end of stream within bytes already read");
      peeked_ -= n;
    }
  }

  void keep(RequestLine& line, std::string_view bytes) {
    if (line.refused != RequestLine::Refused::no) return;
    const std::size_t size = line.text.size() + bytes.size();
    if (size > kMaxRequestLineBytes) {
      refuse(line, RequestLine::Refused::too_long);
      return;
    }
    // The first buffer's worth of every line is free, so ordinary requests never touch the shared count.
    if (size > kReadBufferBytes) {
      const std::size_t more = size - kReadBufferBytes - held_;
      if (!budget_.take(more)) {
        refuse(line, RequestLine::Refused::server_full);
        return;
      }
      held_ += more;
    }
    line.text.append(bytes);
  }

  void refuse(RequestLine& line, RequestLine::Refused why) {
    line.refused = why;
    std::string().swap(line.text);
    budget_.give_back(std::exchange(held_, 0));
  }

  void release(RequestLine& line) {
    budget_.give_back(std::exchange(held_, 0));
    if (line.text.capacity() > kKeptLineCapacity) {
      std::string().swap(line.text);
    } else {
      line.text.clear();
    }
  }

  stream_protocol::socket& socket_;
  LineBudget& budget_;
  std::size_t held_ = 0;  // taken from the budget for the current line
  std::array<char, kReadBufferBytes> buffer_{};
  std::size_t peeked_ = 0;  // bytes of buffer_ still on the socket
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool at_end_ = false;
};

// The request in `text`, or the error response when it cannot be run.
std::optional<RpcResponse> read_request(std::string_view text, RpcRequest& request) {
  try {
    request = RpcRequest::parse(text);
  } catch (const std::exception& e) {
    return RpcResponse::failure(std::nullopt, rpc_code::kParseError, fmt::format("Parse error: {}", error_message(e)));
  }
  if (request.jsonrpc != "2.0") {
    return RpcResponse::failure(std::move(request.id), rpc_code::kInvalidRequest,
                                fmt::format("Unsupported JSON-RPC version: {}", request.jsonrpc));
  }
  return std::nullopt;
}

// The error response for what a method threw. Only the outermost message: causes may name internal paths and are
// for the log, not the client.
RpcResponse method_failure(std::optional<RpcId> id, const std::exception& e) {
  std::string message = error_message(e);
  const auto code =
      message.find("Method not found") != std::string::npos ? rpc_code::kMethodNotFound : rpc_code::kInternalError;
  return RpcResponse::failure(std::move(id), code, std::move(message));
}

// The parse error for a line that was not kept.
std::string refusal_message(RequestLine::Refused why, std::size_t budget) {
  if (why == RequestLine::Refused::too_long) {
    return fmt::format("Parse error: request line longer than {} bytes", kMaxRequestLineBytes);
  }
  return fmt::format("Parse error: request line dropped: the unfinished lines of all connections would pass {} bytes",
                     budget);
}

// One request line on its way to its answer. Kept in the connection's own frame, so that a request costs no
// frame of its own.
struct Exchange {
  bool debug = false;  // the debug lines are written
  Clock::time_point start;
  std::string masked;  // the line as the debug lines show it
  RpcRequest request;
  std::optional<RpcResponse> early;  // the answer when no method is to be run
};

// Reads one request line into `exchange` and logs it. False for a blank line, which gets no answer. Throws Error
// when the line is not valid UTF-8 (the connection ends then).
bool begin_exchange(const RequestLine& line, const LineBudget& budget, std::uint64_t conn_id, Exchange& exchange) {
  const bool refused = line.refused != RequestLine::Refused::no;
  std::string_view text;
  if (!refused) {
    if (!is_valid_utf8(line.text)) throw Error("stream did not contain valid UTF-8");
    text = trim_unicode_space(line.text);
    if (text.empty()) return false;
  }
  // Masking walks the whole line and timing the request reads the clock twice: both only for the debug lines.
  exchange.debug = log::enabled(log::Level::Debug, kRpcConnectionTarget);
  if (exchange.debug) {
    exchange.start = Clock::now();
    exchange.masked =
        refused ? fmt::format("({})", refusal_message(line.refused, budget.limit())) : mask_request_line(text);
    LOG_DEBUG(kRpcConnectionTarget, "RPC request received", {"conn_id", conn_id}, {"request", exchange.masked});
  }
  if (refused) {
    exchange.early =
        RpcResponse::failure(std::nullopt, rpc_code::kParseError, refusal_message(line.refused, budget.limit()));
  } else {
    exchange.early = read_request(text, exchange.request);
  }
  return true;
}

// Logs the answer.
void log_answer(const Exchange& exchange, std::uint64_t conn_id) {
  if (!exchange.debug) return;
  const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - exchange.start);
  LOG_DEBUG(kRpcConnectionTarget, "RPC response", {"conn_id", conn_id}, {"method", logged_prefix(exchange.masked)},
            {"elapsed_us", static_cast<std::int64_t>(elapsed.count())});
}

// Writes the answer's line into `out`.
void write_answer(const RpcResponse& response, std::string& out) {
  out.clear();
  append_response(response, out);
  out += '\n';
}

// Frees a result's members one by one. The JSON library's own teardown of an object first moves every member
// onto a heap stack of its own (so that deep nesting cannot overflow the thread's stack), which costs a flat
// answer more than freeing it; each member's own teardown still works that way.
void drop_result(RpcResponse& response) {
  if (response.result && response.result->is_object()) response.result->get_ref<nlohmann::json::object_t&>().clear();
}

}  // namespace

asio::awaitable<void> handle_connection(stream_protocol::socket socket, std::shared_ptr<const RpcDispatch> dispatch,
                                        std::shared_ptr<LineBudget> budget, Clock::time_point server_start,
                                        std::uint64_t conn_id) {
  // Nothing is read before the peer check, so a foreign user's bytes never reach the parser.
  std::optional<std::string> rejected;
  try {
    authenticate_peer(socket.native_handle());
  } catch (const std::exception& e) {
    rejected = error_text(e);
  }
  if (rejected) {
    LOG_WARN(kRpcConnectionTarget, "Connection rejected: auth failed", {"conn_id", conn_id}, {"error", *rejected});
    boost::system::error_code ignored;
    co_await asio::async_write(socket, asio::buffer(kAuthFailedLine),
                               asio::redirect_error(asio::use_awaitable, ignored));
    co_return;
  }
  LOG_DEBUG(kRpcConnectionTarget, "Connection authenticated", {"conn_id", conn_id});

  std::optional<std::string> closed_by;
  try {
    // Direct writes below must not block the worker; asynchronous operations are unaffected.
    socket.non_blocking(true);
    LineReader reader(socket, *budget);
    RequestLine line;
    std::string out;  // the answer's line, its room kept for the next one
    while (co_await reader.next(line)) {
      Exchange exchange;
      if (!begin_exchange(line, *budget, conn_id, exchange)) continue;
      // The method is awaited here, in the connection's frame, rather than in a coroutine of its own: one frame
      // fewer on every request. Not in a conditional expression: g++ 12 destroys the temporary of a co_await
      // inside one twice.
      RpcResponse response;
      bool answered = false;  // the answer's line is in `out` already
      if (exchange.early) {
        response = std::move(*exchange.early);
      } else {
        RpcRequest& request = exchange.request;
        try {
          const RpcDispatch::Duration uptime = Clock::now() - server_start;
          // A method with a writer of its own writes its result straight into the answer's line.
          out.clear();
          append_result_opening(request.id, out);
          answered = dispatch->write(uptime, request.params, request.method, out);
          if (answered) {
            out += "}\n";
          } else {
            nlohmann::json result = co_await (*dispatch)(uptime, request.params, request.method);
            response.id = std::move(request.id);
            response.result = std::move(result);
          }
        } catch (const std::exception& e) {
          answered = false;
          response = method_failure(std::move(request.id), e);
        } catch (...) {
          answered = false;
          response = RpcResponse::failure(std::move(request.id), rpc_code::kInternalError, "unknown error");
        }
      }
      log_answer(exchange, conn_id);
      if (!answered) write_answer(response, out);
      // An answer almost always fits the socket's send buffer: written at once, it costs no trip through the
      // event loop. Only what did not fit waits for the socket.
      boost::system::error_code ec;
      std::size_t written = socket.write_some(asio::buffer(out), ec);
      if (ec == asio::error::would_block) {
        ec = {};
        written = 0;
      }
      // The request and the answer's values go once the answer is on its way, while the client reads it (at the
      // end of this turn when it is all written); before a write that may wait on a slow reader.
      drop_result(response);
      if (ec) throw Error(io_error_text(ec));
      if (written < out.size()) {
        response = RpcResponse();
        exchange = Exchange();
        const asio::const_buffer rest = asio::buffer(out) + written;
        co_await asio::async_write(socket, rest, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) throw Error(io_error_text(ec));
      }
      // A large answer's room is given back rather than held for the life of the connection, and from the
      // allocator to the system.
      const std::size_t answer_size = out.size();
      if (out.capacity() > kKeptAnswerCapacity) std::string().swap(out);
      release_memory_after(answer_size);
    }
  } catch (const std::exception& e) {
    closed_by = error_text(e);
  }
  if (closed_by) LOG_DEBUG(kRpcConnectionTarget, "Connection closed", {"conn_id", conn_id}, {"error", *closed_by});
}

namespace {

asio::awaitable<nlohmann::json> call_sync(const RpcDispatch::Sync& sync, RpcDispatch::Duration uptime,
                                          const nlohmann::json& params, const std::string& method) {
  if (sync) co_return sync(uptime, params, method);
  throw Error(fmt::format("Method not found: {}", method));
}

}  // namespace

// Not a coroutine: an asynchronous method's own awaitable is handed back, one frame fewer on every request.
asio::awaitable<nlohmann::json> RpcDispatch::operator()(Duration uptime, const nlohmann::json& params,
                                                        const std::string& method) const {
  if (async_) return async_(uptime, params, method);
  return call_sync(sync_, uptime, params, method);
}

}  // namespace guardian_core
