// The gateway adapter: finds the gateway on the configured port once, records its process and port in the
// adapter state, starts the WebSocket client that signs in and keeps the link, and steps the lifecycle phase
// through Discovering, Connecting and Guarding.
#pragma once

#include <chrono>
#include <memory>
#include <thread>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "guardian_core/context/context.hpp"

namespace boost::asio {
class io_context;
}

namespace guardian_core {

// The adapter's own event loop on a thread of its own, named "adapter". The gateway session, its frame
// handling and its store writes run there, so that a gateway flooding events or answering with a huge list
// holds up only the adapter, never a worker that serves guardian.sock.
class AdapterLoop {
 public:
  // Throws std::system_error when the thread cannot be started.
  AdapterLoop();
  AdapterLoop(const AdapterLoop&) = delete;
  AdapterLoop& operator=(const AdapterLoop&) = delete;
  // Stops the loop and joins its thread, which drops the work left on it (the WebSocket client among it).
  ~AdapterLoop();

  // Stops the loop and joins its thread, so that nothing of the adapter runs any more; what is left on it is
  // dropped with the loop. Waits for a step in progress (the `lsof` lookup, a large frame being parsed) to
  // end. Idempotent.
  // REQUIRES: no task handle of this loop outlives the call (a handle's strand belongs to the loop).
  void stop();
  // The same, waiting no longer than `limit`; whether the thread ended. A thread still in one long step then is
  // let go: it ends once the step is over, dropping the loop's work, and nobody waits for it. Until it has
  // ended the process must not run its static destructors under it (threads_let_go_running).
  bool stop(std::chrono::steady_clock::duration limit);

  boost::asio::any_io_executor executor() const;

  // How many threads of loops stopped with a limit are let go and still running.
  static unsigned threads_let_go_running() noexcept;

 private:
  struct End;

  boost::asio::io_context* io_ = nullptr;  // owned by the thread, which ends it once stopped
  std::shared_ptr<End> end_;               // shared with the thread, which marks it as it ends
  std::thread thread_;
};

// The adapter task's body. Never fails; returns only once the WebSocket client task has ended (which it does
// not in normal operation). Aborting it leaves the client task running. The client runs on the adapter's
// executor, and the `lsof` lookup blocks it: start it on an AdapterLoop.
boost::asio::awaitable<void> run_adapter(GuardianContext context);

}  // namespace guardian_core
