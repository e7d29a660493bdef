// The adapter's own loop and thread: a stop with a limit does not wait for a step that outlasts it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/post.hpp>

#include "eventually.hpp"
#include "guardian_core/adapter/adapter.hpp"

namespace {

using guardian_core::AdapterLoop;
using testing_support::eventually;
using namespace std::chrono_literals;

// A step on the loop that lasts until the test ends it (a frame of tens of megabytes being parsed): the stop
// returns at its limit and lets the thread go; the thread ends on its own once the step is over.
TEST(AdapterLoop, AStopWithALimitLetsAThreadBusyInOneStepGo) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> stop_returned;
  // Ends the step once the stop has returned, or after a while should the stop wait for it after all.
  std::thread releaser([&, returned = stop_returned.get_future()] {
    returned.wait_for(20s);
    release.set_value();
  });
  std::atomic<bool> began{false};
  std::atomic<bool> finished{false};
  {
    AdapterLoop loop;
    boost::asio::post(loop.executor(), [&, released] {
      began = true;
      released.wait();
      finished = true;
    });
    ASSERT_TRUE(eventually([&] { return began.load(); }));
    EXPECT_FALSE(loop.stop(100ms));
    EXPECT_FALSE(finished.load());
    EXPECT_EQ(AdapterLoop::threads_let_go_running(), 1u);
  }  // nor does dropping the loop wait
  stop_returned.set_value();
  releaser.join();
  EXPECT_TRUE(eventually([] { return AdapterLoop::threads_let_go_running() == 0; }));
  EXPECT_TRUE(finished.load());

  // A loop with nothing in hand ends within its limit and is waited for.
  AdapterLoop idle;
  EXPECT_TRUE(idle.stop(20s));
  EXPECT_EQ(AdapterLoop::threads_let_go_running(), 0u);
}

}  // namespace
