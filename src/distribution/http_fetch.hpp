// HTTP(S) GET for pack downloads and the update manifest, on libcurl: redirects followed, the proxy environment
// honoured (http_proxy, https_proxy, all_proxy, no_proxy), http and https only. A transfer that has reached https
// never follows a redirect back to plain http: what it fetches would no longer be protected from a network
// attacker. The body is held in memory up to a bound. The blocking transfer runs on a thread of its own; the
// awaiting task is never blocked and may be cancelled, which ends the transfer.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "guardian_core/util/error.hpp"

namespace brivane {

// A fetch that ended before the final response headers arrived.
class HttpFetchError : public guardian_core::Error {
 public:
  enum class Stage {
    Client,    // the client could not be set up
    Transfer,  // an unusable URL, a transport failure or the time limit, before the final response headers
  };
  HttpFetchError(Stage stage, const std::string& message) : Error(message), stage_(stage) {}
  Stage stage() const noexcept { return stage_; }

 private:
  Stage stage_;
};

struct HttpResponse {
  long status = 0;
  std::string content_type;  // the final response's Content-Type, "" when none
  std::string body;          // empty for a status outside 200–299 (its body is not read)
  // Set when the body could not be read completely (the transfer failed or the time limit ran out after the
  // headers had arrived); `body` then holds what came.
  std::optional<std::string> body_error;

  bool is_success() const noexcept { return status >= 200 && status <= 299; }
};

struct HttpGetOptions {
  // Covers connecting, headers and body.
  std::chrono::milliseconds timeout{30000};
  // A successful response whose body passes this many bytes ends the transfer with `body_error`; the body is
  // never held beyond it.
  std::uint64_t max_body_bytes = std::numeric_limits<std::uint64_t>::max();
  // CA certificates (PEM) to trust instead of the system's; tests serve TLS with a CA of their own.
  std::optional<std::filesystem::path> ca_file;
};

// GET `url` with no extra headers. Throws HttpFetchError; a refused redirect is a Transfer failure naming it.
boost::asio::awaitable<HttpResponse> http_get(std::string url, HttpGetOptions options);

// "404 Not Found"; a code without a standard reason phrase gives "599 <unknown status code>".
std::string http_status_text(long status);

// The body as UTF-8 text, read in the character set the content type names (UTF-8 when none is named or the
// name is unknown); ill-formed sequences become U+FFFD.
std::string decode_body_text(std::string_view body, std::string_view content_type);

}  // namespace brivane
