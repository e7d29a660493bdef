#include "guardian_core/platform/process_resources.hpp"

#include <malloc.h>
#include <sched.h>

#include <cerrno>
#include <thread>

namespace guardian_core {

unsigned usable_cpu_count() noexcept {
  // A machine with more CPUs than the set holds refuses it with EINVAL: ask again with a larger one.
  for (int cpus = CPU_SETSIZE; cpus <= 64 * 1024; cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) break;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    const bool known = ::sched_getaffinity(0, size, set) == 0;
    const int count = known ? CPU_COUNT_S(size, set) : 0;
    const bool too_small = !known && errno == EINVAL;
    CPU_FREE(set);
    if (known) return count > 0 ? static_cast<unsigned>(count) : 1;
    if (!too_small) break;
  }
  const unsigned online = std::thread::hardware_concurrency();
  return online == 0 ? 1 : online;
}

void release_free_memory() noexcept { ::malloc_trim(0); }

void fix_allocator_thresholds() noexcept {
  ::mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 128 * 1024);
}

}  // namespace guardian_core
