// Memory the allocator holds without using it, for tests of handing it back: many small blocks freed below one
// that stays, so that nothing can be cut off the top of the heap until the allocator is asked to give pages back.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

namespace testing_support {

// This process's resident size.
inline long resident_kib() {
  std::ifstream statm("/proc/self/statm");
  long size = 0;
  long resident = 0;
  statm >> size >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

class FreedHeap {
 public:
  // `mib` MiB in 16 KiB blocks, written to (so they are resident) and freed.
  explicit FreedHeap(std::size_t mib) {
    constexpr std::size_t kBlock = 16 * 1024;
    std::vector<char*> blocks;
    for (std::size_t i = 0; i < mib * 64; ++i) {
      char* block = static_cast<char*>(std::malloc(kBlock));
      if (block == nullptr) break;
      std::memset(block, 1, kBlock);
      blocks.push_back(block);
    }
    last_ = static_cast<char*>(std::malloc(kBlock));
    if (last_ != nullptr) std::memset(last_, 1, kBlock);
    for (char* block : blocks) std::free(block);
  }
  FreedHeap(const FreedHeap&) = delete;
  FreedHeap& operator=(const FreedHeap&) = delete;
  ~FreedHeap() { std::free(last_); }

 private:
  char* last_ = nullptr;  // keeps the freed blocks below the top of the heap
};

}  // namespace testing_support
