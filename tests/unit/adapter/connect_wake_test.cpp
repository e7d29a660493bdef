// The wake that a gateway's first healthy answer gives the WebSocket client's backoff: it ends the wait in
// progress from another thread, is kept for the next wait of the same start when none is in progress, and
// never shortens a wait that has nothing to do with that start.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "adapter/ws_client.hpp"
#include "guardian_core/context/context.hpp"

namespace {

namespace asio = boost::asio;
using guardian_core::ConnectWake;
using guardian_core::adapter::wakeable_wait;
using namespace std::chrono_literals;

// The client's loop on a thread of its own, as the adapter's is.
class ClientLoop {
 public:
  ClientLoop() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~ClientLoop() {
    work_.reset();
    io_.stop();
    thread_.join();
  }

  // Starts a wait of `delay`; the future holds whether a wake ended it. Returns once the wait has begun.
  std::future<bool> wait(ConnectWake& wake, std::chrono::milliseconds delay) {
    auto result = std::make_shared<std::promise<bool>>();
    std::future<bool> done = result->get_future();
    asio::co_spawn(io_, wakeable_wait(wake, delay), [result](std::exception_ptr e, bool woken) {
      if (e) {
        result->set_exception(e);
      } else {
        result->set_value(woken);
      }
    });
    // The loop has one thread: this runs once the wait above has begun and suspended.
    std::promise<void> begun;
    asio::post(io_, [&begun] { begun.set_value(); });
    begun.get_future().wait();
    return done;
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// Whether the wait ended, and how, within a bound far beyond what a sound wake takes.
std::optional<bool> outcome(std::future<bool>& done, std::chrono::milliseconds bound = 20s) {
  if (done.wait_for(bound) != std::future_status::ready) return std::nullopt;
  return done.get();
}

TEST(ConnectWake, EndsTheWaitInProgressFromAnotherThread) {
  ClientLoop loop;
  ConnectWake wake;
  std::future<bool> done = loop.wait(wake, std::chrono::hours(1));
  EXPECT_EQ(done.wait_for(50ms), std::future_status::timeout);
  wake.gateway_ready();
  EXPECT_EQ(outcome(done), true);
  // Used up: the next wait runs its course.
  std::future<bool> next = loop.wait(wake, 20ms);
  EXPECT_EQ(outcome(next), false);
}

// The race of a health check turning healthy while an attempt is failing: no wait is in progress then, and the
// wait that follows must not begin.
TEST(ConnectWake, AWakeBetweenWaitsIsKeptForTheNextOneOnly) {
  ClientLoop loop;
  ConnectWake wake;
  wake.gateway_ready();
  std::future<bool> first = loop.wait(wake, std::chrono::hours(1));
  EXPECT_EQ(outcome(first), true);
  std::future<bool> second = loop.wait(wake, 20ms);
  EXPECT_EQ(outcome(second), false);
}

// A wake that no longer belongs to the client's state: each of these leaves a later backoff its full length.
TEST(ConnectWake, NoLaterUnrelatedWaitIsShortened) {
  struct Case {
    const char* what;
    void (*before)(ConnectWake&);
  };
  const Case cases[] = {
      {"kept, then signed in", [](ConnectWake& w) {
         w.gateway_ready();
         w.signed_in();
         w.signed_out();
       }},
      {"came while signed in", [](ConnectWake& w) {
         w.signed_in();
         w.gateway_ready();
         w.signed_out();
       }},
      {"kept, then the gateway started again", [](ConnectWake& w) {
         w.gateway_ready();
         w.gateway_starting();
       }},
  };
  ClientLoop loop;
  for (const Case& c : cases) {
    ConnectWake wake;
    c.before(wake);
    std::future<bool> done = loop.wait(wake, 20ms);
    EXPECT_EQ(outcome(done), false) << c.what;
  }
}

// A wait cut off with its loop (the daemon stopping) no longer refers to the loop: a wake after it is kept, not
// handed to a loop that is gone.
TEST(ConnectWake, AWaitEndedWithItsLoopLeavesNothingBehind) {
  ConnectWake wake;
  {
    asio::io_context io;
    asio::co_spawn(io, wakeable_wait(wake, std::chrono::hours(1)), [](std::exception_ptr, bool) {});
    io.poll();
  }
  wake.gateway_ready();
  EXPECT_FALSE(wake.begin_wait([] { ADD_FAILURE() << "a kept wake does not call"; }));
}

}  // namespace
