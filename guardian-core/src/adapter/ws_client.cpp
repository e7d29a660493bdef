// The one translation unit that sees Beast's WebSocket headers.
//
// A session is one coroutine (the client task's, on its strand) that reads, handles and writes in turn. Reads
// come from a helper coroutine that keeps exactly one read outstanding: it hands each message to the session
// and waits until the session has taken it (not until it has handled it), so that at most one message read by
// it waits in the inbox while the session handles another. That helper and the timers (deadlines, keep-alive,
// resync, the watch on the link) all post what happened into one inbox, so the session handles one thing at a
// time in arrival order and its sends never overlap. Once signed in and synced, text messages are stored on a
// thread of their own (FrameWriter), one after the other in arrival order, while the reader goes on reading
// the next ones (it reads a plain agent or session event itself, leaving the writer its store write). A text
// message that finds the inbox empty is handed over by the reader on the spot, so a flood of frames costs no
// hand-off between the two coroutines per frame, and anything else the session does waits until the messages
// before it are stored. Pings from the gateway are answered by Beast inside the read, with the same payload; a
// pong that cannot be sent comes back as that read's error, told apart by the stream below the WebSocket.
//
// The watch on the link, from hello-ok on, judges the gateway only by time in which the session was ready to
// read: time spent waiting for the writer to take or store messages (a full hand-over, a drain, a store locked
// by another process) stops the session's ReadyClock, and a reader waiting for the session counts no silence.
// Nothing heard for the silence limit ends the session as failed; so does a write of ours, asked for or made
// by Beast inside a read, that has made no progress for as long (the gateway has stopped reading): the
// connection is dropped under it. Before hello-ok the link is not watched: opening the WebSocket has a time
// limit of its own and the handshake's deadlines end the waits for the challenge and for hello-ok (a read held
// up by a pong that Beast cannot send included), but nothing ends the send of the connect request between
// them, which waits for as long as the socket takes to accept it.
#include "adapter/ws_client.hpp"

#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "adapter/device_identity.hpp"
#include "adapter/frame_handler.hpp"
#include "adapter/frame_writer.hpp"
#include "adapter/frames.hpp"
#include "adapter/gateway_token.hpp"
#include "adapter/secret_mask.hpp"
#include "guardian_core/platform/tcp_peer_owner.hpp"
#include "guardian_core/util/error.hpp"
#include "guardian_core/util/log.hpp"
#include "guardian_core/util/memory_release.hpp"

namespace guardian_core::adapter::stream_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;

using Clock = std::chrono::steady_clock;

// The clock by which the session judges the gateway: it stands still while the session does work of its own on
// the adapter's thread (storing what arrived), so that neither the gateway's silence nor its failure to read
// what was sent is charged with that time. That work never waits on the loop, so no timer of the session can
// fire while it lasts.
class ReadyClock {
 public:
  Clock::time_point now() const { return (busy_depth_ > 0 ? busy_since_ : Clock::now()) - busy_; }

  // Marks the session's own work while it lives.
  class Busy {
   public:
    explicit Busy(ReadyClock& clock) : clock_(clock) {
      if (clock_.busy_depth_++ == 0) clock_.busy_since_ = Clock::now();
    }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;
    ~Busy() {
      if (--clock_.busy_depth_ == 0) clock_.busy_ += Clock::now() - clock_.busy_since_;
    }

   private:
    ReadyClock& clock_;
  };

 private:
  Clock::duration busy_{};
  Clock::time_point busy_since_;
  int busy_depth_ = 0;
};

class WatchedStream;

// A write's completion handler that notes a failure on its stream first.
template <typename Handler>
struct NotingWrite {
  Handler handler;
  WatchedStream* stream;
  void operator()(boost::system::error_code ec, std::size_t n);
};

// The TCP stream under the WebSocket. It notes since when a write has been waiting (Beast makes one at a time),
// and a failed write that the session did not ask for: the only ones are those Beast makes inside a read (the
// pong to a ping, the answer to a close), whose failure otherwise shows only as that read's error.
class WatchedStream {
 public:
  using executor_type = beast::tcp_stream::executor_type;
  using next_layer_type = beast::tcp_stream;

  WatchedStream(const asio::any_io_executor& executor, const ReadyClock& clock) : next_(executor), clock_(clock) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  next_layer_type& next_layer() noexcept { return next_; }
  const next_layer_type& next_layer() const noexcept { return next_; }

  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          writing_since = clock_.now();
          next_.async_write_some(b, NotingWrite<std::decay_t<decltype(handler)>>{std::move(handler), this});
        },
        token, buffers);
  }

  // Set while a send of the session's own is under way.
  bool own_write = false;
  // The error of the last failed write that the session did not ask for.
  std::optional<boost::system::error_code> unasked_write_error;
  // When the write under way began, on the session's ready clock; empty while none is.
  std::optional<Clock::time_point> writing_since;

 private:
  beast::tcp_stream next_;
  const ReadyClock& clock_;
};

template <typename Handler>
void NotingWrite<Handler>::operator()(boost::system::error_code ec, std::size_t n) {
  stream->writing_since.reset();
  if (ec && !stream->own_write) stream->unasked_write_error = ec;
  std::move(handler)(ec, n);
}

// Beast ends a session with a teardown of the stream below it; that is the TCP stream's.
void teardown(beast::role_type role, WatchedStream& stream, boost::system::error_code& ec) {
  teardown(role, stream.next_layer(), ec);
}

template <typename Handler>
void async_teardown(beast::role_type role, WatchedStream& stream, Handler&& handler) {
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

}  // namespace guardian_core::adapter::stream_detail

// The write's handler keeps what the handler it wraps is associated with (executor, allocator, cancellation).
template <template <typename, typename> class Associator, typename Handler, typename DefaultCandidate>
struct boost::asio::associator<Associator, guardian_core::adapter::stream_detail::NotingWrite<Handler>,
                               DefaultCandidate> : Associator<Handler, DefaultCandidate> {
  using Wrapped = guardian_core::adapter::stream_detail::NotingWrite<Handler>;
  static typename Associator<Handler, DefaultCandidate>::type get(const Wrapped& h) noexcept {
    return Associator<Handler, DefaultCandidate>::get(h.handler);
  }
  static auto get(const Wrapped& h, const DefaultCandidate& c) noexcept
      -> decltype(Associator<Handler, DefaultCandidate>::get(h.handler, c)) {
    return Associator<Handler, DefaultCandidate>::get(h.handler, c);
  }
};

namespace guardian_core::adapter {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using nlohmann::json;
using asio::ip::tcp;
using stream_detail::Clock;
using stream_detail::ReadyClock;

namespace {

constexpr std::string_view kWsClientTarget = "guardian_core::adapter::ws_client";
constexpr std::chrono::seconds kMaxBackoff{60};
constexpr std::uint64_t kJitterMs = 500;
constexpr size_t kSyncRequests = 3;
// The reader keeps a buffer of up to this size from one message to the next.
constexpr std::size_t kKeptReadBuffer = 64 * 1024;
// A keep-alive period is taken as the gateway names it, within these bounds (a timer needs a positive period,
// and a period of years would overflow the clock).
constexpr std::chrono::milliseconds kMaxTickPeriod = std::chrono::hours(24);

struct SyncEntry {
  std::string_view id;
  std::string_view method;
};
constexpr SyncEntry kSyncList[kSyncRequests] = {
    {"sync-agents", "agents.list"}, {"sync-sessions", "sessions.list"}, {"sync-nodes", "node.list"}};

// What reaches the session's inbox.
struct Incoming {
  enum class Kind {
    Text, Binary, Closed, EndOfStream, ReadError, HandlingFailed, WriteFailed, Deadline, KeepAlive, Resync, Silent
  };
  Kind kind = Kind::Text;
  // Text: the message; Closed: the peer's close code and reason; ReadError: the transport error; WriteFailed:
  // why a write ended the read (a pong Beast made inside it failed, or a write made no progress); HandlingFailed:
  // why the reader could not handle a message; Silent: how long nothing arrived.
  std::string text;
  std::uint64_t arm = 0;    // Deadline: which wait armed it
  bool from_reader() const { return kind <= Kind::WriteFailed; }
  bool terminal() const { return kind >= Kind::Closed && kind <= Kind::WriteFailed; }
};

using Inbox = asio::experimental::channel<void(boost::system::error_code, Incoming)>;
using Signal = asio::experimental::channel<void(boost::system::error_code)>;

using stream_detail::WatchedStream;
using Stream = websocket::stream<WatchedStream>;

// An error that ends the session; its text is what "WebSocket connection failed" reports. One that carries
// `retry_after` is a refusal by a gateway still starting, which asked for that wait before the next attempt.
class SessionError : public Error {
 public:
  explicit SessionError(const std::string& message,
                        std::optional<std::chrono::milliseconds> retry_after = std::nullopt)
      : Error(message), retry_after(retry_after) {}

  std::optional<std::chrono::milliseconds> retry_after;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(const asio::any_io_executor& executor)
      : ws(executor, ready),
        inbox(executor, 16),
        reader_go(executor, 1),
        keep_alive(executor),
        resync(executor),
        silence(executor) {
    // Control frames arrive inside a read; they count as hearing from the gateway. The stream is the
    // session's own, so the callback cannot outlive it.
    ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
      heard();
      last_control_was_ping = kind == websocket::frame_type::ping;
    });
  }

  ReadyClock ready;  // first: the stream reads it
  Stream ws;
  Inbox inbox;
  // The reader waits on this after each message so that nothing more is read while the session handles it.
  Signal reader_go;
  // The timer of the wait in progress; each wait gets a timer of its own, so a stale one cannot re-arm it.
  std::shared_ptr<asio::steady_timer> deadline;
  asio::steady_timer keep_alive;
  asio::steady_timer resync;
  asio::steady_timer silence;
  std::uint64_t arms = 0;
  // When the gateway was last heard from, on the ready clock: a message or control frame arrived, or the reader
  // took up reading again after waiting for the session. Silence while the reader waits, or while the
  // session stores what arrived, is the session's, not the gateway's.
  Clock::time_point last_heard = ready.now();
  bool reader_waiting = false;
  // Why the connection was dropped under a write that made no progress; empty until then.
  std::string write_stalled;
  bool last_control_was_ping = false;
  // When set, the reader hands a text message that finds the inbox empty to this instead; it must not throw
  // for anything but a lack of memory.
  std::function<void(std::string_view)> handle_text;
  // The gateway token this session signs in with, kept until the session ends: what the gateway says when it
  // closes may quote it.
  std::string token;

  void heard() { last_heard = ready.now(); }

  // Starts the reader; it ends when the inbox closes.
  void start_reader() { asio::co_spawn(ws.get_executor(), read_frames(shared_from_this()), asio::detached); }

  // Arms the deadline of a wait; a Deadline carrying an older arm is stale.
  std::uint64_t arm_deadline(Clock::time_point at) {
    disarm_deadline();
    deadline = std::make_shared<asio::steady_timer>(ws.get_executor(), at);
    asio::co_spawn(ws.get_executor(), push_deadline(shared_from_this(), deadline, arms), asio::detached);
    return arms;
  }
  void disarm_deadline() {
    ++arms;
    if (deadline) deadline->cancel();
  }

  void start_ticker(asio::steady_timer& timer, std::chrono::milliseconds period, Incoming::Kind kind) {
    asio::co_spawn(ws.get_executor(), tick(shared_from_this(), timer, period, kind), asio::detached);
  }

  // Posts Silent once nothing has been heard for `limit` in which the session was ready to read, and drops the
  // connection under a write that has made no progress for as long.
  void watch_link(std::chrono::milliseconds limit) {
    heard();
    asio::co_spawn(ws.get_executor(), watch(shared_from_this(), limit), asio::detached);
  }

  asio::awaitable<Incoming> next() {
    auto [ec, in] = co_await inbox.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) throw SessionError(ec.message());
    co_return std::move(in);
  }

  // Lets the reader go on after a message of its own has been handled.
  void done_with(const Incoming& in) {
    if (in.from_reader()) reader_go.try_send(boost::system::error_code{});
  }

  asio::awaitable<void> send_text(const std::string& text) {
    ws.text(true);
    ws.next_layer().own_write = true;
    auto [ec, n] = co_await ws.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    ws.next_layer().own_write = false;
    (void)n;
    if (ec) throw SessionError(write_stalled.empty() ? ec.message() : write_stalled);
  }

  // Sends the keep-alive ping; its outcome is not looked at (a broken link shows on the read side), unless
  // the gateway stopped reading it.
  asio::awaitable<void> send_keep_alive() {
    websocket::ping_data payload;
    payload.push_back(static_cast<char>(0xCB));
    ws.next_layer().own_write = true;
    auto [ec] = co_await ws.async_ping(payload, asio::as_tuple(asio::use_awaitable));
    ws.next_layer().own_write = false;
    if (ec && !write_stalled.empty()) throw SessionError(write_stalled);
  }

  // Drops the connection (no close frame of ours), stops the helpers and wipes the token.
  void end() {
    OPENSSL_cleanse(token.data(), token.size());
    token.clear();
    inbox.close();
    reader_go.close();
    disarm_deadline();
    keep_alive.cancel();
    resync.cancel();
    silence.cancel();
    drop_connection();
  }

  // Ends every read and write under way, with an error.
  void drop_connection() {
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws).socket().close(ignored);
  }

 private:
  static asio::awaitable<void> read_frames(std::shared_ptr<Session> self) {
    // One buffer for every message; one that a large message grew is let go afterwards.
    beast::flat_buffer buffer;
    for (;;) {
      buffer.clear();
      if (buffer.capacity() > kKeptReadBuffer) buffer = beast::flat_buffer();
      self->ws.next_layer().unasked_write_error.reset();
      self->last_control_was_ping = false;
      auto [ec, n] = co_await self->ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      (void)n;
      self->heard();
      Incoming in;
      const auto& write_error = self->ws.next_layer().unasked_write_error;
      // Nothing waits in the inbox that arrived before this message, so handling it here keeps the order.
      if (!ec && self->handle_text && self->ws.got_text() && !self->inbox.ready()) {
        try {
          const auto bytes = buffer.cdata();
          const ReadyClock::Busy busy(self->ready);
          self->handle_text(std::string_view(static_cast<const char*>(bytes.data()), bytes.size()));
          continue;
        } catch (const std::exception& e) {
          in.kind = Incoming::Kind::HandlingFailed;
          in.text = error_text(e);
        }
      } else if (!ec) {
        in.kind = self->ws.got_text() ? Incoming::Kind::Text : Incoming::Kind::Binary;
        in.text = beast::buffers_to_string(buffer.data());
      } else if (!self->write_stalled.empty()) {
        in.kind = Incoming::Kind::WriteFailed;
        in.text = self->write_stalled;
      } else if (write_error && self->last_control_was_ping) {
        in.kind = Incoming::Kind::WriteFailed;
        in.text = write_error->message();
      } else if (ec == websocket::error::closed) {
        in.kind = Incoming::Kind::Closed;
        const websocket::close_reason& reason = self->ws.reason();
        if (reason.code != websocket::close_code::none) {
          std::string_view text(reason.reason.data(), reason.reason.size());
          in.text = text.empty() ? fmt::format("{}", static_cast<int>(reason.code))
                                 : fmt::format("{} {}", static_cast<int>(reason.code), text);
        }
      } else if (ec == asio::error::eof || ec == beast::http::error::end_of_stream) {
        in.kind = Incoming::Kind::EndOfStream;
      } else {
        in.kind = Incoming::Kind::ReadError;
        in.text = ec.message();
      }
      // A broken stream cannot be read again: the same ending is reported for every later read.
      for (;;) {
        self->reader_waiting = true;
        auto [send_ec] = co_await self->inbox.async_send(boost::system::error_code{}, in,
                                                         asio::as_tuple(asio::use_awaitable));
        if (send_ec) co_return;
        auto [go_ec] = co_await self->reader_go.async_receive(asio::as_tuple(asio::use_awaitable));
        if (go_ec) co_return;
        self->reader_waiting = false;
        self->heard();
        if (!in.terminal()) break;
      }
    }
  }

  static asio::awaitable<void> push_deadline(std::shared_ptr<Session> self, std::shared_ptr<asio::steady_timer> timer,
                                             std::uint64_t arm) {
    auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec || arm != self->arms) co_return;
    Incoming in;
    in.kind = Incoming::Kind::Deadline;
    in.arm = arm;
    co_await self->inbox.async_send(boost::system::error_code{}, std::move(in), asio::as_tuple(asio::use_awaitable));
  }

  // Times on the ready clock. While a write waits, only the write is judged: its failure is the cause then,
  // and a gateway that reads on is not taken for silent until the write is done (or due).
  static asio::awaitable<void> watch(std::shared_ptr<Session> self, std::chrono::milliseconds limit) {
    for (;;) {
      const Clock::time_point now = self->ready.now();
      const std::optional<Clock::time_point> writing = self->ws.next_layer().writing_since;
      if (writing && now - *writing >= limit) {
        self->write_stalled = fmt::format("the gateway has not read what was sent for {} ms", limit.count());
        self->drop_connection();
        co_return;
      }
      if (!writing && !self->reader_waiting && now - self->last_heard >= limit) {
        Incoming in;
        in.kind = Incoming::Kind::Silent;
        in.text = fmt::format("nothing received from the gateway for {} ms", limit.count());
        co_await self->inbox.async_send(boost::system::error_code{}, std::move(in),
                                        asio::as_tuple(asio::use_awaitable));
        co_return;
      }
      // While the reader waits for the session, silence is not counted; it starts anew once it reads again.
      Clock::duration wait = limit;
      if (writing) {
        wait = *writing + limit - now;
      } else if (!self->reader_waiting) {
        wait = self->last_heard + limit - now;
      }
      self->silence.expires_after(wait);
      auto [ec] = co_await self->silence.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
  }

  // Fires one full period after the start and then every period; ticks that fall due while the session is
  // busy queue up and arrive one after another.
  static asio::awaitable<void> tick(std::shared_ptr<Session> self, asio::steady_timer& timer,
                                    std::chrono::milliseconds period, Incoming::Kind kind) {
    Clock::time_point due = Clock::now() + period;
    for (;;) {
      timer.expires_at(due);
      auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      Incoming in;
      in.kind = kind;
      auto [send_ec] = co_await self->inbox.async_send(boost::system::error_code{}, std::move(in),
                                                       asio::as_tuple(asio::use_awaitable));
      if (send_ec) co_return;
      due += period;
    }
  }
};

std::int64_t unix_millis_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

void wipe(std::string& secret) {
  OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

// The JSON of a text message, or nothing when it is not JSON; a frame nested too deep counts as not JSON.
std::optional<json> parse_frame(std::string_view text) {
  std::variant<json, FrameFault> parsed = parse_frame_text(text);
  if (json* frame = std::get_if<json>(&parsed)) return std::move(*frame);
  if (std::get<FrameFault>(parsed) == FrameFault::TooDeep) {
    LOG_DEBUG(kWsClientTarget, "frame nested too deep; taken as not JSON", {"len", text.size()}, {"limit", kMaxFrameDepth});
  }
  return std::nullopt;
}

// The token goes only to a gateway of this user. A TCP port is not per user: once our gateway has gone anyone
// may listen on its port, and a listener may take our connection and close, so that our own gateway comes up
// on the port while someone else holds the connection. What counts is the socket at the other end of this very
// connection, looked at before anything is sent on it.
void check_peer_owner(tcp::socket& socket, std::uint16_t port) {
  const uid_t self = ::geteuid();
  const std::optional<uid_t> owner = tcp_peer_owner(socket.native_handle());
  if (owner == self) return;
  if (owner) {
    LOG_WARN(kWsClientTarget, "Gateway port not held by this user; connect not sent", {"port", port}, {"owner_uid", *owner});
    throw SessionError(fmt::format("the other end of our connection to 127.0.0.1:{} belongs to uid {}, not to this "
                                   "user (uid {})", port, *owner, self));
  }
  // The other end has gone already: nobody is known to hold it.
  LOG_WARN(kWsClientTarget, "Gateway port not held by this user; connect not sent", {"port", port}, {"owner_uid", "unknown"});
  throw SessionError(fmt::format("no socket found at the other end of our connection to 127.0.0.1:{}", port));
}

// Opens the WebSocket within kHandshakeTimeout (TCP connect and upgrade together), so that a listener that
// never completes the upgrade cannot stall the client. The upgrade request is sent only once the other end of
// the TCP connection is known to be this user's.
asio::awaitable<void> open_websocket(Session& s, std::uint16_t port) {
  auto& tcp_stream = beast::get_lowest_layer(s.ws);
  tcp_stream.expires_after(kHandshakeTimeout);
  Clock::time_point deadline = Clock::now() + kHandshakeTimeout;
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  auto [ec] = co_await tcp_stream.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
  if (ec) throw SessionError(ec.message());
  tcp_stream.expires_never();
  check_peer_owner(tcp_stream.socket(), port);

  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = std::max<Clock::duration>(deadline - Clock::now(), std::chrono::milliseconds(1));
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  s.ws.set_option(timeouts);
  // A plain client opening handshake: no product header of the library's.
  s.ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& request) { request.erase(beast::http::field::user_agent); }));
  s.ws.read_message_max(kMaxMessageBytes);
  s.ws.auto_fragment(false);
  const std::string host = fmt::format("127.0.0.1:{}", port);
  auto [hs_ec] = co_await s.ws.async_handshake(host, "/", asio::as_tuple(asio::use_awaitable));
  if (hs_ec) throw SessionError(hs_ec.message());
}

asio::awaitable<std::string> wait_for_challenge(Session& s) {
  std::uint64_t arm = s.arm_deadline(Clock::now() + kHandshakeTimeout);
  for (;;) {
    Incoming in = co_await s.next();
    if (in.kind == Incoming::Kind::Deadline) {
      if (in.arm == arm) throw SessionError("timeout waiting for connect.challenge");
      continue;
    }
    s.done_with(in);
    // A read error leaves a stream that cannot be read again: it ends the wait like the end of the stream.
    if (in.terminal()) throw SessionError("stream ended before challenge");
    if (in.kind != Incoming::Kind::Text) continue;
    const ReleaseMemoryAfter release(in.text.size());
    std::optional<json> frame = parse_frame(in.text);
    if (!frame || text_member(*frame, "type") != "event" || text_member(*frame, "event") != "connect.challenge") {
      continue;
    }
    s.disarm_deadline();
    co_return text_member(member_or_null(*frame, "payload"), "nonce");
  }
}

// What the gateway's hello-ok tells: the keep-alive period and the protocol version it speaks, if it says.
struct Hello {
  std::uint64_t tick_ms = kDefaultTickMs;
  std::optional<std::int64_t> protocol;
};

asio::awaitable<Hello> wait_for_hello(Session& s, std::string_view token) {
  std::uint64_t arm = s.arm_deadline(Clock::now() + kHandshakeTimeout);
  for (;;) {
    Incoming in = co_await s.next();
    if (in.kind == Incoming::Kind::Deadline) {
      if (in.arm == arm) throw SessionError("timeout waiting for hello-ok");
      continue;
    }
    s.done_with(in);
    if (in.terminal()) throw SessionError("stream ended before hello-ok");
    if (in.kind != Incoming::Kind::Text) continue;
    const ReleaseMemoryAfter release(in.text.size());
    std::optional<json> frame = parse_frame(in.text);
    if (!frame || text_member(*frame, "type") != "res" || text_member(*frame, "id") != kConnectRequestId) continue;
    s.disarm_deadline();
    if (is_ok(*frame)) {
      const json& payload = member_or_null(*frame, "payload");
      co_return Hello{hello_tick_interval_ms(payload), hello_protocol(payload)};
    }
    // The gateway may quote what it was sent; the token must not reach the log that way. Only what the log
    // keeps of the frame is masked (the error's text is logged too). Then the session's copy of the frame and
    // what was parsed of it are wiped; the reader's copy and its buffer are let go as they are.
    const std::optional<std::chrono::milliseconds> retry_after = starting_retry_after(*frame);
    const std::string raw = mask_secret_kept(in.text, token);
    const std::string error = mask_secret_kept(in.text, token, "connect rejected: ");
    wipe(in.text);
    wipe_strings(*frame);
    LOG_WARN(kWsClientTarget, "connect rejected", {"raw", raw});
    throw SessionError(error, retry_after);
  }
}

// Opening handshake: WebSocket, challenge, signed connect, hello. Returns the keep-alive period in ms.
asio::awaitable<std::uint64_t> sign_in(Session& s, const std::string& url, std::uint16_t port,
                                       const DeviceIdentity& identity) {
  co_await open_websocket(s, port);
  LOG_INFO(kWsClientTarget, fmt::format("WebSocket connected to {}", url));
  s.start_reader();

  std::string nonce = co_await wait_for_challenge(s);
  LOG_INFO(kWsClientTarget, "Received connect.challenge", {"nonce", nonce});

  s.token = resolve_gateway_token();
  const std::string& token = s.token;
  std::int64_t signed_at = unix_millis_now();
  std::string payload = device_auth_payload(identity.device_id(), signed_at, token, nonce);
  LOG_DEBUG(kWsClientTarget, "signing device auth payload",
            {"payload", masked_device_auth_payload(identity.device_id(), signed_at, nonce)});
  DeviceAuth device;
  try {
    device.signature = base64url(identity.sign(payload));
  } catch (...) {
    wipe(payload);
    throw;
  }
  wipe(payload);
  device.id = identity.device_id();
  device.nonce = nonce;
  device.public_key = base64url(identity.public_key());
  device.signed_at = signed_at;
  std::string request = connect_request_text(device, token);
  try {
    co_await s.send_text(request);
  } catch (...) {
    wipe(request);
    throw;
  }
  wipe(request);
  LOG_INFO(kWsClientTarget, "Sent connect (protocol v3)", {"min_protocol", kMinProtocol},
           {"max_protocol", kMaxProtocol});

  const Hello hello = co_await wait_for_hello(s, token);
  if (hello.protocol) {
    LOG_INFO(kWsClientTarget, "Handshake successful — hello-ok!", {"tick_ms", hello.tick_ms},
             {"protocol", *hello.protocol});
  } else {
    LOG_INFO(kWsClientTarget, "Handshake successful — hello-ok!", {"tick_ms", hello.tick_ms});
  }
  co_return hello.tick_ms;
}

asio::awaitable<void> initial_sync(Session& s, const GuardianContext& context) {
  LOG_INFO(kWsClientTarget, "Starting initial data sync from gateway...");
  for (const SyncEntry& entry : kSyncList) {
    const std::string request = request_text(entry.id, entry.method);
    co_await s.send_text(request);
    LOG_DEBUG(kWsClientTarget, "Sent sync request", {"method", entry.method});
  }
  const Clock::time_point deadline = Clock::now() + kSyncWindow;
  const std::uint64_t arm = s.arm_deadline(deadline);
  std::uint32_t responses = 0;
  while (responses < kSyncRequests) {
    if (Clock::now() >= deadline) {
      LOG_WARN(kWsClientTarget, fmt::format("Sync timeout — got {}/{} responses", responses, kSyncRequests));
      break;
    }
    Incoming in = co_await s.next();
    if (in.kind == Incoming::Kind::Deadline) {
      if (in.arm == arm) break;
      continue;
    }
    s.done_with(in);
    if (in.kind == Incoming::Kind::ReadError) {
      LOG_ERROR(kWsClientTarget, "read error during sync", {"error", in.text});
      break;
    }
    if (in.kind == Incoming::Kind::WriteFailed || in.kind == Incoming::Kind::Silent) throw SessionError(in.text);
    // After a close frame nothing more can arrive; the live loop reports how the stream ended.
    if (in.kind == Incoming::Kind::EndOfStream || in.kind == Incoming::Kind::Closed) break;
    if (in.kind != Incoming::Kind::Text) continue;
    const ReadyClock::Busy busy(s.ready);
    const ReleaseMemoryAfter release(in.text.size());
    std::optional<json> frame = parse_frame(in.text);
    if (!frame) continue;
    const std::string type = text_member(*frame, "type");
    const std::string id = text_member(*frame, "id");
    if (type == "res" && id.starts_with("sync-")) {
      ++responses;
      if (is_ok(*frame)) {
        try {
          store_sync_result(id, *frame, context);
        } catch (const std::exception& e) {
          LOG_WARN(kWsClientTarget, "Failed to store sync data", {"error", error_text(e)}, {"id", id});
        }
      } else {
        LOG_DEBUG(kWsClientTarget, "Sync query returned error (may not be supported)", {"id", id});
      }
    } else if (type == "event") {
      try {
        handle_frame_value(*frame, context);
      } catch (const std::exception& e) {
        LOG_WARN(kWsClientTarget, "frame processing error during sync", {"error", error_text(e)});
      }
    }
  }
  s.disarm_deadline();
  LOG_INFO(kWsClientTarget, "Initial data sync complete", {"responses", responses});
}

// The sync id a resync answer is stored under.
std::string_view resync_subject(std::string_view id) {
  if (id.find("agents") != std::string_view::npos) return "sync-agents";
  if (id.find("sessions") != std::string_view::npos) return "sync-sessions";
  return "sync-nodes";
}

// A text message of the live session, on the writer's thread: its store writes go into the open batch (which
// logs a frame that fails and commits itself once full); an answer to a periodic resync is stored on its own.
void handle_live_text(std::string_view text, FrameBatch& batch, const GuardianContext& context) {
  const ReleaseMemoryAfter release(text.size());
  LOG_DEBUG(kWsClientTarget, "WS frame", {"len", text.size()});
  std::optional<json> frame = parse_frame(text);
  if (!frame) return;
  const std::string id = text_member(*frame, "id");
  if (text_member(*frame, "type") == "res" && id.starts_with("resync-")) {
    if (!is_ok(*frame)) {
      LOG_DEBUG(kWsClientTarget, "Sync query returned error (may not be supported)", {"id", id});
      return;
    }
    batch.commit();
    try {
      store_sync_result(resync_subject(id), *frame, context);
    } catch (const std::exception& e) {
      LOG_WARN(kWsClientTarget, "Failed to store sync data", {"error", error_text(e)}, {"id", id});
    }
    return;
  }
  batch.handle(*frame);
}

// On the reading thread: a small message holding a plain agent or session event is read there, so the writer is
// left with its store write; anything else goes to the writer as text.
void prepare_live_text(std::string_view text, LiveMessage& message) {
  message.read = text.size() <= FrameWriter::kKeptBuffer && read_mirror_frame(text, message.event);
  if (!message.read) message.text.assign(text);
}

// On the writer's thread: what handle_live_text does with the text of an event read by prepare_live_text.
void handle_live_message(const LiveMessage& message, FrameBatch& batch, const GuardianContext& context) {
  if (!message.read) {
    handle_live_text(message.text, batch, context);
    return;
  }
  LOG_DEBUG(kWsClientTarget, "WS frame", {"len", message.size});
  batch.handle(message.event);
}

// While the live loop runs, the reader hands text messages to the writer itself.
class ReaderHandlesText {
 public:
  ReaderHandlesText(Session& s, FrameWriter& writer) : s_(s) {
    s.handle_text = [&writer](std::string_view text) { writer.hand_over(text); };
  }
  ReaderHandlesText(const ReaderHandlesText&) = delete;
  ReaderHandlesText& operator=(const ReaderHandlesText&) = delete;
  ~ReaderHandlesText() { s_.handle_text = nullptr; }

 private:
  Session& s_;
};

// Runs until the stream ends; every end here is a normal one.
asio::awaitable<void> live_loop(Session& s, const GuardianContext& context, std::uint64_t tick_ms) {
  auto period = std::chrono::milliseconds(std::min<std::uint64_t>(tick_ms, kMaxTickPeriod.count()));
  s.start_ticker(s.keep_alive, period, Incoming::Kind::KeepAlive);
  s.start_ticker(s.resync, kResyncPeriod, Incoming::Kind::Resync);
  std::uint64_t resyncs = 0;
  // The store writes of messages that arrive back to back share one transaction, begun, committed and ended
  // on the writer's thread alone: once full, and whenever the messages handed over run out. Anything but a
  // text message waits until those before it are stored, so their lines come first and the session ends with
  // them written.
  FrameBatch batch(context);
  FrameWriter writer(
      [&batch, &context](const LiveMessage& message) { handle_live_message(message, batch, context); },
      [&batch] { batch.commit(); }, prepare_live_text);
  const ReaderHandlesText reader_handles_text(s, writer);
  for (;;) {
    Incoming in = co_await s.next();
    s.done_with(in);
    if (in.kind != Incoming::Kind::Text) {
      const ReadyClock::Busy busy(s.ready);
      writer.drain();
    }
    switch (in.kind) {
      case Incoming::Kind::KeepAlive:
        co_await s.send_keep_alive();
        break;
      case Incoming::Kind::Resync: {
        ++resyncs;
        try {
          const std::string request = request_text(fmt::format("resync-agents-{}", resyncs), "agents.list");
          co_await s.send_text(request);
        } catch (const std::exception& e) {
          LOG_DEBUG(kWsClientTarget, "Resync request not sent", {"error", error_text(e)});
        }
        break;
      }
      case Incoming::Kind::Text: {
        const ReadyClock::Busy busy(s.ready);
        writer.hand_over(in.text);
        break;
      }
      case Incoming::Kind::Closed:
        // The reason is the gateway's to choose, and may quote the token.
        LOG_INFO(kWsClientTarget, "close frame", {"frame", mask_secret_kept(in.text, s.token)});
        co_return;
      case Incoming::Kind::ReadError:
        LOG_ERROR(kWsClientTarget, "read error", {"error", in.text});
        co_return;
      case Incoming::Kind::EndOfStream:
        LOG_INFO(kWsClientTarget, "stream ended");
        co_return;
      case Incoming::Kind::HandlingFailed:
      case Incoming::Kind::WriteFailed:
      case Incoming::Kind::Silent:
        throw SessionError(in.text);
      case Incoming::Kind::Binary:
      case Incoming::Kind::Deadline:
        break;
    }
  }
}

// One session: returns on a normal end, throws SessionError (or another Error) on a failed one.
asio::awaitable<void> run_ws_session(const std::string& url, std::uint16_t port, const GuardianContext& context,
                                     const DeviceIdentity& identity, ConnectWake& wake) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto session = std::make_shared<Session>(executor);
  try {
    std::uint64_t tick_ms = co_await sign_in(*session, url, port, identity);
    wake.signed_in();
    context.adapter_state->write([](AdapterState& state) { state.ws_connected = true; });
    context.phase->set(LifecyclePhase::Guarding);
    session->watch_link(silence_limit(tick_ms));
    co_await initial_sync(*session, context);
    co_await live_loop(*session, context, tick_ms);
  } catch (...) {
    session->end();
    throw;
  }
  session->end();
}

}  // namespace

std::chrono::milliseconds silence_limit(std::uint64_t tick_ms) noexcept {
  const auto period = std::chrono::milliseconds(std::min<std::uint64_t>(tick_ms, kMaxTickPeriod.count()));
  return 2 * period + kSilenceGrace;
}

std::chrono::milliseconds backoff_delay(std::uint32_t attempt) noexcept {
  std::uint64_t factor = attempt >= 32 ? std::numeric_limits<std::uint32_t>::max() : (std::uint64_t{1} << attempt);
  return std::chrono::milliseconds(std::min<std::uint64_t>(factor, kMaxBackoff.count()) * 1000);
}

NextAttempt next_attempt(std::uint32_t attempt, SessionEnd end, std::chrono::milliseconds retry_after) noexcept {
  switch (end) {
    case SessionEnd::GatewayStarting:
      return {retry_after, false, attempt};
    case SessionEnd::Normal:
      attempt = 0;
      break;
    case SessionEnd::Failed:
      break;
  }
  const std::uint32_t next = attempt < std::numeric_limits<std::uint32_t>::max() ? attempt + 1 : attempt;
  return {backoff_delay(attempt), true, next};
}

asio::awaitable<bool> wakeable_wait(ConnectWake& wake, std::chrono::milliseconds delay) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // The wake comes from another thread: it only asks this executor to cancel the timer, if it still waits.
  auto timer = std::make_shared<asio::steady_timer>(executor, delay);
  const bool begun = wake.begin_wait([executor, waiting = std::weak_ptr<asio::steady_timer>(timer)] {
    asio::post(executor, [waiting] {
      if (std::shared_ptr<asio::steady_timer> t = waiting.lock()) t->cancel();
    });
  });
  if (!begun) co_return true;
  // However the wait ends (cancelled with the task included), the wake no longer refers to it.
  struct EndWait {
    ConnectWake& wake;
    bool ended = false;
    bool end() {
      ended = true;
      return wake.end_wait();
    }
    ~EndWait() {
      if (!ended) wake.end_wait();
    }
  } end_wait{wake};
  auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  if (end_wait.end()) co_return true;
  if (ec) throw boost::system::system_error(ec);
  co_return false;
}

asio::awaitable<void> run_ws_client(GuardianContext context) {
  std::optional<DeviceIdentity> identity;
  try {
    identity.emplace(load_device_identity(context.base_dir));
  } catch (const std::exception& e) {
    LOG_ERROR(kWsClientTarget, "Device identity unavailable; not connecting to the gateway", {"error", error_text(e)});
    co_return;
  }
  const std::shared_ptr<ConnectWake> wake =
      context.connect_wake ? context.connect_wake : std::make_shared<ConnectWake>();
  std::mt19937_64 random{std::random_device{}()};
  asio::steady_timer wait(co_await asio::this_coro::executor);
  std::uint32_t attempt = 0;
  for (;;) {
    std::uint16_t port = context.config->read([](const GuardianConfig& config) { return config.ws.port; });
    std::string url = fmt::format("ws://127.0.0.1:{}", port);
    LOG_INFO(kWsClientTarget, "Connecting to Gateway", {"url", url}, {"attempt", attempt});
    SessionEnd end = SessionEnd::Failed;
    std::chrono::milliseconds retry_after{};
    try {
      co_await run_ws_session(url, port, context, *identity, *wake);
      LOG_INFO(kWsClientTarget, "WebSocket connection closed normally");
      end = SessionEnd::Normal;
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) throw;
      LOG_WARN(kWsClientTarget, "WebSocket connection failed", {"error", e.code().message()}, {"attempt", attempt});
    } catch (const std::exception& e) {
      if (const auto* refusal = dynamic_cast<const SessionError*>(&e); refusal != nullptr && refusal->retry_after) {
        // Not a failed link: what the gateway said is in "connect rejected".
        end = SessionEnd::GatewayStarting;
        retry_after = *refusal->retry_after;
      } else {
        LOG_WARN(kWsClientTarget, "WebSocket connection failed", {"error", error_text(e)}, {"attempt", attempt});
      }
    }
    wake->signed_out();
    context.adapter_state->write([](AdapterState& state) { state.ws_connected = false; });
    const NextAttempt next = next_attempt(attempt, end, retry_after);
    if (!next.backoff) {
      LOG_INFO(kWsClientTarget, "Gateway still starting; connecting again shortly",
               {"retry_after_ms", next.wait.count()}, {"attempt", next.attempt});
      wait.expires_after(next.wait);
      co_await wait.async_wait(asio::use_awaitable);
    } else if (co_await wakeable_wait(*wake, next.wait + std::chrono::milliseconds(random() % kJitterMs))) {
      LOG_INFO(kWsClientTarget, "Gateway answers its health check; connecting without waiting out the backoff",
               {"attempt", next.attempt});
    }
    attempt = next.attempt;
  }
}

}  // namespace guardian_core::adapter
