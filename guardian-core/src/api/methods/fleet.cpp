// fleet.list: every agent with its blueprint and open incidents, OpenClaw's own "main" agent included.
#include <nlohmann/json.hpp>

#include "api/methods/handlers.hpp"
#include "guardian_core/context/context.hpp"
#include "guardian_core/hatchery/children.hpp"

namespace guardian_core {

boost::asio::awaitable<nlohmann::json> handle_fleet_list(const MethodCall& call) {
  // The mirror takes the store lock on its own; a failure ends the call before anything is listed.
  sync_main_agent(call.ctx);
  co_return nlohmann::json(call.ctx.store->list_fleet());
}

}  // namespace guardian_core
