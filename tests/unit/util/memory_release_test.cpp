#include <gtest/gtest.h>

#include <atomic>
#include <optional>

#include "eventually.hpp"
#include "freed_heap.hpp"
#include "guardian_core/util/memory_release.hpp"

namespace {

// After a large answer the freed pages go back to the system shortly, without the caller waiting for it.
TEST(ReleaseMemoryAfter, ALargeBufferGivesTheFreedPagesBackSoon) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator keeps freed memory in quarantine";
#else
  testing_support::FreedHeap freed(64);
  const long held = testing_support::resident_kib();
  { const guardian_core::ReleaseMemoryAfter release(guardian_core::kLargeBufferBytes); }
  EXPECT_TRUE(testing_support::eventually([&] { return testing_support::resident_kib() < held - 32 * 1024; }))
      << "held " << held << " KiB, now " << testing_support::resident_kib() << " KiB";
#endif
}

// A registered cache is dropped by the release that a large buffer asks for, and no more once it is gone.
TEST(ReleaseMemoryAfter, RegisteredCachesAreDroppedWhileTheyExist) {
  std::atomic<int> drops{0};
  std::optional<guardian_core::CacheRelease> cache;
  cache.emplace([&] { ++drops; });
  guardian_core::release_memory_after(guardian_core::kLargeBufferBytes);
  EXPECT_TRUE(testing_support::eventually([&] { return drops > 0; }));
  cache.reset();
  const int seen = drops;
  guardian_core::drop_released_caches();
  EXPECT_EQ(drops, seen);
}

}  // namespace
