#include "adapter/frame_writer.hpp"

#include <pthread.h>

#include <chrono>
#include <utility>

#include "adapter/loop_stopping.hpp"
#include "guardian_core/util/error.hpp"

namespace guardian_core::adapter {

namespace {

// How often a caller waiting for the writer looks whether the adapter's loop is being stopped.
constexpr std::chrono::milliseconds kStopLook{10};

}  // namespace

void FrameWriter::copy_text(std::string_view text, LiveMessage& message) {
  message.read = false;
  message.text.assign(text);
}

FrameWriter::FrameWriter(Handler handle, Idle idle, Prepare prepare)
    : handle_(std::move(handle)),
      idle_handler_(std::move(idle)),
      prepare_(std::move(prepare)),
      thread_([this] { run(); }) {}

FrameWriter::~FrameWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_.store(true, std::memory_order_relaxed);
  }
  ready_.notify_all();
  thread_.join();
}

void FrameWriter::take_back() {
  for (Message& message : spent_) free_.push_back(std::move(message));
  spent_.clear();
  if (!failure_) return;
  const std::exception_ptr failure = std::exchange(failure_, nullptr);
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    throw Error(error_text(e));
  } catch (...) {
    throw Error("unknown error");
  }
}

template <typename Predicate>
bool FrameWriter::wait_unless_stopping(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                                       Predicate done) {
  while (!cv.wait_for(lock, kStopLook, done)) {
    // The daemon is stopping: long work the writer does for the loop (a large agent list) stops too, rather
    // than hold up the loop's end.
    if (loop_stopping()) {
      stopping_.store(true, std::memory_order_relaxed);
      ready_.notify_all();
      return false;
    }
  }
  return true;
}

void FrameWriter::hand_over(std::string_view text) {
  // Prepared before the lock is taken, which the writer takes for every message: free_ is this thread's own.
  Message message;
  if (!free_.empty()) {
    message = std::move(free_.back());
    free_.pop_back();
  } else {
    message = std::make_unique<LiveMessage>();
  }
  message->size = text.size();
  prepare_(text, *message);
  std::unique_lock lock(mutex_);
  if (stopping_.load(std::memory_order_relaxed)) return;  // nobody would handle it
  if (!queue_.empty() &&
      (queue_.size() >= kMaxQueuedMessages || queued_bytes_ + text.size() > kMaxQueuedBytes)) {
    // Woken once the writer has worked the queue down to half, not for every message it takes: the two
    // threads would otherwise wake each other once a message.
    caller_waiting_ = true;
    if (!wait_unless_stopping(lock, room_, [&] { return !caller_waiting_; })) {
      caller_waiting_ = false;
      return;
    }
  }
  take_back();
  queued_bytes_ += text.size();
  queue_.push_back(std::move(message));
  idle_ = false;
  lock.unlock();
  // Costs no system call while the writer is busy: nobody waits then.
  ready_.notify_one();
}

void FrameWriter::drain() {
  std::unique_lock lock(mutex_);
  if (!wait_unless_stopping(lock, done_, [&] { return idle_; })) return;
  take_back();
}

void FrameWriter::run() noexcept {
  ::pthread_setname_np(::pthread_self(), "adapter-frames");
  set_thread_stopping_flag(&stopping_);
  bool handled_since_idle = false;
  std::unique_lock lock(mutex_);
  while (!stopping_.load(std::memory_order_relaxed)) {
    if (queue_.empty()) {
      lock.unlock();
      idle_handler_();
      handled_since_idle = false;
      lock.lock();
      if (!queue_.empty()) continue;  // more came meanwhile
      idle_ = true;
      done_.notify_all();
      ready_.wait(lock, [&] { return !queue_.empty() || stopping_.load(std::memory_order_relaxed); });
      continue;
    }
    Message message = std::move(queue_.front());
    queue_.pop_front();
    queued_bytes_ -= message->size;
    const bool wake_caller = caller_waiting_ && (queue_.empty() || (queue_.size() <= kMaxQueuedMessages / 2 &&
                                                                    queued_bytes_ <= kMaxQueuedBytes / 2));
    if (wake_caller) caller_waiting_ = false;
    lock.unlock();
    if (wake_caller) room_.notify_one();
    // A message larger than all that may wait takes long to handle (a frame of tens of megabytes takes
    // seconds to parse): what came before it is committed first, so that a stop that cuts it off loses it
    // alone.
    if (handled_since_idle && message->size > kMaxQueuedBytes) {
      idle_handler_();
      handled_since_idle = false;
    }
    std::exception_ptr failed;
    try {
      handled_since_idle = true;
      handle_(*message);
    } catch (...) {
      // Told to the caller with its next message: it ends the session, as a message the session could not
      // handle itself would have.
      failed = std::current_exception();
    }
    // What a large message left (its text, or members read from it) is not kept for the next one.
    const bool keep = message->size <= kKeptBuffer && message->text.capacity() <= kKeptBuffer;
    if (!keep) message.reset();  // freed here, outside the lock
    lock.lock();
    if (failed && !failure_) failure_ = std::move(failed);
    if (keep) spent_.push_back(std::move(message));
  }
  // Stopping: what was not begun is dropped, what was handled is committed here, on the thread that holds it.
  std::deque<Message> dropped;
  dropped.swap(queue_);
  queued_bytes_ = 0;
  caller_waiting_ = false;
  lock.unlock();
  room_.notify_all();
  idle_handler_();
  set_thread_stopping_flag(nullptr);
}

}  // namespace guardian_core::adapter
