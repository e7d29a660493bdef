// The guardian's shared vocabulary: the enumerations whose texts are stored in the event store, written to
// guardian.toml, sent over JSON-RPC and used in log fields. Every writer and reader goes through the text
// functions here so that all of them agree on the exact spelling (case matters).
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

namespace guardian_core {

// How far the guardian may act on its own.
enum class GuardianMode { Observe, Repair, Recover, Autonomous };
inline constexpr GuardianMode kDefaultGuardianMode = GuardianMode::Repair;

// The daemon's coarse phase. Only Init, Discovering, Connecting and Guarding are ever assigned; the rest keep
// the name table complete.
enum class LifecyclePhase {
  Init,
  SelfCheck,
  Discovering,
  Starting,
  Connecting,
  Subscribing,
  Recovering,
  Guarding,
  Draining,
  Shutdown,
  Stopped,
  Fatal,
};

// The state of one incident row.
enum class IncidentStatus { detected, diagnosing, action_pending, awaiting_approval, resolved, dismissed, closed };

// The severity of an incident.
enum class Severity { low, medium, high, critical };

// The status of one agent row.
enum class AgentStatus { online, offline, degraded, unknown };

// Text forms. The views point at static storage and stay valid for the life of the program.
std::string_view to_string(GuardianMode mode) noexcept;
std::string_view to_string(IncidentStatus status) noexcept;
std::string_view to_string(Severity severity) noexcept;
std::string_view to_string(AgentStatus status) noexcept;
std::string_view lifecycle_phase_name(LifecyclePhase phase) noexcept;
inline std::string_view to_string(LifecyclePhase phase) noexcept { return lifecycle_phase_name(phase); }

// Every text of GuardianMode in declaration order ("Observe", "Repair", "Recover", "Autonomous").
std::span<const std::string_view> guardian_mode_names() noexcept;

// Exact-match parses; nullopt for any other text.
std::optional<GuardianMode> try_parse_guardian_mode(std::string_view text) noexcept;
std::optional<Severity> try_parse_severity(std::string_view text) noexcept;
std::optional<IncidentStatus> try_parse_incident_status(std::string_view text) noexcept;
std::optional<AgentStatus> try_parse_agent_status(std::string_view text) noexcept;

// Exact-match parses that throw Error("Unknown guardian mode: {text}") (and "Unknown severity: {}",
// "Unknown incident status: {}", "Unknown agent status: {}") for any other text.
GuardianMode parse_guardian_mode(std::string_view text);
Severity parse_severity(std::string_view text);
IncidentStatus parse_incident_status(std::string_view text);
AgentStatus parse_agent_status(std::string_view text);

// Row readers never fail on a text they do not recognise: an agent status becomes unknown, an incident severity
// medium and an incident status detected.
AgentStatus agent_status_from_store(std::string_view text) noexcept;
Severity severity_from_store(std::string_view text) noexcept;
IncidentStatus incident_status_from_store(std::string_view text) noexcept;

template <typename E>
inline constexpr bool is_text_enum_v =
    std::is_same_v<E, GuardianMode> || std::is_same_v<E, LifecyclePhase> || std::is_same_v<E, IncidentStatus> ||
    std::is_same_v<E, Severity> || std::is_same_v<E, AgentStatus>;

}  // namespace guardian_core

// fmt::format("{}", value) writes the value's text.
template <typename E>
struct fmt::formatter<E, char, std::enable_if_t<guardian_core::is_text_enum_v<E>>>
    : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(E value, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(guardian_core::to_string(value), ctx);
  }
};
