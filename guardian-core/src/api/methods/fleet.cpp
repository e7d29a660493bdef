// fleet.list: every agent with its blueprint and open incidents, OpenClaw's own "main" agent included.
#include <nlohmann/json.hpp>

#include "api/methods/handlers.hpp"
#include "guardian_core/context/context.hpp"
#include "guardian_core/hatchery/children.hpp"
#include "guardian_core/util/run_blocking.hpp"

namespace guardian_core {

boost::asio::awaitable<nlohmann::json> handle_fleet_list(const MethodCall& call) {
  // The main agent is mirrored here when openclaw.json is missing or unchanged since a read whose findings were
  // kept; otherwise the file is read, off the loop that serves this connection and others. A failure of either
  // ends the call before anything is listed.
  if (!sync_main_agent_if_known(call.ctx)) {
    auto mirror = [&] { sync_main_agent(call.ctx); };
    co_await run_blocking(mirror);
  }
  co_return nlohmann::json(call.ctx.store->list_fleet());
}

}  // namespace guardian_core
