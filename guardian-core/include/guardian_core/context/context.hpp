// The shared state every guardian task holds a copy of: the base folder, the event store, the guardian
// configuration, the lifecycle phase, what the adapter knows about the gateway link, when the gateway last
// started and the wake that its first healthy answer gives the client's backoff.
//
// Locks: `store` locks itself around each statement; the other three members sit behind reader-writer locks.
// They are plain std::shared_mutex rather than coroutine-aware locks because every section that holds one is
// short and never suspends: nobody co_awaits while holding a `Shared` lock (that is the rule that keeps a worker
// thread from ever blocking on a lock held by a suspended task). A task that needs several takes them in the
// order config, phase, adapter_state, store.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include "guardian_core/config/guardian_config.hpp"
#include "guardian_core/store/store.hpp"
#include "guardian_core/util/types.hpp"

namespace guardian_core {

// A value shared between tasks. REQUIRES: the callbacks never suspend (no co_await inside).
template <typename T>
class Shared {
 public:
  explicit Shared(T value) : value_(std::move(value)) {}
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  // Calls f(const T&) under the shared lock and returns its result.
  template <typename F>
  decltype(auto) read(F&& f) const {
    std::shared_lock lock(mutex_);
    return std::forward<F>(f)(static_cast<const T&>(value_));
  }

  // Calls f(T&) under the exclusive lock and returns its result.
  template <typename F>
  decltype(auto) write(F&& f) {
    std::unique_lock lock(mutex_);
    return std::forward<F>(f)(value_);
  }

  T get() const {
    std::shared_lock lock(mutex_);
    return value_;
  }

  void set(T value) {
    std::unique_lock lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::shared_mutex mutex_;
  T value_;
};

// What the adapter publishes about the gateway link.
struct AdapterState {
  std::optional<std::uint32_t> gateway_pid;
  std::optional<std::uint16_t> gateway_port;
  bool ws_connected = false;
  bool read_only = false;
  std::optional<std::string> protocol_version;
};

// When the daemon last (re)started the gateway, so that a gateway still coming up is not taken for a hung one.
// Written by the daemon run, read by the health scheduler; safe to use from any thread.
class GatewayStarts {
 public:
  using Clock = std::chrono::steady_clock;

  // A restart is under way (the gateway is being stopped or started): it counts as starting until started()
  // or start_failed().
  void restarting() {
    std::lock_guard lock(mutex_);
    restarting_ = true;
  }
  // The gateway was started at `at`.
  void started(Clock::time_point at = Clock::now()) {
    std::lock_guard lock(mutex_);
    restarting_ = false;
    last_start_ = at;
  }
  // A restart ended without a gateway; the previous start time stays.
  void start_failed() {
    std::lock_guard lock(mutex_);
    restarting_ = false;
  }
  // True while a restart is under way or for `grace` after the last start; false before any start.
  bool starting(Clock::duration grace, Clock::time_point now = Clock::now()) const {
    std::lock_guard lock(mutex_);
    return restarting_ || (last_start_ && now - *last_start_ < grace);
  }

 private:
  mutable std::mutex mutex_;
  bool restarting_ = false;
  std::optional<Clock::time_point> last_start_;
};

// Lets the daemon's watchdog of the gateway end the WebSocket client's backoff wait: once a gateway the daemon
// has just (re)started answers its first healthy /health, the steps the backoff took while the port was still
// closed should not hold back the next try. Safe to use from any thread.
//
// A wake ends the wait in progress. One that comes while no wait is (an attempt is under way, perhaps failing)
// is kept, and the next wait then does not begin. It belongs to one start and to a client not signed in: it is
// dropped when the client signs in, ignored while it stays signed in, and dropped when the gateway is started
// again, so that a later, unrelated backoff keeps its length.
class ConnectWake {
 public:
  // The watchdog: the gateway of this start has answered healthy for the first time.
  void gateway_ready() {
    std::lock_guard lock(mutex_);
    if (signed_in_) return;
    if (!waiter_) {
      kept_ = true;
      return;
    }
    woken_ = true;
    // Under the lock, so that it cannot run once end_wait has returned (the waiter's loop may be gone then).
    std::exchange(waiter_, nullptr)();
  }
  // The daemon: the gateway is being started again; a wake kept for the start before is void.
  void gateway_starting() {
    std::lock_guard lock(mutex_);
    kept_ = false;
  }
  // The client: signed in, and the session that signed in has ended.
  void signed_in() {
    std::lock_guard lock(mutex_);
    signed_in_ = true;
    kept_ = false;
  }
  void signed_out() {
    std::lock_guard lock(mutex_);
    signed_in_ = false;
  }
  // The client: a wait is to begin. `wake` ends it early; it is called at most once, from any thread, under this
  // object's lock, so it must only hand the end over to the waiter's own loop. False when a wake was kept: the
  // wait does not begin (the kept wake is used up).
  bool begin_wait(std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    woken_ = false;
    if (std::exchange(kept_, false)) return false;
    waiter_ = std::move(wake);
    return true;
  }
  // The wait has ended, however; true when a wake ended it.
  bool end_wait() {
    std::lock_guard lock(mutex_);
    waiter_ = nullptr;
    return std::exchange(woken_, false);
  }

 private:
  std::mutex mutex_;
  bool signed_in_ = false;
  bool kept_ = false;
  bool woken_ = false;
  std::function<void()> waiter_;
};

// Copies share the six shared members; only `base_dir` is copied by value.
struct GuardianContext {
  std::filesystem::path base_dir;
  std::shared_ptr<EventStore> store;
  std::shared_ptr<Shared<GuardianConfig>> config;
  std::shared_ptr<Shared<LifecyclePhase>> phase;
  std::shared_ptr<Shared<AdapterState>> adapter_state;
  std::shared_ptr<GatewayStarts> gateway_starts;
  std::shared_ptr<ConnectWake> connect_wake;

  // The context the daemon start builds: phase Init, an empty adapter state, no gateway start yet.
  static GuardianContext create(std::filesystem::path base_dir, std::shared_ptr<EventStore> store,
                                GuardianConfig config) {
    return GuardianContext{std::move(base_dir),
                           std::move(store),
                           std::make_shared<Shared<GuardianConfig>>(std::move(config)),
                           std::make_shared<Shared<LifecyclePhase>>(LifecyclePhase::Init),
                           std::make_shared<Shared<AdapterState>>(AdapterState{}),
                           std::make_shared<GatewayStarts>(),
                           std::make_shared<ConnectWake>()};
  }
};

}  // namespace guardian_core
