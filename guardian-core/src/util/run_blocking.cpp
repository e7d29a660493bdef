#include "guardian_core/util/run_blocking.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "guardian_core/util/worker_pool.hpp"

namespace guardian_core::detail {

namespace asio = boost::asio;

asio::awaitable<void> run_on_blocking_pool(std::function<void()> work) {
  auto executor = co_await asio::this_coro::executor;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&](auto handler) {
        // The caller's executor keeps counting this as outstanding work, so its run loop cannot end while the
        // work is away on the pool.
        auto tracked = asio::prefer(executor, asio::execution::outstanding_work.tracked);
        asio::io_context& blocking = blocking_context_for(executor);
        unsigned* const away = count_blocking_work(executor);
        asio::post(blocking, [work = std::move(work), handler = std::move(handler), tracked, away]() mutable {
          work();
          // The count of outstanding work travels with the handler and ends on the caller's thread: once the
          // handler is queued the caller may finish and its event loop go, so nothing here may touch the loop
          // after the post.
          const auto target = asio::prefer(tracked, asio::execution::outstanding_work.untracked);
          asio::post(target, [handler = std::move(handler), tracked = std::move(tracked), away]() mutable {
            if (away != nullptr) --*away;
            std::move(handler)();
          });
        });
      },
      asio::use_awaitable);
}

}  // namespace guardian_core::detail
