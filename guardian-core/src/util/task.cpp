#include "guardian_core/util/task.hpp"

#include <atomic>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include "guardian_core/util/error.hpp"
#include "guardian_core/util/log.hpp"

namespace guardian_core {

namespace asio = boost::asio;

struct TaskHandle::State {
  explicit State(asio::any_io_executor e) : executor(std::move(e)) {}
  // The task's strand, or the serial loop it runs on.
  asio::any_io_executor executor;
  // Only touched on that executor: cancellation signals are not thread-safe.
  asio::cancellation_signal signal;
  std::atomic<bool> finished{false};
};

void TaskHandle::abort() const {
  if (!state_) return;
  asio::post(state_->executor, [state = state_] {
    if (!state->finished.load()) state->signal.emit(asio::cancellation_type::terminal);
  });
}

bool TaskHandle::finished() const { return state_ && state_->finished.load(); }

TaskHandle spawn_task(const asio::any_io_executor& executor, asio::awaitable<void> task, std::string name,
                      TaskExecutor kind) {
  auto state = std::make_shared<TaskHandle::State>(
      kind == TaskExecutor::Serial ? executor : asio::any_io_executor(asio::make_strand(executor)));
  asio::co_spawn(state->executor, std::move(task),
                 asio::bind_cancellation_slot(state->signal.slot(), [state, name = std::move(name)](std::exception_ptr e) {
                   state->finished.store(true);
                   if (!e || is_cancellation(e)) return;
                   try {
                     std::rethrow_exception(e);
                   } catch (const std::exception& error) {
                     LOG_ERROR("guardian_core::task", "Task failed", {"task", name}, {"error", error_text(error)});
                   } catch (...) {
                     LOG_ERROR("guardian_core::task", "Task failed", {"task", name}, {"error", "unknown error"});
                   }
                 }));
  return TaskHandle(std::move(state));
}

}  // namespace guardian_core
