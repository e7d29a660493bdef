// What the guardian reads about the machine: memory, CPU and the root file system. One small interface so the
// health checks and the resource methods can be given a fake source in tests; the process-wide source reads
// the platform's own figures (on Linux /proc and statvfs).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace guardian_core {

// Figures the source cannot read are 0.
struct MemoryFigures {
  std::uint64_t total_bytes = 0;
  std::uint64_t used_bytes = 0;       // total less available
  std::uint64_t available_bytes = 0;  // what new work can take without swapping
};

// The two statvfs members behind the free-space figure.
struct RootFsFigures {
  std::uint64_t available_blocks = 0;  // f_bavail: blocks free to unprivileged users
  std::uint64_t fragment_size = 0;     // f_frsize: the fundamental block size
};

// Cumulative time one CPU has spent since boot, in the platform's ticks.
struct CpuTimes {
  std::uint64_t busy = 0;   // everything but idle and waiting on I/O
  std::uint64_t total = 0;  // busy plus idle and waiting on I/O
};

class SystemMetrics {
 public:
  virtual ~SystemMetrics() = default;

  // A fresh reading of the memory figures.
  virtual MemoryFigures memory() = 0;
  // A fresh reading of each CPU's cumulative counters, one entry per CPU; empty when unreadable. The source
  // keeps no baseline, so any number of readers can take readings without moving each other's windows; current
  // use is the difference of two readings (cpu_usage_between).
  virtual std::vector<CpuTimes> cpu_times() = 0;
  // The CPU's model name, "" when unknown.
  virtual std::string cpu_brand() = 0;
  // Number of online CPUs, at least 1.
  virtual std::size_t cpu_count() = 0;
  // statvfs of "/", nothing when it fails.
  virtual std::optional<RootFsFigures> root_filesystem() = 0;
};

// Each CPU's busy share in percent (0–100) between two readings, one entry per CPU of `after`. A CPU missing
// from `before` (it came online meanwhile), without elapsed ticks or whose counters went back counts as 0.
std::vector<float> cpu_usage_between(const std::vector<CpuTimes>& before, const std::vector<CpuTimes>& after);

// Where the Linux source reads from; tests point it at prepared files.
struct LinuxMetricsPaths {
  std::filesystem::path proc_dir = "/proc";
  std::filesystem::path root_dir = "/";
};

std::shared_ptr<SystemMetrics> make_linux_system_metrics(LinuxMetricsPaths paths = {});

// The process-wide source of this platform, created on first use; safe to use from any thread.
std::shared_ptr<SystemMetrics> system_metrics();

// Bytes of the root file system available to unprivileged users: available blocks × block size in 64 bits
// (saturating). All bits set when the file system cannot be queried, so a minimum-free-space test passes.
std::uint64_t available_disk_bytes(SystemMetrics& metrics);
std::uint64_t available_disk_bytes();

}  // namespace guardian_core
