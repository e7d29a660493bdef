// approval.respond: the user's answer to a tool call the policy held for approval. The approval row is the
// whole effect; nothing else acts on the answer.
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "api/methods/handlers.hpp"
#include "guardian_core/context/context.hpp"
#include "guardian_core/util/error.hpp"
#include "guardian_core/util/time.hpp"

namespace guardian_core {

boost::asio::awaitable<nlohmann::json> handle_approval_respond(const MethodCall& call) {
  const std::optional<std::string> approval_id = param_text(call.params, "approval_id");
  if (!approval_id) throw Error("Missing 'approval_id'");
  const std::optional<std::string> decision = param_text(call.params, "decision");
  if (!decision) throw Error("Missing 'decision'");
  const std::string responded_at = now_rfc3339();
  std::string_view status;
  if (*decision == "approve") {
    status = "approved";
  } else if (*decision == "reject") {
    status = "rejected";
  } else {
    throw Error(fmt::format("Invalid decision: {}", *decision));
  }
  // An unknown id, or an approval answered before, is no error: the last answer stands.
  call.ctx.store->respond_approval(*approval_id, status, responded_at);
  co_return nlohmann::json{{"ok", true}};
}

}  // namespace guardian_core
