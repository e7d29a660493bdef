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

TEST(Task, AbortedBeforeItsExecutorGetsToItTheTaskNeverBegins) {
  asio::io_context io;  // not running yet: the task is queued, not begun
  bool began = false;
  auto handle = guardian_core::spawn_task(
      io.get_executor(),
      [](bool& began) -> asio::awaitable<void> {
        began = true;
        co_return;
      }(began),
      "late");
  handle.abort();
  io.run();
  EXPECT_FALSE(began);
  EXPECT_TRUE(handle.finished());
}

// A task that only waits for `d` to pass.
asio::awaitable<void> sleeping(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Waits on a loop of its own, as the daemon's run waits on its worker for the tasks of other workers.
bool wait_finished_from_another_loop(const guardian_core::TaskHandle& handle, std::chrono::milliseconds limit) {
  asio::io_context waiter;
  auto result = asio::co_spawn(waiter, handle.wait_finished(limit), asio::use_future);
  waiter.run();
  return result.get();
}

TEST(Task, WaitingForTheEndReturnsOnceTheTaskEndsOrAtTheLimit) {
  Runtime rt;
  auto endless = guardian_core::spawn_task(rt.io.get_executor(), sleeping(std::chrono::hours(1)), "endless");
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(wait_finished_from_another_loop(endless, 50ms));
  EXPECT_GE(std::chrono::steady_clock::now() - before, 50ms);

  // Aborted while waited for: the wait ends with it, long before its limit.
  std::thread aborter([&] {
    std::this_thread::sleep_for(20ms);
    endless.abort();
  });
  const auto waited_from = std::chrono::steady_clock::now();
  EXPECT_TRUE(wait_finished_from_another_loop(endless, std::chrono::hours(1)));
  EXPECT_LT(std::chrono::steady_clock::now() - waited_from, std::chrono::minutes(1));
  aborter.join();

  // Already finished: at once.
  EXPECT_TRUE(wait_finished_from_another_loop(endless, 0ms));
  EXPECT_TRUE(wait_finished_from_another_loop(guardian_core::TaskHandle{}, 0ms));
}

// The loop that waits is gone as soon as its wait ends, while the task's thread may still be ending that wait:
// at the task's end, or at a limit that runs out as the task ends. Nothing of the loop may be touched after it is
// gone (under the address sanitizer, a timer that the task's thread released late failed this).
TEST(Task, ALoopThatWaitedMayBeGoneAsSoonAsItsWaitEnds) {
  Runtime rt;
  for (int i = 0; i < 300; ++i) {
    const bool at_the_end = i % 2 == 0;
    auto task = guardian_core::spawn_task(rt.io.get_executor(), sleeping(1ms), "short");
    const bool finished = wait_finished_from_another_loop(task, at_the_end ? std::chrono::milliseconds(1h) : 1ms);
    if (at_the_end) {
      EXPECT_TRUE(finished);
    }
  }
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
