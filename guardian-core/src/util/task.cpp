#include "guardian_core/util/task.hpp"

#include <atomic>
#include <mutex>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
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
  std::atomic<bool> aborted{false};
  std::atomic<bool> finished{false};
  // The timers of those waiting for the end, each cancelled on its own executor once the task has finished.
  std::mutex mutex;
  std::vector<std::shared_ptr<asio::steady_timer>> waiting;

  // A timer belongs to its waiter's loop, which may be gone soon after the wait ends: it is handed whole to the
  // cancel posted there, and posted under the mutex, which a waiter takes before its wait can end. So that loop
  // cannot end while a finish still holds one of its timers, and the last reference is dropped on the loop.
  void finish() {
    std::lock_guard lock(mutex);
    finished.store(true);
    for (auto& timer : waiting) {
      const asio::any_io_executor executor = timer->get_executor();
      asio::post(executor, [timer = std::move(timer)] { timer->cancel(); });
    }
    waiting.clear();
  }
};

namespace {

// What a task runs: nothing at all once it was aborted before its executor got to it.
asio::awaitable<void> unless_aborted(std::shared_ptr<TaskHandle::State> state, asio::awaitable<void> task) {
  if (state->aborted.load()) co_return;
  co_await std::move(task);
}

}  // namespace

void TaskHandle::abort() const {
  if (!state_) return;
  state_->aborted.store(true);
  asio::post(state_->executor, [state = state_] {
    if (!state->finished.load()) state->signal.emit(asio::cancellation_type::terminal);
  });
}

bool TaskHandle::finished() const { return state_ && state_->finished.load(); }

asio::awaitable<bool> TaskHandle::wait_finished(std::chrono::steady_clock::duration limit) const {
  if (!state_) co_return true;  // no task, nothing left running
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, limit);
  {
    std::lock_guard lock(state_->mutex);
    if (state_->finished.load()) co_return true;
    state_->waiting.push_back(timer);
  }
  // The cancel is posted to this executor, so it runs only once this wait has begun.
  co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  // Taken also when the task has finished: a finish under way has then posted its cancel here, which this loop
  // runs before it can end.
  bool finished = false;
  {
    std::lock_guard lock(state_->mutex);
    std::erase(state_->waiting, timer);
    finished = state_->finished.load();
  }
  co_return finished;
}

TaskHandle spawn_task(const asio::any_io_executor& executor, asio::awaitable<void> task, std::string name,
                      TaskExecutor kind) {
  auto state = std::make_shared<TaskHandle::State>(
      kind == TaskExecutor::Serial ? executor : asio::any_io_executor(asio::make_strand(executor)));
  asio::co_spawn(state->executor, unless_aborted(state, std::move(task)),
                 asio::bind_cancellation_slot(state->signal.slot(), [state, name = std::move(name)](std::exception_ptr e) {
                   // Logged before those waiting for the end are woken: the task's last line comes before theirs.
                   if (e && !is_cancellation(e)) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& error) {
                       LOG_ERROR("guardian_core::task", "Task failed", {"task", name}, {"error", error_text(error)});
                     } catch (...) {
                       LOG_ERROR("guardian_core::task", "Task failed", {"task", name}, {"error", "unknown error"});
                     }
                   }
                   state->finish();
                 }));
  return TaskHandle(std::move(state));
}

}  // namespace guardian_core
