// brivane-daemon: the per-user guardian daemon and its command-line tool.
#include <csignal>
#include <cstdio>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include "cli/app.hpp"
#include "guardian_core/util/error.hpp"

int main(int argc, char** argv) {
  // Writes to a closed peer must fail with EPIPE, never end the process.
  std::signal(SIGPIPE, SIG_IGN);

  std::exception_ptr failure;
  int status = 0;
  try {
    boost::asio::io_context runtime;
    auto work = boost::asio::make_work_guard(runtime);
    std::vector<std::thread> workers;
    try {
      unsigned count = brivane::worker_thread_count();
      for (unsigned i = 0; i < count; ++i) workers.emplace_back([&runtime] { runtime.run(); });
    } catch (...) {
      runtime.stop();
      for (auto& t : workers) t.join();
      guardian_core::rethrow_with_context("Failed to build the daemon's asynchronous runtime");
    }
    auto result = boost::asio::co_spawn(runtime, brivane::async_main(argc, argv), boost::asio::use_future);
    try {
      status = result.get();
    } catch (...) {
      failure = std::current_exception();
    }
    // Dropping the runtime cancels every task still running.
    work.reset();
    runtime.stop();
    for (auto& t : workers) t.join();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    std::string report = guardian_core::format_error_report(guardian_core::error_chain(failure));
    std::fputs(report.c_str(), stderr);
    return 1;
  }
  return status;
}
