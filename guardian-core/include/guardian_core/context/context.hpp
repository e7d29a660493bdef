// The shared state every guardian task holds a copy of: the base folder, the event store, the guardian
// configuration, the lifecycle phase and what the adapter knows about the gateway link.
//
// Locks: `store` locks itself around each statement; the other three members sit behind reader-writer locks.
// They are plain std::shared_mutex rather than coroutine-aware locks because every section that holds one is
// short and never suspends: nobody co_awaits while holding a `Shared` lock (that is the rule that keeps a worker
// thread from ever blocking on a lock held by a suspended task). A task that needs several takes them in the
// order config, phase, adapter_state, store.
#pragma once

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

// Copies share the four members; only `base_dir` is copied by value.
struct GuardianContext {
  std::filesystem::path base_dir;
  std::shared_ptr<EventStore> store;
  std::shared_ptr<Shared<GuardianConfig>> config;
  std::shared_ptr<Shared<LifecyclePhase>> phase;
  std::shared_ptr<Shared<AdapterState>> adapter_state;

  // The context the daemon start builds: phase Init, an empty adapter state.
  static GuardianContext create(std::filesystem::path base_dir, std::shared_ptr<EventStore> store,
                                GuardianConfig config) {
    return GuardianContext{std::move(base_dir), std::move(store),
                           std::make_shared<Shared<GuardianConfig>>(std::move(config)),
                           std::make_shared<Shared<LifecyclePhase>>(LifecyclePhase::Init),
                           std::make_shared<Shared<AdapterState>>(AdapterState{})};
  }
};

}  // namespace guardian_core
