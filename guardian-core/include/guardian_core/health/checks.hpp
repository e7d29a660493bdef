// The four health checks: L0 the machine's resources, L1 the gateway's HTTP /health, L2 leaking sessions and
// L3 the quality of recent tasks in the event store. A check never throws for a problem it meets, its own
// included: it reports an unhealthy result. Checks keep no state between runs and write no log lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "guardian_core/net/http_probe.hpp"
#include "guardian_core/platform/system_metrics.hpp"

namespace guardian_core {

class EventStore;

enum class HealthLevel { L0, L1, L2, L3 };

// "L0:System", "L1:Gateway", "L2:Session", "L3:Quality".
std::string_view to_string(HealthLevel level) noexcept;

struct HealthCheckResult {
  std::string message;
  std::string incident_type;            // set on healthy results too
  std::optional<std::string> severity;  // absent when healthy; else "medium", "high" or "critical"
  nlohmann::json evidence = nlohmann::json::object();
  bool healthy = false;
  HealthLevel level = HealthLevel::L0;
};

class HealthCheck {
 public:
  virtual ~HealthCheck() = default;
  virtual HealthLevel level() const = 0;
  // The nominal period; the scheduler takes its periods from the configuration instead.
  virtual std::chrono::seconds interval() const = 0;
  // Runs once. Throws only when the awaiting task is cancelled.
  virtual boost::asio::awaitable<HealthCheckResult> check() = 0;
};

// L0: memory, CPU and free disk against the thresholds given at construction. The CPU figure is the use between
// two readings of the counters `cpu_window` apart, taken within the run (an asynchronous wait, so the thread
// serves other tasks meanwhile); nothing carries over from one run to the next.
class SystemCheck final : public HealthCheck {
 public:
  static constexpr std::chrono::milliseconds kCpuWindow{250};

  SystemCheck(double ram_warn_pct, std::uint64_t disk_warn_bytes, double cpu_warn_pct,
              std::shared_ptr<SystemMetrics> metrics = system_metrics(),
              std::chrono::steady_clock::duration cpu_window = kCpuWindow);
  HealthLevel level() const override { return HealthLevel::L0; }
  std::chrono::seconds interval() const override { return std::chrono::seconds(30); }
  boost::asio::awaitable<HealthCheckResult> check() override;

 private:
  HealthCheckResult evaluate(const MemoryFigures& memory, double cpu_pct, std::uint64_t free_disk) const;

  double ram_warn_pct_;
  std::uint64_t disk_warn_bytes_;
  double cpu_warn_pct_;
  std::shared_ptr<SystemMetrics> metrics_;
  std::chrono::steady_clock::duration cpu_window_;
};

// L1: GET http://localhost:{port}/health, never through a proxy.
class GatewayCheck final : public HealthCheck {
 public:
  struct Timeouts {
    std::chrono::milliseconds request{500};   // the client's whole-request limit
    std::chrono::milliseconds deadline{2000};  // the check's overall limit; also the latency it then reports
  };

  explicit GatewayCheck(std::uint16_t port) : GatewayCheck(port, Timeouts{}) {}
  // `lookup` resolves "localhost" (the system's resolver when empty); both limits cover it.
  GatewayCheck(std::uint16_t port, Timeouts timeouts, HostLookup lookup = {})
      : port_(port), timeouts_(timeouts), lookup_(std::move(lookup)) {}
  HealthLevel level() const override { return HealthLevel::L1; }
  std::chrono::seconds interval() const override { return std::chrono::seconds(10); }
  boost::asio::awaitable<HealthCheckResult> check() override;

 private:
  std::uint16_t port_;
  Timeouts timeouts_;
  HostLookup lookup_;
};

// L2: zombie (active, idle over 5 minutes) and orphan (active, agent not online) sessions.
class SessionCheck final : public HealthCheck {
 public:
  explicit SessionCheck(std::shared_ptr<EventStore> store) : store_(std::move(store)) {}
  HealthLevel level() const override { return HealthLevel::L2; }
  std::chrono::seconds interval() const override { return std::chrono::seconds(15); }
  boost::asio::awaitable<HealthCheckResult> check() override;

 private:
  std::shared_ptr<EventStore> store_;
};

// L3: failure rate of the last hour, tasks over half their retry budget, running tasks idle over 30 minutes.
class QualityCheck final : public HealthCheck {
 public:
  explicit QualityCheck(std::shared_ptr<EventStore> store) : store_(std::move(store)) {}
  HealthLevel level() const override { return HealthLevel::L3; }
  std::chrono::seconds interval() const override { return std::chrono::seconds(60); }
  boost::asio::awaitable<HealthCheckResult> check() override;

 private:
  std::shared_ptr<EventStore> store_;
};

}  // namespace guardian_core
