// children.*: creating a child, its init dialog and identity, its channel, retrying its open step, deleting it.
#include <string>

#include <fmt/format.h>

#include "api/methods/handlers.hpp"
#include "guardian_core/context/context.hpp"
#include "guardian_core/hatchery/channels.hpp"
#include "guardian_core/hatchery/create.hpp"
#include "guardian_core/hatchery/identity.hpp"
#include "guardian_core/util/error.hpp"

namespace guardian_core {

namespace {

using json = nlohmann::json;

// The request record read from the params, or `payload_error` with the reader's reason as cause.
template <typename Parse>
auto read_request(std::string_view payload_error, const json& params, Parse parse) {
  // Only `parse` runs inside with_context, so only the reader's failures get `payload_error`;
  // errors thrown later by the callee reach the client unchanged.
  return with_context(payload_error, [&] { return parse(params); });
}

// A non-string agent_id, such as a number, gives the same "Missing" error as an absent one.
std::string required_agent_id(const json& params) {
  std::optional<std::string> agent_id = param_text(params, "agent_id");
  if (!agent_id) throw Error("Missing 'agent_id'");
  return std::move(*agent_id);
}

}  // namespace

// The request is read before any await, so a malformed payload throws before create_child starts
// anything.
boost::asio::awaitable<json> handle_children_create(const MethodCall& call) {
  ChildCreateRequest request =
      read_request("Invalid children.create request payload", call.params, parse_child_create_request);
  const ChildCreateResult result = co_await create_child(call.ctx, std::move(request));
  co_return child_create_result_json(result);
}

boost::asio::awaitable<json> handle_children_begin_init_dialog(const MethodCall& call) {
  // begin_init_dialog is called without co_await, so it finishes before this handler returns.
  co_return begin_init_dialog(call.ctx, required_agent_id(call.params));
}

boost::asio::awaitable<json> handle_children_update_identity(const MethodCall& call) {
  ChildInitUpdateRequest request =
      read_request("Invalid children.update_identity request payload", call.params, parse_identity_update_request);
  // The parsed request is moved into update_identity, whose JSON is returned as it is.
  co_return co_await update_identity(call.ctx, std::move(request));
}

boost::asio::awaitable<json> handle_children_attach_channel(const MethodCall& call) {
  ChildChannelAttachRequest request =
      read_request("Invalid children.attach_channel request payload", call.params, parse_channel_attach_request);
  // The result becomes JSON only after the attach completes; a failed bind comes back inside that
  // result, not as a thrown error.
  const ChannelAttachResult result = co_await attach_channel(call.ctx, std::move(request));
  co_return channel_attach_result_json(result);
}

boost::asio::awaitable<json> handle_children_retry_last_step(const MethodCall& call) {
  // The agent_id is checked before retry_last_step starts, so a missing id repeats no step.
  co_return co_await retry_last_step(call.ctx, required_agent_id(call.params));
}

boost::asio::awaitable<json> handle_children_delete(const MethodCall& call) {
  ChildDeleteRequest request =
      read_request("Invalid children.delete request payload", call.params, parse_child_delete_request);
  // A malformed payload throws before delete_child runs.
  co_return co_await delete_child(call.ctx, std::move(request));
}

}  // namespace guardian_core
