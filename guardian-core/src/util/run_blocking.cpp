#include "guardian_core/util/run_blocking.hpp"

#include <pthread.h>

#include <string>
#include <thread>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace guardian_core::detail {

namespace asio = boost::asio;

namespace {

// Enough for the tools that run side by side in practice (a pack install, an adapter lookup, a few hatchery
// calls); further work queues.
constexpr unsigned kBlockingThreads = 4;

class BlockingPool {
 public:
  BlockingPool() : guard_(asio::make_work_guard(io_)) {
    for (unsigned i = 0; i < kBlockingThreads; ++i) {
      threads_.emplace_back([this, i] {
        std::string name = "blocking-" + std::to_string(i);
        ::pthread_setname_np(::pthread_self(), name.c_str());
        io_.run();
      });
    }
  }
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  ~BlockingPool() {
    guard_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }

  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

BlockingPool& pool() {
  static BlockingPool instance;
  return instance;
}

}  // namespace

asio::awaitable<void> run_on_blocking_pool(std::function<void()> work) {
  auto executor = co_await asio::this_coro::executor;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&](auto handler) {
        // The caller's executor keeps counting this as outstanding work, so its run loop cannot end while the
        // work is away on the pool.
        auto tracked = asio::prefer(executor, asio::execution::outstanding_work.tracked);
        asio::post(pool().io(), [work = std::move(work), handler = std::move(handler), tracked]() mutable {
          work();
          // The count of outstanding work travels with the handler and ends on the caller's thread: once the
          // handler is queued the caller may finish and its event loop go, so nothing here may touch the loop
          // after the post.
          const auto target = asio::prefer(tracked, asio::execution::outstanding_work.untracked);
          asio::post(target, [handler = std::move(handler), tracked = std::move(tracked)]() mutable {
            std::move(handler)();
          });
        });
      },
      asio::use_awaitable);
}

}  // namespace guardian_core::detail
