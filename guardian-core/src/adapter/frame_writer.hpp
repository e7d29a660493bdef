// The live session's text messages are handled on a thread of their own: while the adapter's thread reads the
// next messages from the gateway, this one handles those handed over, one after the other in the
// order they arrived, as the session would handle them itself (the frame's store writes in a FrameBatch, a
// resync answer stored on its own), so rows, log lines and their order are those of messages handled one by
// one. The batch is committed once full and whenever the messages handed over run out, so no write waits
// uncommitted for a message that has not arrived, and the store's lock is never held while nothing is there.
//
// What may wait to be handled is bounded: at most kMaxQueuedMessages messages and kMaxQueuedBytes of text, or
// one message of any size when nothing else waits. A caller that finds no room waits for it, which holds the
// reading of further messages back while the store catches up.
//
// The caller prepares each message on its own thread (by default a copy of its text; the session reads the
// members of a plain agent or session event there, so that the writer is left with its store write). Messages
// go back to the caller once the writer is done with them, to be filled again: memory freed by another thread
// than the one that took it goes through the allocator's shared lists under a lock, which both threads would
// otherwise take for every message of a flood.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "adapter/registry.hpp"

namespace guardian_core::adapter {

// One message handed over, as the caller prepared it.
struct LiveMessage {
  std::size_t size = 0;  // bytes of its text
  bool read = false;     // true: `event` holds what the writer needs and `text` is not used
  std::string text;
  MirrorEvent event;
};

class FrameWriter {
 public:
  static constexpr std::size_t kMaxQueuedMessages = 1000;
  static constexpr std::size_t kMaxQueuedBytes = std::size_t{1} << 20;
  // Messages larger than this, or whose text buffer grew past it, are freed rather than filled again.
  static constexpr std::size_t kKeptBuffer = 4096;

  // Fills `message` from a message's text, on the caller's thread (`message` holds what it held last time, to be
  // replaced); it must not throw but for a lack of memory.
  using Prepare = std::function<void(std::string_view text, LiveMessage& message)>;
  // Handles one message, on the writer's thread; it must not throw but for a lack of memory.
  using Handler = std::function<void(const LiveMessage&)>;
  // Called on the writer's thread whenever it has run out of messages, before a message larger than
  // kMaxQueuedBytes when others were handled since it last ran (what came before a message that takes long is
  // not left open), and once more as it stops (to commit what is open); it must not throw.
  using Idle = std::function<void()>;

  // Copies the text into `message`, as the writer does unless told otherwise.
  static void copy_text(std::string_view text, LiveMessage& message);

  // Starts the writer's thread, which calls `handle` for each message and `idle` whenever none is left. Throws
  // std::system_error when the thread cannot be started.
  FrameWriter(Handler handle, Idle idle, Prepare prepare = copy_text);
  FrameWriter(const FrameWriter&) = delete;
  FrameWriter& operator=(const FrameWriter&) = delete;
  // Stops the writer: messages not begun yet are dropped, long work under way stops at its next step
  // (loop_stopping() is true on the writer's thread from now on), and the thread is joined. Call drain() first
  // to have everything handled.
  ~FrameWriter();

  // Hands over `text`, prepared. Throws, as an Error with its text, what a message handed over earlier threw
  // (memory ran out). On the adapter loop's thread, a wait for room ends (and the message is dropped) once that
  // loop is being stopped, and the writer is told to stop.
  void hand_over(std::string_view text);
  // Returns once everything handed over has been handled and `idle` has run, or, as hand_over does, once the
  // adapter loop is being stopped. Throws as hand_over does.
  void drain();

 private:
  void run() noexcept;
  // REQUIRES: `lock` holds mutex_. Waits on `cv` until `done()`; false (the writer told to stop) once the
  // calling thread's loop_stopping() is true.
  template <typename Predicate>
  bool wait_unless_stopping(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Predicate done);
  // REQUIRES: mutex_ held. Takes back the messages the writer is done with, and rethrows its failure.
  void take_back();

  using Message = std::unique_ptr<LiveMessage>;

  Handler handle_;
  Idle idle_handler_;
  Prepare prepare_;
  std::mutex mutex_;
  std::condition_variable ready_;  // the writer waits for messages
  std::condition_variable room_;   // a caller waits for room
  std::condition_variable done_;   // drain() waits for the writer to run out of work
  std::deque<Message> queue_;
  std::size_t queued_bytes_ = 0;
  std::vector<Message> spent_;  // handled: they go back to the caller
  std::vector<Message> free_;   // the caller's own: messages to fill again
  std::exception_ptr failure_;  // the first a message threw, until the caller is told
  bool caller_waiting_ = false;  // a caller waits for room, until the writer clears this
  bool idle_ = false;  // nothing queued, nothing being handled, `idle` has run
  std::atomic<bool> stopping_{false};
  std::thread thread_;  // last: started once everything above exists
};

}  // namespace guardian_core::adapter
