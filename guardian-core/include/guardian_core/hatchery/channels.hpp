// What the hatchery does to a child that exists: bind a messaging channel to it, repeat whichever provisioning
// step is still open, delete it, and the maintenance record (a resolved incident with its runbook) each of these
// leaves in the event store.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace guardian_core {

struct GuardianContext;

struct ChildChannelAttachRequest {
  std::string agent_id;
  std::string channel_type = "feishu";
  std::string account_id;
  std::string domain;
  std::string dm_access_mode;
  std::optional<std::string> app_id;
  std::optional<std::string> bot_name;
  std::optional<std::string> config_path;
  std::optional<std::string> install_mode;
  std::string bind_status = "ready";
  std::vector<std::string> warnings;
  std::optional<std::string> error;
};

struct ChannelAttachResult {
  bool ok = false;
  std::string agent_id;
  std::string channel_type;
  std::string bind_status;
  std::optional<std::string> last_error;
};

nlohmann::json channel_attach_result_json(const ChannelAttachResult& result);

struct ChildDeleteRequest {
  std::string agent_id;
  bool remove_channels = false;
};

// Throw the reason when a required member is missing or a member has the wrong type.
ChildChannelAttachRequest parse_channel_attach_request(const nlohmann::json& params);
ChildDeleteRequest parse_child_delete_request(const nlohmann::json& params);

// Binds the channel (unless the request already reports it degraded or failed) and records the outcome in the
// child's document and row. A failed bind is reported, not thrown. Any channel type is taken; it binds as
// "{channel}:{account}", the account being the agent's id when none is given. Throws, before the tool runs
// or the child's record changes, when the channel type or account holds a NUL.
boost::asio::awaitable<ChannelAttachResult> attach_channel(const GuardianContext& ctx, ChildChannelAttachRequest request);

// Reopens the init dialog while the child is not initialised, else re-binds a degraded feishu channel, else
// does nothing.
boost::asio::awaitable<nlohmann::json> retry_last_step(const GuardianContext& ctx, std::string agent_id);

// Removes a managed child from OpenClaw (its bindings first when asked) and then from the store. Refuses
// "main" and rows without a child document before the tool is consulted.
boost::asio::awaitable<nlohmann::json> delete_child(const GuardianContext& ctx, ChildDeleteRequest request);

// One resolved "child_maintenance" incident and its runbook, under one hold of the store lock. Throws "Failed
// to insert incident" or "Failed to create runbook"; callers only log that.
void record_child_maintenance(const GuardianContext& ctx, const std::optional<std::string>& agent_id,
                              std::string_view trigger, std::string_view action, std::string_view status,
                              const nlohmann::json& details);

}  // namespace guardian_core
