/*
 * Checks the text forms of the GuardianMode, LifecyclePhase, IncidentStatus, Severity and
 * AgentStatus enums. to_string, lifecycle_phase_name and fmt formatting give exact names. The
 * parse functions round-trip each value and throw Error naming the rejected text. The store
 * readers map unknown text to a fallback value instead of throwing. Loops cast integers from zero
 * upward to the enums, so they rely on enumerators running densely from zero in the listed order.
 */
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "guardian_core/util/error.hpp"
#include "guardian_core/util/types.hpp"

namespace {

using namespace guardian_core;

TEST(EnumTexts, EveryValueHasItsExactText) {
  EXPECT_EQ(to_string(GuardianMode::Observe), "Observe");
  EXPECT_EQ(to_string(GuardianMode::Repair), "Repair");
  EXPECT_EQ(to_string(GuardianMode::Recover), "Recover");
  EXPECT_EQ(to_string(GuardianMode::Autonomous), "Autonomous");

  const char* phases[] = {"Init",       "SelfCheck", "Discovering", "Starting", "Connecting", "Subscribing",
                          "Recovering", "Guarding",  "Draining",    "Shutdown", "Stopped",    "Fatal"};
  // Casts 0 to 11, so the phases must be consecutive from zero in this order.
  for (int i = 0; i < 12; ++i) EXPECT_EQ(lifecycle_phase_name(static_cast<LifecyclePhase>(i)), phases[i]);
  EXPECT_EQ(lifecycle_phase_name(LifecyclePhase::Guarding), "Guarding");

  const char* statuses[] = {"detected", "diagnosing", "action_pending", "awaiting_approval",
                            "resolved", "dismissed",  "closed"};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(to_string(static_cast<IncidentStatus>(i)), statuses[i]);
  EXPECT_EQ(to_string(IncidentStatus::awaiting_approval), "awaiting_approval");

  EXPECT_EQ(to_string(Severity::low), "low");
  EXPECT_EQ(to_string(Severity::critical), "critical");
  EXPECT_EQ(to_string(AgentStatus::degraded), "degraded");
  EXPECT_EQ(to_string(AgentStatus::unknown), "unknown");

  // fmt takes the enums directly and prints the same text as to_string.
  EXPECT_EQ(fmt::format("{} {}", GuardianMode::Recover, Severity::high), "Recover high");
  EXPECT_EQ(kDefaultGuardianMode, GuardianMode::Repair);
}

// For count values from zero, to_string and then parse must give the value back; the streamed text
// names any value that fails.
template <typename E>
void expect_round_trip(int count, E (*parse)(std::string_view)) {
  for (int i = 0; i < count; ++i) {
    auto value = static_cast<E>(i);
    EXPECT_EQ(parse(to_string(value)), value) << to_string(value);
  }
}

TEST(EnumParse, RoundTripsEveryText) {
  // The counts, 4, 7, 4 and 4, match the values each enum is tested with above.
  expect_round_trip<GuardianMode>(4, parse_guardian_mode);
  expect_round_trip<IncidentStatus>(7, parse_incident_status);
  expect_round_trip<Severity>(4, parse_severity);
  expect_round_trip<AgentStatus>(4, parse_agent_status);
}

// The captureless lambdas in the table discard each parser's result, so they convert to this one
// void function pointer type despite differing return types.
struct ParseErrorCase {
  std::string text;
  void (*parse)(std::string_view);
  std::string message;
};

TEST(EnumParse, OtherTextsFailNamingTheText) {
  // Matching is exact and case-sensitive: lowercase, empty and trailing-space texts all fail. The
  // message is a fixed prefix followed by the text unchanged.
  const ParseErrorCase cases[] = {
      {"repair", [](std::string_view t) { parse_guardian_mode(t); }, "Unknown guardian mode: repair"},
      {"autonomous", [](std::string_view t) { parse_guardian_mode(t); }, "Unknown guardian mode: autonomous"},
      {"", [](std::string_view t) { parse_guardian_mode(t); }, "Unknown guardian mode: "},
      {"Repair ", [](std::string_view t) { parse_guardian_mode(t); }, "Unknown guardian mode: Repair "},
      {"urgent", [](std::string_view t) { parse_severity(t); }, "Unknown severity: urgent"},
      {"High", [](std::string_view t) { parse_severity(t); }, "Unknown severity: High"},
      {"open", [](std::string_view t) { parse_incident_status(t); }, "Unknown incident status: open"},
      {"busy", [](std::string_view t) { parse_agent_status(t); }, "Unknown agent status: busy"},
  };
  for (const auto& c : cases) {
    try {
      c.parse(c.text);
      // Reached only when parse did not throw.
      ADD_FAILURE() << "parsed: " << c.text;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

// Unknown text falls back to unknown for agent status, medium for severity and detected for
// incident status, while known text reads as usual.
TEST(EnumParse, StoreReadersFallBackInsteadOfFailing) {
  EXPECT_EQ(agent_status_from_store("busy"), AgentStatus::unknown);
  EXPECT_EQ(agent_status_from_store("offline"), AgentStatus::offline);
  EXPECT_EQ(severity_from_store("urgent"), Severity::medium);
  EXPECT_EQ(severity_from_store("critical"), Severity::critical);
  EXPECT_EQ(incident_status_from_store("open"), IncidentStatus::detected);
  EXPECT_EQ(incident_status_from_store("closed"), IncidentStatus::closed);
}

}  // namespace
