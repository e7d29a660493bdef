#include "guardian_core/platform/process_resources.hpp"

#include <malloc/malloc.h>

#include <thread>

namespace guardian_core {

// macOS has no CPU affinity that limits a process: every CPU online may run it.
unsigned usable_cpu_count() noexcept {
  const unsigned online = std::thread::hardware_concurrency();
  return online == 0 ? 1 : online;
}

// Every malloc zone returns the free pages it can.
void release_free_memory() noexcept { ::malloc_zone_pressure_relief(nullptr, 0); }

// The system allocator has no such thresholds to fix: large blocks are mapped on their own already.
void fix_allocator_thresholds() noexcept {}

}  // namespace guardian_core
