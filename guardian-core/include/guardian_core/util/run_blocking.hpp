// Blocking work (an outside tool such as `tar`, `lsof`, `ps` or `openclaw`, a long store operation) runs on a
// small pool of threads of its own, named "blocking", while the awaiting coroutine is suspended; the caller
// resumes on its own executor afterwards. So a long tool run holds up only the task that waits for it, never
// an I/O thread that other connections share.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace guardian_core {

namespace detail {
// Runs `work` on the pool and completes on the caller's executor. `work` never throws.
boost::asio::awaitable<void> run_on_blocking_pool(std::function<void()> work);
}  // namespace detail

// Runs `fn()` on the blocking pool and returns its result, or rethrows what it threw. The work cannot be
// interrupted: a caller cancelled meanwhile still waits for it to finish, since `fn` may use the caller's
// state.
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F fn) {
  using Result = std::invoke_result_t<F&>;
  std::exception_ptr error;
  // Each piece of work is named before it is awaited: g++ 12 destroys temporaries of a co_await expression
  // twice.
  if constexpr (std::is_void_v<Result>) {
    std::function<void()> work = [&] {
      try {
        fn();
      } catch (...) {
        error = std::current_exception();
      }
    };
    co_await detail::run_on_blocking_pool(std::move(work));
    if (error) std::rethrow_exception(error);
  } else {
    std::optional<Result> result;
    std::function<void()> work = [&] {
      try {
        result.emplace(fn());
      } catch (...) {
        error = std::current_exception();
      }
    };
    co_await detail::run_on_blocking_pool(std::move(work));
    if (error) std::rethrow_exception(error);
    co_return std::move(*result);
  }
}

}  // namespace guardian_core
