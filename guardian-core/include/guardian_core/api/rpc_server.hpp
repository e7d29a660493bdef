// The guardian's control surface: a JSON-RPC 2.0 server on the Unix-domain socket `guardian.sock` in the base
// folder. Only processes of the daemon's own user get past the peer check; each connection then carries one
// request per line and gets one response line per request, strictly in order.
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace guardian_core {

struct GuardianContext;

// Runs one request: (time since the server started, params, method name) → result. An exception's outermost
// message becomes the JSON-RPC error message (code -32601 when it contains "Method not found", else -32603).
// Runs on the connection's task: while it is suspended the connection waits, and only that one. Built from a
// callable that returns either the result or an awaitable of it.
class RpcDispatch {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using Async = std::function<boost::asio::awaitable<nlohmann::json>(Duration, const nlohmann::json&,
                                                                     const std::string&)>;
  using Sync = std::function<nlohmann::json(Duration, const nlohmann::json&, const std::string&)>;
  // Writes the result of a method that has a writer as JSON text at the end of the string and returns true;
  // false, with the string unchanged, for the other methods, which the dispatcher runs. What it throws is
  // answered as the dispatcher's throws are.
  using Writer = std::function<bool(Duration, const nlohmann::json&, const std::string&, std::string&)>;

  RpcDispatch() = default;
  template <typename F>
    requires std::invocable<F&, Duration, const nlohmann::json&, const std::string&>
  RpcDispatch(F f, Writer writer = {})  // NOLINT: converting on purpose, so a lambda passes as a dispatcher
      : writer_(std::move(writer)) {
    using Result = std::invoke_result_t<F&, Duration, const nlohmann::json&, const std::string&>;
    if constexpr (std::is_same_v<Result, boost::asio::awaitable<nlohmann::json>>) {
      async_ = std::move(f);
    } else {
      sync_ = std::move(f);
    }
  }

  boost::asio::awaitable<nlohmann::json> operator()(Duration uptime, const nlohmann::json& params,
                                                    const std::string& method) const;
  bool write(Duration uptime, const nlohmann::json& params, const std::string& method, std::string& out) const {
    return writer_ && writer_(uptime, params, method, out);
  }

 private:
  Async async_;
  Sync sync_;
  Writer writer_;
};

// Request lines longer than this (without the newline) are answered with a parse error and skipped, so a
// client cannot make the server hold an unbounded line in memory.
inline constexpr std::size_t kMaxRequestLineBytes = std::size_t{1} << 20;

// What the server holds for all its connections together.
struct RpcServerLimits {
  // Bytes of request lines read but not yet answered, beyond the first read buffer's worth of each line. A line
  // that would pass it is answered with a parse error and skipped like an over-long one, so many connections
  // each holding a partial line cannot exhaust memory between them.
  std::size_t held_line_bytes = std::size_t{64} << 20;
};

// Serves `<ctx.base_dir>/guardian.sock` with `dispatch_method` over the context. Ends only by throwing: the
// system error when the socket cannot be set up, or its cancellation when the task is aborted.
boost::asio::awaitable<void> run_rpc_server(GuardianContext ctx);

// The server itself over any dispatcher. Replaces whatever is at `socket_path`; the socket only ever appears
// there already listening and with mode 0700 (it is bound in a private folder first and renamed into place).
// Connections run in parallel with each other, each on one thread for its life: handed out in turn to the
// workers of the executor's WorkerPool, or on strands of its own when it belongs to none. When accepting fails
// for want of descriptors or memory the loop pauses briefly instead of spinning, and "Failed to accept
// connection" is logged at most once a second (`suppressed` counts the failures not logged).
boost::asio::awaitable<void> serve_rpc(std::filesystem::path socket_path, RpcDispatch dispatch,
                                       RpcServerLimits limits = {});

// Passes when the process at the other end of the connected Unix socket `fd` runs as the daemon's own user.
// Throws Error("Authentication failed: peer UID {} != daemon UID {}") or Error("getpeereid failed: {}").
void authenticate_peer(int fd);

// `line` with the text value of every `key_value` member replaced by a fixed mask, so that request lines can
// be logged without the API keys that `apikey.add` receives. Works on lines that are not valid JSON too.
std::string mask_request_line(std::string_view line);

}  // namespace guardian_core
