// The handlers of the method table, one family per file in this folder.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "guardian_core/api/methods.hpp"

namespace guardian_core {

// ---- guardian.*, health.status, backup.configure, privacy.set_local_only (guardian.cpp) ----

// {"pid", "pong": true}
boost::asio::awaitable<nlohmann::json> handle_guardian_ping(const MethodCall& call);
// Mode, lifecycle phase, uptime, pid, agent count and the adapter's view of the gateway. Never fails on the
// store: the agent count is 0 then.
boost::asio::awaitable<nlohmann::json> handle_guardian_status(const MethodCall& call);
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
