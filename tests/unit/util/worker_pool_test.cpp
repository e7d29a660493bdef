#include <gtest/gtest.h>

#include "eventually.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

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

}  // namespace
