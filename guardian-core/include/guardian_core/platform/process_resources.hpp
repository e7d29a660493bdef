// What this process may use of the machine, and giving back memory it holds without using it.
#pragma once

namespace guardian_core {

// The CPUs the calling thread may run on (its CPU affinity: what `taskset` or a container's cpuset leaves it),
// at least 1. Where the system has no such notion, the CPUs online.
unsigned usable_cpu_count() noexcept;

// Hands the memory allocator's free pages back to the system, so that the resident size drops after a large
// buffer has been freed. Takes a few milliseconds after a large free: call it off the threads that serve
// requests.
void release_free_memory() noexcept;

// Fixes the allocator's thresholds, for a long-running process: blocks of 1 MiB and more are mapped on their
// own and unmapped when freed, and a heap's free top goes back to the system once it passes 128 KiB. Left to
// itself the allocator raises both after each large free, and then keeps up to 64 MiB per thread for good,
// which release_free_memory cannot reach. Call once, at start-up.
void fix_allocator_thresholds() noexcept;

}  // namespace guardian_core
