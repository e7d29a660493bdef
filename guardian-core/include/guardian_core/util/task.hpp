// Long-running tasks that can be aborted: the coroutine runs on its own strand, and abort() asks that strand to
// deliver a terminal cancellation to whatever the task is waiting on. Aborting never waits for the task to end,
// and tasks the aborted task spawned itself run on.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace guardian_core {

class TaskHandle {
 public:
  TaskHandle() = default;

  // Requests cancellation; returns at once. Safe to call from any thread, more than once, or after the end.
  void abort() const;
  // True once the coroutine has returned or thrown.
  bool finished() const;

  struct State;

 private:
  friend TaskHandle spawn_task(const boost::asio::any_io_executor&, boost::asio::awaitable<void>, std::string);
  explicit TaskHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Starts `task` on a new strand of `executor`. An exception that escapes the task (other than its own
// cancellation) is logged at ERROR with the task's name; nothing restarts it.
TaskHandle spawn_task(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task,
                      std::string name);

}  // namespace guardian_core
