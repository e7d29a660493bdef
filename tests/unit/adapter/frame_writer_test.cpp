// The thread that handles the live session's messages: order, the end of each run of messages, the bound on
// what waits, a failure carried back to the session, and stopping in the middle of long work.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "adapter/frame_writer.hpp"
#include "adapter/loop_stopping.hpp"
#include "eventually.hpp"
#include "guardian_core/util/error.hpp"

namespace {

using guardian_core::adapter::FrameWriter;
using guardian_core::adapter::LiveMessage;
using testing_support::eventually;
using namespace std::chrono_literals;

// What the writer's thread did, in order: "m:<text>" for a message, "idle" for the end of a run.
struct Record {
  std::mutex mutex;
  std::vector<std::string> seen;
  std::thread::id writer;
  void add(std::string what) {
    std::lock_guard lock(mutex);
    writer = std::this_thread::get_id();
    seen.push_back(std::move(what));
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mutex);
    return seen;
  }
  std::thread::id thread() {
    std::lock_guard lock(mutex);
    return writer;
  }
};

TEST(FrameWriter, HandlesMessagesInOrderOnItsOwnThreadAndEndsEachRunWithIdle) {
  Record record;
  {
    FrameWriter writer([&](const LiveMessage& m) { record.add("m:" + m.text); },
                       [&] { record.add("idle"); });
    for (int i = 0; i < 3000; ++i) writer.hand_over(std::to_string(i));
    writer.drain();
    const std::vector<std::string> seen = record.get();
    EXPECT_EQ(seen.back(), "idle");  // drain returns once what was handled is committed
    std::vector<std::string> messages;
    for (const std::string& s : seen) {
      if (s != "idle") messages.push_back(s);
    }
    ASSERT_EQ(messages.size(), 3000u);
    for (int i = 0; i < 3000; ++i) EXPECT_EQ(messages[static_cast<std::size_t>(i)], "m:" + std::to_string(i));
    EXPECT_NE(record.thread(), std::this_thread::get_id());

    writer.hand_over("late");
    writer.drain();
    EXPECT_EQ(record.get().back(), "idle");
    EXPECT_EQ(record.get()[record.get().size() - 2], "m:late");
  }
  EXPECT_EQ(record.get().back(), "idle");  // once more as it stops
}

// A message larger than all that may wait takes long to handle: what was handled before it is committed
// first, so that a stop that cuts it off loses it alone.
TEST(FrameWriter, WhatCameBeforeALargeMessageIsCommittedBeforeIt) {
  Record record;
  std::atomic<bool> began{false};
  std::atomic<bool> release{false};
  {
    FrameWriter writer(
        [&](const LiveMessage& m) {
          if (m.text == "small") {
            began = true;
            while (!release) std::this_thread::sleep_for(1ms);
          }
          record.add(m.text.size() > FrameWriter::kMaxQueuedBytes ? "m:large" : "m:" + m.text);
        },
        [&] { record.add("idle"); });
    // The large one comes while the small one is being handled: back to back, with no idle between them.
    writer.hand_over("small");
    ASSERT_TRUE(eventually([&] { return began.load(); }));
    writer.hand_over(std::string(FrameWriter::kMaxQueuedBytes + 1, 'x'));
    release = true;
    writer.drain();
  }
  std::vector<std::string> seen = record.get();
  const auto small = std::find(seen.begin(), seen.end(), "m:small");
  ASSERT_NE(small, seen.end());
  EXPECT_EQ(std::vector<std::string>(small, seen.end()),
            (std::vector<std::string>{"m:small", "idle", "m:large", "idle", "idle"}));
}

TEST(FrameWriter, ACallerFindingNoRoomWaitsUntilTheWriterHasWorkedTheQueueDown) {
  struct Case {
    const char* name;
    std::size_t message_bytes;
    std::size_t fit;  // messages that wait, besides the one being handled, before a caller must wait
  };
  const std::vector<Case> cases = {
      {"by count", 10, FrameWriter::kMaxQueuedMessages},
      {"by text", 100 * 1024, FrameWriter::kMaxQueuedBytes / (100 * 1024)},
      {"one larger than the bound when nothing waits", 2 * FrameWriter::kMaxQueuedBytes, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> began{false};
    std::atomic<bool> release{false};
    std::atomic<int> handled{0};
    std::atomic<std::size_t> handed{0};
    FrameWriter writer(
        [&](const LiveMessage&) {
          began = true;
          while (!release) std::this_thread::sleep_for(1ms);
          ++handled;
        },
        [] {});
    const std::string text(c.message_bytes, 'x');
    // The first is taken up and held; `fit` more wait; the one after them finds no room.
    writer.hand_over(text);
    ASSERT_TRUE(eventually([&] { return began.load(); }));
    std::thread caller([&] {
      for (std::size_t i = 0; i < c.fit + 1; ++i) {
        writer.hand_over(text);
        ++handed;
      }
    });
    ASSERT_TRUE(eventually([&] { return handed == c.fit; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(handed, c.fit);
    release = true;
    caller.join();
    writer.drain();
    EXPECT_EQ(static_cast<std::size_t>(handled), c.fit + 2);
  }
}

TEST(FrameWriter, AFailureOfAMessageIsThrownToTheCallerOnce) {
  FrameWriter writer(
      [](const LiveMessage& m) {
        if (m.text == "bad") throw std::bad_alloc();
      },
      [] {});
  writer.hand_over("bad");
  // The failure comes back with the caller's next call, whichever: the second message, if the writer has
  // handled the first by then, else the drain.
  try {
    writer.hand_over("good");
    writer.drain();
    FAIL() << "no failure came back";
  } catch (const guardian_core::Error& e) {
    EXPECT_EQ(guardian_core::error_text(e), std::bad_alloc().what());
  }
  writer.hand_over("good");
  EXPECT_NO_THROW(writer.drain());
}

TEST(FrameWriter, StoppingEndsLongWorkAtItsNextStepDropsWhatWaitsAndCommitsOnItsThread) {
  std::atomic<bool> began{false};
  std::atomic<bool> saw_stopping{false};
  std::atomic<int> handled{0};
  std::atomic<int> idle_after_stop{0};
  std::thread::id writer_thread;
  std::thread::id idle_thread;
  {
    FrameWriter writer(
        [&](const LiveMessage&) {
          ++handled;
          writer_thread = std::this_thread::get_id();
          began = true;
          // Long work, as a large agent list is stored: it looks between its steps.
          while (!guardian_core::adapter::loop_stopping()) std::this_thread::sleep_for(1ms);
          saw_stopping = true;
        },
        [&] {
          idle_thread = std::this_thread::get_id();
          if (saw_stopping) ++idle_after_stop;
        });
    writer.hand_over("long");
    for (int i = 0; i < 10; ++i) writer.hand_over("waiting");
    ASSERT_TRUE(eventually([&] { return began.load(); }));
    EXPECT_FALSE(guardian_core::adapter::loop_stopping());  // only the writer's thread is told
  }
  EXPECT_TRUE(saw_stopping);
  EXPECT_EQ(handled, 1);
  EXPECT_EQ(idle_after_stop, 1);
  EXPECT_EQ(idle_thread, writer_thread);
}

// The adapter's loop stopping while its thread waits for the writer, busy with long work: the wait ends and
// the long work is told to stop, rather than the loop's end waiting for it.
TEST(FrameWriter, ACallerWaitingWhileItsLoopStopsReturnsAndStopsTheWriter) {
  for (const bool draining : {false, true}) {
    SCOPED_TRACE(draining ? "drain" : "hand_over");
    std::atomic<bool> loop_stops{false};
    std::atomic<bool> began{false};
    std::atomic<bool> long_work_stopped{false};
    FrameWriter writer(
        [&](const LiveMessage&) {
          began = true;
          while (!guardian_core::adapter::loop_stopping()) std::this_thread::sleep_for(1ms);
          long_work_stopped = true;
        },
        [] {});
    std::atomic<bool> returned{false};
    std::thread loop([&] {
      guardian_core::adapter::set_thread_stopping_flag(&loop_stops);
      writer.hand_over("long");
      if (draining) {
        writer.drain();
      } else {
        for (std::size_t i = 0; i <= FrameWriter::kMaxQueuedMessages; ++i) writer.hand_over("more");
      }
      returned = true;
      guardian_core::adapter::set_thread_stopping_flag(nullptr);
    });
    ASSERT_TRUE(eventually([&] { return began.load(); }));
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(returned);
    loop_stops = true;
    EXPECT_TRUE(eventually([&] { return returned.load(); }));
    EXPECT_TRUE(eventually([&] { return long_work_stopped.load(); }));
    loop.join();
  }
}

}  // namespace
