// session.tree: the agent rows as a flat list ordered by name (no tree is built and no session rows are read).
#include <nlohmann/json.hpp>

#include "api/methods/handlers.hpp"
#include "guardian_core/context/context.hpp"
#include "guardian_core/hatchery/children.hpp"
#include "guardian_core/util/run_blocking.hpp"

namespace guardian_core {

boost::asio::awaitable<nlohmann::json> handle_session_tree(const MethodCall& call) {
  // Reading openclaw.json, when it has changed, runs off the loop that serves this connection and others.
  if (!sync_main_agent_if_known(call.ctx)) {
    auto mirror = [&] { sync_main_agent(call.ctx); };
    co_await run_blocking(mirror);
  }
  co_return nlohmann::json(call.ctx.store->list_agents());
}

}  // namespace guardian_core
