// Handing memory back to the system after a large answer or a large message from the gateway. The allocator
// keeps what a large buffer freed for later use, so the daemon would stay at its peak size for good; once such a
// buffer is gone, its pages are given back.
#pragma once

#include <cstddef>
#include <functional>

namespace guardian_core {

// From this size on an answer or a message counts as large.
inline constexpr std::size_t kLargeBufferBytes = 4 * 1024 * 1024;

// When `bytes` (the size of what was just handled) is kLargeBufferBytes or more, the allocator's free memory is
// given back to the system a moment later, on a thread of its own, once the caller has freed its buffers; a
// smaller size does nothing. Returns at once; requests that come close together are served by one release.
void release_memory_after(std::size_t bytes) noexcept;

// Asks for that release when it goes out of scope: declared before the buffers of a message, so that they are
// gone first.
class ReleaseMemoryAfter {
 public:
  explicit ReleaseMemoryAfter(std::size_t bytes) noexcept : bytes_(bytes) {}
  ReleaseMemoryAfter(const ReleaseMemoryAfter&) = delete;
  ReleaseMemoryAfter& operator=(const ReleaseMemoryAfter&) = delete;
  ~ReleaseMemoryAfter() { release_memory_after(bytes_); }

 private:
  std::size_t bytes_;
};

// A cache that gives its memory back with that release: for as long as it exists, `drop` is called on the
// release thread just before the allocator's free memory goes back (a database connection's page cache, say,
// which a large query has filled). `drop` must not throw, and must not create or destroy a CacheRelease.
class CacheRelease {
 public:
  explicit CacheRelease(std::function<void()> drop);
  CacheRelease(const CacheRelease&) = delete;
  CacheRelease& operator=(const CacheRelease&) = delete;
  // Waits for a call of `drop` under way.
  ~CacheRelease();

 private:
  friend void drop_released_caches() noexcept;
  std::function<void()> drop_;
};

// Calls every CacheRelease's `drop`; what the release does first.
void drop_released_caches() noexcept;

}  // namespace guardian_core
