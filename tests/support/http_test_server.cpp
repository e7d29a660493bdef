/*
 * Serves canned replies from one thread that blocks in accept, reads one request per connection,
 * counts a hit for its target, looks the reply up under the shared mutex, writes it and closes.
 * set, hits and url may run on the test's thread meanwhile; the destructor sets the stop flag and
 * then connects to the port itself, so that the blocked accept returns and serve sees the flag.
 */
#include "http_test_server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

namespace testing_support {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

struct HttpTestServer::State {
  asio::io_context io;
  // Port 0 lets the system pick a free port; port is declared after acceptor, so it is read from a
  // socket that is already bound.
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  unsigned short port = acceptor.local_endpoint().port();
  std::atomic<bool> stopping{false};
  mutable std::mutex mutex;
  std::map<std::string, Reply> replies;
  std::map<std::string, int> hits;
};

HttpTestServer::HttpTestServer() : state_(std::make_unique<State>()) { thread_ = std::thread([this] { serve(); }); }

HttpTestServer::~HttpTestServer() {
  state_->stopping = true;
  // Wake the blocking accept with a connection of our own.
  boost::system::error_code ec;
  asio::io_context io;
  tcp::socket poke(io);
  poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), state_->port), ec);
  thread_.join();
}

void HttpTestServer::set(const std::string& path, Reply reply) {
  std::lock_guard lock(state_->mutex);
  state_->replies[path] = std::move(reply);
}

std::string HttpTestServer::url(const std::string& path) const {
  return fmt::format("http://127.0.0.1:{}{}", state_->port, path);
}

int HttpTestServer::hits(const std::string& path) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->hits.find(path);
  return it == state_->hits.end() ? 0 : it->second;
}

void HttpTestServer::serve() {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket(state_->io);
    state_->acceptor.accept(socket, ec);
    if (state_->stopping) return;
    if (ec) continue;
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> request;
    http::read(socket, buffer, request, ec);
    if (ec) continue;
    std::string path(request.target());
    Reply reply;
    {
      std::lock_guard lock(state_->mutex);
      // Counted before the lookup, so unknown paths and hang-up paths are hits too; a request that
      // fails to parse is not counted.
      ++state_->hits[path];
      auto it = state_->replies.find(path);
      if (it != state_->replies.end()) {
        reply = it->second;
      } else {
        reply.status = 404;
        reply.body = "not found";
      }
    }
    // Skipping the write leaves the socket to be closed when it goes out of scope at the end of
    // this iteration.
    if (reply.hang_up) continue;
    std::string head = fmt::format("HTTP/1.1 {} X\r\nConnection: close\r\n", reply.status);
    if (!reply.content_type.empty()) head += fmt::format("Content-Type: {}\r\n", reply.content_type);
    if (reply.location) head += fmt::format("Location: {}\r\n", *reply.location);
    // With cut_short the length is 1000 over the body, so a 5-byte body is announced as 1005 and
    // the client sees the connection close early.
    head += fmt::format("Content-Length: {}\r\n\r\n", reply.body.size() + (reply.cut_short ? 1000 : 0));
    asio::write(socket, asio::buffer(head), ec);
    if (!ec) asio::write(socket, asio::buffer(reply.body), ec);
  }
}

}  // namespace testing_support
