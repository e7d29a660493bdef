// The Linux metrics source: /proc/meminfo, /proc/stat, /proc/cpuinfo and statvfs.
#include <sys/statvfs.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "guardian_core/platform/system_metrics.hpp"

namespace guardian_core {

namespace {

// Floors at zero instead of wrapping: 5 - 7 gives 0.
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// The per-CPU lines ("cpu0 …", "cpu1 …") of /proc/stat, in file order; the aggregate "cpu" line is skipped.
std::vector<CpuTimes> read_cpu_times(const std::filesystem::path& stat_file) {
  std::vector<CpuTimes> cpus;
  std::ifstream in(stat_file);
  std::string line;
  while (std::getline(in, line)) {
    // Requiring a digit after "cpu" skips the aggregate line and every non-CPU line.
    if (line.size() < 4 || line.compare(0, 3, "cpu") != 0 || line[3] < '0' || line[3] > '9') continue;
    std::istringstream fields(line);
    std::string name;
    fields >> name;
    // user nice system idle iowait irq softirq steal; guest time is already inside user and nice.
    std::uint64_t value[8] = {};
    for (auto& v : value) {
      // Older kernels list fewer columns; the missing ones stay zero.
      if (!(fields >> v)) break;
    }
    CpuTimes times;
    for (auto v : value) times.total += v;
    // Idle and iowait count as idle. For example, user 100, system 50, idle 800 and iowait 50 give
    // a total of 1000 and busy 150.
    times.busy = saturating_sub(times.total, value[3] + value[4]);
    cpus.push_back(times);
  }
  return cpus;
}

// Every read goes through paths_, so different proc_dir and root_dir values give a different
// source.
class LinuxSystemMetrics final : public SystemMetrics {
 public:
  explicit LinuxSystemMetrics(LinuxMetricsPaths paths) : paths_(std::move(paths)) {}

  MemoryFigures memory() override {
    // std::less<> lets find and contains take a string_view without building a std::string.
    std::map<std::string, std::uint64_t, std::less<>> kib;
    std::ifstream in(paths_.proc_dir / "meminfo");
    std::string line;
    while (std::getline(in, line)) {
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::istringstream rest(line.substr(colon + 1));
      std::uint64_t value = 0;
      // Values are in kB. A line whose value is not a number is skipped.
      if (rest >> value) kib[line.substr(0, colon)] = value;
    }
    auto get = [&](std::string_view key) -> std::uint64_t {
      auto it = kib.find(key);
      return it == kib.end() ? 0 : it->second;
    };
    MemoryFigures figures;
    // For example, MemTotal 16384 kB gives 16777216 bytes; a missing key counts as 0.
    figures.total_bytes = get("MemTotal") * 1024;
    if (kib.contains(std::string_view("MemAvailable"))) {
      figures.available_bytes = get("MemAvailable") * 1024;
    } else {
      // Kernels before 3.14 have no MemAvailable; free plus reclaimable caches is the usual estimate.
      figures.available_bytes = (get("MemFree") + get("Buffers") + get("Cached")) * 1024;
    }
    // Used is total minus available, floored at 0.
    figures.used_bytes = saturating_sub(figures.total_bytes, figures.available_bytes);
    return figures;
  }

  std::vector<CpuTimes> cpu_times() override { return read_cpu_times(paths_.proc_dir / "stat"); }

  std::string cpu_brand() override {
    std::ifstream in(paths_.proc_dir / "cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
      // Only the first "model name" line is used; if there is none, the result is empty.
      if (line.compare(0, 10, "model name") != 0) continue;
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      auto start = line.find_first_not_of(" \t", colon + 1);
      return start == std::string::npos ? std::string() : line.substr(start);
    }
    return {};
  }

  std::size_t cpu_count() override {
    // Re-reads /proc/stat on each call and counts its per-CPU lines; sysconf is the fallback, with
    // a floor of 1.
    std::size_t listed = read_cpu_times(paths_.proc_dir / "stat").size();
    if (listed > 0) return listed;
    long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<std::size_t>(online) : 1;
  }

  std::optional<RootFsFigures> root_filesystem() override {
    struct statvfs info {};
    if (::statvfs(paths_.root_dir.c_str(), &info) != 0) return std::nullopt;
    // f_bavail counts the blocks free to unprivileged users, in units of f_frsize.
    return RootFsFigures{static_cast<std::uint64_t>(info.f_bavail), static_cast<std::uint64_t>(info.f_frsize)};
  }

 private:
  LinuxMetricsPaths paths_;
};

}  // namespace

// Each call builds a new, independent source.
std::shared_ptr<SystemMetrics> make_linux_system_metrics(LinuxMetricsPaths paths) {
  return std::make_shared<LinuxSystemMetrics>(std::move(paths));
}

std::shared_ptr<SystemMetrics> system_metrics() {
  // Built once, on first use, with thread-safe static initialisation; every caller then shares the
  // same source.
  static const std::shared_ptr<SystemMetrics> source = make_linux_system_metrics();
  return source;
}

}  // namespace guardian_core
