#include "guardian_core/net/http_probe.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "guardian_core/util/error.hpp"

namespace guardian_core {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

asio::awaitable<HttpProbeResult> http_probe(std::uint16_t port, HttpProbeOptions options) {
  try {
    auto executor = co_await asio::this_coro::executor;
    beast::tcp_stream stream(executor);
    if (options.host == "127.0.0.1") {
      // One deadline for the whole exchange: the stream's timer is not reset between operations.
      stream.expires_after(options.timeout);
      co_await stream.async_connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                    asio::use_awaitable);
    } else {
      asio::ip::tcp::resolver resolver(executor);
      auto endpoints = co_await resolver.async_resolve(options.host, std::to_string(port), asio::use_awaitable);
      stream.expires_after(options.timeout);
      co_await stream.async_connect(endpoints, asio::use_awaitable);
    }
    http::request<http::empty_body> request{http::verb::get, "/health", 11};
    request.set(http::field::host, fmt::format("{}:{}", options.host, port));
    request.set(http::field::user_agent, "brivane-daemon");
    co_await http::async_write(stream, request, asio::use_awaitable);
    beast::flat_buffer buffer;
    http::response_parser<http::empty_body> parser;
    co_await http::async_read_header(stream, buffer, parser, asio::use_awaitable);
    boost::system::error_code ignored;
    stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    co_return HttpProbeResult{parser.get().result_int(), {}};
  } catch (const boost::system::system_error& e) {
    if (is_cancellation(e)) throw;
    co_return HttpProbeResult{std::nullopt, e.code().message()};
  }
}

HttpProbeResult http_probe_blocking(std::uint16_t port, HttpProbeOptions options) {
  try {
    asio::io_context io;
    HttpProbeResult outcome{std::nullopt, "probe did not finish"};
    asio::co_spawn(io, http_probe(port, std::move(options)), [&](std::exception_ptr error, HttpProbeResult result) {
      if (!error) outcome = std::move(result);
    });
    io.run();
    return outcome;
  } catch (const std::exception& e) {
    return HttpProbeResult{std::nullopt, error_text(e)};
  }
}

}  // namespace guardian_core
