/*
 * Routes control-API method names to handlers through one fixed table, and gives the handlers
 * typed readers for their params. dispatch_method and write_method_result look a name up with the
 * same linear search; the first awaits the handler's JSON value, the second lets a method with a
 * writer append its answer as text into the caller's buffer. The param_* readers all go through
 * member(), so absent, wrong-typed and non-object params alike give nullopt or nullptr, never an
 * exception.
 */
#include "guardian_core/api/methods.hpp"

#include <unistd.h>

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "guardian_core/context/context.hpp"
#include "guardian_core/util/error.hpp"
#include "guardian_core/util/log.hpp"
#include "api/methods/handlers.hpp"

namespace guardian_core {

namespace {

using json = nlohmann::json;

// A poisoned store lock cannot arise here: the store's mutex is released by RAII when a statement throws, and
// every statement commits or rolls back by itself, so a failed holder leaves neither a held lock nor a
// half-applied change behind. Store failures reach the client with the store's own messages.

// Compared in this order; the first exact match runs.
constexpr MethodEntry kMethods[] = {
    {"guardian.ping", handle_guardian_ping, write_guardian_ping},
    {"guardian.status", handle_guardian_status, write_guardian_status},
    {"guardian.version", handle_guardian_version},
    {"guardian.set_mode", handle_guardian_set_mode},
    {"fleet.list", handle_fleet_list},
    {"session.tree", handle_session_tree},
    {"incident.list", handle_incident_list},
    {"incident.resolve", handle_incident_resolve},
    {"cost.summary", handle_cost_summary},
    {"apikey.list", handle_apikey_list},
    {"apikey.add", handle_apikey_add},
    {"hatchery.get_packs", handle_hatchery_get_packs},
    {"hatchery.get_tiers", handle_hatchery_get_tiers},
    {"hatchery.preview", handle_hatchery_preview},
    {"hatchery.deploy", handle_hatchery_deploy},
    {"hatchery.list_runs", handle_hatchery_list_runs},
    {"children.create", handle_children_create},
    {"children.begin_init_dialog", handle_children_begin_init_dialog},
    {"children.update_identity", handle_children_update_identity},
    {"children.attach_channel", handle_children_attach_channel},
    {"children.retry_last_step", handle_children_retry_last_step},
    {"children.delete", handle_children_delete},
    {"resource.hardware", handle_resource_hardware},
    {"resource.estimate", handle_resource_estimate},
    {"health.status", handle_health_status},
    {"backup.configure", handle_backup_configure},
    {"privacy.set_local_only", handle_privacy_set_local_only},
    {"approval.respond", handle_approval_respond},
};
// Pins the table's size, so adding or removing a method without changing this count fails to
// compile.
static_assert(std::size(kMethods) == 28);

// The pointer refers into `params` and is valid only while it lives. Params that are an array,
// null or a scalar give nullptr, like a missing name.
const json* member(const json& params, std::string_view name) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(name);
  return it == params.end() ? nullptr : &*it;
}

}  // namespace

// A view of the static table, valid for the whole program run.
std::span<const MethodEntry> method_table() noexcept { return kMethods; }

namespace {

// Linear, in table order, so of two entries with one name the later can never run.
const MethodEntry* find_method(std::string_view method) {
  const auto* entry =
      std::find_if(std::begin(kMethods), std::end(kMethods), [&](const MethodEntry& e) { return e.name == method; });
  return entry == std::end(kMethods) ? nullptr : entry;
}

}  // namespace

// `params`, `method` and `ctx` are references held across the await, so the caller must keep them
// alive until the returned awaitable completes. An unknown name throws "Method not found: <name>".
boost::asio::awaitable<json> dispatch_method(std::chrono::steady_clock::duration uptime, const json& params,
                                             std::string_view method, const GuardianContext& ctx) {
  const MethodEntry* entry = find_method(method);
  if (entry == nullptr) throw Error(fmt::format("Method not found: {}", method));
  co_return co_await entry->handler(MethodCall{uptime, params, method, ctx});
}

// False, with `out` left untouched, for an unknown name or a method without a writer; in the table
// only guardian.ping and guardian.status have writers, so every other method has to go through
// dispatch_method.
bool write_method_result(std::chrono::steady_clock::duration uptime, const json& params, std::string_view method,
                         const GuardianContext& ctx, std::string& out) {
  const MethodEntry* entry = find_method(method);
  if (entry == nullptr || entry->writer == nullptr) return false;
  entry->writer(MethodCall{uptime, params, method, ctx}, out);
  return true;
}

// Only a JSON string counts: a number or null gives nullopt, with no conversion.
std::optional<std::string> param_text(const json& params, std::string_view name) {
  const json* value = member(params, name);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// Only true or false counts; 1 or "true" give nullopt.
std::optional<bool> param_bool(const json& params, std::string_view name) {
  const json* value = member(params, name);
  if (value == nullptr || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

// The JSON library stores a parsed non-negative integer as unsigned, so 42 takes the second branch
// and -5 the first. 9223372036854775808 exceeds INT64_MAX and gives nullopt, as do 3.0, a string
// and a missing member.
std::optional<std::int64_t> param_integer(const json& params, std::string_view name) {
  const json* value = member(params, name);
  if (value == nullptr) return std::nullopt;
  if (value->is_number_integer() && !value->is_number_unsigned()) return value->get<std::int64_t>();
  if (value->is_number_unsigned() && value->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(value->get<std::uint64_t>());
  }
  return std::nullopt;
}

// Only an object; an array or null gives nullptr, like a missing member.
const json* param_object(const json& params, std::string_view name) {
  const json* value = member(params, name);
  return value != nullptr && value->is_object() ? value : nullptr;
}

}  // namespace guardian_core
