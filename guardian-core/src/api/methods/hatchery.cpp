// hatchery.*: the packs and tiers a group of children is planned from, the preview of such a plan, its
// deployment and the list of deployments.
#include <string>

#include <fmt/format.h>

#include "api/methods/handlers.hpp"
#include "guardian_core/context/context.hpp"
#include "guardian_core/hatchery/blueprint.hpp"
#include "guardian_core/hatchery/deploy.hpp"
#include "guardian_core/util/error.hpp"

namespace guardian_core {

namespace {

using json = nlohmann::json;

// Any JSON value is taken as given (null included); an absent member means no parameters.
json custom_params_of(const json& params) {
  if (params.is_object()) {
    if (auto it = params.find("custom_params"); it != params.end()) return *it;
  }
  return json::object();
}

}  // namespace

boost::asio::awaitable<json> handle_hatchery_get_packs(const MethodCall& call) {
  co_return json(call.ctx.store->list_packs());
}

boost::asio::awaitable<json> handle_hatchery_get_tiers(const MethodCall&) {
  json tiers = json::array();
  for (const ModelTier& tier : model_tiers()) tiers.push_back(tier_json(tier));
  co_return tiers;
}

boost::asio::awaitable<json> handle_hatchery_preview(const MethodCall& call) {
  const std::optional<std::string> pack_id = param_text(call.params, "pack_id");
  if (!pack_id) throw Error("Missing 'pack_id'");
  const std::string tier = param_text(call.params, "tier").value_or("Standard");
  const BlueprintPlan plan = plan_blueprint(call.ctx, *pack_id, tier, custom_params_of(call.params));
  co_return json{{"draft", draft_json(plan.draft)},
                 {"preflight", preflight_json(plan.preflight)},
                 {"soul_md_preview", chief_director_brief(plan.draft)}};
}

boost::asio::awaitable<json> handle_hatchery_deploy(const MethodCall& call) {
  const std::optional<std::string> pack_id = param_text(call.params, "pack_id");
  if (!pack_id) throw Error("Missing 'pack_id'");
  std::string tier = param_text(call.params, "tier").value_or("Standard");
  co_return co_await deploy_blueprint(call.ctx, *pack_id, std::move(tier), custom_params_of(call.params));
}

boost::asio::awaitable<json> handle_hatchery_list_runs(const MethodCall& call) { co_return list_runs(call.ctx); }

}  // namespace guardian_core
