/*
 * Turns gateway agent, session and presence events into store writes. read_mirror_event copies the
 * payload's text members into a MirrorEvent. apply_mirror_event then picks a handler by the name's
 * prefix and exact name, and that handler writes through context.store->with_connection at most
 * once. An event lacking a member its write needs returns before touching the store.
 */
#include "adapter/registry.hpp"

#include <nlohmann/json.hpp>

#include "adapter/frames.hpp"
#include "guardian_core/util/log.hpp"
#include "guardian_core/util/time.hpp"

namespace guardian_core::adapter {

using nlohmann::json;

namespace {

constexpr std::string_view kRegistryTarget = "guardian_core::adapter::registry";

std::optional<std::string> text_of(const json& payload, std::string_view name) {
  return first_string(payload, {name});
}

}  // namespace

bool is_mirror_event_name(std::string_view name) noexcept {
  return name.starts_with("agent.") || name.starts_with("session.");
}

void read_mirror_event(const json& frame, MirrorEvent& event) {
  event.name = event_name(frame);
  const json& payload = event_payload(frame);
  event.agent_id = text_of(payload, "agent_id");
  event.session_id = text_of(payload, "session_id");
  event.status = text_of(payload, "status");
  // The payload's `name` goes to display_name, not to event.name, which holds the event's own
  // name.
  event.display_name = text_of(payload, "name");
  event.workspace = text_of(payload, "workspace");
  event.model = text_of(payload, "model");
  event.role = text_of(payload, "role");
  event.type = text_of(payload, "type");
}

namespace {

void apply_agent_event(const MirrorEvent& event, const GuardianContext& context) {
  if (event.name == "agent.status_changed") {
    if (!event.agent_id || !event.status) return;
    LOG_DEBUG(kRegistryTarget, "Agent status changed", {"agent_id", *event.agent_id}, {"status", *event.status});
    context.store->with_connection([&](sqlite::Connection& c) { set_agent_status(c, *event.agent_id, *event.status); });
  } else if (event.name == "agent.created") {
    if (!event.agent_id) return;
    // One clock read serves last_heartbeat, created_at and updated_at, so a new agent's three
    // times are equal.
    std::string now = now_rfc3339();
    AgentRecord record;
    record.agent_id = *event.agent_id;
    // A nameless agent is stored as "unknown" and a missing workspace as an empty path, while
    // model and role may stay empty.
    record.name = event.display_name.value_or("unknown");
    record.workspace_path = event.workspace.value_or("");
    record.model = event.model;
    record.status = AgentStatus::online;
    record.role = event.role;
    record.last_heartbeat = now;
    record.created_at = now;
    record.updated_at = now;
    LOG_DEBUG(kRegistryTarget, "Agent created", {"agent_id", record.agent_id}, {"name", record.name});
    context.store->with_connection([&](sqlite::Connection& c) { upsert_agent(c, record); });
  } else {
    LOG_DEBUG(kRegistryTarget, "Unhandled agent event", {"event", event.name});
  }
}

void apply_session_event(const MirrorEvent& event, const GuardianContext& context) {
  if (event.name == "session.created") {
    if (!event.session_id || !event.agent_id) return;
    // A session without a type is added as "main". The view points into event.type, which outlives
    // the with_connection call.
    const std::string_view type = event.type ? std::string_view(*event.type) : std::string_view("main");
    LOG_DEBUG(kRegistryTarget, "Session created", {"session_id", *event.session_id}, {"agent_id", *event.agent_id});
    context.store->with_connection(
        [&](sqlite::Connection& c) { add_agent_session(c, *event.session_id, *event.agent_id, type); });
  } else if (event.name == "session.archived") {
    if (!event.session_id) return;
    LOG_DEBUG(kRegistryTarget, "Session archived", {"session_id", *event.session_id});
    context.store->with_connection([&](sqlite::Connection& c) { archive_session(c, *event.session_id); });
  } else {
    LOG_DEBUG(kRegistryTarget, "Unhandled session event", {"event", event.name});
  }
}

}  // namespace

void apply_mirror_event(const MirrorEvent& event, const GuardianContext& context) {
  // Every name not starting "agent." goes to the session handler, so a name that is neither only
  // gets the "Unhandled session event" log line.
  if (event.name.starts_with("agent.")) {
    apply_agent_event(event, context);
  } else {
    apply_session_event(event, context);
  }
}

void handle_presence_event(const json& frame, const GuardianContext& context) {
  auto agent_id = text_of(event_payload(frame), "agent_id");
  if (!agent_id) return;
  // The heartbeat time is this process's clock, not anything the event carries.
  std::string now = now_rfc3339();
  context.store->with_connection([&](sqlite::Connection& c) { record_agent_heartbeat(c, *agent_id, now); });
}

}  // namespace guardian_core::adapter
