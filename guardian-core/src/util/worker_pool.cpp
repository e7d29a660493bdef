#include "guardian_core/util/worker_pool.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <string>
#include <utility>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>

namespace guardian_core {

namespace asio = boost::asio;

// Threads for blocking work (outside tools, long store operations) beside a pool's workers. On destruction
// what runs is waited for and what has not begun is dropped with the loop.
class BlockingPool {
 public:
  BlockingPool() : guard_(asio::make_work_guard(io_)) {
    try {
      for (unsigned i = 0; i < kThreads; ++i) {
        threads_.emplace_back([this, i] {
          const std::string name = "blocking-" + std::to_string(i);
          ::pthread_setname_np(::pthread_self(), name.c_str());
          io_.run();
        });
      }
    } catch (...) {
      stop_and_join();
      throw;
    }
  }
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  ~BlockingPool() { stop_and_join(); }

  asio::io_context& io() { return io_; }

 private:
  // Enough for the tools that run side by side in practice (a pack install, an adapter lookup, a few hatchery
  // calls); further work queues.
  static constexpr unsigned kThreads = 4;

  void stop_and_join() noexcept {
    guard_.reset();
    io_.stop();
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

void PollWindow::waited(Duration waited) noexcept {
  if (waited <= length_) return;  // the window covered it
  if (waited > kLongest) {
    length_ /= 2;
    if (length_ < kFirst) length_ = Duration::zero();
  } else {
    length_ = std::min(std::max(length_ * 2, kFirst), kLongest);
  }
}

namespace {

using PollClock = std::chrono::steady_clock;

// What a worker thread knows of itself: its loop, and how much of the work it handed to the blocking threads
// is still away.
struct WorkerThread {
  asio::execution_context* loop = nullptr;
  unsigned blocking_out = 0;
};
thread_local WorkerThread this_worker;

// Holds the pool's one turn to look for events, while it has it.
class LookingTurn {
 public:
  explicit LookingTurn(std::atomic<bool>& looking) : looking_(looking) {
    bool free = false;
    held_ = looking_.compare_exchange_strong(free, true, std::memory_order_acquire);
  }
  LookingTurn(const LookingTurn&) = delete;
  LookingTurn& operator=(const LookingTurn&) = delete;
  ~LookingTurn() {
    if (held_) looking_.store(false, std::memory_order_release);
  }
  bool held() const noexcept { return held_; }

 private:
  std::atomic<bool>& looking_;
  bool held_ = false;
};

// Runs `loop` until it is stopped. After each event the worker looks for the next one for the poll window
// before it sleeps, yielding its CPU between looks to anything else that is ready to run there. It does not
// look while work it handed to the blocking threads is away (that work may need this CPU), nor while another
// worker of the pool looks (`looking`): the pool never keeps more than one CPU busy by looking.
void run_worker(asio::io_context& loop, std::atomic<bool>& looking) {
  this_worker.loop = &loop;
  PollWindow window;
  for (;;) {
    const PollClock::time_point idle_since = PollClock::now();
    if (window.length() > PollWindow::Duration::zero() && this_worker.blocking_out == 0) {
      LookingTurn turn(looking);
      if (turn.held()) {
        const PollClock::time_point until = idle_since + window.length();
        PollClock::time_point looked = idle_since;
        bool found = false;
        for (;;) {
          found = loop.poll() > 0;
          if (loop.stopped()) return;
          if (found) break;
          ::sched_yield();
          looked = PollClock::now();
          if (looked >= until) break;
        }
        if (found) {
          window.waited(looked - idle_since);
          continue;
        }
      }
    }
    // A wait that ends in sleep is measured with the handler that ended it: a long handler counts as a long
    // wait, and a worker whose handlers run long gains little from looking sooner.
    if (loop.run_one() == 0) return;
    window.waited(PollClock::now() - idle_since);
  }
}

// A worker's event loop. Its shutdown (dropping what is queued or pending on it) is reachable on its own, apart
// from the destruction of its services, so that a pool can drop every loop's work before any loop goes.
class WorkerLoop : public asio::io_context {
 public:
  WorkerLoop() : io_context(1) {}  // one thread per loop
  using asio::io_context::shutdown;
};

// Marks a worker's event loop as one of a pool's, so that code holding only an executor can find the pool.
class PoolMember : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit PoolMember(asio::execution_context& context) : service(context) {}
  WorkerPool* pool = nullptr;

 private:
  void shutdown() override {}
};

// The pool whose worker runs `executor`, or null.
WorkerPool* pool_of(const asio::any_io_executor& executor) {
  asio::execution_context& context = asio::query(executor, asio::execution::context);
  return asio::has_service<PoolMember>(context) ? asio::use_service<PoolMember>(context).pool : nullptr;
}

}  // namespace

WorkerPool::WorkerPool(unsigned threads) {
  if (threads == 0) threads = 1;
  contexts_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    // One thread per loop: the hint lets Asio take its single-thread fast paths (it still locks, so other
    // threads may post to it).
    std::unique_ptr<asio::io_context> context = std::make_unique<WorkerLoop>();
    asio::use_service<PoolMember>(static_cast<asio::execution_context&>(*context)).pool = this;
    contexts_.push_back(std::move(context));
  }
  threads_.reserve(threads);
  try {
    for (unsigned i = 0; i < threads; ++i) {
      threads_.emplace_back([this, context = contexts_[i].get(), i] {
        const std::string name = "worker-" + std::to_string(i);
        ::pthread_setname_np(::pthread_self(), name.c_str());
        auto work = asio::make_work_guard(*context);
        run_worker(*context, looking_);
      });
    }
  } catch (...) {
    stop();
    join();
    throw;
  }
}

WorkerPool::~WorkerPool() {
  stop();
  join();
  // Work finishing on the blocking threads reports to a worker's loop: the loops must outlast it.
  blocking_.reset();
  // Dropping a task can destroy what it held of another worker's loop (a channel, a timer): every loop drops
  // its work first, and only then do the loops go.
  for (auto& context : contexts_) static_cast<WorkerLoop&>(*context).shutdown();
  contexts_.clear();
}

asio::io_context& WorkerPool::blocking() {
  std::call_once(blocking_started_, [this] { blocking_ = std::make_unique<BlockingPool>(); });
  return blocking_->io();
}

asio::any_io_executor WorkerPool::executor(unsigned index) const { return contexts_.at(index)->get_executor(); }

asio::any_io_executor WorkerPool::next() {
  const unsigned index = turn_.fetch_add(1, std::memory_order_relaxed) % size();
  return contexts_[index]->get_executor();
}

void WorkerPool::stop() noexcept {
  for (auto& context : contexts_) context->stop();
}

void WorkerPool::join() noexcept {
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

namespace detail {

unsigned* count_blocking_work(const asio::any_io_executor& executor) {
  if (this_worker.loop == nullptr || &asio::query(executor, asio::execution::context) != this_worker.loop) {
    return nullptr;
  }
  ++this_worker.blocking_out;
  return &this_worker.blocking_out;
}

}  // namespace detail

asio::any_io_executor next_worker_executor(const asio::any_io_executor& executor) {
  if (WorkerPool* pool = pool_of(executor)) return pool->next();
  return asio::make_strand(executor);
}

asio::io_context& blocking_context_for(const asio::any_io_executor& executor) {
  if (WorkerPool* pool = pool_of(executor)) return pool->blocking();
  static BlockingPool shared;
  return shared.io();
}

}  // namespace guardian_core
