// Long-running tasks that can be aborted: the coroutine runs on its own strand (or on a loop that one thread
// runs, which is serial already), and abort() asks it to deliver a terminal cancellation to whatever the task
// is waiting on. Aborting never waits for the task to end, and tasks the aborted task spawned itself run on.
// A task aborted before its executor got to start it never starts.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace guardian_core {

// What the executor a task is given runs on: a pool (the task gets a strand of it) or a loop that one thread
// runs alone (the task runs on it as it is; a strand there would only add a lock to every resumption).
enum class TaskExecutor { Shared, Serial };

class TaskHandle {
 public:
  TaskHandle() = default;

  // Requests cancellation; returns at once. Safe to call from any thread, more than once, or after the end.
  void abort() const;
  // True once the coroutine has returned or thrown.
  bool finished() const;
  // Waits until the task has finished or `limit` has passed, whichever comes first; true when it finished.
  // The caller's executor must run one handler at a time (a worker's loop, a strand).
  boost::asio::awaitable<bool> wait_finished(std::chrono::steady_clock::duration limit) const;

  struct State;

 private:
  friend TaskHandle spawn_task(const boost::asio::any_io_executor&, boost::asio::awaitable<void>, std::string,
                               TaskExecutor);
  explicit TaskHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Starts `task` on `executor` (on a new strand of it, when shared). An exception that escapes the task (other
// than its own cancellation) is logged at ERROR with the task's name; nothing restarts it.
TaskHandle spawn_task(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task,
                      std::string name, TaskExecutor kind = TaskExecutor::Shared);

}  // namespace guardian_core
