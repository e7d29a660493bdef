/*
 * Tests http_get against local servers: the plain-HTTP test server from the support code, and an
 * HTTPS server built here on OpenSSL with a throwaway CA made by the openssl tool. fetch runs the
 * coroutine on its own io_context and folds either the response or an HttpFetchError into one
 * line, so each case compares a single string. One test walks redirect chains between the two
 * servers and checks that https is never given up for http; the other checks that a body announced
 * as larger than max_body_bytes is dropped with a body_error while the status is kept.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "guardian_core/platform/process.hpp"
#include "distribution/http_fetch.hpp"
#include "http_test_server.hpp"
#include "temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using brivane::HttpFetchError;
using brivane::HttpGetOptions;
using brivane::HttpResponse;
using Reply = testing_support::HttpTestServer::Reply;

// A CA and a certificate for 127.0.0.1 signed by it, made with the openssl tool in a folder of the test.
struct TestCertificates {
  explicit TestCertificates(const fs::path& dir) : ca(dir / "ca.pem"), cert(dir / "server.pem"), key(dir / "server.key") {
    fs::create_directories(dir);
    std::ofstream(dir / "ext.cnf") << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n";
    // A failing openssl run is reported as a test failure together with its stderr.
    auto openssl = [](std::vector<std::string> args) {
      auto r = guardian_core::run_command("openssl", std::move(args));
      ASSERT_TRUE(r.success()) << r.stderr_bytes;
    };
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             (dir / "ca.key").string(), "-out", ca.string(), "-days", "2", "-subj", "/CN=Brivane test CA", "-addext",
             "basicConstraints=critical,CA:TRUE"});
    openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key.string(),
             "-out", (dir / "server.csr").string(), "-subj", "/CN=127.0.0.1"});
    openssl({"x509", "-req", "-in", (dir / "server.csr").string(), "-CA", ca.string(), "-CAkey",
             (dir / "ca.key").string(), "-CAcreateserial", "-out", cert.string(), "-days", "2", "-extfile",
             (dir / "ext.cnf").string()});
  }
  fs::path ca, cert, key;
};

// An HTTPS server on 127.0.0.1 answering each path with a canned redirect or body, one connection at a time.
class TlsTestServer {
 public:
  // Every path's hit counter is created here, before the thread starts, so serve only increments
  // existing atomics and never changes the map's shape while the test reads it.
  TlsTestServer(const TestCertificates& certs, std::map<std::string, std::string> answers)
      : answers_(std::move(answers)) {
    for (const auto& [path, answer] : answers_) hits_[path] = 0;
    ctx_ = SSL_CTX_new(TLS_server_method());
    EXPECT_EQ(SSL_CTX_use_certificate_chain_file(ctx_, certs.cert.c_str()), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx_, certs.key.c_str(), SSL_FILETYPE_PEM), 1);
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The zeroed sin_port binds port 0, so the kernel picks a free port, which getsockname then
    // reads back.
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_, 8), 0);
    socklen_t length = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // Setting stopping_ and shutting down the listener makes the blocked accept4 return, so the loop
  // exits; the join comes before the close and the free, so the thread never uses a closed socket
  // or a freed context.
  ~TlsTestServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    SSL_CTX_free(ctx_);
  }
  std::string url(const std::string& path) const { return fmt::format("https://127.0.0.1:{}{}", port_, path); }
  // count guards the lookup, so an unknown path gives 0 instead of at() throwing.
  int hits(const std::string& path) const { return hits_.count(path) ? hits_.at(path).load() : 0; }

 private:
  // Handles one connection at a time: handshake, read until the blank line ending the headers,
  // answer by path, shut down. A failed handshake, such as from a client that does not trust the
  // CA, skips the exchange, and ERR_clear_error empties OpenSSL's error queue so the next
  // connection starts clean.
  void serve() {
    while (!stopping_) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) {
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
          int n = SSL_read(ssl, buffer, sizeof buffer);
          if (n <= 0) break;
          request.append(buffer, static_cast<size_t>(n));
        }
        // For "GET /secure HTTP/1.1" this takes from index 4 up to the next space, giving
        // "/secure".
        std::string path = request.substr(4, request.find(' ', 4) - 4);  // "GET /path HTTP/1.1"
        auto it = answers_.find(path);
        // Any path without a canned answer gets an empty 404 and is not counted.
        std::string response = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        if (it != answers_.end()) {
          ++hits_.at(path);
          response = it->second;
        }
        SSL_write(ssl, response.data(), static_cast<int>(response.size()));
        SSL_shutdown(ssl);
      }
      ERR_clear_error();
      SSL_free(ssl);
      ::close(fd);
    }
  }

  std::map<std::string, std::string> answers_;
  std::map<std::string, std::atomic<int>> hits_;
  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

std::string redirect_to(const std::string& location) {
  // Connection: close matches the server, which ends each connection after one response.
  return fmt::format("HTTP/1.1 302 Found\r\nLocation: {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", location);
}
std::string ok(const std::string& body) {
  return fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", body.size(), body);
}

// The fetch's outcome in one line: "200 body" or "Transfer: reason".
std::string fetch(const std::string& url, HttpGetOptions options) {
  // io.run returns once the coroutine finishes; done.get then yields the response or rethrows the
  // HttpFetchError. A body_error is appended after " / ", so an empty body gives a double space,
  // as in "200  / ...".
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, brivane::http_get(url, std::move(options)), boost::asio::use_future);
  io.run();
  try {
    HttpResponse r = done.get();
    return fmt::format("{} {}{}", r.status, r.body, r.body_error ? " / " + *r.body_error : "");
  } catch (const HttpFetchError& e) {
    return fmt::format("{}: {}", e.stage() == HttpFetchError::Stage::Transfer ? "Transfer" : "Client", e.what());
  }
}

HttpGetOptions options(std::optional<fs::path> ca_file = std::nullopt,
                       std::uint64_t bound = std::numeric_limits<std::uint64_t>::max()) {
  // A 20-second timeout; the default bound is the largest uint64, and without ca_file the client
  // uses its default trust store, where the test CA is absent.
  return {.timeout = std::chrono::seconds(20), .max_body_bytes = bound, .ca_file = std::move(ca_file)};
}

class HttpFetch : public ::testing::Test {
 protected:
  // Set in the fixture's constructor, so before every test; both spellings are set because
  // programs read either one.
  HttpFetch() {
    // The servers are local; a proxy set on the machine must not stand between.
    ::setenv("no_proxy", "127.0.0.1", 1);
    ::setenv("NO_PROXY", "127.0.0.1", 1);
  }
  testing_support::TempHome home_;
};

// A download that began on https (or reached it) must never continue over plain http, where anyone on the
// path could swap what it fetches.
TEST_F(HttpFetch, RedirectsNeverLeaveHttps) {
  TestCertificates certs(home_.path() / "certs");
  testing_support::HttpTestServer plain;
  plain.set("/plain", Reply::with(200, "plain body"));
  std::string plain_url = plain.url("/plain");
  // Each answer is a canned full response; relative Location values are resolved against the https
  // URL that returned them.
  TlsTestServer tls(certs, {
                               {"/secure", ok("secure body")},
                               {"/to-http", redirect_to(plain_url)},
                               {"/to-HTTP", redirect_to("HTTP" + plain_url.substr(4))},
                               {"/to-https", redirect_to("/secure")},
                               {"/to-protocol-relative", redirect_to("//127.0.0.1/nowhere")},
                               {"/hop-then-http", redirect_to("/to-http")},
                           });
  // These plain-server entries start chains on http: one goes up to https and back down, one goes
  // up and stays, one stays on plain http.
  Reply up = Reply::with(302);
  up.location = tls.url("/to-http");
  plain.set("/up-then-down", up);
  Reply up_only = Reply::with(302);
  up_only.location = tls.url("/secure");
  plain.set("/up", up_only);
  Reply down = Reply::with(302);
  down.location = "/plain";
  plain.set("/down", down);

  // The refusal quotes the http URL it declined to follow.
  const std::string refusal = "Transfer: refused to follow a redirect from https to http (" + plain_url + ")";
  struct Case {
    std::string name;
    std::string url;
    std::string outcome;
  };
  const Case cases[] = {
      {"https to http", tls.url("/to-http"), refusal},
      {"scheme in capitals", tls.url("/to-HTTP"), refusal},
      {"after an https hop", tls.url("/hop-then-http"), refusal},
      {"http up to https and down again", plain.url("/up-then-down"), refusal},
      {"https to https", tls.url("/to-https"), "200 secure body"},
      {"http to https", plain.url("/up"), "200 secure body"},
      {"http to http", plain.url("/down"), "200 plain body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fetch(c.url, options(certs.ca)), c.outcome);
  }
  // Only the "http to http" case fetched /plain, so every refusal happened before any request to
  // the http target was sent.
  EXPECT_EQ(plain.hits("/plain"), 1);  // only the plain-http chain reached it
  // A protocol-relative location keeps https: followed (and fails only because nothing listens on port 443).
  EXPECT_EQ(fetch(tls.url("/to-protocol-relative"), options(certs.ca))
                .find("refused to follow"),
            std::string::npos);
  // Without the test CA the server is not trusted: the CA option is what made the cases above reach it.
  EXPECT_TRUE(fetch(tls.url("/secure"), options()).starts_with("Transfer: "));
}

// Each bound is compared with the size the response announces: at exactly the bound the body is
// kept, beyond it the status stays and the body is replaced by an error.
TEST_F(HttpFetch, BodyIsNeverHeldBeyondItsBound) {
  testing_support::HttpTestServer server;
  server.set("/small", Reply::with(200, std::string(1000, 's')));
  server.set("/large", Reply::with(200, std::string(100000, 'l')));
  Reply cut = Reply::with(200, std::string(10, 'c'));
  cut.cut_short = true;  // announces 1010 bytes
  server.set("/announced", cut);
  struct Case {
    const char* name;
    std::string path;
    std::uint64_t bound;
    std::string outcome;
  };
  const Case cases[] = {
      {"within", "/small", 1000, "200 " + std::string(1000, 's')},
      {"announced beyond", "/large", 99999, "200  / the response body passes the limit of 99999 bytes"},
      {"announced beyond, sent less", "/announced", 1009, "200  / the response body passes the limit of 1009 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fetch(server.url(c.path), options(std::nullopt, c.bound)), c.outcome);
  }
}

}  // namespace
