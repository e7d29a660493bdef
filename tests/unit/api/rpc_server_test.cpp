// The JSON-RPC transport against a live server in this process, with a stand-in dispatcher: framing, the
// request and response records, error codes, the peer check, the socket file and the log lines.
#include <gtest/gtest.h>

#include "eventually.hpp"
#include "temp_dir.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/use_future.hpp>

#include "guardian_core/util/error.hpp"
#include "guardian_core/api/rpc.hpp"
#include "guardian_core/api/rpc_server.hpp"
#include "guardian_core/util/json_strict.hpp"
#include "guardian_core/platform/process.hpp"
#include "guardian_core/util/run_blocking.hpp"
#include "guardian_core/util/task.hpp"
#include "guardian_core/util/worker_pool.hpp"
#include "log_capture.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using guardian_core::Error;
using nlohmann::json;

using testing_support::eventually;

using testing_support::TempDir;

// A blocking client with timeouts, the way a front end talks to the socket.
class Client {
 public:
  // Opens a close-on-exec stream socket. The path is copied into the zeroed address with one byte
  // held back, so a terminating NUL always remains. A failed connect throws runtime_error carrying
  // the errno text, and AbortStopsListeningButNotOpenConnections relies on that throw to see that
  // the listener is gone.
  explicit Client(const fs::path& socket_path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error(std::string("connect failed: ") + std::strerror(errno));
    }
  }
  ~Client() { close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // ::send may take fewer bytes than offered, so the loop drops what was sent and retries with the
  // rest. MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that
  // would end the whole test binary. Any result of zero or less throws.
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Half-closes the socket: the server sees end of stream on its read side, while this client can
  // still read the answers that are still to come.
  void shutdown_write() { ::shutdown(fd_, SHUT_WR); }
  // Bytes sent that the server has not read yet.
  int unread_by_server() const {
    // Stays -1 if the ioctl fails. A waiting loop comparing against 0 then keeps waiting instead
    // of passing by mistake.
    int bytes = -1;
    ::ioctl(fd_, TIOCOUTQ, &bytes);
    return bytes;
  }
  // Sets the descriptor to -1 after closing it, so a later close() or the destructor does nothing.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // The next line including its newline; "" at the end of the stream or after the timeout.
  std::string read_line(std::chrono::milliseconds timeout = 5000ms) {
    // The deadline is fixed once, so the timeout bounds the whole wait across however many reads
    // it takes, not each read.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // Lines already buffered from an earlier recv are served before the socket is touched. One
      // recv can bring several answers, and the surplus waits in pending_ for later calls.
      if (auto pos = pending_.find('\n'); pos != std::string::npos) {
        std::string line = pending_.substr(0, pos + 1);
        pending_.erase(0, pos + 1);
        return line;
      }
      // End of stream and timeout both give "", and a trailing partial line without a newline
      // stays buffered and is not returned.
      if (fill(deadline) != Read::data) return {};
    }
  }

  // Everything up to the end of the stream; nothing when the server keeps the connection open.
  std::optional<std::string> read_to_end(std::chrono::milliseconds timeout = 5000ms) {
    // A single deadline covers the whole drain, so a server that trickles bytes cannot stretch the
    // wait past the timeout.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    Read read;
    // Keeps reading until fill reports end of stream or timeout; every chunk of data just extends
    // pending_.
    while ((read = fill(deadline)) == Read::data) {
    }
    // A timeout means the server kept its side open. nullopt keeps that apart from a closed stream
    // that sent nothing, which gives "", as InvalidUtf8ClosesTheConnectionWithoutAnAnswer expects.
    if (read == Read::timeout) return std::nullopt;
    // Hands back everything buffered, including a last line without a newline, and leaves pending_
    // empty for any later read.
    return std::exchange(pending_, {});
  }

  // Adds the newline that frames a request and waits for one answer line, with the default
  // five-second timeout. It gives "" if nothing arrives.
  std::string call(std::string_view line) {
    send(std::string(line) + "\n");
    return read_line();
  }

 private:
  enum class Read { data, end, timeout };
  // With no time left it returns timeout without polling. So read_line(0ms) can only return a line
  // that is already buffered.
  Read fill(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return Read::timeout;
    pollfd p{fd_, POLLIN, 0};
    // A poll timeout (0) and a poll error (-1) are both reported as timeout.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return Read::timeout;
    // 64 KiB per recv. Longer answers, such as the 100 KiB echo in FramesLinesAndAnswersInOrder,
    // come in over several fills.
    char buffer[65536];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    // 0 is an orderly end from the peer and a negative value is a receive error. Both count as end
    // of stream.
    if (n <= 0) return Read::end;
    pending_.append(buffer, static_cast<size_t>(n));
    return Read::data;
  }

  // -1 marks the client as closed.
  int fd_ = -1;
  // Bytes received but not yet handed out as a line or as the rest of the stream.
  std::string pending_;
};

// The dispatcher the tests serve: a few methods with known answers, everything else unknown.
struct StubMethods {
  // Counts every dispatch, unknown methods included. The tests read it to prove that a rejected or
  // unparsable request never reached the dispatcher.
  std::atomic<int> calls{0};
  // Set by the test thread to let a pending "block" call return. It is atomic because the
  // dispatcher polls it on a server thread.
  std::atomic<bool> released{false};

  // The first argument is the duration the server passes in, which the stub ignores. The result or
  // the thrown Error is what the server wraps into the answer.
  json operator()(std::chrono::steady_clock::duration, const json& params, const std::string& method) {
    ++calls;
    if (method == "guardian.ping") return json{{"pong", true}};
    if (method == "echo") return params;
    // Throws an Error nested around another one. The expected answer carries only the outer
    // message, so the server must not flatten the chain.
    if (method == "fail") {
      try {
        throw Error("disk on fire");
      } catch (...) {
        std::throw_with_nested(Error("Failed to do the thing"));
      }
    }
    if (method == "block") {
      // Polls every 5 ms and gives up after 1000 rounds, about five seconds. A test that never
      // releases it therefore cannot hang the server threads. After a timeout it still returns
      // "unblocked".
      for (int i = 0; i < 1000 && !released; ++i) std::this_thread::sleep_for(5ms);
      return "unblocked";
    }
    if (method == "slow") {
      // 100 ms is long enough that a later, faster request on the same connection would overtake
      // it if answers were not kept in order.
      std::this_thread::sleep_for(100ms);
      return "slow";
    }
    // The message text comes from params["why"], so a test can place any text, a NUL or "Method
    // not found" included, into an error and see which error code the server picks.
    if (method == "refuse") throw Error("Refused: " + params.value("why", std::string()));
    // Per the expected answers, a message containing "Method not found" anywhere, even past a NUL,
    // becomes -32601. Other thrown errors become -32603.
    throw Error("Method not found: " + method);
  }
};

// Three threads run one io_context, so connections and dispatches may run concurrently. This is
// what ServesConnectionsInParallel and the ordering checks depend on.
class RpcServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The threads start before any work exists. The work guard member keeps io_.run() from
    // returning straight away.
    for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // Aborting the server first stops the listener. Releasing the guard and calling stop() then
  // makes every run() return even with open connections, and join waits for all three threads.
  void TearDown() override {
    server_.abort();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  // Spawns serve_rpc on the context. The dispatcher lambda forwards to methods_ by reference, so
  // tests can read its counters. An empty writer means no method is answered as written text.
  void start(guardian_core::RpcServerLimits limits = {}, guardian_core::RpcDispatch::Writer writer = {}) {
    server_ = guardian_core::spawn_task(
        io_.get_executor(),
        guardian_core::serve_rpc(socket_path(),
                                 guardian_core::RpcDispatch(
                                     [this](auto uptime, const json& params, const std::string& method) {
                                       // Forwards each dispatch to the stub; its return value or
                                       // thrown Error becomes the answer.
                                       return methods_(uptime, params, method);
                                     },
                                     std::move(writer)),
                                 limits),
        "rpc server");
    // The server starts asynchronously, and a client that connected before the socket path existed
    // would get "connect failed".
    ASSERT_TRUE(eventually([&] { return fs::is_socket(socket_path()); }));
  }

  // The same path is used both to start the server and for every client the tests open.
  fs::path socket_path() const { return dir_.path / "guardian.sock"; }

  // Declared first, so it is constructed before the server logs anything and destroyed after every
  // other member.
  testing_support::LogCapture logs_;
  TempDir dir_;
  StubMethods methods_;
  asio::io_context io_;
  // Keeps run() working while no handler is queued; TearDown resets it before stopping the
  // context.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  // Handle to the spawned server; abort() ends the accept loop and finished() reports when the
  // task is done.
  guardian_core::TaskHandle server_;
};

// One table row: a label for the failure message, the request line without its newline, and the
// exact answer without its newline.
struct LineCase {
  const char* name;
  std::string line;
  // The full expected line, compared byte for byte, so member order and number spelling matter as
  // well as the values.
  std::string response;
};

TEST_F(RpcServer, AnswersEachLineWithTheExactResponse) {
  // The cases show the error codes: -32700 for any unparsable line, -32600 for a version other
  // than 2.0, -32601 for unknown methods and -32603 for failing ones. A parse error never echoes
  // an id, since no id was read. Only null or an absent id drops the id member; 0, false, objects
  // and fractions are echoed.
  start();
  const std::vector<LineCase> cases = {
      {"ping", R"({"jsonrpc":"2.0","id":1,"method":"guardian.ping"})",
       R"({"jsonrpc":"2.0","id":1,"result":{"pong":true}})"},
      {"params and result members come out sorted", R"({"params":{"z":1,"a":{"y":2,"b":3}},"method":"echo","id":2,"jsonrpc":"2.0"})",
       R"({"jsonrpc":"2.0","id":2,"result":{"a":{"b":3,"y":2},"z":1}})"},
      {"absent params are null", R"({"jsonrpc":"2.0","id":3,"method":"echo"})",
       R"({"jsonrpc":"2.0","id":3,"result":null})"},
      {"unknown members are ignored", R"({"jsonrpc":"2.0","id":4,"method":"guardian.ping","extra":[1]})",
       R"({"jsonrpc":"2.0","id":4,"result":{"pong":true}})"},
      {"string id", R"({"jsonrpc":"2.0","id":"a","method":"guardian.ping"})",
       R"({"jsonrpc":"2.0","id":"a","result":{"pong":true}})"},
      {"zero id", R"({"jsonrpc":"2.0","id":0,"method":"guardian.ping"})",
       R"({"jsonrpc":"2.0","id":0,"result":{"pong":true}})"},
      {"false id", R"({"jsonrpc":"2.0","id":false,"method":"guardian.ping"})",
       R"({"jsonrpc":"2.0","id":false,"result":{"pong":true}})"},
      {"object id", R"({"jsonrpc":"2.0","id":{"x":1},"method":"guardian.ping"})",
       R"({"jsonrpc":"2.0","id":{"x":1},"result":{"pong":true}})"},
      {"fraction id", R"({"jsonrpc":"2.0","id":1.5,"method":"guardian.ping"})",
       R"({"jsonrpc":"2.0","id":1.5,"result":{"pong":true}})"},
      {"null id is no id", R"({"jsonrpc":"2.0","id":null,"method":"guardian.ping"})",
       R"({"jsonrpc":"2.0","result":{"pong":true}})"},
      {"absent id", R"({"jsonrpc":"2.0","method":"guardian.ping"})", R"({"jsonrpc":"2.0","result":{"pong":true}})"},
      {"array form", R"(["2.0",5,"echo",{"a":1}])", R"({"jsonrpc":"2.0","id":5,"result":{"a":1}})"},
      {"array form without params", R"(["2.0",null,"guardian.ping"])", R"({"jsonrpc":"2.0","result":{"pong":true}})"},
      {"array form too short", R"(["2.0",5])",
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error: invalid length 2, expected struct RpcRequest with 4 elements at line 1 column 10"}})"},
      {"not JSON", "hello",
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error: parse error at line 1, column 1: syntax error while parsing value - invalid literal; last read: 'h'"}})"},
      {"two objects on one line", R"({"jsonrpc":"2.0","id":1,"method":"guardian.ping"}{"jsonrpc":"2.0","id":2,"method":"guardian.ping"})",
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error: parse error at line 1, column 50: syntax error while parsing value - unexpected '{'; expected end of input"}})"},
      {"missing method", R"({"jsonrpc":"2.0","id":1})",
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error: missing field `method` at line 1 column 25"}})"},
      {"missing both names jsonrpc", R"({"id":1})",
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error: missing field `jsonrpc` at line 1 column 9"}})"},
      {"version as a number", R"({"jsonrpc":2.0,"id":1,"method":"guardian.ping"})",
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error: invalid type: floating point `2`, expected a string at line 1 column 15"}})"},
      {"method as a number", R"({"jsonrpc":"2.0","id":1,"method":7})",
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error: invalid type: integer `7`, expected a string at line 1 column 35"}})"},
      {"duplicate id", R"({"jsonrpc":"2.0","id":1,"id":2,"method":"guardian.ping"})",
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error: duplicate field `id` at line 1 column 29"}})"},
      {"not an object", "42",
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error: invalid type: integer `42`, expected struct RpcRequest at line 1 column 2"}})"},
      {"old version", R"({"jsonrpc":"1.0","id":7,"method":"guardian.ping"})",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32600,"message":"Unsupported JSON-RPC version: 1.0"}})"},
      {"unknown method", R"({"jsonrpc":"2.0","id":8,"method":"no.such"})",
       R"({"jsonrpc":"2.0","id":8,"error":{"code":-32601,"message":"Method not found: no.such"}})"},
      {"failing method gives only the outermost message", R"({"jsonrpc":"2.0","id":9,"method":"fail"})",
       R"({"jsonrpc":"2.0","id":9,"error":{"code":-32603,"message":"Failed to do the thing"}})"},
      {"a NUL in the method name is part of the message",
       R"({"jsonrpc":"2.0","id":12,"method":"guardian\u0000ping"})",
       R"({"jsonrpc":"2.0","id":12,"error":{"code":-32601,"message":"Method not found: guardian\u0000ping"}})"},
      {"the code is chosen by the whole message",
       R"({"jsonrpc":"2.0","id":13,"method":"refuse","params":{"why":"x\u0000Method not found"}})",
       R"({"jsonrpc":"2.0","id":13,"error":{"code":-32601,"message":"Refused: x\u0000Method not found"}})"},
      {"a message after a NUL", R"({"jsonrpc":"2.0","id":14,"method":"refuse","params":{"why":"\u0000tail"}})",
       R"({"jsonrpc":"2.0","id":14,"error":{"code":-32603,"message":"Refused: \u0000tail"}})"},
      {"white space around the request", "\t  {\"jsonrpc\":\"2.0\",\"id\":10,\"method\":\"guardian.ping\"} \r",
       R"({"jsonrpc":"2.0","id":10,"result":{"pong":true}})"},
      {"Unicode white space around the request",
       "\u00a0\u3000{\"jsonrpc\":\"2.0\",\"id\":11,\"method\":\"guardian.ping\"}\u2028",
       R"({"jsonrpc":"2.0","id":11,"result":{"pong":true}})"},
  };
  // One connection serves every case in turn. No error kind, parse errors included, may close it.
  Client client(socket_path());
  for (const auto& c : cases) {
    // call adds the request's newline and returns the answer with its newline, hence the appended
    // "\n".
    EXPECT_EQ(client.call(c.line), c.response + "\n") << c.name;
  }
}

// A method with a writer is answered with the text it writes, inside the same envelope; a writer that throws
// part-way is answered as a method that throws, with nothing of what it wrote; the other methods still run.
TEST_F(RpcServer, AnswersWithWhatAMethodsWriterWrites) {
  // The writer returns true once it has appended the result text to out, and false to leave the
  // method to the dispatcher. "write_fail" appends half a value and then throws. The expected
  // answer shows that this partial text is discarded.
  start({}, [](auto, const json& params, const std::string& method, std::string& out) {
    if (method == "written") {
      // Null params give a fixed object. Otherwise the params' own dump is written, so params [2]
      // comes back as the result [2].
      out += params.is_null() ? R"({"w":1})" : params.dump();
      return true;
    }
    if (method == "write_fail") {
      out += R"({"half":)";
      throw Error("pen broke");
    }
    // Returning false sends echo, no.such and every other method on to methods_.
    return false;
  });
  // The id 1e2 is echoed as sent, not as 100, even on the written path.
  const std::vector<LineCase> cases = {
      {"written", R"({"jsonrpc":"2.0","id":1,"method":"written"})", R"({"jsonrpc":"2.0","id":1,"result":{"w":1}})"},
      {"written with a text id and params", R"({"jsonrpc":"2.0","id":"a\"b","method":"written","params":[2]})",
       R"({"jsonrpc":"2.0","id":"a\"b","result":[2]})"},
      {"written without an id", R"({"jsonrpc":"2.0","method":"written"})", R"({"jsonrpc":"2.0","result":{"w":1}})"},
      {"number id kept as sent", R"({"jsonrpc":"2.0","id":1e2,"method":"written"})",
       R"({"jsonrpc":"2.0","id":1e2,"result":{"w":1}})"},
      {"failing writer", R"({"jsonrpc":"2.0","id":2,"method":"write_fail"})",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32603,"message":"pen broke"}})"},
      {"no writer", R"({"jsonrpc":"2.0","id":3,"method":"echo","params":{"a":1}})",
       R"({"jsonrpc":"2.0","id":3,"result":{"a":1}})"},
      {"unknown", R"({"jsonrpc":"2.0","id":4,"method":"no.such"})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"Method not found: no.such"}})"},
  };
  Client client(socket_path());
  for (const auto& c : cases) {
    EXPECT_EQ(client.call(c.line), c.response + "\n") << c.name;
  }
  EXPECT_EQ(methods_.calls, 2);  // echo and no.such: the written ones never reach the dispatcher
}

// The JSON library takes a NUL byte for the end of its input; the line goes on past one, so whatever follows
// it is trailing text, and a NUL inside the value cuts it short. Each is a parse error, and nothing after the
// NUL is answered.
TEST_F(RpcServer, ReadsTheLineToItsEndPastANulByte) {
  // No written methods here, so every line that parses would reach methods_.
  start();
  // ping is 49 bytes long, so a NUL right after it sits at column 50.
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"guardian.ping"})";
  const std::string second = R"({"jsonrpc":"2.0","id":2,"method":"guardian.ping"})";
  // The shared start of every expected answer; each case adds the column where its NUL sits.
  const std::string parse_error = R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error: )";
  // The columns follow from the 49-byte ping: a NUL after it is column 50, and after " \t" it is
  // 52. Dropping the closing brace puts the NUL at 49, and a leading NUL is column 1.
  const std::vector<LineCase> cases = {
      {"a second request after the NUL", ping + '\0' + second,
       parse_error + R"(unexpected NUL byte at line 1 column 50"}})"},
      {"garbage after the NUL", ping + '\0' + "garbage", parse_error + R"(unexpected NUL byte at line 1 column 50"}})"},
      {"only a NUL after the value", ping + '\0', parse_error + R"(unexpected NUL byte at line 1 column 50"}})"},
      {"white space, then a NUL", ping + " \t" + '\0', parse_error + R"(unexpected NUL byte at line 1 column 52"}})"},
      {"a NUL before the closing brace", ping.substr(0, ping.size() - 1) + '\0' + "}",
       parse_error + R"(unexpected NUL byte at line 1 column 49"}})"},
      {"a NUL inside a text", R"({"jsonrpc":"2.0","id":1,"method":"guardian.)" + std::string(1, '\0') + R"(ping"})",
       parse_error + R"(unexpected NUL byte at line 1 column 44"}})"},
      {"a NUL inside params", R"({"jsonrpc":"2.0","id":1,"method":"echo","params":[1)" + std::string(1, '\0') + "]}",
       parse_error + R"(unexpected NUL byte at line 1 column 52"}})"},
      {"a NUL first", '\0' + ping, parse_error + R"(unexpected NUL byte at line 1 column 1"}})"},
  };
  Client client(socket_path());
  for (const auto& c : cases) {
    EXPECT_EQ(client.call(c.line), c.response + "\n") << c.name;
  }
  // Zero dispatches: even the complete request before each NUL was never run.
  EXPECT_EQ(methods_.calls, 0);
  // The connection is still usable after all those parse errors, and an ordinary request is
  // answered normally.
  EXPECT_EQ(client.call(second), R"({"jsonrpc":"2.0","id":2,"result":{"pong":true}})" "\n");
}

// A number id comes back as the text it was sent as, whichever reader took the request: the quick one (plain
// members, params that are an object of plain members included), the full one (params holding an array) or the
// array form. Other kinds are written from their value.
TEST_F(RpcServer, EchoesANumberIdAsItWasSent) {
  start();
  // Number ids come back with their exact spelling, including -0, 1E+2, 1.0 and values past 64
  // bits. Strings, booleans and containers are written again from their parsed value: the escaped
  // slash loses its backslash, and inside an array or object 1e2 becomes 100.0 and -0 becomes 0.
  const std::pair<std::string, std::string> ids[] = {
      {"7", "7"},
      {"0", "0"},
      {"-0", "-0"},
      {"-12", "-12"},
      {"1e2", "1e2"},
      {"1E+2", "1E+2"},
      {"-1.50e-3", "-1.50e-3"},
      {"1.0", "1.0"},
      {"123456789012345678", "123456789012345678"},
      {"18446744073709551615", "18446744073709551615"},
      {"99999999999999999999", "99999999999999999999"},
      {"-9223372036854775809", "-9223372036854775809"},
      {R"("x")", R"("x")"},
      {R"("é\/")", "\"\xc3\xa9/\""},
      {"true", "true"},
      {R"([1e2, -0])", "[100.0,0]"},
      {R"({"n": 1e2})", R"({"n":100.0})"},
  };
  Client client(socket_path());
  for (const auto& [sent, answered] : ids) {
    // Five shapes per id: the quick reader with a plain line, with spaces around the id and object
    // params, the full reader forced by an array inside params, the array form, and a version 1.0
    // line whose error answer must echo the id too.
    const std::string lines[] = {
        R"({"jsonrpc":"2.0","id":)" + sent + R"(,"method":"guardian.ping"})",
        R"({"jsonrpc":"2.0","id": )" + sent + R"( ,"method":"guardian.ping","params":{"a":1}})",
        R"({"jsonrpc":"2.0","id":)" + sent + R"(,"method":"guardian.ping","params":{"a":[1]}})",
        R"(["2.0",)" + sent + R"(,"guardian.ping"])",
        R"({"jsonrpc":"1.0","id":)" + sent + R"(,"method":"guardian.ping"})",
    };
    for (const std::string& line : lines) {
      const std::string reply = client.call(line);
      // Only the envelope start is checked, because the version 1.0 line is answered with an error
      // rather than a result.
      EXPECT_TRUE(reply.starts_with(R"({"jsonrpc":"2.0","id":)" + answered + ",")) << line << " -> " << reply;
    }
  }
}

TEST_F(RpcServer, RejectsOverDeepNestingAsAParseError) {
  start();
  Client client(socket_path());
  // 200 nested arrays, plus the enclosing object, go well past the nesting limit named in the
  // expected message.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  const std::string line = R"({"jsonrpc":"2.0","id":1,"method":"echo","params":)" + deep + "}";
  const json answer = json::parse(client.call(line));
  EXPECT_EQ(answer["error"]["code"], -32700);
  // The request was never read, so the error carries no id even though the line has one.
  EXPECT_FALSE(answer.contains("id"));
  // Only that phrase of the message is checked; the rest of it is not compared.
  EXPECT_NE(answer["error"]["message"].get<std::string>().find("recursion limit of 128 exceeded"), std::string::npos);
  // The connection goes on.
  EXPECT_EQ(client.call(R"({"jsonrpc":"2.0","id":2,"method":"guardian.ping"})"),
            "{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"pong\":true}}\n");
}

TEST_F(RpcServer, FramesLinesAndAnswersInOrder) {
  start();
  // 100 KiB is larger than the client's 64 KiB receive buffer, so the echo answer arrives over
  // several reads.
  const std::string pad(100 * 1024, 'x');
  // Everything goes out in a single send, so the server is handed several lines in one chunk and
  // must split them itself.
  Client client(socket_path());
  // One write: blank lines, a slow request before a fast one, CRLF, a 100 KiB line and a last line without a
  // newline, then the client closes its write side.
  client.send("\n   \n"
              R"({"jsonrpc":"2.0","id":1,"method":"slow"})" "\n"
              R"({"jsonrpc":"2.0","id":2,"method":"guardian.ping"})" "\r\n"
              R"({"jsonrpc":"2.0","id":3,"method":"echo","params":")" + pad + "\"}\n"
              " \t \n"
              R"({"jsonrpc":"2.0","id":4,"method":"guardian.ping"})");
  // With the write side closed, the last line, which has no newline, is ended by the end of stream
  // and still answered. read_to_end returns only once the server closes its side after the last
  // answer.
  client.shutdown_write();
  // The 100 ms "slow" request comes first and is still answered first, so answers on one
  // connection follow request order. The CRLF line is accepted, and blank or space-only lines get
  // no answer.
  EXPECT_EQ(client.read_to_end(),
            "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":\"slow\"}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"pong\":true}}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":3,\"result\":\"" + pad + "\"}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":4,\"result\":{\"pong\":true}}\n");
  // Exactly four dispatches: the blank and white-space-only lines were never dispatched.
  EXPECT_EQ(methods_.calls, 4);
  // End of stream is not an error worth a line.
  EXPECT_FALSE(logs_.contains("Connection closed"));
}

TEST_F(RpcServer, AnswersAnOversizedLineWithAParseErrorAndGoesOn) {
  start();
  Client client(socket_path());
  // Exactly at the limit is still a request.
  std::string at_limit = R"({"jsonrpc":"2.0","id":1,"method":"guardian.ping"})";
  // Pads the request with spaces to exactly kMaxRequestLineBytes. The newline that call adds lies
  // past that count, so the limit counts the bytes before the newline.
  at_limit += std::string(guardian_core::kMaxRequestLineBytes - at_limit.size(), ' ');
  EXPECT_EQ(client.call(at_limit), "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"pong\":true}}\n");

  // A line three times the limit followed by a normal one. The server must skip the rest of the
  // long line up to its newline and keep framing from there.
  client.send(R"({"jsonrpc":"2.0","id":2,"method":"echo","params":")" +
              std::string(3 * guardian_core::kMaxRequestLineBytes, 'x') + "\"}\n" +
              R"({"jsonrpc":"2.0","id":3,"method":"guardian.ping"})" + "\n");
  EXPECT_EQ(client.read_line(),
            "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32700,\"message\":\"Parse error: request line longer than "
            "1048576 bytes\"}}\n");
  // The request after the oversized one is read and answered normally.
  EXPECT_EQ(client.read_line(), "{\"jsonrpc\":\"2.0\",\"id\":3,\"result\":{\"pong\":true}}\n");
  // Two dispatches, the at-limit ping and id 3; the oversized echo never reached methods_.
  EXPECT_EQ(methods_.calls, 2);
}

TEST_F(RpcServer, BoundsWhatAllConnectionsHoldOfUnfinishedLines) {
  // 3 << 20 is 3145728 bytes, the figure in the expected message. Three held parts of 1,000,000
  // bytes fit, and a fourth would not.
  start({.held_line_bytes = std::size_t{3} << 20});
  const std::string head = R"({"jsonrpc":"2.0","id":1,"method":"echo","params":")";
  // 1,000,000 bytes with no newline, so the server must hold it as an unfinished line.
  const std::string part = head + std::string(1'000'000 - head.size(), 'x');
  // The number of filler bytes, which is the length the echoed result must have once the line is
  // finished.
  const std::size_t text_size = part.size() - head.size();
  std::vector<std::unique_ptr<Client>> holders;
  for (int i = 0; i < 3; ++i) {
    holders.push_back(std::make_unique<Client>(socket_path()));
    holders.back()->send(part);
  }
  // Waits until the server has read every byte of each part. The three parts then count against
  // the budget before the late client sends anything.
  for (auto& holder : holders) ASSERT_TRUE(eventually([&] { return holder->unread_by_server() == 0; }));

  // A fourth would pass what the server holds for all of them: refused like an over-long line, and only that
  // line.
  Client late(socket_path());
  // A complete line that is just as large: 3,000,000 already held plus about 1,000,003 more would
  // pass 3,145,728, so it is dropped.
  late.send(part + "\"}\n");
  EXPECT_EQ(late.read_line(),
            "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32700,\"message\":\"Parse error: request line dropped: the "
            "unfinished lines of all connections would pass 3145728 bytes\"}}\n");
  // Only the dropped line is lost; the late connection keeps serving.
  EXPECT_EQ(late.call(R"({"jsonrpc":"2.0","id":2,"method":"guardian.ping"})"),
            "{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"pong\":true}}\n");

  // The lines already held lose nothing, and what an answered line held is free again.
  holders[0]->send("\"}\n");
  // The first holder's line is finished and echoed in full. That frees its million bytes and
  // leaves 2,000,000 held.
  EXPECT_EQ(json::parse(holders[0]->read_line())["result"].get<std::string>().size(), text_size);
  // The same line now fits: about 3,000,003 bytes in all is under the 3,145,728-byte limit.
  late.send(part + "\"}\n");
  EXPECT_EQ(json::parse(late.read_line())["result"].get<std::string>().size(), text_size);
  // Three dispatches: the late ping, the first holder's echo and the late echo. The dropped line
  // never ran.
  EXPECT_EQ(methods_.calls, 3);
}

TEST_F(RpcServer, InvalidUtf8ClosesTheConnectionWithoutAnAnswer) {
  start();
  Client client(socket_path());
  // The first request proves the connection worked before the bad bytes arrive.
  EXPECT_EQ(client.call(R"({"jsonrpc":"2.0","id":1,"method":"guardian.ping"})"),
            "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"pong\":true}}\n");
  // An overlong encoding of '"' inside an otherwise fine request, then a request that must not be answered.
  client.send("{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"echo\",\"params\":\"\xc0\xa2\"}\n"
              R"({"jsonrpc":"2.0","id":3,"method":"guardian.ping"})" "\n");
  // "" rather than nullopt: the server closed the connection with nothing written, not even an
  // answer for the valid request after the bad one.
  EXPECT_EQ(client.read_to_end(), "");
  // Log records arrive after the close, so this waits for the record rather than reading the log
  // once.
  ASSERT_TRUE(eventually([&] { return logs_.contains("Connection closed"); }));
  // Every "Connection closed" record must name the UTF-8 failure as its error field.
  for (const auto& r : logs_.records()) {
    if (r.message == "Connection closed") {
      EXPECT_EQ(r.field("error"), "stream did not contain valid UTF-8");
    }
  }
  // Only the first ping was dispatched.
  EXPECT_EQ(methods_.calls, 1);
}

TEST_F(RpcServer, OutlivesClientsThatLeaveEarly) {
  start();
  {
    // Closes when the block ends, having sent nothing at all.
    Client silent(socket_path());  // connects and leaves without a byte
  }
  {
    Client impatient(socket_path());
    // The scope ends straight after this send, so the client is gone long before the 100 ms method
    // returns.
    impatient.send(R"({"jsonrpc":"2.0","id":1,"method":"slow"})" "\n");
  }  // gone before the answer is written
  // The request is still dispatched although its client has left; writing the answer then finds
  // the socket closed.
  ASSERT_TRUE(eventually([&] { return methods_.calls == 1; }));
  // Waits for the server to log a closed connection before opening a new one.
  ASSERT_TRUE(eventually([&] { return logs_.contains("Connection closed"); }));
  // The accept loop survived both early leavers.
  Client client(socket_path());
  EXPECT_EQ(client.call(R"({"jsonrpc":"2.0","id":2,"method":"guardian.ping"})"),
            "{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"pong\":true}}\n");
}

TEST_F(RpcServer, ServesConnectionsInParallel) {
  start();
  Client busy(socket_path());
  busy.send(R"({"jsonrpc":"2.0","id":1,"method":"block"})" "\n");
  // Waits until "block" is inside the dispatcher, so the second connection is served while the
  // first is held.
  ASSERT_TRUE(eventually([&] { return methods_.calls == 1; }));
  // A method that holds up its own connection holds up no other, nor the accept loop.
  Client other(socket_path());
  // Answered while "block" still runs, which shows the accept loop and other connections keep
  // going.
  EXPECT_EQ(other.call(R"({"jsonrpc":"2.0","id":2,"method":"guardian.ping"})"),
            "{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"pong\":true}}\n");
  // "block" sees this within 5 ms and returns, so the held answer follows.
  methods_.released = true;
  EXPECT_EQ(busy.read_line(), "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":\"unblocked\"}\n");
}

// The daemon's own arrangement: a pool of workers, each connection on one of them for its whole life, and an
// outside tool awaited through the blocking pool. The tool is `cat` on a FIFO, so it waits exactly until the
// test lets it go.
class RpcServerOnWorkers : public ::testing::Test {
 protected:
  void SetUp() override {
    // Creates the FIFO with owner-only access; `cat` blocks reading it until release_tool writes
    // and closes it.
    ASSERT_EQ(::mkfifo(fifo().c_str(), 0600), 0);
    // Runs the accept loop on worker 0. The dispatcher is a coroutine, so a method may suspend
    // without tying up its worker thread.
    server_ = guardian_core::spawn_task(
        pool_.executor(0),
        guardian_core::serve_rpc(socket_path(),
                                 [this](auto, const json&, const std::string& method) { return call(method); }),
        "rpc server");
    ASSERT_TRUE(eventually([&] { return fs::is_socket(socket_path()); }));
  }
  void TearDown() override {
    server_.abort();
    release_tool();
  }

  // The coroutine dispatcher. "thread" returns a hash of the thread it runs on, so a test can
  // compare where a connection's calls execute. "tool" suspends on the blocking pool.
  asio::awaitable<json> call(std::string method) {
    if (method == "guardian.ping") co_return json{{"pong", true}};
    if (method == "thread") co_return std::hash<std::thread::id>{}(std::this_thread::get_id());
    if (method == "tool") {
      // Counted before the wait begins, so a test can tell the tool is running and can be
      // released.
      ++tools_started_;
      // Named, not a temporary inside the co_await: g++ 12 destroys such a temporary twice.
      auto wait_for_release = [path = fifo().string()] { return guardian_core::run_command("cat", {path}); };
      // run_blocking moves the wait for `cat` to the blocking pool, and this coroutine resumes
      // once the command exits.
      const guardian_core::ProcessOutput out = co_await guardian_core::run_blocking(std::move(wait_for_release));
      // The stdout of `cat` is what release_tool wrote into the FIFO, "done".
      co_return out.stdout_bytes;
    }
    throw Error("Method not found: " + method);
  }

  // Ends the waiting tool's run: it reads "done" and the end of the FIFO.
  void release_tool() {
    // Nothing to do if no tool ever started. The exchange makes a second call, such as the one in
    // TearDown after a test already released it, return at once.
    if (tools_started_ == 0 || std::exchange(released_, true)) return;
    int fd = -1;
    // Fails until `cat` has the FIFO open for reading.
    ASSERT_TRUE(eventually([&] { return (fd = ::open(fifo().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }));
    // Closing after the write gives `cat` end of file, so it prints "done" and exits.
    EXPECT_EQ(::write(fd, "done", 4), 4);
    ::close(fd);
  }

  // at() throws when the answer has no result member, so an error answer fails the test instead of
  // yielding null.
  static json result_of(const std::string& line) { return json::parse(line).at("result"); }

  fs::path socket_path() const { return dir_.path / "guardian.sock"; }
  fs::path fifo() const { return dir_.path / "tool.fifo"; }

  TempDir dir_;
  // Atomic because it is incremented on a worker thread and read from the test thread.
  std::atomic<int> tools_started_{0};
  // Touched only from the test thread, in release_tool.
  bool released_ = false;
  // Two workers, so sixteen connections handed out in turn put eight on the waiting connection's
  // worker.
  guardian_core::WorkerPool pool_{2};
  guardian_core::TaskHandle server_;
};

TEST_F(RpcServerOnWorkers, AToolRunHoldsUpOnlyItsOwnConnection) {
  const std::string tool = R"({"jsonrpc":"2.0","id":1,"method":"tool"})" "\n";
  const std::string ping = R"({"jsonrpc":"2.0","id":2,"method":"guardian.ping"})" "\n";
  Client waiting(socket_path());
  waiting.send(tool);
  // Waits until the tool is running, so every ping below is sent while it still blocks.
  ASSERT_TRUE(eventually([&] { return tools_started_ == 1; }));

  // Handed out in turn, half of them share the waiting connection's worker; every one is answered while the
  // tool still runs.
  std::vector<std::unique_ptr<Client>> others;
  for (int i = 0; i < 16; ++i) others.push_back(std::make_unique<Client>(socket_path()));
  for (auto& other : others) other->send(ping);
  // Every ping is answered although `cat` still waits. The tool's wait occupies the blocking pool,
  // not a worker.
  for (auto& other : others) EXPECT_EQ(other->read_line(), "{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"pong\":true}}\n");
  EXPECT_EQ(waiting.read_line(0ms), "");

  // Unblocks `cat`, so the held tool call can finish.
  release_tool();
  // The held call ends with what `cat` read, "done".
  EXPECT_EQ(waiting.read_line(), "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":\"done\"}\n");
}

TEST_F(RpcServerOnWorkers, EachConnectionStaysOnOneThread) {
  const std::string thread = R"({"jsonrpc":"2.0","id":1,"method":"thread"})";
  // Thread-id hashes, one per connection, to count how many distinct workers served them.
  std::set<json> homes;
  std::vector<std::unique_ptr<Client>> clients;
  for (int c = 0; c < 4; ++c) {
    clients.push_back(std::make_unique<Client>(socket_path()));
    // The first answer fixes the connection's home thread; the next twenty calls must all come
    // from it.
    const json home = result_of(clients.back()->call(thread));
    // Twenty more calls on the same connection must all report the hash seen first.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(result_of(clients.back()->call(thread)), home);
    homes.insert(home);
  }
  // Spread over both workers.
  EXPECT_EQ(homes.size(), 2u);

  // Back from the blocking pool on the thread it left.
  Client& first = *clients.front();
  // The home thread recorded just before the tool call.
  const json home = result_of(first.call(thread));
  // Sends the tool request without waiting, since the answer only comes once the tool is released.
  first.send(R"({"jsonrpc":"2.0","id":2,"method":"tool"})" "\n");
  ASSERT_TRUE(eventually([&] { return tools_started_ == 1; }));
  release_tool();
  EXPECT_EQ(result_of(first.read_line()), "done");
  // After resuming from the blocking pool, the connection is back on the same worker.
  EXPECT_EQ(result_of(first.call(thread)), home);
}

TEST_F(RpcServer, AbortStopsListeningButNotOpenConnections) {
  start();
  Client open(socket_path());
  // The connection is up and answering before the abort.
  EXPECT_FALSE(open.call(R"({"jsonrpc":"2.0","id":1,"method":"guardian.ping"})").empty());
  server_.abort();
  // Abort is asynchronous; this waits until the task has actually ended.
  ASSERT_TRUE(eventually([&] { return server_.finished(); }));
  // An aborted server must not be reported as a failed task.
  EXPECT_FALSE(logs_.contains("Task failed"));
  // With the listener gone, connecting throws from the Client constructor.
  EXPECT_THROW(Client{socket_path()}, std::runtime_error);
  // The connection opened before the abort keeps being served.
  EXPECT_EQ(open.call(R"({"jsonrpc":"2.0","id":2,"method":"guardian.ping"})"),
            "{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"pong\":true}}\n");
}

TEST_F(RpcServer, RejectsAPeerOfAnotherUserBeforeReadingAnything) {
  // Switching to another uid below needs root, so the test is skipped otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  start();
  // Let the unprivileged client reach the socket; the peer check is what must stop it.
  fs::permissions(dir_.path, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(socket_path(), fs::perms::all);

  // The child copies whatever the server sends it into this pipe for the parent to read.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // The address and request are built before fork, so the child only has to make system calls.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path().c_str(), sizeof address.sun_path - 1);
  // Static, so the child needs no allocation; sizeof minus one leaves out the terminating NUL.
  static const char kRequest[] = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"guardian.ping\"}\n";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only system calls from here on: this process was forked from a threaded one.
    ::close(pipe_fds[0]);
    // setgid must come before setuid, because once root is dropped setgid is no longer allowed.
    // Exit codes 10 to 13 mark which step failed.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(11);
    // The server may answer and close before the request arrives; a refused send is part of the outcome.
    if (::send(fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) < 0 && errno != EPIPE && errno != ECONNRESET) {
      ::_exit(12);
    }
    char buffer[4096];
    ssize_t n;
    // Reads until the server closes and forwards every chunk to the parent.
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
      if (::write(pipe_fds[1], buffer, static_cast<size_t>(n)) != n) ::_exit(13);
    }
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  // The parent has closed its write end, so this read reaches end of file once the child exits.
  std::string received;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) received.append(buffer, static_cast<size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  // Reaps the child and requires exit code 0, meaning every step above succeeded.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  // A -32000 answer with no id, because the connection is refused before any request is read.
  EXPECT_EQ(received,
            "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32000,\"message\":\"Authentication failed: UID mismatch\"}}\n");
  // No rejected request reaches the dispatcher.
  EXPECT_EQ(methods_.calls, 0);
  // The rejection must produce both a warning from the peer check and a connection record.
  bool warned = false, rejected = false;
  for (const auto& r : logs_.records()) {
    if (r.message == "UDS auth rejected: UID mismatch") {
      warned = true;
      EXPECT_EQ(r.target, "guardian_core::api::auth");
      EXPECT_EQ(r.field("peer_uid"), "65534");
      EXPECT_EQ(r.field("my_uid"), "0");
    }
    if (r.message == "Connection rejected: auth failed") {
      rejected = true;
      // "1" because this is the first connection this server accepted.
      EXPECT_EQ(r.field("conn_id"), "1");
      EXPECT_EQ(r.field("error"), "Authentication failed: peer UID 65534 != daemon UID 0");
    }
    // No request is logged at all, which shows the server read nothing from the rejected peer.
    EXPECT_NE(r.message, "RPC request received");
  }
  EXPECT_TRUE(warned);
  EXPECT_TRUE(rejected);
  // The server still serves its own user.
  Client client(socket_path());
  EXPECT_EQ(client.call(R"({"jsonrpc":"2.0","id":2,"method":"guardian.ping"})"),
            "{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"pong\":true}}\n");
}

TEST(RpcPeerCheck, PassesTheOwnUserAndReportsWhatIsNotASocket) {
  testing_support::LogCapture logs;
  int pair[2];
  // Both ends belong to this process, so the peer's uid and gid equal this process's own.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  EXPECT_NO_THROW(guardian_core::authenticate_peer(pair[0]));
  // Exactly one record: a passing check logs once.
  ASSERT_EQ(logs.records().size(), 1u);
  const auto record = logs.records()[0];
  EXPECT_EQ(record.message, "UDS peer authenticated");
  EXPECT_EQ(record.target, "guardian_core::api::auth");
  EXPECT_EQ(record.field("uid"), std::to_string(::getuid()));
  EXPECT_EQ(record.field("gid"), std::to_string(::getgid()));
  ::close(pair[0]);
  ::close(pair[1]);

  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // Caught by hand rather than with EXPECT_THROW, so the exact message can be compared.
  try {
    guardian_core::authenticate_peer(pipe_fds[0]);
    ADD_FAILURE() << "a pipe has no peer credentials";
  } catch (const Error& e) {
    // The message joins the failing call's name with the system error text and its errno.
    EXPECT_STREQ(e.what(), "getpeereid failed: Socket operation on non-socket (os error 88)");
  }
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

TEST_F(RpcServer, ReplacesAStaleFileWithAPrivateSocket) {
  { std::ofstream(socket_path()) << "left over from a crash"; }
  // Starting must replace that file, since start waits until the path is a socket.
  start();
  const auto status = fs::status(socket_path());
  EXPECT_EQ(status.type(), fs::file_type::socket);
  // Only the owner may read, write or enter the socket; group and other bits are all clear.
  EXPECT_EQ(status.permissions() & fs::perms::mask, fs::perms::owner_all);
  // The line follows the rename that makes the socket visible.
  ASSERT_TRUE(eventually([&] { return logs_.contains("JSON-RPC server listening on guardian.sock"); }));
  // Nothing of the staging folder is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path), fs::directory_iterator()), 1);
  bool listening = false;
  for (const auto& r : logs_.records()) {
    if (r.message == "JSON-RPC server listening on guardian.sock") {
      listening = true;
      EXPECT_EQ(r.target, "guardian_core::api::rpc_server");
      // The message shows only the file name, while the path field holds the full socket path.
      EXPECT_EQ(r.field("path"), socket_path().string());
    }
  }
  EXPECT_TRUE(listening);
  Client client(socket_path());
  EXPECT_EQ(client.call(R"({"jsonrpc":"2.0","id":1,"method":"guardian.ping"})"),
            "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"pong\":true}}\n");
}

TEST_F(RpcServer, KeepsEveryDescriptorCloseOnExec) {
  start();
  Client client(socket_path());
  EXPECT_EQ(client.call(R"({"jsonrpc":"2.0","id":1,"method":"guardian.ping"})"),
            "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"pong\":true}}\n");
  // The listener and the accepted connection are sockets of this process, as is the client (opened with
  // SOCK_CLOEXEC above); none may leak into a child the daemon starts.
  int sockets = 0;
  // /proc/self/fd lists every descriptor this process holds, including the listener and the
  // accepted connection.
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    struct stat info {};
    // Non-sockets, and descriptors that fstat cannot read, are skipped.
    if (::fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) continue;
    ++sockets;
    // Every socket found must carry FD_CLOEXEC, whichever part of the process opened it.
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "socket descriptor " << fd;
  }
  // At least the listener, the accepted connection and the client.
  EXPECT_GE(sockets, 3);
}

TEST_F(RpcServer, FailsWithTheSystemErrorWhenTheSocketCannotBeCreated) {
  // co_spawn with use_future hands serve_rpc's exception to get(). The fixture's threads run io_,
  // and the empty dispatcher is never reached because the socket cannot be created.
  auto done = asio::co_spawn(io_, guardian_core::serve_rpc(dir_.path / "missing" / "guardian.sock", {}),
                             asio::use_future);
  try {
    done.get();
    ADD_FAILURE() << "the server started without its folder";
  } catch (const Error& e) {
    // Only the system error text is reported, with its errno.
    EXPECT_STREQ(e.what(), "No such file or directory (os error 2)");
  }
}

TEST_F(RpcServer, LogsRequestsAndResponsesPerConnection) {
  start();
  {
    Client first(socket_path());
    // The client closes when the block ends, so the second connection is a new one with the next
    // id.
    first.call(R"({"jsonrpc":"2.0","id":1,"method":"guardian.ping","params":{"padding":"0123456789012345678901234567890123456789"}})");
  }
  Client second(socket_path());
  // A parse error must still produce an "RPC response" record.
  second.call("not json");
  // Records are written on server threads, so this waits for both response records instead of
  // reading the log once.
  ASSERT_TRUE(eventually([&] {
    int responses = 0;
    for (const auto& r : logs_.records()) responses += r.message == "RPC response";
    return responses == 2;
  }));
  std::vector<std::string> authenticated, responses;
  for (const auto& r : logs_.records()) {
    if (r.message == "Connection authenticated") authenticated.push_back(r.field("conn_id"));
    if (r.message == "RPC response") {
      // Each response record carries how long the request took.
      EXPECT_FALSE(r.field("elapsed_us").empty());
      responses.push_back(r.field("conn_id") + " " + r.field("method"));
    }
  }
  // Connection ids start at 1 and go up by one per accepted connection.
  EXPECT_EQ(authenticated, (std::vector<std::string>{"1", "2"}));
  // The method field is the start of the request line, not the parsed name, parse errors included.
  EXPECT_EQ(responses, (std::vector<std::string>{
                           R"(1 {"jsonrpc":"2.0","id":1,"method":"guardian.ping","params":{"padding":"0123456789)",
                           "2 not json"}));
}

TEST_F(RpcServer, NeverLogsAnApiKey) {
  start();
  Client client(socket_path());
  // Key values in six forms: plain, array form with spaces, an escaped member name, an
  // unterminated string, a bare token and a duplicate member. Every line is answered and logged,
  // yet no logged field may show the key.
  const std::vector<std::string> lines = {
      R"({"jsonrpc":"2.0","id":1,"method":"apikey.add","params":{"provider":"anthropic","key_value":"sk-SECRET-1"}})",
      R"(["2.0",2,"apikey.add",{"key_value" : "sk-SECRET-2"}])",
      R"({"jsonrpc":"2.0","id":3,"method":"apikey.add","params":{"key\u005fvalue":"sk-SECRET-3"}})",
      R"({"jsonrpc":"2.0","id":4,"method":"apikey.add","params":{"key_value":"sk-SECRET-4)",
      R"({"jsonrpc":"2.0","id":5,"method":"apikey.add","params":{"key_value":sk-SECRET-5}})",
      R"({"jsonrpc":"2.0","id":6,"method":"apikey.add","params":{"key_value":"sk-SECRET-6","key_value":"x"}})",
  };
  // Every line gets an answer, so every line went through the server's request logging.
  for (const auto& line : lines) EXPECT_FALSE(client.call(line).empty()) << line;
  const auto records = logs_.records();
  int received = 0;
  for (const auto& r : records) {
    received += r.message == "RPC request received";
    // Every field of every record is checked, not just the request text.
    for (const auto& [name, value] : r.fields) {
      EXPECT_EQ(value.find("SECRET"), std::string::npos) << r.message << " " << name << ": " << value;
    }
  }
  // One "RPC request received" record per line, unparsable ones included.
  EXPECT_EQ(received, static_cast<int>(lines.size()));
}

TEST(RpcMask, ReplacesOnlyTheKeyValue) {
  // Quoted values, escapes included, become "***". An escaped member name still matches, an
  // unterminated value is closed, and a bare token is quoted. Object values, key_value used as a
  // value or inside a longer name, and empty input stay untouched, and each occurrence in an array
  // is masked.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"params":{"key_value":"sk-1","provider":"x"}})", R"({"params":{"key_value":"***","provider":"x"}})"},
      {R"({"key_value" :	"a\"b\\"})", R"({"key_value" :	"***"})"},
      {R"({"key\u005Fvalue":"sk-1"})", R"({"key\u005Fvalue":"***"})"},
      {R"({"key_value":"unterminated)", R"({"key_value":"***")"},
      {R"({"key_value":bare-token,"n":1})", R"({"key_value":"***","n":1})"},
      {R"({"key_value":{"inner":"kept"}})", R"({"key_value":{"inner":"kept"}})"},
      {R"({"name":"key_value","other":"kept"})", R"({"name":"key_value","other":"kept"})"},
      {R"({"my_key_value":"kept","key_values":"kept"})", R"({"my_key_value":"kept","key_values":"kept"})"},
      {R"([{"key_value":"a"},{"key_value":"b"}])", R"([{"key_value":"***"},{"key_value":"***"}])"},
      {"", ""},
  };
  // Each row compares the masked line with its expected text, and the input line is printed when
  // they differ.
  for (const auto& [line, masked] : cases) EXPECT_EQ(guardian_core::mask_request_line(line), masked) << line;
}

TEST(RpcResponse, KeepsTheEnvelopeOrderAndNeverFailsOnBadText) {
  using guardian_core::RpcResponse;
  // The envelope keeps the order jsonrpc, id, result, while the members inside the result come out
  // sorted by name.
  EXPECT_EQ(guardian_core::serialize_response(RpcResponse::success(json("x"), json{{"b", 1}, {"a", 2}})),
            R"({"jsonrpc":"2.0","id":"x","result":{"a":2,"b":1}})");
  // An invalid byte in the message is replaced instead of making serialization throw.
  EXPECT_EQ(guardian_core::serialize_response(RpcResponse::failure(std::nullopt, -32603, "bad \xff byte")),
            "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32603,\"message\":\"bad \xef\xbf\xbd byte\"}}");
  RpcResponse with_data = RpcResponse::failure(json(7), -32000, "m");
  // data follows message, with its own members sorted and its invalid byte replaced as well.
  with_data.error->data = json{{"z", "\xff"}, {"k", nullptr}};
  EXPECT_EQ(guardian_core::serialize_response(with_data),
            "{\"jsonrpc\":\"2.0\",\"id\":7,\"error\":{\"code\":-32000,\"message\":\"m\",\"data\":{\"k\":null,\"z\":\"\xef\xbf\xbd\"}}}");
}

// Answers are written by hand where they are plain and by the JSON library elsewhere: every value must come out
// as the library alone writes it, whichever way it goes and wherever in the answer it sits.
TEST(RpcResponse, WritesEveryValueAsTheJsonLibraryDoes) {
  using guardian_core::RpcResponse;
  // One of each kind of JSON value, including binary, edge integers, negative zero, escapes and an
  // invalid byte.
  const json values[] = {
      nullptr, true, false, 0, -1, 42, INT64_MIN, INT64_MAX, UINT64_MAX, 1.5, -0.0, 1e300,
      "", "plain text", "quote \" and backslash \\", "tab\there", "del \x7f", "\xc3\xa9t\xc3\xa9", "bad \xff",
      json::object(), json::array(), json::array({1, "a", nullptr, json::object()}),
      json{{"b", 1}, {"a", json{{"nested", json::array({true, 2.25})}}}},
      json{{"k\"ey", 1}, {"plain", "v"}}, json{{"\xc3\xa9", "x"}, {"z", "\n"}},
      json::binary({1, 2, 3}),
  };
  // The reference writer: no indentation, no ASCII-only escaping, and invalid UTF-8 replaced.
  const auto library = [](const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); };
  for (const json& v : values) {
    const std::string expected_value = library(v);
    // Each value is placed as the result, then as the id, then as error data, and for strings as
    // the message too.
    EXPECT_EQ(guardian_core::serialize_response(RpcResponse::success(json("id"), v)),
              R"({"jsonrpc":"2.0","id":"id","result":)" + expected_value + "}")
        << expected_value;
    EXPECT_EQ(guardian_core::serialize_response(RpcResponse::success(guardian_core::RpcId(v), json(1))),
              R"({"jsonrpc":"2.0","id":)" + expected_value + R"(,"result":1})")
        << expected_value;
    RpcResponse with_data = RpcResponse::failure(std::nullopt, -32603, "m");
    with_data.error->data = v;
    EXPECT_EQ(guardian_core::serialize_response(with_data),
              R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"m","data":)" + expected_value + "}}")
        << expected_value;
    if (v.is_string()) {
      EXPECT_EQ(guardian_core::serialize_response(RpcResponse::failure(std::nullopt, -1, v.get<std::string>())),
                R"({"jsonrpc":"2.0","error":{"code":-1,"message":)" + expected_value + "}}")
          << expected_value;
    }
  }
  // Appending keeps what was there.
  std::string out = "before:";
  // append_response adds to the end of out and keeps the text already there.
  guardian_core::append_response(RpcResponse::success(std::nullopt, json{{"x", "\xff"}}), out);
  EXPECT_EQ(out, "before:{\"jsonrpc\":\"2.0\",\"result\":{\"x\":\"\xef\xbf\xbd\"}}");
}

// The methods asked most often write their results as text, inside an answer opened for them: member by member,
// every kind of value must come out as the JSON library writes the same object, whatever the id.
TEST(RpcResponse, WritesAResultGivenAsTextAsTheJsonLibraryDoes) {
  using guardian_core::JsonObjectText;
  using guardian_core::RpcResponse;
  // Maps each kind of JSON value to the matching JsonObjectText::add overload. Only strings fall
  // through to the default branch, since the values below hold no floats or containers.
  const auto add = [](JsonObjectText& object, std::string_view name, const json& v) {
    switch (v.type()) {
      case json::value_t::null: object.add(name, nullptr); break;
      case json::value_t::boolean: object.add(name, v.get<bool>()); break;
      case json::value_t::number_integer: object.add(name, v.get<std::int64_t>()); break;
      case json::value_t::number_unsigned: object.add(name, v.get<std::uint64_t>()); break;
      default: object.add(name, std::string_view(v.get_ref<const std::string&>())); break;
    }
  };
  const json values[] = {
      nullptr, true, false, 0, -1, 42, INT64_MIN, INT64_MAX, UINT64_MAX, "", "plain text",
      "quote \" and backslash \\", "tab\there", "del \x7f", "\xc3\xa9t\xc3\xa9", "bad \xff",
  };
  // No id, the number 7 given with the text "7", and a string id holding a quote that must be
  // escaped.
  const std::optional<guardian_core::RpcId> ids[] = {std::nullopt, guardian_core::RpcId(json(7), "7"),
                                                     guardian_core::RpcId(json("x\"y"))};
  for (const auto& id : ids) {
    for (const json& v : values) {
      std::string out = "before:";
      // Writes the envelope up to where the result begins. JsonObjectText then writes the object,
      // close() ends it, and the added '}' closes the envelope.
      guardian_core::append_result_opening(id, out);
      JsonObjectText object(out);
      add(object, "a", v);
      add(object, "b_c", v);
      object.close();
      out += '}';
      // The names a and b_c are already in sorted order, so the library's object output can be
      // compared byte for byte.
      EXPECT_EQ(out, "before:" + guardian_core::serialize_response(RpcResponse::success(id, json{{"a", v}, {"b_c", v}})))
          << v.dump();
    }
  }
  // No members; narrower integers and optional values as their JSON values are written.
  std::string out;
  // A temporary closed at once yields an empty object.
  JsonObjectText(out).close();
  EXPECT_EQ(out, "{}");
  out.clear();
  JsonObjectText object(out);
  // add returns the object, so calls chain. An empty optional is written as null, an optional
  // string is quoted, and a 16-bit maximum is a plain number.
  object.add("a", std::optional<std::uint32_t>())
      .add("b", std::optional<std::uint32_t>(4242))
      .add("c", std::optional<std::string>("3"))
      .add("d", std::uint16_t{65535})
      .add("e", "text");
  object.close();
  EXPECT_EQ(out, R"({"a":null,"b":4242,"c":"3","d":65535,"e":"text"})");
}

}  // namespace

namespace {

// Requests of the common flat shape are read by a quicker path than the rest; both must read every request as
// the JSON library does, and leave every faulty one to the error the full reader words.
TEST(RpcRequestParse, ReadsEveryShapeAsTheJsonLibraryDoes) {
  // Covers both readers: flat lines for the quick path, plus nested params, duplicate members
  // inside params or extra, nine members, an empty member name, the array form and a leading
  // byte-order mark.
  const char* const valid[] = {
      R"({"jsonrpc":"2.0","id":1,"method":"guardian.ping"})",
      " \t{ \"jsonrpc\" : \"2.0\" ,\r\n\"method\" : \"m\" , \"id\" : null } \n",
      R"({"method":"m","jsonrpc":"1.0","id":"abc","params":null})",
      R"({"jsonrpc":"2.0","method":"m","id":0,"params":"text"})",
      R"({"jsonrpc":"2.0","method":"m","id":999999999999999999,"params":true})",
      R"({"jsonrpc":"2.0","method":"m","id":18446744073709551615})",   // past the quick path's digits
      R"({"jsonrpc":"2.0","method":"m","id":99999999999999999999})",   // past 64 bits: a float
      R"({"jsonrpc":"2.0","method":"m","id":-3,"params":false})",
      R"({"jsonrpc":"2.0","method":"m","id":1.5e3})",
      R"({"jsonrpc":"2.0","method":"m","id":-0})",
      R"({"jsonrpc":"2.0","method":"a\"b\u00e9","id":"\/"})",
      "{\"jsonrpc\":\"2.0\",\"method\":\"caf\xc3\xa9\"}",
      R"({"jsonrpc":"2.0","method":"m","params":{"b":[1,{"c":null}],"a":"x"},"extra":{"k":1,"k":2}})",
      R"({"jsonrpc":"2.0","method":"m","x":1,"y":"z","w":true,"v":null,"u":2,"t":"s","r":3})",  // nine members
      R"({"jsonrpc":"2.0","method":"m","":1})",
      R"({"jsonrpc":"2.0","id":7,"method":"m","params":{}})",
      R"({"jsonrpc":"2.0","id":7,"method":"m","params": { } })",
      R"({"params":{ "b" : 2 , "a":"x","c":null,"d":true,"e":false},"jsonrpc":"2.0","method":"m","id":12})",
      R"({"jsonrpc":"2.0","method":"m","params":{"k":1,"k":2}})",
      R"({"jsonrpc":"2.0","method":"m","params":{"a":{"b":1},"c":[2]}})",
      R"({"jsonrpc":"2.0","method":"m","params":{"a":-1,"b":1.5,"c":"\u00e9","d":99999999999999999999}})",
      R"(["2.0",5,"m",{"p":1}])",
      "\xef\xbb\xbf{\"jsonrpc\":\"2.0\",\"method\":\"m\"}",  // a byte-order mark first
  };
  // Each text is parsed by the JSON library and by RpcRequest::parse, and every field must agree.
  for (const char* text : valid) {
    SCOPED_TRACE(text);
    const json doc = json::parse(text);
    const bool array = doc.is_array();
    const guardian_core::RpcRequest request = guardian_core::RpcRequest::parse(text);
    // In the array form, element 0 is the version, 1 the id, 2 the method and 3 the optional
    // params.
    EXPECT_EQ(request.jsonrpc, (array ? doc[0] : doc["jsonrpc"]).get<std::string>());
    EXPECT_EQ(request.method, (array ? doc[2] : doc["method"]).get<std::string>());
    const json id = array ? doc[1] : doc.value("id", json());
    // A null id counts the same as no id at all.
    ASSERT_EQ(request.id.has_value(), !id.is_null());
    if (request.id) {
      // Type and dump are both compared, so an unsigned id cannot turn into a float or the other
      // way round.
      EXPECT_EQ(request.id->value.type(), id.type());
      EXPECT_EQ(request.id->value.dump(), id.dump());
    }
    // A three-element array has no params, which reads as null.
    const json params = array ? (doc.size() == 4 ? doc[3] : json()) : doc.value("params", json());
    EXPECT_EQ(request.params.type(), params.type());
    EXPECT_EQ(request.params.dump(), params.dump());
  }

  // Duplicate top-level members are faulty here, although duplicates nested in params or extra
  // were valid above. So are trailing commas, leading zeros, text after the value, unterminated
  // input, a raw tab or invalid byte in a string, a missing colon, a non-object and empty input.
  const char* const faulty[] = {
      R"({"jsonrpc":"2.0","method":"m","method":"n"})",
      R"({"jsonrpc":"2.0","id":1,"method":"m","id":2})",
      R"({"x":1,"jsonrpc":"2.0","method":"m","x":2})",
      R"({"jsonrpc":"2.0","method":"m",})",
      R"({"jsonrpc":"2.0","method":"m","params":{"a":1,}})",
      R"({"jsonrpc":"2.0","method":"m","params":{"a"}})",
      R"({"jsonrpc":"2.0","method":"m","params":{"a":1})",
      R"({"jsonrpc":"2.0","method":"m","params":{"a":1}}})",
      R"({"jsonrpc":"2.0","method":"m","params":{,}})",
      R"({"jsonrpc":"2.0","method":"m","params":{"a":01}})",
      R"({"jsonrpc":"2.0","method":"m"} x)",
      R"({"jsonrpc":"2.0","method":"m"}{})",
      R"({"jsonrpc":"2.0","id":01,"method":"m"})",
      R"({"jsonrpc":"2.0","id":1x,"method":"m"})",
      R"({"jsonrpc":"2.0","id":nul,"method":"m"})",
      R"({"jsonrpc":"2.0","id":truefalse,"method":"m"})",
      R"({"jsonrpc":2,"method":"m"})",
      R"({"jsonrpc":"2.0","method":null})",
      R"({"jsonrpc":"2.0"})",
      R"({"method":"m"})",
      R"({})",
      R"({"jsonrpc":"2.0","method":"m")",
      R"({"jsonrpc":"2.0","method":"m)",
      "{\"jsonrpc\":\"2.0\",\"method\":\"a\tb\"}",
      "{\"jsonrpc\":\"2.0\",\"method\":\"\xff\"}",
      R"({"jsonrpc" "2.0","method":"m"})",
      R"(42)",
      "",
  };
  for (const char* text : faulty) {
    SCOPED_TRACE(text);
    // Each must throw JsonParseError, the full reader's error, whichever path first looked at the
    // line.
    EXPECT_THROW(guardian_core::RpcRequest::parse(text), guardian_core::JsonParseError);
  }
}

}  // namespace
