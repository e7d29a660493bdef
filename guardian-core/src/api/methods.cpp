#include "guardian_core/methods.hpp"

#include <unistd.h>

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "guardian_core/context.hpp"
#include "guardian_core/error.hpp"
#include "guardian_core/log.hpp"

namespace guardian_core {

namespace {

using json = nlohmann::json;

constexpr std::string_view kTarget = "guardian_core::api::methods";

// A poisoned store lock cannot arise here: the store's mutex is released by RAII when a statement throws, and
// every statement commits or rolls back by itself, so a failed holder leaves neither a held lock nor a
// half-applied change behind. Store failures reach the client with the store's own messages.

// Stands in for a handler whose area has not landed yet: an honest error, never a made-up result.
json not_available(const MethodCall& call) {
  throw Error(fmt::format("Method not available yet: {}", call.method));
}

// Compared in this order; the first exact match runs. A handler that lands replaces its `not_available`.
constexpr MethodEntry kMethods[] = {
    {"guardian.ping", handle_guardian_ping},
    {"guardian.status", handle_guardian_status},
    {"guardian.version", handle_guardian_version},
    {"guardian.set_mode", handle_guardian_set_mode},
    {"fleet.list", not_available},
    {"session.tree", not_available},
    {"incident.list", not_available},
    {"incident.resolve", not_available},
    {"cost.summary", not_available},
    {"apikey.list", not_available},
    {"apikey.add", not_available},
    {"hatchery.get_packs", not_available},
    {"hatchery.get_tiers", not_available},
    {"hatchery.preview", not_available},
    {"hatchery.deploy", not_available},
    {"hatchery.list_runs", not_available},
    {"children.create", not_available},
    {"children.begin_init_dialog", not_available},
    {"children.update_identity", not_available},
    {"children.attach_channel", not_available},
    {"children.retry_last_step", not_available},
    {"children.delete", not_available},
    {"resource.hardware", not_available},
    {"resource.estimate", not_available},
    {"health.status", handle_health_status},
    {"backup.configure", handle_backup_configure},
    {"privacy.set_local_only", handle_privacy_set_local_only},
    {"approval.respond", not_available},
};
static_assert(std::size(kMethods) == 28);

const json* member(const json& params, std::string_view name) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(name);
  return it == params.end() ? nullptr : &*it;
}

json optional_json(const auto& value) { return value ? json(*value) : json(nullptr); }

std::int64_t daemon_pid() { return static_cast<std::int64_t>(::getpid()); }

}  // namespace

std::span<const MethodEntry> method_table() noexcept { return kMethods; }

json dispatch_method(std::chrono::steady_clock::duration uptime, const json& params, std::string_view method,
                     const GuardianContext& ctx) {
  const auto* entry =
      std::find_if(std::begin(kMethods), std::end(kMethods), [&](const MethodEntry& e) { return e.name == method; });
  if (entry == std::end(kMethods)) throw Error(fmt::format("Method not found: {}", method));
  return entry->handler(MethodCall{uptime, params, method, ctx});
}

std::optional<std::string> param_text(const json& params, std::string_view name) {
  const json* value = member(params, name);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<bool> param_bool(const json& params, std::string_view name) {
  const json* value = member(params, name);
  if (value == nullptr || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

std::optional<std::int64_t> param_integer(const json& params, std::string_view name) {
  const json* value = member(params, name);
  if (value == nullptr) return std::nullopt;
  if (value->is_number_integer() && !value->is_number_unsigned()) return value->get<std::int64_t>();
  if (value->is_number_unsigned() && value->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(value->get<std::uint64_t>());
  }
  return std::nullopt;
}

const json* param_object(const json& params, std::string_view name) {
  const json* value = member(params, name);
  return value != nullptr && value->is_object() ? value : nullptr;
}

json handle_guardian_ping(const MethodCall&) { return json{{"pong", true}, {"pid", daemon_pid()}}; }

json handle_guardian_status(const MethodCall& call) {
  const GuardianContext& ctx = call.ctx;
  // All three held together, in the context's lock order, so the answer is one moment's state.
  return ctx.config->read([&](const GuardianConfig& config) {
    return ctx.phase->read([&](const LifecyclePhase& phase) {
      return ctx.adapter_state->read([&](const AdapterState& adapter) {
        std::int64_t agent_count = 0;
        try {
          agent_count = ctx.store->count_agents();
        } catch (...) {
          // A status answer is worth more than an exact count.
        }
        return json{
            {"mode", to_string(config.guardian_mode)},
            {"lifecycle_phase", lifecycle_phase_name(phase)},
            {"uptime_seconds", std::chrono::duration_cast<std::chrono::seconds>(call.uptime).count()},
            {"pid", daemon_pid()},
            {"agent_count", agent_count},
            {"gateway_status", adapter.ws_connected ? "connected" : "disconnected"},
            {"gateway_pid", optional_json(adapter.gateway_pid)},
            {"ws_connected", adapter.ws_connected},
            {"read_only", adapter.read_only},
            {"protocol_version", optional_json(adapter.protocol_version)},
        };
      });
    });
  });
}

json handle_guardian_version(const MethodCall&) {
  return json{
      {"version", "0.1.0"}, {"name", "Brivane Guardian Daemon"}, {"toolchain_version", ""},
      {"build_target", "x86_64"}, {"os", "macos"},
  };
}

json handle_guardian_set_mode(const MethodCall& call) {
  const GuardianContext& ctx = call.ctx;
  const std::optional<std::string> text = param_text(call.params, "mode");
  if (!text) throw Error("Missing 'mode' parameter");
  const GuardianMode mode = parse_guardian_mode(*text);
  if (mode == GuardianMode::Autonomous && param_bool(call.params, "confirm") != true) {
    throw Error("Autonomous mode requires confirm=true");
  }

  const GuardianMode previous = ctx.config->write([&](GuardianConfig& config) {
    return std::exchange(config.guardian_mode, mode);
  });
  // On a failure below the new mode stays in memory (every reader sees it) and is written by the next save.
  ctx.store->set_config("guardian_mode", std::string(to_string(mode)));
  ctx.config->read([&](const GuardianConfig& config) { config.save(ctx.base_dir); });

  LOG_INFO(kTarget, "Guardian mode changed", {"previous", to_string(previous)}, {"new", to_string(mode)});
  return json{{"ok", true}, {"previous_mode", to_string(previous)}, {"current_mode", to_string(mode)}};
}

json handle_health_status(const MethodCall& call) {
  const GuardianContext& ctx = call.ctx;
  return ctx.phase->read([&](const LifecyclePhase& phase) {
    return ctx.adapter_state->read([&](const AdapterState& adapter) {
      return json{
          {"lifecycle", lifecycle_phase_name(phase)},
          {"gateway_connected", adapter.ws_connected},
          {"gateway_pid", optional_json(adapter.gateway_pid)},
      };
    });
  });
}

json handle_backup_configure(const MethodCall& call) {
  const GuardianContext& ctx = call.ctx;
  const json* git = param_object(call.params, "git");
  const json* snapshot = param_object(call.params, "snapshot");
  ctx.config->write([&](GuardianConfig& config) {
    if (git != nullptr) {
      if (auto enabled = param_bool(*git, "enabled")) config.backup.git_enabled = *enabled;
      // Only a text sets the remote; there is no way to clear it here.
      if (auto url = param_text(*git, "remote_url")) config.backup.git_remote_url = std::move(*url);
    }
    if (snapshot != nullptr) {
      if (auto enabled = param_bool(*snapshot, "enabled")) config.backup.snapshot_enabled = *enabled;
    }
    config.save(ctx.base_dir);
  });
  return json{{"ok", true}};
}

json handle_privacy_set_local_only(const MethodCall& call) {
  const GuardianContext& ctx = call.ctx;
  const std::optional<bool> enabled = param_bool(call.params, "enabled");
  if (!enabled) throw Error("Missing 'enabled'");
  ctx.config->write([&](GuardianConfig& config) {
    config.brain.local_only = *enabled;
    config.save(ctx.base_dir);
    ctx.store->set_config("local_only_mode", *enabled ? "true" : "false");
  });
  return json{{"ok", true}, {"local_only", *enabled}};
}

}  // namespace guardian_core
