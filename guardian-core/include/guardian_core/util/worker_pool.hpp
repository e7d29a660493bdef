// The daemon's worker threads: one event loop (io_context) per thread. Whatever is started on a worker — a
// connection, a long-running task — stays on that one thread for its whole life, so its reads, writes and
// timers never hand over between threads. The price is that anything that blocks a worker holds up everything
// else on it: blocking work (outside tools, long store operations) goes through run_blocking.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

namespace boost::asio {
class io_context;
}

namespace guardian_core {

class BlockingPool;

// How long a worker keeps looking for its next event before it sleeps. Waking a sleeping thread costs a few
// microseconds (on a virtual machine more), as much as a whole short request takes: a worker whose events come
// close together answers the next one sooner by looking for it a little longer. The window adapts the way a
// hypervisor's halt polling does, from how long each wait lasted: a wait the window did not cover but the
// longest window would have grows it; a wait longer than that shrinks it, so a worker whose events come far
// apart (an idle daemon's timers, a client that pauses) never looks at all.
class PollWindow {
 public:
  using Duration = std::chrono::nanoseconds;
  static constexpr Duration kLongest = std::chrono::microseconds(50);
  static constexpr Duration kFirst = std::chrono::microseconds(10);  // the window's first length once it grows

  Duration length() const noexcept { return length_; }
  // After a wait for the next event (looking and sleeping together) of `waited`.
  void waited(Duration waited) noexcept;

 private:
  Duration length_{0};
};

class WorkerPool {
 public:
  // Starts `threads` threads (at least one), named "worker-0" and on. Throws std::system_error when a thread
  // cannot be started; those already started are stopped then.
  explicit WorkerPool(unsigned threads);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // Stops every worker at once (work still queued is dropped with its event loop) and joins them. Blocking work
  // its tasks started cannot be interrupted: what already runs is waited for, what has not begun is dropped,
  // both before the loops it would report to are gone.
  ~WorkerPool();

  unsigned size() const noexcept { return static_cast<unsigned>(contexts_.size()); }
  // The executor of worker `index` (below size()).
  boost::asio::any_io_executor executor(unsigned index) const;
  // The executor of the next worker, in turn; safe from any thread.
  boost::asio::any_io_executor next();

  // Stops every worker's loop now; returns without waiting for them.
  void stop() noexcept;
  // Waits for every worker thread to end.
  void join() noexcept;

  // The loop of this pool's blocking threads, started on first use.
  boost::asio::io_context& blocking();

 private:
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<std::thread> threads_;
  std::atomic<unsigned> turn_{1};  // worker 0 usually carries the caller's own task
  std::atomic<bool> looking_{false};  // one of the workers looks for its next event
  std::once_flag blocking_started_;
  std::unique_ptr<BlockingPool> blocking_;
};

// Where to start a new connection or long-running task so that it stays on one thread: the next worker of the
// pool whose worker runs `executor`, or a new strand of `executor` when it belongs to no pool (a plain
// io_context run by several threads, as in tests).
boost::asio::any_io_executor next_worker_executor(const boost::asio::any_io_executor& executor);

// Where blocking work started from `executor` runs: the blocking threads of the pool whose worker runs it, or
// threads shared by the whole process when it belongs to no pool.
boost::asio::io_context& blocking_context_for(const boost::asio::any_io_executor& executor);

namespace detail {
// Counts work handed to the blocking threads from the worker whose loop runs `executor`, called on that worker:
// the worker does not look for its next event while such work is away. Returns the count to take one from when
// the result is back on that worker, or null when called anywhere else.
unsigned* count_blocking_work(const boost::asio::any_io_executor& executor);
}  // namespace detail

}  // namespace guardian_core
