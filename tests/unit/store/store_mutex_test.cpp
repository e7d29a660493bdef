// The store's mutex: recursive for its holder, and taken by lock_first ahead of the threads that come for it
// while lock_first waits.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "guardian_core/store/store.hpp"

namespace {

using guardian_core::StoreMutex;
using namespace std::chrono_literals;

// Runs f on a thread of its own and waits for it.
template <typename F>
auto on_other_thread(F f) {
  decltype(f()) result{};
  std::thread([&] { result = f(); }).join();
  return result;
}

TEST(StoreMutex, IsRecursiveForItsHolderAndFreeOnlyAfterTheLastUnlock) {
  StoreMutex mutex;
  mutex.lock();
  EXPECT_TRUE(mutex.try_lock());
  mutex.lock();
  mutex.unlock();
  mutex.unlock();
  EXPECT_FALSE(on_other_thread([&] { return mutex.try_lock(); })) << "still held once";
  mutex.unlock();
  EXPECT_TRUE(on_other_thread([&] {
    const bool taken = mutex.try_lock();
    if (taken) mutex.unlock();
    return taken;
  }));
}

// A thread that comes for the mutex while lock_first waits goes after it, even with the holder letting go
// only after that thread came; meanwhile try_lock fails on it.
TEST(StoreMutex, LockFirstGoesBeforeThoseWhoComeWhileItWaits) {
  StoreMutex mutex;
  mutex.lock();
  std::mutex order_mutex;
  std::vector<std::string> order;
  auto note = [&](const char* who) {
    std::lock_guard lock(order_mutex);
    order.emplace_back(who);
  };

  std::atomic<bool> first_waits{false};
  std::thread first([&] {
    const bool taken = mutex.lock_first([&] {
      first_waits = true;
      return false;
    });
    ASSERT_TRUE(taken);
    note("first");
    std::this_thread::sleep_for(20ms);  // time for the later one to overtake, were it let
    mutex.unlock();
  });
  while (!first_waits) std::this_thread::yield();
  EXPECT_FALSE(on_other_thread([&] { return mutex.try_lock(); }));
  std::atomic<bool> later_started{false};
  std::thread later([&] {
    later_started = true;
    mutex.lock();
    note("later");
    mutex.unlock();
  });
  while (!later_started) std::this_thread::yield();
  std::this_thread::sleep_for(20ms);  // the later one is at the mutex by now
  mutex.unlock();
  first.join();
  later.join();
  EXPECT_EQ(order, (std::vector<std::string>{"first", "later"}));
}

// lock_first stops waiting when told to, leaves the holder's hold alone, and lets the others come again.
TEST(StoreMutex, LockFirstGivesUpWhenToldTo) {
  StoreMutex mutex;
  mutex.lock();
  int asked = 0;
  EXPECT_FALSE(on_other_thread([&] { return mutex.lock_first([&] { return ++asked == 3; }); }));
  EXPECT_EQ(asked, 3);
  EXPECT_TRUE(mutex.try_lock()) << "the holder holds it still";
  mutex.unlock();
  mutex.unlock();
  EXPECT_TRUE(on_other_thread([&] {
    mutex.lock();
    mutex.unlock();
    return true;
  }));
}

}  // namespace
