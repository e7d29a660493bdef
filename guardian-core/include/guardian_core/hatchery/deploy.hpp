// Deploying a blueprint: a pack turned into a group of children, one per role, recorded as a `blueprint` row;
// and the list of deployments with their children.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "guardian_core/hatchery/blueprint.hpp"

namespace guardian_core {

struct GuardianContext;

// Plans as hatchery.preview does, refuses with "Pre-flight failed: {failed check names}", records the blueprint
// and creates the roles in order. A role that fails is reported (and, unless its agent already existed,
// registered as degraded); the others go on. Nothing is rolled back.
// {"agents_created", "agents_failed", "blueprint_id", "created_children", "estimated_daily_cost",
//  "failed_children", "ok"}.
boost::asio::awaitable<nlohmann::json> deploy_blueprint(const GuardianContext& ctx, std::string pack_id,
                                                        std::string tier, nlohmann::json custom_params,
                                                        FreeDiskBytes free_disk_bytes = {});

// Every recorded deployment, newest first, with its children ordered by name.
nlohmann::json list_runs(const GuardianContext& ctx);

}  // namespace guardian_core
