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

}  // namespace guardian_core
