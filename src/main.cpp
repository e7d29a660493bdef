// brivane-daemon: the per-user guardian daemon and its command-line tool.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "cli/app.hpp"
#include "guardian_core/adapter/adapter.hpp"
#include "guardian_core/util/error.hpp"
#include "guardian_core/util/worker_pool.hpp"

int main(int argc, char** argv) {
  // Writes to a closed peer must fail with EPIPE, never end the process.
  std::signal(SIGPIPE, SIG_IGN);

  std::exception_ptr failure;
  int status = 0;
  try {
    std::optional<guardian_core::WorkerPool> runtime;
    try {
      runtime.emplace(brivane::worker_thread_count());
    } catch (...) {
      guardian_core::rethrow_with_context("Failed to build the daemon's asynchronous runtime");
    }
    auto result = boost::asio::co_spawn(runtime->executor(0), brivane::async_main(argc, argv),
                                        boost::asio::use_future);
    try {
      status = result.get();
    } catch (...) {
      failure = std::current_exception();
    }
    // Dropping the runtime cancels every task still running.
    runtime.reset();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    std::string report = guardian_core::format_error_report(guardian_core::error_chain(failure));
    std::fputs(report.c_str(), stderr);
    status = 1;
  }
  // A thread the daemon's stop let go (the adapter's, cut off in a huge frame) may still be at work: the
  // process ends under it, as at a kill, without running the static destructors it may be using.
  if (guardian_core::AdapterLoop::threads_let_go_running() != 0) {
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}
