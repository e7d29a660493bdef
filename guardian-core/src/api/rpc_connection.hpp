// One guardian.sock connection: the peer check, then newline-delimited JSON-RPC requests answered in order.
#pragma once

#include <chrono>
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

// Serves `socket` until the peer closes it or a read or write fails; never throws. A peer of another user
// gets one authentication error line and is closed before anything it sent is read.
boost::asio::awaitable<void> handle_connection(boost::asio::local::stream_protocol::socket socket,
                                               std::shared_ptr<const RpcDispatch> dispatch,
                                               std::chrono::steady_clock::time_point server_start,
                                               std::uint64_t conn_id);

}  // namespace guardian_core
