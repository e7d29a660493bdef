#include "guardian_core/api/rpc_server.hpp"
#include "guardian_core/util/text.hpp"
#include "guardian_core/util/unique_fd.hpp"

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
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "guardian_core/context/context.hpp"
#include "guardian_core/util/error.hpp"
#include "guardian_core/util/log.hpp"
#include "guardian_core/util/worker_pool.hpp"
#include "guardian_core/api/methods.hpp"
#include "guardian_core/api/rpc.hpp"
#include "api/rpc_connection.hpp"

namespace guardian_core {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using stream_protocol = asio::local::stream_protocol;
using Clock = std::chrono::steady_clock;

using namespace std::chrono_literals;

constexpr std::string_view kRpcServerTarget = "guardian_core::api::rpc_server";
// Out of descriptors or kernel memory, accepting again at once fails again at once while the connections that
// hold them stay open: the loop waits this long instead of spinning.
constexpr auto kAcceptPause = 100ms;
constexpr auto kAcceptLogInterval = 1s;
constexpr unsigned kAcceptsBeforeYield = 16;

bool is_resource_shortage(int errnum) {
  return errnum == EMFILE || errnum == ENFILE || errnum == ENOBUFS || errnum == ENOMEM;
}

// "Failed to accept connection" at most once per interval, so a failure that repeats cannot flood the log; the
// next line logged tells how many were left out in between.
class AcceptFailureLog {
 public:
  void report(const std::string& error) {
    std::uint64_t suppressed = 0;
    if (!limit_.admit(Clock::now(), suppressed)) return;
    LOG_ERROR(kRpcServerTarget, "Failed to accept connection", {"error", error}, {"suppressed", suppressed});
  }

 private:
  guardian_core::log::RateLimit limit_{kAcceptLogInterval};
};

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

}  // namespace

asio::awaitable<void> serve_rpc(fs::path socket_path, RpcDispatch dispatch, RpcServerLimits limits) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  UniqueFd listener = open_listener(socket_path);
  LOG_INFO(kRpcServerTarget, "JSON-RPC server listening on guardian.sock", {"path", socket_path});

  stream_protocol::acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.assign(stream_protocol(), listener.get(), ec);
  if (ec) throw Error(io_error_text(ec));
  listener.release();

  const asio::any_io_executor connections = connection_executor(executor);
  const auto shared_dispatch = std::make_shared<const RpcDispatch>(std::move(dispatch));
  const auto budget = std::make_shared<LineBudget>(limits.held_line_bytes);
  const Clock::time_point server_start = Clock::now();
  AcceptFailureLog failures;
  asio::steady_timer pause(executor);
  std::uint64_t conn_id = 0;
  unsigned in_a_row = 0;
  for (;;) {
    // A queue that never empties must not keep this worker from its connections.
    if (++in_a_row > kAcceptsBeforeYield) {
      in_a_row = 0;
      co_await asio::post(executor, asio::use_awaitable);
    }
    // Accept first and wait only once the queue is empty: readiness is reported on an edge, so after a failed
    // accept (out of descriptors, say) the connections still queued would never be reported again.
    std::variant<UniqueFd, int> accepted = accept_connection(acceptor.native_handle());
    if (const int* errnum = std::get_if<int>(&accepted)) {
      if (*errnum == EAGAIN || *errnum == EWOULDBLOCK) {
        in_a_row = 0;
        co_await acceptor.async_wait(stream_protocol::acceptor::wait_read,
                                     asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
        if (ec) failures.report(io_error_text(ec));
        continue;
      }
      // A connection that went away before it was taken: nothing failed.
      if (*errnum == EINTR || *errnum == ECONNABORTED) continue;
      failures.report(os_error(*errnum).what());
      if (is_resource_shortage(*errnum)) {
        pause.expires_after(kAcceptPause);
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      } else {
        co_await acceptor.async_wait(stream_protocol::acceptor::wait_read,
                                     asio::redirect_error(asio::use_awaitable, ec));
      }
      if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
      continue;
    }
    // The connection's thread for its whole life.
    const asio::any_io_executor home = next_worker_executor(connections);
    stream_protocol::socket socket(home);
    UniqueFd& client = std::get<UniqueFd>(accepted);
    socket.assign(stream_protocol(), client.get(), ec);
    if (ec) {
      failures.report(io_error_text(ec));
      continue;
    }
    client.release();
    ++conn_id;
    asio::co_spawn(home, handle_connection(std::move(socket), shared_dispatch, budget, server_start, conn_id),
                   asio::detached);
  }
}

// Not a coroutine itself: it hands back the server's own awaitable, so the context lives only in the dispatcher,
// which the server's frame holds. (g++ 12 destroys a lambda temporary inside a co_await expression twice when
// the frame is torn down while suspended.) The method table's writers answer the methods asked most often.
asio::awaitable<void> run_rpc_server(GuardianContext ctx) {
  fs::path socket_path = ctx.base_dir / "guardian.sock";
  auto shared = std::make_shared<const GuardianContext>(std::move(ctx));
  RpcDispatch dispatch(
      [shared](Clock::duration uptime, const nlohmann::json& params,
               const std::string& method) -> asio::awaitable<nlohmann::json> {
        return dispatch_method(uptime, params, method, *shared);
      },
      [shared](Clock::duration uptime, const nlohmann::json& params, const std::string& method, std::string& out) {
        return write_method_result(uptime, params, method, *shared, out);
      });
  return serve_rpc(std::move(socket_path), std::move(dispatch));
}

}  // namespace guardian_core
