#include "guardian_core/net/http_probe.hpp"

#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "guardian_core/util/error.hpp"
#include "guardian_core/util/unique_fd.hpp"

namespace guardian_core {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

using Clock = std::chrono::steady_clock;

// What the lookup thread leaves for the probe. The thread closes `done` once the outcome is in place, so the
// probe reads the other end of that pipe until it ends: an ordinary Asio read that cancellation and the
// timeout end at once, and the thread touches no Asio object it might outlive.
struct PendingLookup {
  std::mutex mutex;
  std::vector<std::string> addresses;
  std::exception_ptr error;
  UniqueFd done;
};

// Runs `lookup(host)` on a thread of its own and waits for it until `deadline`. getaddrinfo cannot be
// interrupted and Asio's own resolver holds up its cancellation until it returns, so a lookup still running
// at the deadline is left to finish on its own and its outcome dropped. Throws timed_out at the deadline,
// operation_aborted when the caller is cancelled, else what the lookup threw.
asio::awaitable<std::vector<std::string>> lookup_within(HostLookup lookup, std::string host,
                                                        Clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  auto pending = std::make_shared<PendingLookup>();
  asio::posix::stream_descriptor done(executor, open_pipe(pending->done).release());
  std::thread([pending, lookup = std::move(lookup), host = std::move(host)] {
    std::vector<std::string> addresses;
    std::exception_ptr error;
    try {
      addresses = lookup(host);
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard lock(pending->mutex);
    pending->addresses = std::move(addresses);
    pending->error = error;
    pending->done.reset();
  }).detach();

  asio::steady_timer timer(executor, deadline);
  char byte = 0;
  // A read rather than a readiness wait: it also sees an end of file that came before the wait began.
  auto first = co_await (done.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable)) ||
                         timer.async_wait(asio::use_awaitable));
  if (first.index() == 1) throw boost::system::system_error(asio::error::timed_out);
  if (auto [ec, ignored] = std::get<0>(first); ec && ec != asio::error::eof) throw boost::system::system_error(ec);
  std::lock_guard lock(pending->mutex);
  if (pending->error) std::rethrow_exception(pending->error);
  co_return std::move(pending->addresses);
}

}  // namespace

std::vector<std::string> system_host_lookup(const std::string& host) {
  asio::io_context io;
  asio::ip::tcp::resolver resolver(io);
  std::vector<std::string> addresses;
  for (const auto& entry : resolver.resolve(host, "")) addresses.push_back(entry.endpoint().address().to_string());
  return addresses;
}

asio::awaitable<HttpProbeResult> http_probe(std::uint16_t port, HttpProbeOptions options) {
  try {
    auto executor = co_await asio::this_coro::executor;
    // One deadline for the whole exchange, the name lookup included: the stream's timer is set to what is
    // left of it and not reset between operations.
    Clock::time_point deadline = Clock::now() + options.timeout;
    std::vector<asio::ip::tcp::endpoint> endpoints;
    boost::system::error_code not_numeric;
    asio::ip::address literal = asio::ip::make_address(options.host, not_numeric);
    if (!not_numeric) {
      endpoints.emplace_back(literal, port);
    } else {
      HostLookup lookup = options.lookup ? std::move(options.lookup) : HostLookup(system_host_lookup);
      for (const std::string& address : co_await lookup_within(std::move(lookup), options.host, deadline)) {
        endpoints.emplace_back(asio::ip::make_address(address), port);
      }
    }
    beast::tcp_stream stream(executor);
    stream.expires_at(deadline);
    co_await stream.async_connect(endpoints, asio::use_awaitable);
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
  } catch (const std::exception& e) {
    // A lookup that failed in its own way, or a thread or pipe that could not be had.
    if (is_cancellation(e)) throw;
    co_return HttpProbeResult{std::nullopt, error_text(e)};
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
