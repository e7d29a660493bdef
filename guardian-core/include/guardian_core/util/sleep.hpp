// The one cancellable sleep: a steady timer on the caller's executor.
#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>

namespace guardian_core {

// Suspends the calling coroutine for `duration`. Cancelling the caller ends the wait at once with
// operation_aborted (see `is_cancellation`).
boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);

}  // namespace guardian_core
