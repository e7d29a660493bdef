// The shared state every guardian task holds a copy of: the base folder, the event store, the guardian
// configuration, the lifecycle phase, what the adapter knows about the gateway link and when the gateway last
// started.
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

// Copies share the five shared members; only `base_dir` is copied by value.
struct GuardianContext {
  std::filesystem::path base_dir;
  std::shared_ptr<EventStore> store;
  std::shared_ptr<Shared<GuardianConfig>> config;
  std::shared_ptr<Shared<LifecyclePhase>> phase;
  std::shared_ptr<Shared<AdapterState>> adapter_state;
  std::shared_ptr<GatewayStarts> gateway_starts;

  // The context the daemon start builds: phase Init, an empty adapter state, no gateway start yet.
  static GuardianContext create(std::filesystem::path base_dir, std::shared_ptr<EventStore> store,
                                GuardianConfig config) {
    return GuardianContext{std::move(base_dir),
                           std::move(store),
                           std::make_shared<Shared<GuardianConfig>>(std::move(config)),
                           std::make_shared<Shared<LifecyclePhase>>(LifecyclePhase::Init),
                           std::make_shared<Shared<AdapterState>>(AdapterState{}),
                           std::make_shared<GatewayStarts>()};
  }
};

}  // namespace guardian_core
