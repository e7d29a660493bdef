// The adapter start: reading `lsof` output, and the phases and adapter state it leaves with and without a
// gateway on the port (a stand-in `lsof` on PATH records its arguments and prints fixed output).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "adapter/discovery.hpp"
#include "guardian_core/adapter/adapter.hpp"
#include "guardian_core/util/fs.hpp"
#include "eventually.hpp"
#include "log_capture.hpp"
#include "temp_home.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace guardian_core;

// Only the first non-empty line counts; surrounding spaces and a carriage return are tolerated,
// one plus sign is accepted but not two, and 4294967295, the largest 32-bit value, is read while
// one more is rejected.
TEST(LsofOutput, FirstLineAsAProcessId) {
  struct Case {
    std::string output;
    std::optional<std::uint32_t> pid;
  };
  const std::vector<Case> cases = {
      {"4242\n5151\n", 4242}, {"  77\r\n", 77}, {"+12\n", 12}, {"\n\n 9 \n", 9}, {"", std::nullopt},
      {"abc\n", std::nullopt}, {"-5\n", std::nullopt}, {"12 13\n", std::nullopt}, {"4294967296\n", std::nullopt},
      {"4294967295", 4294967295u}, {"++1", std::nullopt}, {"\xff\n1", std::nullopt}, {"1\xff\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(adapter::parse_lsof_pid(c.output), c.pid);
  }
  // Terse process ids (-t) of TCP listeners on the port, without resolving names (-nP).
  EXPECT_EQ(adapter::lsof_listener_args(18789),
            (std::vector<std::string>{"-nP", "-iTCP:18789", "-sTCP:LISTEN", "-t"}));
}

class AdapterStart : public ::testing::Test {
 protected:
  testing_support::TempHome home;
  // A member, so that it outlives the adapter's thread (stopped in TearDown).
  testing_support::LogCapture logs;
  fs::path bin = home.path() / "bin";
  fs::path args_file = home.path() / "lsof-args";
  // Saved so TearDown can put PATH back; an unset PATH is restored as empty.
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  asio::io_context io;
  // Opened inside the temporary home's base folder, so each test gets a fresh store.
  std::shared_ptr<EventStore> store = EventStore::open(home.base_dir());

  void SetUp() override {
    fs::create_directories(bin);
    fs::path lsof = bin / "lsof";
    std::ofstream(lsof) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << args_file.string() << "'\nprintf '"
                        << lsof_output << "'\n";
    ::chmod(lsof.c_str(), 0755);
    ::setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
  }
  void TearDown() override {
    // The loop is stopped and the runner joined before members such as logs and io are destroyed.
    io.stop();
    if (runner.joinable()) runner.join();
    ::setenv("PATH", old_path.c_str(), 1);
  }

  // Runs the adapter on a thread of its own until the test ends.
  void start(const GuardianContext& context) {
    asio::co_spawn(io, run_adapter(context), asio::detached);
    // The io_context has no work guard, so run returns once the adapter coroutine finishes or io
    // is stopped.
    runner = std::thread([this] { io.run(); });
  }
  std::thread runner;

  GuardianContext context_for(std::uint16_t port) {
    GuardianConfig config;
    config.ws.port = port;
    return GuardianContext::create(home.base_dir(), store, config);
  }

  // Read by SetUp, which runs after every constructor, so a derived fixture can replace it first.
  std::string lsof_output = "4242\\n5151\\n";
};

TEST_F(AdapterStart, AListeningGatewayIsRecordedWithTheListenersPid) {
  // A real listener on a port the system picks, kept open for the whole test.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  auto port = acceptor.local_endpoint().port();
  GuardianContext context = context_for(port);
  start(context);
  // The phase is set just before its line is written.
  ASSERT_TRUE(testing_support::eventually([&] { return logs.contains("Adapter running in Guarding mode"); }));
  EXPECT_TRUE(logs.contains("Found existing Gateway on port"));
  EXPECT_TRUE(logs.contains("Gateway discovered"));
  AdapterState state = context.adapter_state->get();
  EXPECT_EQ(state.gateway_pid, 4242u);
  EXPECT_EQ(state.gateway_port, port);
  EXPECT_EQ(context.phase->get(), LifecyclePhase::Guarding);
  EXPECT_EQ(read_file(args_file), "-nP\n-iTCP:" + std::to_string(port) + "\n-sTCP:LISTEN\n-t\n");
}

TEST_F(AdapterStart, NoGatewayLeavesTheStateEmptyAndStillGuards) {
  std::uint16_t port = 0;
  {
    // Bound and then closed at the end of this block, leaving a port with nothing listening.
    asio::ip::tcp::acceptor probe(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
    port = probe.local_endpoint().port();
  }
  GuardianContext context = context_for(port);
  start(context);
  // Connecting for the two seconds before Guarding.
  ASSERT_TRUE(testing_support::eventually(
      [&] { return logs.contains("No Gateway discovered yet — will retry via WS connect loop"); }));
  EXPECT_EQ(context.phase->get(), LifecyclePhase::Connecting);
  ASSERT_TRUE(testing_support::eventually([&] { return context.phase->get() == LifecyclePhase::Guarding; }));
  EXPECT_TRUE(logs.contains("No Gateway found on port — WS loop will retry"));
  EXPECT_TRUE(logs.contains("No Gateway discovered yet — will retry via WS connect loop"));
  AdapterState state = context.adapter_state->get();
  EXPECT_FALSE(state.gateway_pid.has_value());
  EXPECT_FALSE(state.gateway_port.has_value());
  EXPECT_FALSE(state.ws_connected);
  // No record file means lsof never ran when the port had no listener.
  EXPECT_FALSE(fs::exists(args_file));
}

class AdapterStartOddLsof : public AdapterStart {
 public:
  // Not a number, so parse_lsof_pid reads no process id from it.
  AdapterStartOddLsof() { lsof_output = "abc\\n"; }
};

TEST_F(AdapterStartOddLsof, UnreadableLsofOutputRecordsPidZero) {
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  GuardianContext context = context_for(acceptor.local_endpoint().port());
  start(context);
  ASSERT_TRUE(testing_support::eventually([&] { return context.adapter_state->get().gateway_pid.has_value(); }));
  EXPECT_EQ(context.adapter_state->get().gateway_pid, 0u);
}

}  // namespace
