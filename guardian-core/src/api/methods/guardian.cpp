// The methods that report on and steer the daemon itself.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "api/methods/handlers.hpp"
#include "guardian_core/api/rpc.hpp"
#include "guardian_core/context/context.hpp"
#include "guardian_core/util/error.hpp"
#include "guardian_core/util/log.hpp"

namespace guardian_core {

namespace {

using json = nlohmann::json;

constexpr std::string_view kGuardianTarget = "guardian_core::api::methods";

json optional_json(const auto& value) { return value ? json(*value) : json(nullptr); }

// Asked once: getpid is a system call, and ping and status answer with it every time.
std::int64_t daemon_pid() {
  static const std::int64_t pid = ::getpid();
  return pid;
}

// Builds an object from members given in ascending order of their names: each goes in at the end, with no
// search for its place (a braced list builds each member as a two-element array first and converts it, and
// operator[] searches for every name). Takes members as JsonObjectText does, so one function gives both.
class SortedObject {
 public:
  SortedObject& add(const char* name, json value) {
    object_.emplace_hint(object_.end(), name, std::move(value));
    return *this;
  }
  template <typename T>
  SortedObject& add(const char* name, const std::optional<T>& value) {
    return add(name, optional_json(value));
  }
  json take() { return json(std::move(object_)); }

 private:
  json::object_t object_;
};

// The two answers asked most often, member by member in name order: built as a value for the method table's
// handler, or written as text by its writer.
template <typename Members>
void ping_members(Members& members) {
  members.add("pid", daemon_pid()).add("pong", true);
}

template <typename Members>
void status_members(const MethodCall& call, Members& members) {
  const GuardianContext& ctx = call.ctx;
  // All three held together, in the context's lock order, so the answer is one moment's state.
  ctx.config->read([&](const GuardianConfig& config) {
    ctx.phase->read([&](const LifecyclePhase& phase) {
      ctx.adapter_state->read([&](const AdapterState& adapter) {
        std::int64_t agent_count = 0;
        try {
          agent_count = ctx.store->count_agents();
        } catch (...) {
          // A status answer is worth more than an exact count.
        }
        members.add("agent_count", agent_count)
            .add("gateway_pid", adapter.gateway_pid)
            .add("gateway_status", adapter.ws_connected ? "connected" : "disconnected")
            .add("lifecycle_phase", lifecycle_phase_name(phase))
            .add("mode", to_string(config.guardian_mode))
            .add("pid", daemon_pid())
            .add("protocol_version", adapter.protocol_version)
            .add("read_only", adapter.read_only)
            .add("uptime_seconds", std::chrono::duration_cast<std::chrono::seconds>(call.uptime).count())
            .add("ws_connected", adapter.ws_connected);
      });
    });
  });
}

}  // namespace

boost::asio::awaitable<json> handle_guardian_ping(const MethodCall&) {
  SortedObject members;
  ping_members(members);
  co_return members.take();
}

void write_guardian_ping(const MethodCall&, std::string& out) {
  JsonObjectText members(out);
  ping_members(members);
  members.close();
}

boost::asio::awaitable<json> handle_guardian_status(const MethodCall& call) {
  SortedObject members;
  status_members(call, members);
  co_return members.take();
}

void write_guardian_status(const MethodCall& call, std::string& out) {
  JsonObjectText members(out);
  status_members(call, members);
  members.close();
}

boost::asio::awaitable<json> handle_guardian_version(const MethodCall&) {
  co_return json{
      {"version", "0.1.0"}, {"name", "Brivane Guardian Daemon"}, {"toolchain_version", ""},
      {"build_target", "x86_64"}, {"os", "macos"},
  };
}

boost::asio::awaitable<json> handle_guardian_set_mode(const MethodCall& call) {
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

  LOG_INFO(kGuardianTarget, "Guardian mode changed", {"previous", to_string(previous)}, {"new", to_string(mode)});
  co_return json{{"ok", true}, {"previous_mode", to_string(previous)}, {"current_mode", to_string(mode)}};
}

boost::asio::awaitable<json> handle_health_status(const MethodCall& call) {
  const GuardianContext& ctx = call.ctx;
  co_return ctx.phase->read([&](const LifecyclePhase& phase) {
    return ctx.adapter_state->read([&](const AdapterState& adapter) {
      return json{
          {"lifecycle", lifecycle_phase_name(phase)},
          {"gateway_connected", adapter.ws_connected},
          {"gateway_pid", optional_json(adapter.gateway_pid)},
      };
    });
  });
}

boost::asio::awaitable<json> handle_backup_configure(const MethodCall& call) {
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
  co_return json{{"ok", true}};
}

boost::asio::awaitable<json> handle_privacy_set_local_only(const MethodCall& call) {
  const GuardianContext& ctx = call.ctx;
  const std::optional<bool> enabled = param_bool(call.params, "enabled");
  if (!enabled) throw Error("Missing 'enabled'");
  ctx.config->write([&](GuardianConfig& config) {
    config.brain.local_only = *enabled;
    config.save(ctx.base_dir);
    ctx.store->set_config("local_only_mode", *enabled ? "true" : "false");
  });
  co_return json{{"ok", true}, {"local_only", *enabled}};
}

}  // namespace guardian_core
