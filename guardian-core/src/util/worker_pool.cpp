#include "guardian_core/util/worker_pool.hpp"

#include <pthread.h>

#include <string>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>

namespace guardian_core {

namespace asio = boost::asio;

namespace {

// Marks a worker's event loop as one of a pool's, so that code holding only an executor can find the pool.
class PoolMember : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit PoolMember(asio::execution_context& context) : service(context) {}
  WorkerPool* pool = nullptr;

 private:
  void shutdown() override {}
};

}  // namespace

WorkerPool::WorkerPool(unsigned threads) {
  if (threads == 0) threads = 1;
  contexts_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    // One thread per loop: the hint lets Asio take its single-thread fast paths (it still locks, so other
    // threads may post to it).
    auto context = std::make_unique<asio::io_context>(1);
    asio::use_service<PoolMember>(static_cast<asio::execution_context&>(*context)).pool = this;
    contexts_.push_back(std::move(context));
  }
  threads_.reserve(threads);
  try {
    for (unsigned i = 0; i < threads; ++i) {
      threads_.emplace_back([context = contexts_[i].get(), i] {
        const std::string name = "worker-" + std::to_string(i);
        ::pthread_setname_np(::pthread_self(), name.c_str());
        auto work = asio::make_work_guard(*context);
        context->run();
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

asio::any_io_executor next_worker_executor(const asio::any_io_executor& executor) {
  asio::execution_context& context = asio::query(executor, asio::execution::context);
  if (asio::has_service<PoolMember>(context)) return asio::use_service<PoolMember>(context).pool->next();
  return asio::make_strand(executor);
}

}  // namespace guardian_core
