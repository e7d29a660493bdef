// The agent and session mirror: gateway events about agents, sessions and presence become rows of `agent` and
// `session` (the store is the registry; nothing is kept in memory). Each handler takes the store lock once and
// throws the SQLite error; an event missing a member it needs is skipped without error.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "guardian_core/context/context.hpp"

namespace guardian_core::adapter {

// "agent.status_changed" and "agent.created"; any other agent event is only logged.
void handle_agent_event(const nlohmann::json& frame, const GuardianContext& context);
// "session.created" and "session.archived"; any other session event is only logged.
void handle_session_event(const nlohmann::json& frame, const GuardianContext& context);
// Any "presence." event: the agent's heartbeat.
void handle_presence_event(const nlohmann::json& frame, const GuardianContext& context);

}  // namespace guardian_core::adapter
