// The daemon's worker threads: one event loop (io_context) per thread. Whatever is started on a worker — a
// connection, a long-running task — stays on that one thread for its whole life, so its reads, writes and
// timers never hand over between threads. The price is that anything that blocks a worker holds up everything
// else on it: blocking work (outside tools, long store operations) goes through run_blocking.
#pragma once

#include <atomic>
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

}  // namespace guardian_core
