// incident.list and incident.resolve: the health incidents the scheduler opened, and the user's verdict on one.
#include <nlohmann/json.hpp>

#include "api/methods/handlers.hpp"
#include "guardian_core/context/context.hpp"
#include "guardian_core/util/error.hpp"
#include "guardian_core/util/log.hpp"

namespace guardian_core {

namespace {

using json = nlohmann::json;

constexpr std::string_view kIncidentTarget = "guardian_core::api::methods";
constexpr std::int64_t kDefaultIncidentLimit = 50;

}  // namespace

boost::asio::awaitable<json> handle_incident_list(const MethodCall& call) {
  std::optional<std::string> status_filter;
  if (const json* filter = param_object(call.params, "filter")) status_filter = param_text(*filter, "status");
  // Passed on as given: a negative limit is SQLite's "no limit", which is what a client asking for -1 means.
  const std::int64_t limit = param_integer(call.params, "limit").value_or(kDefaultIncidentLimit);
  co_return json(call.ctx.store->list_incidents(status_filter, limit));
}

boost::asio::awaitable<json> handle_incident_resolve(const MethodCall& call) {
  const std::optional<std::string> incident_id = param_text(call.params, "incident_id");
  if (!incident_id) throw Error("Missing 'incident_id'");
  const std::string resolution = param_text(call.params, "resolution").value_or("human_confirmed");
  const IncidentStatus status = resolution == "false_positive" ? IncidentStatus::dismissed : IncidentStatus::resolved;
  // An unknown id changes nothing; the client learns of it only by the incident not changing in its list.
  call.ctx.store->update_incident_status(*incident_id, status, resolution);
  LOG_INFO(kIncidentTarget, "Incident resolved", {"incident_id", *incident_id}, {"resolution", resolution});
  co_return json{{"ok", true}, {"incident_id", *incident_id}, {"resolution", resolution}};
}

}  // namespace guardian_core
