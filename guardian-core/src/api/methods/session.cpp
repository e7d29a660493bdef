// session.tree: the agent rows as a flat list ordered by name (no tree is built and no session rows are read).
#include <nlohmann/json.hpp>

#include "api/methods/handlers.hpp"
#include "guardian_core/context/context.hpp"
#include "guardian_core/hatchery/children.hpp"

namespace guardian_core {

boost::asio::awaitable<nlohmann::json> handle_session_tree(const MethodCall& call) {
  sync_main_agent(call.ctx);
  co_return nlohmann::json(call.ctx.store->list_agents());
}

}  // namespace guardian_core
