/*
 * Exercises the health scheduler in four parts. First, handle_check_result turns probe results
 * into incident rows and log lines, tracking open incidents by type in an OpenIncidents map.
 * Second, HealthTicks decides which layer is due next. Third, the scheduler loop runs with
 * scripted checks on one io_context, where a configured second lasts 1 ms and a check aborts the
 * task after a set number of runs. Fourth come GatewayStarts grace and health_period saturation.
 * Incident tests share one store and log capture, and their OpenIncidents map carries state from
 * one handle call to the next.
 */
#include <gtest/gtest.h>

#include <limits>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "guardian_core/health/scheduler.hpp"
#include "guardian_core/util/sleep.hpp"
#include "guardian_core/util/task.hpp"
#include "health/health_test_support.hpp"
#include "log_capture.hpp"

namespace {

using guardian_core::GuardianConfig;
using guardian_core::GuardianContext;
using guardian_core::HealthCheckResult;
using guardian_core::HealthLevel;
using guardian_core::HealthTicks;
using guardian_core::OpenIncidents;
using health_testing::run_sync;
using namespace std::chrono_literals;

// Evidence is fixed for every result, so the stored JSON can be compared exactly: it comes back
// with its keys sorted.
HealthCheckResult make_result(HealthLevel level, std::string type, bool healthy, std::string message,
                              std::optional<std::string> severity) {
  HealthCheckResult r;
  r.level = level;
  r.incident_type = std::move(type);
  r.healthy = healthy;
  r.message = std::move(message);
  r.severity = std::move(severity);
  r.evidence = {{"status_code", 0}, {"port", 18789}, {"latency_ms", 3}};
  return r;
}

// Both results share the type "gateway_hang", so the healthy one resolves the incident the
// unhealthy one opened.
const HealthCheckResult kGatewayDown =
    make_result(HealthLevel::L1, "gateway_hang", false, "Gateway not responding (status=0, 3ms)", "high");
const HealthCheckResult kGatewayUp =
    make_result(HealthLevel::L1, "gateway_hang", true, "Gateway healthy (200, 3ms)", std::nullopt);

// The context uses a default GuardianConfig. open_ is passed to every handle call, so incidents
// opened earlier in a test are seen as open by later calls.
class IncidentFixture : public ::testing::Test, public health_testing::StoreFixture {
 protected:
  IncidentFixture() : context_(GuardianContext::create("/unused", store(), GuardianConfig{})) {}
  // run_sync drives the coroutine to completion, so the store and open_ reflect the result as soon
  // as handle returns.
  void handle(const HealthCheckResult& r) { run_sync(guardian_core::handle_check_result(open_, r, context_)); }
  // The clause is appended as raw SQL, so count("1") counts every row.
  std::int64_t count(const std::string& where) {
    return store_testing::query_int(*store(), "SELECT COUNT(*) FROM incident WHERE " + where);
  }
  // Keeps the captured records' order, so a sequence of messages can be compared directly.
  std::vector<std::string> messages_at(guardian_core::log::Level level) {
    std::vector<std::string> out;
    for (const auto& r : capture_.records()) {
      if (r.level == level) out.push_back(r.message);
    }
    return out;
  }

  testing_support::LogCapture capture_;
  GuardianContext context_;
  OpenIncidents open_;
};

// Three unhealthy results open one row; the two repeats only log at debug level. A healthy result
// then resolves it and empties open_. A second healthy result only logs, and a new outage opens a
// second row.
TEST_F(IncidentFixture, OpensOnceThenAutoResolves) {
  // The mode is set before the first result because the incident stores the mode in force when it
  // opens, as the string "Observe".
  context_.config->write([](GuardianConfig& c) { c.guardian_mode = guardian_core::GuardianMode::Observe; });
  for (int i = 0; i < 3; ++i) handle(kGatewayDown);

  auto incidents = store()->list_incidents(std::nullopt, -1);
  ASSERT_EQ(incidents.size(), 1u);
  const auto& incident = incidents[0];
  EXPECT_EQ(incident.type, "gateway_hang");
  EXPECT_EQ(incident.status, guardian_core::IncidentStatus::detected);
  EXPECT_EQ(incident.severity, guardian_core::Severity::high);
  EXPECT_EQ(incident.guardian_mode, "Observe");
  EXPECT_EQ(incident.evidence, R"({"latency_ms":3,"port":18789,"status_code":0})");
  EXPECT_EQ(incident.related_agent, std::nullopt);
  EXPECT_FALSE(incident.detected_at.empty());
  // open_ maps the incident type to the id of the row just inserted.
  EXPECT_EQ(open_, (OpenIncidents{{"gateway_hang", incident.incident_id}}));

  auto records = capture_.records();
  ASSERT_FALSE(records.empty());
  // The creation warning is the first record, logged before the two duplicate debug lines.
  const auto& warn = records[0];
  EXPECT_EQ(warn.message, "Health probe unhealthy — creating incident");
  EXPECT_EQ(warn.target, "guardian_core::health::scheduler");
  // The level field combines the layer and its name: L1 logs as "L1:Gateway".
  EXPECT_EQ(warn.field("level"), "L1:Gateway");
  EXPECT_EQ(warn.field("severity"), "high");
  EXPECT_EQ(warn.field("incident_id"), incident.incident_id);
  EXPECT_EQ(warn.field("message"), "Gateway not responding (status=0, 3ms)");
  EXPECT_EQ(messages_at(guardian_core::log::Level::Debug),
            (std::vector<std::string>{"Incident already open, skipping duplicate",
                                      "Incident already open, skipping duplicate"}));

  // Cleared so only the resolve phase's records are counted below.
  capture_.clear();
  handle(kGatewayUp);
  auto resolved = store()->list_incidents(std::nullopt, -1).at(0);
  EXPECT_EQ(resolved.status, guardian_core::IncidentStatus::resolved);
  EXPECT_EQ(resolved.resolution, "Auto-resolved: Gateway healthy (200, 3ms)");
  EXPECT_TRUE(resolved.resolved_at.has_value());
  EXPECT_TRUE(open_.empty());
  records = capture_.records();
  // Resolving logs exactly two records: the auto-resolve warning carrying the incident id, then
  // the ordinary "Probe healthy" line.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "Health restored — auto-resolving incident");
  EXPECT_EQ(records[0].field("incident_id"), incident.incident_id);
  EXPECT_EQ(records[0].field("level"), "L1:Gateway");
  EXPECT_EQ(records[1].message, "Probe healthy");

  // Nothing open any more: a healthy result only logs.
  capture_.clear();
  handle(kGatewayUp);
  EXPECT_EQ(capture_.messages(), (std::vector<std::string>{"Probe healthy"}));
  // And a new outage opens a new incident.
  handle(kGatewayDown);
  EXPECT_EQ(count("status = 'detected'"), 1);
  // Two rows in all: the resolved first outage and the newly detected one.
  EXPECT_EQ(count("1"), 2);
}

// A missing severity and an unrecognised one are both stored as medium. Each incident type gets
// its own open entry. The default config's mode is stored as "Repair".
TEST_F(IncidentFixture, SeverityFallsBackToMediumAndTypesAreSeparate) {
  handle(make_result(HealthLevel::L2, "session_leak", false, "Session issues: 1 orphan", std::nullopt));
  handle(make_result(HealthLevel::L3, "quality_degradation", false, "x", "not-a-severity"));
  handle(make_result(HealthLevel::L0, "system_resource", false, "WARN: RAM 99.0%", "critical"));
  EXPECT_EQ(count("type = 'session_leak' AND severity = 'medium'"), 1);
  EXPECT_EQ(count("type = 'quality_degradation' AND severity = 'medium'"), 1);
  EXPECT_EQ(count("type = 'system_resource' AND severity = 'critical' AND guardian_mode = 'Repair'"), 1);
  EXPECT_EQ(open_.size(), 3u);
}

TEST_F(IncidentFixture, FailedInsertIsLoggedAndRetriedEveryTime) {
  // The trigger aborts every insert, so each unhealthy result fails to create its row.
  exec("CREATE TRIGGER refuse BEFORE INSERT ON incident BEGIN SELECT RAISE(ABORT, 'disk is read-only'); END;");
  handle(kGatewayDown);
  handle(kGatewayDown);
  // A failed insert leaves open_ empty, so the next unhealthy result tries the insert again
  // instead of being skipped as a duplicate. Each attempt logs both warnings.
  EXPECT_TRUE(open_.empty());
  EXPECT_EQ(count("1"), 0);
  auto warnings = messages_at(guardian_core::log::Level::Warn);
  EXPECT_EQ(warnings, (std::vector<std::string>{"Health probe unhealthy — creating incident", "Failed to create incident",
                                                "Health probe unhealthy — creating incident",
                                                "Failed to create incident"}));
  for (const auto& r : capture_.records()) {
    if (r.message == "Failed to create incident") {
      EXPECT_EQ(r.field("error"), "Failed to create incident");
    }
  }

  // Once inserts are allowed again, the very next unhealthy result creates the row.
  exec("DROP TRIGGER refuse");
  handle(kGatewayDown);
  EXPECT_EQ(count("1"), 1);
}

// Results of several layers in one tick each get both warning lines, however close together they come: the log is
// the only record of an insert that fails.
TEST_F(IncidentFixture, EveryUnhealthyResultOfABurstIsLogged) {
  const std::vector<HealthCheckResult> burst = {
      make_result(HealthLevel::L2, "session_leak", false, "Session issues: 1 orphan", "medium"),
      make_result(HealthLevel::L3, "quality_degradation", false, "Error rate 40%", "high"),
  };
  for (const auto& r : burst) handle(r);
  auto opened = capture_.records();
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[0].field("level"), "L2:Session");
  EXPECT_EQ(opened[1].field("level"), "L3:Quality");
  EXPECT_NE(opened[0].field("incident_id"), opened[1].field("incident_id"));
  for (const auto& r : opened) EXPECT_EQ(r.message, "Health probe unhealthy — creating incident");

  capture_.clear();
  // open_ still holds both types from the first round; clearing it makes every later result
  // attempt an insert against the refusing trigger.
  open_.clear();
  exec("CREATE TRIGGER refuse BEFORE INSERT ON incident BEGIN SELECT RAISE(ABORT, 'disk is read-only'); END;");
  constexpr int kTicks = 6;
  for (int tick = 0; tick < kTicks; ++tick) {
    for (const auto& r : burst) handle(r);
  }
  auto warnings = messages_at(guardian_core::log::Level::Warn);
  // 6 ticks × 2 results × 2 warnings each = 24, which is 4 × kTicks.
  ASSERT_EQ(warnings.size(), 4u * kTicks);
  for (size_t i = 0; i < warnings.size(); ++i) {
    // Warnings alternate: even positions are the creation line, and each is followed by its
    // failure line.
    EXPECT_EQ(warnings[i], i % 2 == 0 ? "Health probe unhealthy — creating incident" : "Failed to create incident");
  }
}

// The trigger refuses the update that would resolve the row. The entry still leaves open_, the row
// stays detected, and no warning beyond the opening one is logged.
TEST_F(IncidentFixture, FailedResolveIsDroppedAndForgotten) {
  handle(kGatewayDown);
  exec("CREATE TRIGGER refuse BEFORE UPDATE ON incident BEGIN SELECT RAISE(ABORT, 'no'); END;");
  handle(kGatewayUp);
  EXPECT_TRUE(open_.empty());
  EXPECT_EQ(count("status = 'detected'"), 1);
  EXPECT_TRUE(messages_at(guardian_core::log::Level::Warn).size() == 1);  // only the opening line
}

// ---- tick selection ----

TEST(HealthTicks, AllDueAtStartThenOnTheirPeriods) {
  auto t0 = HealthTicks::Clock::now();
  HealthTicks ticks(t0, {30s, 10s, 15s, 60s});
  std::vector<std::size_t> served;
  while (auto layer = ticks.take_due(t0, 2)) served.push_back(*layer);
  EXPECT_EQ(served, (std::vector<std::size_t>{2, 3, 0, 1}));
  EXPECT_EQ(ticks.next_due(), t0 + 10s);
  EXPECT_EQ(ticks.take_due(t0 + 9s, 0), std::nullopt);
}

TEST(HealthTicks, OverdueTicksAreAllServedNoneSkipped) {
  auto t0 = HealthTicks::Clock::now();
  HealthTicks ticks(t0, {30s, 10s, 15s, 60s});
  // Drains the four ticks due at start.
  while (ticks.take_due(t0, 0)) {
  }
  // 35 s later L1 has 3 overdue ticks (10, 20, 30), L2 two (15, 30), L0 one (30).
  std::map<std::size_t, int> served;
  while (auto layer = ticks.take_due(t0 + 35s, 0)) ++served[*layer];
  EXPECT_EQ(served, (std::map<std::size_t, int>{{0, 1}, {1, 3}, {2, 2}}));
  // After serving up to 35 s, L1's next tick is at 40 s, L2's at 45 s, and L0's and L3's at 60 s,
  // so the earliest is 40 s.
  EXPECT_EQ(ticks.next_due(), t0 + 40s);
}

// ---- the loop ----

class ScriptedCheck final : public guardian_core::HealthCheck {
 public:
  // Each check always reports the same health at a 1 s interval, with incident type "type<level>"
  // and severity "high" when unhealthy.
  ScriptedCheck(HealthLevel level, bool healthy, std::function<void(HealthLevel)> on_run)
      : level_(level), healthy_(healthy), on_run_(std::move(on_run)) {}
  HealthLevel level() const override { return level_; }
  std::chrono::seconds interval() const override { return 1s; }
  boost::asio::awaitable<HealthCheckResult> check() override {
    // The callback runs before the result is returned, so an abort issued from it lands while the
    // check is in progress.
    on_run_(level_);
    co_return make_result(level_, fmt::format("type{}", static_cast<int>(level_)), healthy_, "scripted",
                          healthy_ ? std::nullopt : std::optional<std::string>("high"));
  }

 private:
  HealthLevel level_;
  bool healthy_;
  std::function<void(HealthLevel)> on_run_;
};

// Runs the scheduler with scripted checks on one thread until `runs` checks have run, then aborts it. Each
// configured second lasts 1 ms.
class LoopFixture : public ::testing::Test, public health_testing::StoreFixture {
 protected:
  // `healthy` is indexed by layer, `runs` is the count of check runs after which the task is
  // aborted, and `scan_start` is the value the scan-start hook returns. Returns the layers in the
  // order their checks ran.
  std::vector<HealthLevel> run(std::array<bool, 4> healthy, std::size_t runs, std::size_t scan_start,
                               guardian_core::HealthConfig health = {},
                               std::function<void(GuardianContext&, guardian_core::HealthSchedulerOptions&)> setup = {}) {
    GuardianConfig config;
    config.health = health;
    auto context = GuardianContext::create("/unused", store(), config);
    boost::asio::io_context io;
    std::vector<HealthLevel> order;
    guardian_core::TaskHandle handle;
    guardian_core::HealthSchedulerOptions options;
    options.second = 1ms;
    options.scan_start = [scan_start] { return scan_start; };
    // setup runs before make_checks is assigned, so it can replace scan_start or change the
    // context, but not the checks.
    if (setup) setup(context, options);
    // The port and config arguments are ignored. The four scripted checks are built in layer order
    // L0 to L3.
    options.make_checks = [&](std::uint16_t, const guardian_core::HealthConfig&, const GuardianContext&) {
      std::vector<std::unique_ptr<guardian_core::HealthCheck>> checks;
      for (int i = 0; i < 4; ++i) {
        checks.push_back(std::make_unique<ScriptedCheck>(static_cast<HealthLevel>(i), healthy[i], [&](HealthLevel l) {
          order.push_back(l);
          // Aborting when the count is reached ends the scheduler task. io.run then returns, and
          // the captured locals are still alive.
          if (order.size() == runs) handle.abort();
        }));
      }
      return checks;
    };
    handle = guardian_core::spawn_task(io.get_executor(),
                                       guardian_core::run_health_scheduler(context, std::move(options)), "health");
    io.run();
    EXPECT_TRUE(handle.finished());
    return order;
  }
  // Counts how many recorded runs belong to one layer.
  std::size_t runs_of(const std::vector<HealthLevel>& order, HealthLevel level) {
    return static_cast<std::size_t>(std::count(order.begin(), order.end(), level));
  }
  testing_support::LogCapture capture_;
};

TEST_F(LoopFixture, EveryLayerRunsOnceAtStart) {
  guardian_core::HealthConfig slow;
  // A 100 s period lasts 100 ms here, so no second round falls due before the four start runs
  // finish.
  slow.l0_interval_secs = slow.l1_interval_secs = slow.l2_interval_secs = slow.l3_interval_secs = 100;
  // scan_start 1 gives L1, L2, L3, then wraps to L0.
  auto order = run({true, true, true, true}, 4, 1, slow);
  EXPECT_EQ(order, (std::vector<HealthLevel>{HealthLevel::L1, HealthLevel::L2, HealthLevel::L3, HealthLevel::L0}));
  EXPECT_TRUE(capture_.contains("Health check scheduler starting"));
}

TEST_F(LoopFixture, UnhealthyL0SilencesTheUpperLayers) {
  guardian_core::HealthConfig fast;
  fast.l0_interval_secs = 0;  // served as one second
  fast.l1_interval_secs = fast.l2_interval_secs = fast.l3_interval_secs = 1;
  // The first scan starts at L0, later ones move on by one layer: on a loaded machine every layer falls behind,
  // and scans that always start at L0 would spend every run on L0's overdue ticks.
  auto order = run({false, true, true, true}, 5, 0, fast, [](GuardianContext&, auto& options) {
    options.scan_start = [next = std::size_t{0}]() mutable { return next++ % 4; };
  });
  // The first scan starts at L0, which fails and then suppresses L1 to L3, so every recorded run
  // is L0.
  EXPECT_EQ(runs_of(order, HealthLevel::L0), order.size());
  EXPECT_TRUE(capture_.contains("L1 suppressed — L0 unhealthy"));
  EXPECT_TRUE(capture_.contains("L2 suppressed — lower layer unhealthy"));
  EXPECT_TRUE(capture_.contains("L3 suppressed — lower layer unhealthy"));
  // Five failing L0 runs make one incident, because each repeat finds it already open.
  EXPECT_EQ(store_testing::query_int(*store(), "SELECT COUNT(*) FROM incident WHERE type = 'type0'"), 1);
}

TEST_F(LoopFixture, L1AheadOfL0AtStartStillRuns) {
  guardian_core::HealthConfig fast;
  fast.l0_interval_secs = fast.l1_interval_secs = fast.l2_interval_secs = fast.l3_interval_secs = 1;
  // The first scan starts at L1 while both flags are still true: L1, L2 and L3 all run before L0 turns them
  // off. Later scans move on by one layer, or on a loaded machine L1's overdue ticks would take every run. On a
  // slow machine (sanitizers) a layer's next tick may already be due before L0's first run, so only what comes
  // before the first L0 is checked, not the exact interleaving.
  auto order = run({false, true, true, true}, 5, 1, fast, [](GuardianContext&, auto& options) {
    options.scan_start = [next = std::size_t{1}]() mutable { return next++ % 4; };
  });
  ASSERT_FALSE(order.empty());
  // L1 runs first because the scan starts at index 1.
  EXPECT_EQ(order.front(), HealthLevel::L1);
  auto first_l0 = std::find(order.begin(), order.end(), HealthLevel::L0);
  std::vector<HealthLevel> before(order.begin(), first_l0);
  for (HealthLevel level : {HealthLevel::L1, HealthLevel::L2, HealthLevel::L3}) {
    EXPECT_NE(std::find(before.begin(), before.end(), level), before.end());
  }
  // Once L0 has failed, the upper layers stay silent.
  EXPECT_EQ(std::count(first_l0, order.end(), HealthLevel::L0), order.end() - first_l0);
}

TEST_F(LoopFixture, UnhealthyL1SilencesL2AndL3) {
  guardian_core::HealthConfig fast;
  fast.l0_interval_secs = fast.l1_interval_secs = fast.l2_interval_secs = fast.l3_interval_secs = 1;
  // Each scan starts one layer further on: on a loaded machine every layer falls behind, and scans that always
  // start at one layer would spend every run on that layer's overdue ticks.
  auto order = run({true, false, true, true}, 8, 0, fast, [](GuardianContext&, auto& options) {
    options.scan_start = [next = std::size_t{0}]() mutable { return next++ % 4; };
  });
  // L0 stays healthy and runs, but L1 fails, so L2 and L3 never run within the 8 runs.
  EXPECT_EQ(runs_of(order, HealthLevel::L2), 0u);
  EXPECT_EQ(runs_of(order, HealthLevel::L3), 0u);
  EXPECT_GE(runs_of(order, HealthLevel::L1), 3u);
  EXPECT_TRUE(capture_.contains("L2 suppressed — lower layer unhealthy"));
  // Only the L1 incident exists: L0 is healthy, and L1's repeats are duplicates.
  EXPECT_EQ(store_testing::query_int(*store(), "SELECT COUNT(*) FROM incident"), 1);
}

TEST_F(LoopFixture, UnhealthyL1OpensNoIncidentWhileTheGatewayIsStarting) {
  using Clock = guardian_core::GatewayStarts::Clock;
  // Each case prepares the gateway start history. `incident` says whether an unhealthy L1 should
  // open an incident despite the 10 s grace: only a recent start or a restart in progress
  // suppresses it.
  struct Case {
    const char* name;
    std::function<void(guardian_core::GatewayStarts&)> starts;
    bool incident;
  } cases[] = {
      {"just started", [](auto& g) { g.started(); }, false},
      {"restart under way", [](auto& g) { g.restarting(); }, false},
      {"restarted just now", [](auto& g) { g.started(Clock::now() - 1h); g.restarting(); g.started(); }, false},
      {"started an hour ago", [](auto& g) { g.started(Clock::now() - 1h); }, true},
      {"restart failed after an old start", [](auto& g) { g.started(Clock::now() - 1h); g.restarting(); g.start_failed(); },
       true},
      {"no start known", [](auto&) {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture_.clear();
    // Rows from the previous case are deleted so the count reflects this case alone.
    store_testing::exec(*store(), "DELETE FROM incident");
    guardian_core::HealthConfig fast;
    fast.l0_interval_secs = fast.l1_interval_secs = fast.l2_interval_secs = fast.l3_interval_secs = 1;
    auto order = run({true, false, true, true}, 6, 1, fast, [&](GuardianContext& context, auto& options) {
      options.gateway_start_grace = 10s;
      // The history is recorded on the context before the loop starts, so the first L1 result
      // already sees it.
      c.starts(*context.gateway_starts);
    });
    // L1 ran as always and still holds back the upper layers.
    EXPECT_GE(runs_of(order, HealthLevel::L1), 2u);
    EXPECT_EQ(runs_of(order, HealthLevel::L2) + runs_of(order, HealthLevel::L3), 0u);
    EXPECT_EQ(store_testing::query_int(*store(), "SELECT COUNT(*) FROM incident WHERE type = 'type1'"),
              c.incident ? 1 : 0);
    // The grace message is logged exactly in the cases that open no incident.
    EXPECT_EQ(capture_.contains("L1 unhealthy during gateway start grace"), !c.incident);
  }
}

// starting(grace, now) is true for less than `grace` after the last start (9999 ms is inside, 10 s
// exactly is not). It is true at any time while a restart is under way, false after a failed
// start, and measured from the newest start once a start succeeds.
TEST(GatewayStarts, GraceRunsFromTheLastStart) {
  using Clock = guardian_core::GatewayStarts::Clock;
  guardian_core::GatewayStarts starts;
  auto t0 = Clock::now();
  EXPECT_FALSE(starts.starting(10s, t0));
  starts.started(t0);
  EXPECT_TRUE(starts.starting(10s, t0 + 9999ms));
  EXPECT_FALSE(starts.starting(10s, t0 + 10s));
  starts.restarting();
  EXPECT_TRUE(starts.starting(10s, t0 + 1h));
  starts.start_failed();
  EXPECT_FALSE(starts.starting(10s, t0 + 1h));
  starts.started(t0 + 1h);
  EXPECT_TRUE(starts.starting(10s, t0 + 1h + 5s));
}

// ---- huge periods ----

TEST(HealthPeriod, SaturatesInsteadOfWrapping) {
  using Duration = HealthTicks::Clock::duration;
  constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
  // health_period multiplies seconds by `second`, serves 0 as one second, and returns
  // Duration::max() instead of wrapping. These cases put the limit between 9223372036 and
  // 9223372037 whole seconds, and the 1 ms cases saturate too.
  struct Case {
    std::uint64_t secs;
    Duration second;
    Duration expected;
  } cases[] = {
      {0, 1s, 1s},
      {1, 1s, 1s},
      {4294967296, 1s, 4294967296s},
      {9223372036, 1s, 9223372036s},  // the longest whole-second period the clock holds
      {9223372037, 1s, Duration::max()},
      {9223372036854775807, 1s, Duration::max()},
      {kU64Max, 1s, Duration::max()},
      {9223372036854775807, 1ms, Duration::max()},
      {kU64Max, 1ms, Duration::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.secs);
    EXPECT_EQ(guardian_core::health_period(c.secs, c.second), c.expected);
  }
}

// Layers 0 and 2 have periods at or near the clock's maximum. They are served once at start, but
// their next tick lies beyond the clock and never comes due, so after an hour only layers 1 and 3
// are due.
TEST(HealthTicks, ATickBeyondTheClockNeverFallsDue) {
  auto t0 = HealthTicks::Clock::now();
  HealthTicks ticks(t0, {HealthTicks::Clock::duration::max(), 10s, HealthTicks::Clock::duration::max() - 1s, 60s});
  std::vector<std::size_t> served;
  while (auto layer = ticks.take_due(t0, 0)) served.push_back(*layer);
  EXPECT_EQ(served, (std::vector<std::size_t>{0, 1, 2, 3}));
  EXPECT_EQ(ticks.next_due(), t0 + 10s);
  // An hour on, only the ordinary layers are due again.
  std::set<std::size_t> due;
  while (auto layer = ticks.take_due(t0 + 1h, 0)) due.insert(*layer);
  EXPECT_EQ(due, (std::set<std::size_t>{1, 3}));
}

// Runs the real loop on one thread with every layer set to `secs` and a second of 1 ms, and a stopper task on
// the same thread that aborts it after 30 ms. A loop that never suspends starves the stopper (and, in the
// daemon with one worker thread, the shutdown signal); the checks give up after `kRunaway` runs so that such
// a fault fails the test instead of hanging it.
TEST(HealthScheduler, AnyConfiguredPeriodLeavesTheLoopYielding) {
  // A check throws at this many runs, so a scheduler that never suspends ends with an error
  // instead of hanging.
  constexpr std::size_t kRunaway = 100'000;
  for (std::uint64_t secs : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{4294967296},
                             std::uint64_t{9223372036854775807}, std::numeric_limits<std::uint64_t>::max()}) {
    SCOPED_TRACE(secs);
    health_testing::StoreFixture fx;
    GuardianConfig config;
    config.health.l0_interval_secs = config.health.l1_interval_secs = config.health.l2_interval_secs =
        config.health.l3_interval_secs = secs;
    auto context = GuardianContext::create("/unused", fx.store(), config);
    std::size_t runs = 0;
    guardian_core::HealthSchedulerOptions options;
    options.second = 1ms;
    options.make_checks = [&](std::uint16_t, const guardian_core::HealthConfig&, const GuardianContext&) {
      std::vector<std::unique_ptr<guardian_core::HealthCheck>> checks;
      for (int i = 0; i < 4; ++i) {
        checks.push_back(std::make_unique<ScriptedCheck>(static_cast<HealthLevel>(i), true, [&](HealthLevel) {
          if (++runs >= kRunaway) throw std::runtime_error("the scheduler never yielded");
        }));
      }
      return checks;
    };
    boost::asio::io_context io;
    auto handle = guardian_core::spawn_task(io.get_executor(),
                                            guardian_core::run_health_scheduler(context, std::move(options)), "health");
    bool stopper_ran = false;
    // The stopper shares the io_context, so it gets to run only if the scheduler loop suspends
    // between checks.
    boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
      co_await guardian_core::sleep_for(30ms);
      stopper_ran = true;
      handle.abort();
    }, boost::asio::detached);
    io.run();
    EXPECT_TRUE(stopper_ran);
    EXPECT_TRUE(handle.finished());
    EXPECT_GE(runs, 4u);  // every layer once at start
    EXPECT_LT(runs, kRunaway);
    // Periods above one second in this list last far longer than 30 ms, so only the four start
    // runs fit before the stopper.
    if (secs > 1) {
      EXPECT_EQ(runs, 4u);
    }
  }
}

// make_health_checks returns four checks whose level matches their index.
TEST(HealthScheduler, BuildsTheFourChecksInLayerOrder) {
  health_testing::StoreFixture fx;
  auto context = GuardianContext::create("/unused", fx.store(), GuardianConfig{});
  auto checks = guardian_core::make_health_checks(18789, guardian_core::HealthConfig{}, context);
  ASSERT_EQ(checks.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(checks[i]->level(), static_cast<HealthLevel>(i));
}

}  // namespace
