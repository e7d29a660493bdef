// One guardian.sock connection: the peer check, then newline-delimited JSON-RPC requests answered in order.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/system/error_code.hpp>

#include "guardian_core/api/rpc_server.hpp"

namespace guardian_core {

// The system's text for an I/O error ("Connection reset by peer (os error 104)").
std::string io_error_text(const boost::system::error_code& ec);

// The bytes of unfinished request lines that the connections of one server hold together. Safe from any thread.
class LineBudget {
 public:
  explicit LineBudget(std::size_t limit) noexcept : limit_(limit) {}
  LineBudget(const LineBudget&) = delete;
  LineBudget& operator=(const LineBudget&) = delete;

  std::size_t limit() const noexcept { return limit_; }
  // Takes `bytes` from the budget; false, and nothing taken, when that would pass the limit.
  bool take(std::size_t bytes) noexcept {
    std::size_t held = held_.load(std::memory_order_relaxed);
    do {
      if (bytes > limit_ - held) return false;
    } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
    return true;
  }
  void give_back(std::size_t bytes) noexcept { held_.fetch_sub(bytes, std::memory_order_relaxed); }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> held_{0};
};

// Serves `socket` until the peer closes it or a read or write fails; never throws. A peer of another user
// gets one authentication error line and is closed before anything it sent is read.
boost::asio::awaitable<void> handle_connection(boost::asio::local::stream_protocol::socket socket,
                                               std::shared_ptr<const RpcDispatch> dispatch,
                                               std::shared_ptr<LineBudget> budget,
                                               std::chrono::steady_clock::time_point server_start,
                                               std::uint64_t conn_id);

}  // namespace guardian_core
