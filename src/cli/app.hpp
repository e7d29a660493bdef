// The body of the process: parse the command line, set up logging, load the configuration, run the command.
#pragma once

#include <boost/asio/awaitable.hpp>

namespace brivane {

// Returns the process's exit status; a failed command throws its error chain.
boost::asio::awaitable<int> async_main(int argc, const char* const* argv);

// Worker threads of the runtime: BRIVANE_WORKER_THREADS when it holds a positive number, else the number of
// CPUs the process may run on.
unsigned worker_thread_count();

}  // namespace brivane
