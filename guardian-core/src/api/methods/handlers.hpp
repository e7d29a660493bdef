// The handlers of the method table, one family per file in this folder.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "guardian_core/api/methods.hpp"

namespace guardian_core {

class SecretStore;
class SystemMetrics;

// ---- guardian.*, health.status, backup.configure, privacy.set_local_only (guardian.cpp) ----

// {"pid", "pong": true}
boost::asio::awaitable<nlohmann::json> handle_guardian_ping(const MethodCall& call);
void write_guardian_ping(const MethodCall& call, std::string& out);
// Mode, lifecycle phase, uptime, pid, agent count and the adapter's view of the gateway. Never fails on the
// store: the agent count is 0 then.
boost::asio::awaitable<nlohmann::json> handle_guardian_status(const MethodCall& call);
void write_guardian_status(const MethodCall& call, std::string& out);
// Constant build facts.
boost::asio::awaitable<nlohmann::json> handle_guardian_version(const MethodCall& call);
// Sets guardian_mode (Autonomous only with "confirm": true), records it in the store, saves guardian.toml.
boost::asio::awaitable<nlohmann::json> handle_guardian_set_mode(const MethodCall& call);
// Lifecycle phase and gateway link.
boost::asio::awaitable<nlohmann::json> handle_health_status(const MethodCall& call);
// Sets the backup switches and remote that are given, saves guardian.toml.
boost::asio::awaitable<nlohmann::json> handle_backup_configure(const MethodCall& call);
// Sets brain.local_only, saves guardian.toml, records it in the store.
boost::asio::awaitable<nlohmann::json> handle_privacy_set_local_only(const MethodCall& call);

// ---- fleet.list, session.tree (fleet.cpp, session.cpp) ----

// fleet.list: OpenClaw's "main" agent mirrored first, then every v_fleet row ordered by name.
boost::asio::awaitable<nlohmann::json> handle_fleet_list(const MethodCall& call);
// session.tree: OpenClaw's "main" agent mirrored first, then every agent row ordered by name, as a flat list.
boost::asio::awaitable<nlohmann::json> handle_session_tree(const MethodCall& call);

// ---- incident.list, incident.resolve, cost.summary, approval.respond (incident.cpp, cost.cpp, approval.cpp) ----

// incident.list: the newest incidents first, at most `limit` (default 50; negative: all), of one status when
// `filter.status` names it.
boost::asio::awaitable<nlohmann::json> handle_incident_list(const MethodCall& call);
// incident.resolve: resolved with the given resolution (default "human_confirmed"), dismissed for
// "false_positive". An unknown id changes nothing and is no error.
boost::asio::awaitable<nlohmann::json> handle_incident_resolve(const MethodCall& call);
// cost.summary: token and cost totals and the per-agent-and-model sums over a day, week or month.
boost::asio::awaitable<nlohmann::json> handle_cost_summary(const MethodCall& call);
// approval.respond: "approve" or "reject" one approval; an unknown id is no error.
boost::asio::awaitable<nlohmann::json> handle_approval_respond(const MethodCall& call);

// ---- apikey.list, apikey.add (apikey.cpp) ----

// apikey.list: the registry rows ordered by provider; no member carries a key.
boost::asio::awaitable<nlohmann::json> handle_apikey_list(const MethodCall& call);
// apikey.add with the platform Keychain.
boost::asio::awaitable<nlohmann::json> handle_apikey_add(const MethodCall& call);
// apikey.add: stores the key in `secrets` under apikey_account(provider, new id) and registers it. A failing
// secret store only warns; the row is written either way. The key reaches no log line, result or error.
nlohmann::json apikey_add(const MethodCall& call, SecretStore& secrets);
// "com.brivane.apikey.{provider}.{key_id}": the Keychain account of one key, and its registry keychain_ref.
std::string apikey_account(std::string_view provider, std::string_view key_id);

// ---- resource.hardware, resource.estimate (resource.cpp) ----

// resource.hardware from the process-wide metrics source.
boost::asio::awaitable<nlohmann::json> handle_resource_hardware(const MethodCall& call);
// Processors, memory and the Apple-silicon guess from `metrics`; never takes a CPU-usage reading.
nlohmann::json hardware_facts(SystemMetrics& metrics);
// resource.estimate: tokens and cost for a task description, against an agent's token budget when given.
boost::asio::awaitable<nlohmann::json> handle_resource_estimate(const MethodCall& call);

// ---- hatchery.* (hatchery.cpp) ----

// Every pack row, ordered by name.
boost::asio::awaitable<nlohmann::json> handle_hatchery_get_packs(const MethodCall& call);
// The three model tiers.
boost::asio::awaitable<nlohmann::json> handle_hatchery_get_tiers(const MethodCall& call);
// The draft, pre-flight report and chief's brief for a pack and tier; writes nothing.
boost::asio::awaitable<nlohmann::json> handle_hatchery_preview(const MethodCall& call);
// Plans like preview, refuses a failed pre-flight, records the blueprint and creates one child per role.
boost::asio::awaitable<nlohmann::json> handle_hatchery_deploy(const MethodCall& call);
// Every deployment, newest first, with its children.
boost::asio::awaitable<nlohmann::json> handle_hatchery_list_runs(const MethodCall& call);

// ---- children.* (children.cpp) ----

// Creates one child through the openclaw tool and records it.
boost::asio::awaitable<nlohmann::json> handle_children_create(const MethodCall& call);
// The child's init form (stored or default), its workspace files and the assistants they serve.
boost::asio::awaitable<nlohmann::json> handle_children_begin_init_dialog(const MethodCall& call);
// Writes the workspace files, sets the name and emoji in OpenClaw, marks the child initialised.
boost::asio::awaitable<nlohmann::json> handle_children_update_identity(const MethodCall& call);
// Binds a messaging channel; a failed bind is reported in the result.
boost::asio::awaitable<nlohmann::json> handle_children_attach_channel(const MethodCall& call);
// Repeats the child's open step: the init dialog, else a degraded channel bind.
boost::asio::awaitable<nlohmann::json> handle_children_retry_last_step(const MethodCall& call);
// Removes a managed child from OpenClaw and the store.
boost::asio::awaitable<nlohmann::json> handle_children_delete(const MethodCall& call);

}  // namespace guardian_core
