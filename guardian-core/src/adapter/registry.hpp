// The agent and session mirror: gateway events about agents, sessions and presence become rows of `agent` and
// `session` (the store is the registry; nothing is kept in memory). Each handler takes the store lock once and
// throws the SQLite error; an event missing a member it needs is skipped without error.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "guardian_core/context/context.hpp"

namespace guardian_core::adapter {

// What an agent.* or session.* event holds for its store write: its name and the payload's text members that
// any of those events reads (a member that is missing or not text is empty). Read apart from the write so that
// the reading can be done on another thread than the store's.
struct MirrorEvent {
  std::string name;
  std::optional<std::string> agent_id;
  std::optional<std::string> session_id;
  std::optional<std::string> status;
  std::optional<std::string> display_name;  // the payload's `name`
  std::optional<std::string> workspace;
  std::optional<std::string> model;
  std::optional<std::string> role;
  std::optional<std::string> type;
};

// True for the names of the events the mirror takes: those beginning "agent." or "session.".
bool is_mirror_event_name(std::string_view name) noexcept;
// Reads an agent.* or session.* event frame into `event`, replacing what it held.
void read_mirror_event(const nlohmann::json& frame, MirrorEvent& event);
// The store write and log line of an event read by read_mirror_event: "agent.status_changed", "agent.created",
// "session.created" and "session.archived"; any other is only logged.
void apply_mirror_event(const MirrorEvent& event, const GuardianContext& context);

// Any "presence." event: the agent's heartbeat.
void handle_presence_event(const nlohmann::json& frame, const GuardianContext& context);

}  // namespace guardian_core::adapter
