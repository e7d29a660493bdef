// A small HTTP/1.1 server on 127.0.0.1 for tests that download: each path answers with a canned reply.
// Requests are served one at a time on the server's own thread; unknown paths get 404.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace testing_support {

class HttpTestServer {
 public:
  struct Reply {
    unsigned status = 200;
    std::string body;
    std::string content_type;             // no Content-Type header when empty
    std::optional<std::string> location;  // a Location header
    bool hang_up = false;                 // close the connection without answering
    bool cut_short = false;               // announce more body than is sent, then close

    static Reply with(unsigned status, std::string body = {}) {
      Reply r;
      r.status = status;
      r.body = std::move(body);
      return r;
    }
  };

  HttpTestServer();
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  void set(const std::string& path, Reply reply);
  // "http://127.0.0.1:{port}{path}".
  std::string url(const std::string& path) const;
  // How many requests reached `path`.
  int hits(const std::string& path) const;

 private:
  void serve();

  struct State;
  std::unique_ptr<State> state_;
  std::thread thread_;
};

}  // namespace testing_support
