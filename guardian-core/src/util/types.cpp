/*
 * Maps the enumerations of modes, lifecycle phases, incident statuses, severities and agent
 * statuses to and from their text names. Each enumeration has a name table indexed by its
 * underlying value. name_of reads that table, find_name searches it in order for an exact,
 * case-sensitive match, and parse_or_throw turns a miss into an Error. The *_from_store readers
 * never fail: text they don't recognise becomes a fixed fallback value.
 */
#include "guardian_core/util/types.hpp"

#include <array>
#include <cstddef>
#include <string>

#include <fmt/format.h>

#include "guardian_core/util/error.hpp"

namespace guardian_core {

namespace {

// Index = declaration order of the enumeration.
constexpr std::array<std::string_view, 4> kGuardianModeNames{"Observe", "Repair", "Recover", "Autonomous"};
// Read only by lifecycle_phase_name below; no parser here reads this table.
constexpr std::array<std::string_view, 12> kLifecyclePhaseNames{
    "Init",       "SelfCheck", "Discovering", "Starting", "Connecting", "Subscribing",
    "Recovering", "Guarding",  "Draining",    "Shutdown", "Stopped",    "Fatal"};
constexpr std::array<std::string_view, 7> kIncidentStatusNames{
    "detected", "diagnosing", "action_pending", "awaiting_approval", "resolved", "dismissed", "closed"};
constexpr std::array<std::string_view, 4> kSeverityNames{"low", "medium", "high", "critical"};
constexpr std::array<std::string_view, 4> kAgentStatusNames{"online", "offline", "degraded", "unknown"};

// A value outside the table, such as one cast from a stray integer, yields "?" rather than reading
// past the array: a Severity with index 4 gives "?".
template <typename E, size_t N>
std::string_view name_of(const std::array<std::string_view, N>& names, E value) noexcept {
  auto index = static_cast<size_t>(value);
  return index < N ? names[index] : std::string_view("?");
}

template <typename E, size_t N>
std::optional<E> find_name(const std::array<std::string_view, N>& names, std::string_view text) noexcept {
  // The match's index becomes the enumerator, so each table must follow its enumeration's
  // declaration order: "Observe" is 0 and "high" is 2, while "High" or "high " finds nothing.
  for (size_t i = 0; i < N; ++i) {
    if (names[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

template <typename E, size_t N>
E parse_or_throw(const std::array<std::string_view, N>& names, std::string_view text, std::string_view what) {
  if (auto value = find_name<E>(names, text)) return *value;
  // The message quotes the rejected text as given, such as "Unknown severity: urgent".
  throw Error(fmt::format("Unknown {}: {}", what, text));
}

}  // namespace

std::string_view to_string(GuardianMode mode) noexcept { return name_of(kGuardianModeNames, mode); }
std::string_view to_string(IncidentStatus status) noexcept { return name_of(kIncidentStatusNames, status); }
std::string_view to_string(Severity severity) noexcept { return name_of(kSeverityNames, severity); }
std::string_view to_string(AgentStatus status) noexcept { return name_of(kAgentStatusNames, status); }
std::string_view lifecycle_phase_name(LifecyclePhase phase) noexcept { return name_of(kLifecyclePhaseNames, phase); }

// Hands out the table itself, in declaration order, for callers that list the valid modes.
std::span<const std::string_view> guardian_mode_names() noexcept { return kGuardianModeNames; }

std::optional<GuardianMode> try_parse_guardian_mode(std::string_view text) noexcept {
  return find_name<GuardianMode>(kGuardianModeNames, text);
}
std::optional<Severity> try_parse_severity(std::string_view text) noexcept {
  return find_name<Severity>(kSeverityNames, text);
}
std::optional<IncidentStatus> try_parse_incident_status(std::string_view text) noexcept {
  return find_name<IncidentStatus>(kIncidentStatusNames, text);
}
std::optional<AgentStatus> try_parse_agent_status(std::string_view text) noexcept {
  return find_name<AgentStatus>(kAgentStatusNames, text);
}

GuardianMode parse_guardian_mode(std::string_view text) {
  return parse_or_throw<GuardianMode>(kGuardianModeNames, text, "guardian mode");
}
Severity parse_severity(std::string_view text) { return parse_or_throw<Severity>(kSeverityNames, text, "severity"); }
IncidentStatus parse_incident_status(std::string_view text) {
  return parse_or_throw<IncidentStatus>(kIncidentStatusNames, text, "incident status");
}
AgentStatus parse_agent_status(std::string_view text) {
  return parse_or_throw<AgentStatus>(kAgentStatusNames, text, "agent status");
}

// Unknown stored text is tolerated: an unrecognised agent status reads as unknown, a severity as
// medium and an incident status as detected, so a bad row still loads instead of throwing.
AgentStatus agent_status_from_store(std::string_view text) noexcept {
  return try_parse_agent_status(text).value_or(AgentStatus::unknown);
}
Severity severity_from_store(std::string_view text) noexcept {
  return try_parse_severity(text).value_or(Severity::medium);
}
IncidentStatus incident_status_from_store(std::string_view text) noexcept {
  return try_parse_incident_status(text).value_or(IncidentStatus::detected);
}

}  // namespace guardian_core
