#include <gtest/gtest.h>

#include <sched.h>
#include <stdlib.h>

#include <cstring>
#include <thread>
#include <vector>

#include "cli/app.hpp"
#include "freed_heap.hpp"
#include "guardian_core/platform/process_resources.hpp"

namespace {

std::vector<int> cpus_of(const cpu_set_t& set) {
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

void pin(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu : cpus) CPU_SET(cpu, &set);
  ASSERT_EQ(::sched_setaffinity(0, sizeof set, &set), 0) << std::strerror(errno);
}

// Under `taskset -c 6,7` the daemon must run two workers, not one per CPU of the machine. The pins are set on a
// thread of its own, which the affinity belongs to.
TEST(UsableCpus, FollowTheAffinityNotTheMachine) {
  ::unsetenv("BRIVANE_WORKER_THREADS");
  std::thread([] {
    cpu_set_t original;
    CPU_ZERO(&original);
    ASSERT_EQ(::sched_getaffinity(0, sizeof original, &original), 0);
    const std::vector<int> all = cpus_of(original);
    EXPECT_EQ(guardian_core::usable_cpu_count(), all.size());

    std::vector<std::vector<int>> pins = {{all.front()}, all};
    if (all.size() >= 3) pins.push_back({all[all.size() - 2], all.back()});
    for (const std::vector<int>& cpus : pins) {
      SCOPED_TRACE(cpus.size());
      pin(cpus);
      EXPECT_EQ(guardian_core::usable_cpu_count(), cpus.size());
      EXPECT_EQ(brivane::worker_thread_count(), cpus.size());
    }

    // The variable still wins over the pin.
    pin({all.front()});
    ::setenv("BRIVANE_WORKER_THREADS", "3", 1);
    EXPECT_EQ(brivane::worker_thread_count(), 3u);
    ::unsetenv("BRIVANE_WORKER_THREADS");
  }).join();
}

// Many small blocks freed below one that stays: the allocator keeps their pages (nothing to cut off the top of
// its heap) until it is asked to give them back.
TEST(ReleaseFreeMemory, GivesFreedPagesBack) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator keeps freed memory in quarantine";
#else
  testing_support::FreedHeap freed(64);
  const long held = testing_support::resident_kib();
  guardian_core::release_free_memory();
  const long after = testing_support::resident_kib();
  EXPECT_LT(after, held - 32 * 1024) << "held " << held << " KiB, after " << after << " KiB";
#endif
}

// Left to itself the allocator keeps the second of two large blocks in its heap once the first was freed, and
// that heap's top for good; with the thresholds fixed every large block goes back when it is freed.
TEST(FixAllocatorThresholds, LargeBlocksGoBackWhenFreed) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator keeps freed memory in quarantine";
#else
  guardian_core::fix_allocator_thresholds();
  constexpr std::size_t kBlock = 16 * 1024 * 1024;
  const long before = testing_support::resident_kib();
  for (int i = 0; i < 4; ++i) {
    char* block = static_cast<char*>(std::malloc(kBlock));
    ASSERT_NE(block, nullptr);
    std::memset(block, 1, kBlock);
    std::free(block);
  }
  EXPECT_LT(testing_support::resident_kib(), before + 4 * 1024);
#endif
}

}  // namespace
