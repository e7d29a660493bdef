#include "guardian_core/util/memory_release.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "guardian_core/platform/process_resources.hpp"

namespace guardian_core {
namespace {

// Long enough for the caller to drop what it still holds of the large buffer (its reply, the parsed message),
// short enough that the memory is back within a moment.
constexpr auto kSettle = std::chrono::milliseconds(100);

// The caches that give their memory back; held while their `drop` runs, so that none goes meanwhile.
std::mutex& caches_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::vector<CacheRelease*>& caches() {
  static std::vector<CacheRelease*> registered;
  return registered;
}

// Started on the first large buffer, so that a process that never has one runs no such thread.
class Releaser {
 public:
  Releaser()
      : thread_([this](std::stop_token stop) {
          ::pthread_setname_np(::pthread_self(), "memory-release");
          run(stop);
        }) {}

  void request() {
    {
      std::lock_guard lock(mutex_);
      if (pending_) return;
      pending_ = true;
    }
    wake_.notify_one();
  }

 private:
  void run(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (wake_.wait(lock, stop, [&] { return pending_; })) {
      // Requests meanwhile are served by this release.
      if (wake_.wait_for(lock, stop, kSettle, [] { return false; }) || stop.stop_requested()) break;
      pending_ = false;
      lock.unlock();
      drop_released_caches();
      release_free_memory();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable_any wake_;
  bool pending_ = false;
  std::jthread thread_;  // last: started once everything above exists
};

}  // namespace

CacheRelease::CacheRelease(std::function<void()> drop) : drop_(std::move(drop)) {
  std::lock_guard lock(caches_mutex());
  caches().push_back(this);
}

CacheRelease::~CacheRelease() {
  std::lock_guard lock(caches_mutex());
  std::erase(caches(), this);
}

void drop_released_caches() noexcept {
  std::lock_guard lock(caches_mutex());
  for (CacheRelease* cache : caches()) cache->drop_();
}

void release_memory_after(std::size_t bytes) noexcept {
  if (bytes < kLargeBufferBytes) return;
  try {
    static Releaser releaser;
    releaser.request();
  } catch (const std::exception&) {
    // No thread could be started: the memory stays with the allocator, as it would have anyway.
  }
}

}  // namespace guardian_core
