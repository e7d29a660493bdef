// JSON forms of the row records, as the API returns them.
#include <nlohmann/json.hpp>

#include "guardian_core/store/store.hpp"

namespace guardian_core {
namespace {

// Empty optionals become JSON null, so every key listed in these functions appears in the output
// and a client sees null rather than a missing field.
template <typename T>
nlohmann::json or_null(const std::optional<T>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

// Found by nlohmann's argument-dependent lookup when an AgentRecord is converted to json. status
// is written as its text form, the same one stored in the agent table, and config_json stays a
// JSON string rather than a parsed object.
void to_json(nlohmann::json& out, const AgentRecord& r) {
  out = {{"agent_id", r.agent_id},
         {"name", r.name},
         {"workspace_path", r.workspace_path},
         {"model", or_null(r.model)},
         {"model_tier", or_null(r.model_tier)},
         {"status", to_string(r.status)},
         {"role", or_null(r.role)},
         {"blueprint_id", or_null(r.blueprint_id)},
         {"token_budget", or_null(r.token_budget)},
         {"token_used", r.token_used},
         {"session_count", r.session_count},
         {"last_heartbeat", or_null(r.last_heartbeat)},
         {"last_error", or_null(r.last_error)},
         {"config_json", or_null(r.config_json)},
         {"created_at", r.created_at},
         {"updated_at", r.updated_at}};
}

// severity and status go out as text through to_string; guardian_mode is already text and passes
// through.
void to_json(nlohmann::json& out, const IncidentRecord& r) {
  out = {{"incident_id", r.incident_id},
         {"type", r.type},
         {"severity", to_string(r.severity)},
         {"status", to_string(r.status)},
         {"resolution", or_null(r.resolution)},
         {"evidence", or_null(r.evidence)},
         {"actions_taken", or_null(r.actions_taken)},
         {"guardian_mode", r.guardian_mode},
         {"related_agent", or_null(r.related_agent)},
         {"detected_at", r.detected_at},
         {"resolved_at", or_null(r.resolved_at)},
         {"closed_at", or_null(r.closed_at)}};
}

// roles_template and default_params are emitted as strings holding their stored JSON text, not as
// nested arrays or objects.
void to_json(nlohmann::json& out, const PackRecord& r) {
  out = {{"pack_id", r.pack_id},
         {"name", r.name},
         {"description", or_null(r.description)},
         {"roles_template", r.roles_template},
         {"default_params", or_null(r.default_params)},
         {"version", r.version},
         {"created_at", r.created_at}};
}

void to_json(nlohmann::json& out, const ApiKeyRecord& r) {
  out = {{"key_id", r.key_id},
         {"provider", r.provider},
         {"keychain_ref", r.keychain_ref},
         {"status", r.status},
         {"balance_usd", or_null(r.balance_usd)},
         {"rate_limit_rpm", or_null(r.rate_limit_rpm)},
         {"last_verified", or_null(r.last_verified)},
         {"created_at", r.created_at},
         {"updated_at", r.updated_at}};
}

// config_snapshot is emitted as a string, not parsed into an object.
void to_json(nlohmann::json& out, const BlueprintRecord& r) {
  out = {{"blueprint_id", r.blueprint_id},
         {"name", r.name},
         {"pack_type", r.pack_type},
         {"agent_count", r.agent_count},
         {"config_snapshot", r.config_snapshot},
         {"llm_tier", or_null(r.llm_tier)},
         {"estimated_daily_cost", or_null(r.estimated_daily_cost)},
         {"created_at", r.created_at},
         {"updated_at", r.updated_at},
         {"deployed_at", or_null(r.deployed_at)}};
}

// status is already text in FleetEntry, so it passes through without conversion, unlike
// AgentRecord's enum.
void to_json(nlohmann::json& out, const FleetEntry& r) {
  out = {{"agent_id", r.agent_id},
         {"name", r.name},
         {"role", or_null(r.role)},
         {"status", r.status},
         {"model", or_null(r.model)},
         {"model_tier", or_null(r.model_tier)},
         {"token_budget", or_null(r.token_budget)},
         {"token_used", r.token_used},
         {"session_count", r.session_count},
         {"last_heartbeat", or_null(r.last_heartbeat)},
         {"last_error", or_null(r.last_error)},
         {"blueprint_name", or_null(r.blueprint_name)},
         {"active_incidents", r.active_incidents}};
}

// One entry per (agent_id, model) total, keyed by the record's field names rather than the SQL
// aliases.
void to_json(nlohmann::json& out, const DailyCostRecord& r) {
  out = {{"agent_id", r.agent_id},
         {"model", r.model},
         {"input_tokens", r.input_tokens},
         {"output_tokens", r.output_tokens},
         {"cost_usd", r.cost_usd}};
}

}  // namespace guardian_core
