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

void handle_agent_event(const json& frame, const GuardianContext& context) {
  const std::string name = event_name(frame);
  const json& payload = event_payload(frame);
  if (name == "agent.status_changed") {
    auto agent_id = text_of(payload, "agent_id");
    auto status = text_of(payload, "status");
    if (!agent_id || !status) return;
    LOG_DEBUG(kRegistryTarget, "Agent status changed", {"agent_id", *agent_id}, {"status", *status});
    context.store->with_connection([&](sqlite::Connection& c) { set_agent_status(c, *agent_id, *status); });
  } else if (name == "agent.created") {
    auto agent_id = text_of(payload, "agent_id");
    if (!agent_id) return;
    std::string now = now_rfc3339();
    AgentRecord record;
    record.agent_id = *agent_id;
    record.name = text_of(payload, "name").value_or("unknown");
    record.workspace_path = text_of(payload, "workspace").value_or("");
    record.model = text_of(payload, "model");
    record.status = AgentStatus::online;
    record.role = text_of(payload, "role");
    record.last_heartbeat = now;
    record.created_at = now;
    record.updated_at = now;
    LOG_DEBUG(kRegistryTarget, "Agent created", {"agent_id", record.agent_id}, {"name", record.name});
    context.store->with_connection([&](sqlite::Connection& c) { upsert_agent(c, record); });
  } else {
    LOG_DEBUG(kRegistryTarget, "Unhandled agent event", {"event", name});
  }
}

void handle_session_event(const json& frame, const GuardianContext& context) {
  const std::string name = event_name(frame);
  const json& payload = event_payload(frame);
  if (name == "session.created") {
    auto session_id = text_of(payload, "session_id");
    auto agent_id = text_of(payload, "agent_id");
    if (!session_id || !agent_id) return;
    std::string type = text_of(payload, "type").value_or("main");
    LOG_DEBUG(kRegistryTarget, "Session created", {"session_id", *session_id}, {"agent_id", *agent_id});
    context.store->with_connection(
        [&](sqlite::Connection& c) { add_agent_session(c, *session_id, *agent_id, type); });
  } else if (name == "session.archived") {
    auto session_id = text_of(payload, "session_id");
    if (!session_id) return;
    LOG_DEBUG(kRegistryTarget, "Session archived", {"session_id", *session_id});
    context.store->with_connection([&](sqlite::Connection& c) { archive_session(c, *session_id); });
  } else {
    LOG_DEBUG(kRegistryTarget, "Unhandled session event", {"event", name});
  }
}

void handle_presence_event(const json& frame, const GuardianContext& context) {
  auto agent_id = text_of(event_payload(frame), "agent_id");
  if (!agent_id) return;
  std::string now = now_rfc3339();
  context.store->with_connection([&](sqlite::Connection& c) { record_agent_heartbeat(c, *agent_id, now); });
}

}  // namespace guardian_core::adapter
