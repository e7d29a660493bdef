// What every platform's metrics source shares: turning two readings of the CPU counters into current use.
#include <algorithm>

#include "guardian_core/platform/system_metrics.hpp"

namespace guardian_core {

std::vector<float> cpu_usage_between(const std::vector<CpuTimes>& before, const std::vector<CpuTimes>& after) {
  auto elapsed = [](std::uint64_t from, std::uint64_t to) { return to > from ? to - from : 0; };
  std::vector<float> usage;
  usage.reserve(after.size());
  for (std::size_t i = 0; i < after.size(); ++i) {
    if (i >= before.size()) {
      usage.push_back(0.0f);
      continue;
    }
    std::uint64_t total = elapsed(before[i].total, after[i].total);
    std::uint64_t busy = std::min(elapsed(before[i].busy, after[i].busy), total);
    usage.push_back(total == 0 ? 0.0f
                               : static_cast<float>(100.0 * static_cast<double>(busy) / static_cast<double>(total)));
  }
  return usage;
}

}  // namespace guardian_core
