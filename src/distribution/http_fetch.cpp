#include "distribution/http_fetch.hpp"

#include <curl/curl.h>
#include <iconv.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <list>
#include <mutex>
#include <thread>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "guardian_core/util/text.hpp"
#include "guardian_core/platform/process.hpp"

namespace brivane {

namespace asio = boost::asio;
using Stage = HttpFetchError::Stage;

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

using guardian_core::trim;

// One transfer's state as the header and write callbacks see it.
struct Exchange {
  CURL* handle = nullptr;
  const std::atomic<bool>* abort = nullptr;
  std::uint64_t max_body = 0;
  long status = 0;
  std::optional<std::string> location;
  bool final_headers = false;  // the final response's header block is complete
  bool body_skipped = false;   // we stopped reading the body of an unsuccessful response
  bool out_of_memory = false;
  bool too_large = false;
  std::optional<std::string> refused;  // why a redirect was not followed
  std::string body;
};

bool is_scheme(std::string_view url, std::string_view scheme) {
  return url.size() > scheme.size() && url[scheme.size()] == ':' && lower(url.substr(0, scheme.size())) == scheme;
}

// Where a redirect from `from` to `location` (absolute or relative) leads, or none when curl cannot resolve it
// (curl then refuses to follow it itself).
std::optional<std::string> redirect_target(const char* from, const std::string& location) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, from, 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  char* target = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &target, 0) != CURLUE_OK || target == nullptr) return std::nullopt;
  std::string out(target);
  curl_free(target);
  return out;
}

// Returns false to end the transfer (a redirect that would leave https).
bool read_header_line(Exchange* x, std::string_view line) {
  if (line.starts_with("HTTP/")) {
    // A new response: after an informational one or a followed redirect.
    x->final_headers = false;
    x->location.reset();
    x->status = 0;
    size_t space = line.find(' ');
    if (space != std::string_view::npos) x->status = std::strtol(std::string(line.substr(space + 1, 3)).c_str(), nullptr, 10);
  } else if (trim(line).empty()) {
    bool informational = x->status >= 100 && x->status < 200;
    // curl follows any 3xx but 304 that names a Location; that block is not the final response.
    bool redirect = x->status >= 300 && x->status < 400 && x->status != 304 && x->location;
    x->final_headers = !informational && !redirect;
    const char* current = nullptr;
    if (redirect && curl_easy_getinfo(x->handle, CURLINFO_EFFECTIVE_URL, &current) == CURLE_OK && current != nullptr &&
        is_scheme(current, "https")) {
      std::optional<std::string> target = redirect_target(current, *x->location);
      if (target && !is_scheme(*target, "https")) {
        x->refused = fmt::format("refused to follow a redirect from https to {} ({})",
                                 target->substr(0, target->find(':')), *target);
        return false;
      }
    }
  } else if (lower(line.substr(0, std::min<size_t>(line.size(), 9))) == "location:") {
    x->location = std::string(trim(line.substr(9)));
  }
  return true;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  try {
    if (!read_header_line(static_cast<Exchange*>(user), std::string_view(data, size * count))) return 0;
  } catch (...) {
    return 0;  // nothing may be thrown through libcurl's C frames
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  if (x->status < 200 || x->status > 299) {
    x->body_skipped = true;
    return 0;  // ends the transfer: only the status of a failed answer matters
  }
  size_t n = size * count;
  if (n > x->max_body - std::min<std::uint64_t>(x->max_body, x->body.size())) {
    x->too_large = true;
    return 0;
  }
  // Nothing may be thrown through libcurl's C frames: running out of memory ends the transfer instead.
  try {
    if (x->body.empty()) {
      // A pack of hundreds of megabytes is held whole; growing the buffer by doubling would need twice that.
      curl_off_t length = -1;
      if (curl_easy_getinfo(x->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0) {
        if (static_cast<std::uint64_t>(length) > x->max_body) {
          x->too_large = true;  // announced beyond the bound: not a byte more is read
          return 0;
        }
        x->body.reserve(static_cast<size_t>(length));
      }
    }
    x->body.append(data, n);
  } catch (const std::bad_alloc&) {
    x->out_of_memory = true;
    return 0;
  }
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Exchange*>(user)->abort->load() ? 1 : 0;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* c) const noexcept { curl_easy_cleanup(c); }
};

HttpResponse perform(const std::string& url, const HttpGetOptions& options, const std::atomic<bool>& abort) {
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) throw HttpFetchError(Stage::Client, "cannot create the HTTP client");
  Exchange x;
  x.handle = curl.get();
  x.abort = &abort;
  x.max_body = options.max_body_bytes;
  char errors[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  // curl parses the URL only when the transfer starts, so an unusable one fails the transfer, not the set-up.
  bool ok = curl_easy_setopt(c, CURLOPT_URL, url.c_str()) == CURLE_OK &&
       curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errors) == CURLE_OK &&
       curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
       // Checked again for every redirect by on_header, which can name the refusal; this is curl's own guard.
       curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, is_scheme(url, "https") ? "https" : "http,https") == CURLE_OK &&
       curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
       curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L) == CURLE_OK &&
       curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count())) == CURLE_OK &&
       curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
       curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK &&
       curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header) == CURLE_OK &&
       curl_easy_setopt(c, CURLOPT_HEADERDATA, &x) == CURLE_OK &&
       curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body) == CURLE_OK &&
       curl_easy_setopt(c, CURLOPT_WRITEDATA, &x) == CURLE_OK &&
       curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
       curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress) == CURLE_OK &&
       curl_easy_setopt(c, CURLOPT_XFERINFODATA, &x) == CURLE_OK;
  if (ok && options.ca_file) ok = curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file->c_str()) == CURLE_OK;
  if (!ok) throw HttpFetchError(Stage::Client, errors[0] != '\0' ? errors : "cannot set up the HTTP client");
  // curl reads only the lower-case http_proxy for plain-HTTP URLs; the upper-case form is the one users set here.
  const char* lower_proxy = std::getenv("http_proxy");
  const char* upper_proxy = std::getenv("HTTP_PROXY");
  if ((lower_proxy == nullptr || *lower_proxy == '\0') && upper_proxy != nullptr && *upper_proxy != '\0' &&
      lower(std::string_view(url).substr(0, 7)) == "http://") {
    curl_easy_setopt(c, CURLOPT_PROXY, upper_proxy);
  }

  CURLcode code = curl_easy_perform(c);
  std::string reason = x.refused         ? *x.refused
                       : x.out_of_memory ? std::string("not enough memory for the response body")
                       : x.too_large     ? fmt::format("the response body passes the limit of {} bytes", x.max_body)
                       : errors[0] != '\0' ? std::string(trim(errors))
                                          : std::string(curl_easy_strerror(code));
  if (code != CURLE_OK && !x.final_headers) throw HttpFetchError(Stage::Transfer, reason);
  HttpResponse response;
  response.status = x.status;
  char* content_type = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &content_type) == CURLE_OK && content_type != nullptr) {
    response.content_type = content_type;
  }
  if (code != CURLE_OK && !x.body_skipped) response.body_error = reason;
  response.body = std::move(x.body);
  return response;
}

// One transfer running on its own thread. The awaiting coroutine owns the channel it waits on and lends its
// executor; both are used only while `waiting` says the coroutine is still there. The thread never touches the
// channel itself: it posts the wake-up to the coroutine's executor, and the wake-up checks `waiting` again when
// it runs. So neither a cancelled task nor the runtime's end (which destroys the waiting coroutine while
// shutting its services down) can leave the thread using something gone.
using Wakeup = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct Transfer {
  std::mutex mutex;
  bool waiting = true;
  Wakeup* wakeup = nullptr;
  std::optional<asio::any_io_executor> executor;
  std::atomic<bool> abort{false};
  std::optional<HttpResponse> response;
  std::exception_ptr error;
};

// Transfers still running when the process ends are told to stop, and waited for briefly, before the
// libraries they use are torn down. The registry itself is never destroyed, so a transfer thread that outlives
// the wait can still sign off.
class Running {
 public:
  static Running& instance() {
    static Running* running = [] {
      global_init();  // first, so that the exit handler below runs before libcurl's and OpenSSL's
      auto* r = new Running;
      std::atexit([] { instance().stop_all(); });
      return r;
    }();
    return *running;
  }
  void add(const std::shared_ptr<Transfer>& t) {
    std::lock_guard lock(mutex_);
    transfers_.push_back(t);
  }
  void remove(const std::shared_ptr<Transfer>& t) {
    std::lock_guard lock(mutex_);
    transfers_.remove(t);
    changed_.notify_all();
  }
  void stop_all() {
    std::unique_lock lock(mutex_);
    for (auto& t : transfers_) t->abort = true;
    changed_.wait_for(lock, std::chrono::seconds(5), [this] { return transfers_.empty(); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::list<std::shared_ptr<Transfer>> transfers_;
};

}  // namespace

asio::awaitable<HttpResponse> http_get(std::string url, HttpGetOptions options) {
  auto executor = co_await asio::this_coro::executor;
  Wakeup wakeup(executor, 1);
  auto transfer = std::make_shared<Transfer>();
  transfer->wakeup = &wakeup;
  transfer->executor = executor;
  struct Leave {
    std::shared_ptr<Transfer> transfer;
    ~Leave() {
      std::lock_guard lock(transfer->mutex);
      transfer->waiting = false;
      transfer->wakeup = nullptr;
      transfer->executor.reset();
      transfer->abort = true;
    }
  } leave{transfer};

  Running& running = Running::instance();
  running.add(transfer);
  try {
    std::thread([transfer, url = std::move(url), options = std::move(options), &running] {
      std::optional<HttpResponse> response;
      std::exception_ptr error;
      try {
        response = perform(url, options, transfer->abort);
      } catch (...) {
        error = std::current_exception();
      }
      {
        std::lock_guard lock(transfer->mutex);
        transfer->response = std::move(response);
        transfer->error = error;
        if (transfer->waiting) {
          asio::post(*transfer->executor, [transfer] {
            std::lock_guard lock(transfer->mutex);
            if (transfer->waiting) transfer->wakeup->try_send(boost::system::error_code{});
          });
        }
      }
      running.remove(transfer);
    }).detach();
  } catch (const std::system_error& e) {
    running.remove(transfer);
    throw HttpFetchError(Stage::Client, fmt::format("cannot start the transfer thread: {}", e.what()));
  }

  co_await wakeup.async_receive(asio::use_awaitable);
  std::lock_guard lock(transfer->mutex);
  if (transfer->error) std::rethrow_exception(transfer->error);
  co_return std::move(*transfer->response);
}

std::string http_status_text(long status) {
  namespace http = boost::beast::http;
  // Codes that Beast knows but that are no registered status.
  bool registered = status != 444 && status != 499 && status != 599;
  http::status known = status >= 100 && status <= 999 ? http::int_to_status(static_cast<unsigned>(status))
                                                      : http::status::unknown;
  if (known == http::status::unknown || !registered) return fmt::format("{} <unknown status code>", status);
  return fmt::format("{} {}", status, std::string_view(http::obsolete_reason(known)));
}

std::string decode_body_text(std::string_view body, std::string_view content_type) {
  std::string charset;
  for (size_t pos = content_type.find(';'); pos != std::string_view::npos; pos = content_type.find(';', pos + 1)) {
    std::string_view param = trim(content_type.substr(pos + 1, content_type.find(';', pos + 1) - pos - 1));
    if (lower(param.substr(0, std::min<size_t>(param.size(), 8))) == "charset=") {
      std::string_view value = trim(param.substr(8));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      charset = lower(value);
    }
  }
  if (charset.empty() || charset == "utf-8" || charset == "utf8") return guardian_core::utf8_lossy(body);
  iconv_t cd = iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return guardian_core::utf8_lossy(body);
  std::string out;
  std::string chunk(4096, '\0');
  char* in = const_cast<char*>(body.data());
  size_t in_left = body.size();
  while (in_left > 0) {
    char* dst = chunk.data();
    size_t dst_left = chunk.size();
    size_t r = iconv(cd, &in, &in_left, &dst, &dst_left);
    out.append(chunk.data(), chunk.size() - dst_left);
    if (r == static_cast<size_t>(-1)) {
      if (errno == E2BIG) continue;
      // An ill-formed or cut-off sequence: one replacement character, then go on after its first byte.
      out += "\xEF\xBF\xBD";
      ++in;
      --in_left;
    }
  }
  iconv_close(cd);
  return out;
}

}  // namespace brivane
