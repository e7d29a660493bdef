#include <gtest/gtest.h>

#include "eventually.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include <boost/asio.hpp>

#include "guardian_core/util/task.hpp"
#include "log_capture.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using testing_support::eventually;

struct Runtime {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  Runtime() {
    for (int i = 0; i < 4; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Runtime() {
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
};

TEST(Task, AbortCancelsAWaitingTaskWithoutWaiting) {
  Runtime rt;
  testing_support::LogCapture logs;
  std::atomic<bool> reached_end{false};
  auto handle = guardian_core::spawn_task(
      rt.io.get_executor(),
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
        co_await timer.async_wait(asio::use_awaitable);
        reached_end = true;
      }(),
      "sleeper");
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(handle.finished());
  handle.abort();
  EXPECT_TRUE(eventually([&] { return handle.finished(); }));
  EXPECT_FALSE(reached_end);
  EXPECT_FALSE(logs.contains("Task failed"));  // its own cancellation is not a failure
  handle.abort();                              // after the end: harmless
}

TEST(Task, EscapingErrorIsLoggedWithTheTaskName) {
  Runtime rt;
  testing_support::LogCapture logs;
  auto handle = guardian_core::spawn_task(
      rt.io.get_executor(), []() -> asio::awaitable<void> { throw std::runtime_error("boom"); co_return; }(), "x");
  ASSERT_TRUE(eventually([&] { return handle.finished(); }));
  ASSERT_TRUE(eventually([&] { return logs.contains("Task failed"); }));
  EXPECT_EQ(logs.records().back().field("task"), "x");
  EXPECT_EQ(logs.records().back().field("error"), "boom");
}

TEST(Task, DefaultHandleIsInert) {
  guardian_core::TaskHandle handle;
  handle.abort();
  EXPECT_FALSE(handle.finished());
}

}  // namespace
