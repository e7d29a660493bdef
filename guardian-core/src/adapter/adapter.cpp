#include "guardian_core/adapter/adapter.hpp"

#include <pthread.h>

#include <condition_variable>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "adapter/discovery.hpp"
#include "adapter/loop_stopping.hpp"
#include "adapter/ws_client.hpp"
#include "guardian_core/util/log.hpp"
#include "guardian_core/util/task.hpp"

namespace guardian_core {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

constexpr std::string_view kAdapterTarget = "guardian_core::adapter";
// A loopback connection is accepted or refused at once; the bound only guards against a filtered port.
constexpr std::chrono::seconds kProbeTimeout{5};
constexpr std::chrono::seconds kGuardingDelay{2};
constexpr std::chrono::seconds kClientPoll{5};

asio::awaitable<bool> probe(std::uint16_t port) {
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  stream.expires_after(kProbeTimeout);
  asio::ip::tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  auto [ec] = co_await stream.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
  boost::system::error_code ignored;
  stream.socket().close(ignored);
  co_return !ec;
}

struct Discovered {
  std::uint32_t pid;
  std::uint16_t port;
};

asio::awaitable<std::optional<Discovered>> discover(std::uint16_t port) {
  // Each co_await in a statement of its own: g++ 12 miscompiles one inside a condition.
  const bool first = co_await probe(port);
  if (first) {
    LOG_INFO(kAdapterTarget, "Found existing Gateway on port", {"port", port});
  } else {
    const bool second = co_await probe(port);
    if (!second) {
      LOG_WARN(kAdapterTarget, "No Gateway found on port — WS loop will retry", {"port", port});
      co_return std::nullopt;
    }
    LOG_INFO(kAdapterTarget, "Found Gateway on 127.0.0.1", {"port", port});
  }
  // `lsof` blocks the adapter's own thread, before the client that shares it has started.
  const std::optional<std::uint32_t> pid = adapter::find_port_pid(port);
  co_return Discovered{pid.value_or(0), port};
}

// The loop the calling thread runs, when it is the adapter's.
thread_local const asio::io_context* adapter_loop_of_thread = nullptr;
// The flag of a thread that works for that loop.
thread_local const std::atomic<bool>* stopping_flag_of_thread = nullptr;

}  // namespace

bool adapter::loop_stopping() noexcept {
  if (stopping_flag_of_thread != nullptr) return stopping_flag_of_thread->load(std::memory_order_relaxed);
  return adapter_loop_of_thread != nullptr && adapter_loop_of_thread->stopped();
}

void adapter::set_thread_stopping_flag(const std::atomic<bool>* flag) noexcept { stopping_flag_of_thread = flag; }

namespace {
std::atomic<unsigned> g_let_go_running{0};
}  // namespace

struct AdapterLoop::End {
  std::mutex mutex;
  std::condition_variable ended_cv;
  bool ended = false;
  bool let_go = false;
};

AdapterLoop::AdapterLoop() : end_(std::make_shared<End>()) {
  auto io = std::make_unique<asio::io_context>(1);
  io_ = io.get();
  thread_ = std::thread([io = std::move(io), end = end_]() mutable {
    ::pthread_setname_np(::pthread_self(), "adapter");
    adapter_loop_of_thread = io.get();
    {
      auto work = asio::make_work_guard(*io);
      io->run();
    }
    // The work left on the loop is dropped here, on the loop's own thread: what a coroutine suspended there
    // holds (the live session's frame writer, which is stopped and joined) ends on the thread that used it.
    adapter_loop_of_thread = nullptr;
    io.reset();
    std::lock_guard lock(end->mutex);
    end->ended = true;
    if (end->let_go) g_let_go_running.fetch_sub(1);
    end->ended_cv.notify_all();
  });
}

AdapterLoop::~AdapterLoop() { stop(); }

void AdapterLoop::stop() {
  if (!thread_.joinable()) return;
  io_->stop();
  thread_.join();
}

bool AdapterLoop::stop(std::chrono::steady_clock::duration limit) {
  if (!thread_.joinable()) return true;
  io_->stop();
  {
    std::unique_lock lock(end_->mutex);
    if (!end_->ended_cv.wait_for(lock, limit, [&] { return end_->ended; })) {
      // Counted before the thread can see it let go, under the lock it takes to end.
      end_->let_go = true;
      g_let_go_running.fetch_add(1);
      thread_.detach();
      return false;
    }
  }
  thread_.join();
  return true;
}

unsigned AdapterLoop::threads_let_go_running() noexcept { return g_let_go_running.load(); }

asio::any_io_executor AdapterLoop::executor() const { return io_->get_executor(); }

asio::awaitable<void> run_adapter(GuardianContext context) {
  LOG_INFO(kAdapterTarget, "Adapter starting");
  context.phase->set(LifecyclePhase::Discovering);
  const std::uint16_t port = context.config->read([](const GuardianConfig& config) { return config.ws.port; });

  const std::optional<Discovered> found = co_await discover(port);
  if (found) {
    LOG_INFO(kAdapterTarget, "Gateway discovered", {"pid", found->pid}, {"port", found->port});
    context.adapter_state->write([&](AdapterState& state) {
      state.gateway_pid = found->pid;
      state.gateway_port = found->port;
    });
  } else {
    LOG_WARN(kAdapterTarget, "No Gateway discovered yet — will retry via WS connect loop");
  }

  context.phase->set(LifecyclePhase::Connecting);
  auto executor = co_await asio::this_coro::executor;
  // The adapter's loop is run by its own thread alone.
  TaskHandle client = spawn_task(executor, adapter::run_ws_client(context), "ws_client", TaskExecutor::Serial);

  asio::steady_timer timer(executor);
  timer.expires_after(kGuardingDelay);
  co_await timer.async_wait(asio::use_awaitable);
  context.phase->set(LifecyclePhase::Guarding);
  LOG_INFO(kAdapterTarget, "Adapter running in Guarding mode");

  while (!client.finished()) {
    timer.expires_after(kClientPoll);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace guardian_core
