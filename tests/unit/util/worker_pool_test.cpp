#include <gtest/gtest.h>

#include "eventually.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "guardian_core/util/run_blocking.hpp"
#include "guardian_core/util/worker_pool.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using testing_support::eventually;

// The daemon's shutdown: tasks still wait for blocking tools when the pool goes. A tool that finishes
// afterwards used to report to an event loop already freed.
TEST(WorkerPool, OnDestructionWaitsForRunningBlockingWorkAndDropsWhatHasNotBegun) {
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  std::atomic<int> resumed{0};
  auto pool = std::make_unique<guardian_core::WorkerPool>(2);
  // One more than there are blocking threads: the last one queues.
  for (int i = 0; i < 5; ++i) {
    auto task = [](std::atomic<int>& started, std::atomic<int>& finished,
                   std::atomic<int>& resumed) -> asio::awaitable<void> {
      auto job = [&] {
        ++started;
        std::this_thread::sleep_for(200ms);
        ++finished;
      };
      co_await guardian_core::run_blocking(std::move(job));
      ++resumed;
    };
    asio::co_spawn(pool->next(), task(started, finished, resumed), asio::detached);
  }
  ASSERT_TRUE(eventually([&] { return started == 4; }));

  pool.reset();
  EXPECT_EQ(finished, 4);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(started, 4);
  // Their loops were stopped before the work came back.
  EXPECT_EQ(resumed, 0);
}

// A task left waiting on one worker holds the last reference to an object of another worker's loop, as the
// daemon's gateway watchdog holds the recovery channel of the main loop. Dropping the task at shutdown
// destroys that object: its loop must still be there, whichever order the loops go in.
TEST(WorkerPool, OnDestructionDropsTasksWhileEveryLoopIsStillThere) {
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  auto pool = std::make_unique<guardian_core::WorkerPool>(2);
  std::atomic<bool> waiting{false};
  for (unsigned owner = 0; owner < 2; ++owner) {
    auto channel = std::make_shared<Channel>(pool->executor(owner), 1);
    auto task = [](std::shared_ptr<Channel> channel, std::atomic<bool>& waiting) -> asio::awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
      waiting = true;
      co_await timer.async_wait(asio::use_awaitable);
      channel->close();
    };
    waiting = false;
    asio::co_spawn(pool->executor(1 - owner), task(std::move(channel), waiting), asio::detached);
    ASSERT_TRUE(eventually([&] { return waiting.load(); }));
  }
  pool.reset();
}

// A worker does not look for events while work it handed to the blocking threads is away: the count of such work
// must come back to nothing once the results are in, or the worker would never look again. Off the worker (a
// plain loop, another thread) nothing is counted.
TEST(WorkerPool, CountsBlockingWorkWhileItIsAwayAndNoLongerOnceItIsBack) {
  guardian_core::WorkerPool pool(2);
  std::promise<unsigned> count_after;
  auto task = [](std::promise<unsigned>& count_after) -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    for (int i = 0; i < 3; ++i) co_await guardian_core::run_blocking([] {});
    // One more, counted by hand: the count it hands back is the worker's own.
    unsigned* count = guardian_core::detail::count_blocking_work(executor);
    if (count == nullptr) {
      count_after.set_value(99);
      co_return;
    }
    count_after.set_value(*count);
    --*count;
  };
  asio::co_spawn(pool.executor(1), task(count_after), asio::detached);
  auto future = count_after.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(future.get(), 1u);

  EXPECT_EQ(guardian_core::detail::count_blocking_work(pool.executor(1)), nullptr);
  asio::io_context plain;
  EXPECT_EQ(guardian_core::detail::count_blocking_work(plain.get_executor()), nullptr);
}

// The window a worker looks for its next event in, after each wait in turn: waits it covered leave it, a wait it
// missed that the longest window would have covered grows it (to the first length, then double, at most the
// longest), and a longer wait halves it, down to nothing once below the first length.
TEST(PollWindow, GrowsOnWaitsItMissedWithinTheLongestAndShrinksOnLongerOnes) {
  using guardian_core::PollWindow;
  using us = std::chrono::microseconds;
  struct Step {
    us waited;
    us length;  // after the wait
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const us first = std::chrono::duration_cast<us>(PollWindow::kFirst);
  const us longest = std::chrono::duration_cast<us>(PollWindow::kLongest);
  const std::vector<Case> cases = {
      {"a long wait leaves a closed window closed", {{longest + us(1), us(0)}, {std::chrono::seconds(5), us(0)}}},
      {"a short wait opens it at the first length", {{us(1), first}}},
      {"a wait of exactly the longest still counts as short", {{longest, first}}},
      {"a wait it covers leaves it", {{us(1), first}, {first, first}, {us(0), first}}},
      {"missed waits double it up to the longest",
       {{us(1), first}, {first + us(1), first * 2}, {longest, first * 4}, {longest, longest}, {longest, longest}}},
      {"a long wait halves it and closes it below the first length",
       {{us(1), first},
        {first + us(1), first * 2},
        {first * 2 + us(1), first * 4},
        {longest + us(1), first * 2},
        {longest + us(1), first},
        {longest + us(1), us(0)}}},
  };
  for (const Case& c : cases) {
    PollWindow window;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      window.waited(c.steps[i].waited);
      EXPECT_EQ(window.length(), c.steps[i].length) << c.name << ", wait " << i;
    }
  }
}

}  // namespace
