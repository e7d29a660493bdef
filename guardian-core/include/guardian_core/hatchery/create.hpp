// Creating one child: a new OpenClaw agent made by the tool, given the credentials of an existing agent and its
// display name, and recorded in the store. Once the agent exists in OpenClaw nothing fails the creation any
// more: later failures mark the child degraded, so the caller always learns the id of the agent that now exists.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "guardian_core/hatchery/children.hpp"
#include "guardian_core/util/error.hpp"

namespace guardian_core {

struct GuardianContext;

struct ChildCreateResult {
  bool ok = false;
  std::string agent_id;
  std::string name;
  std::string role_slug;
  std::string status;  // "awaiting_init", or "degraded" when ok is false
  std::string workspace_path;
  std::string agent_dir;
  std::string sessions_dir;
  std::string next_action = "begin_init_dialog";
  bool auth_copied = false;
  std::optional<std::string> error;
};

nlohmann::json child_create_result_json(const ChildCreateResult& result);

// Thrown when OpenClaw already knows the id: nothing was made, and the existing agent must not be touched.
class ChildExistsError : public Error {
 public:
  using Error::Error;
};

// Reads a request from an object (or an array of the values in field order). Throws the reason.
ChildCreateRequest parse_child_create_request(const nlohmann::json& params);

// Refuses a text bound for the tool's command line that holds a NUL, which would cut the argument short:
// "Invalid '{field}': must not contain NUL characters". Any other text is taken by the tool as the value of the
// option it follows, a leading "-" included.
void require_cli_value(std::string_view field, std::string_view value);
// Refuses a text written into a line of a workspace file that holds a control character, which would break
// the line or forge the next one: "Invalid '{field}': must not contain control characters".
void require_line_value(std::string_view field, std::string_view value);

// Throws, with nothing recorded in the store: refused request values, "role_slug must contain ASCII letters or
// digits", ChildExistsError("Child agent already exists: {}"), "Failed to create {workspace}", the tool's start
// or judged failure of `agents add` and the errors of resolving the OpenClaw paths. The last two leave the
// workspace folder made, and a failed `agents add` whatever the tool did. Once the agent exists nothing is
// thrown: a failed later step, its record in the store included, is reported in the result.
boost::asio::awaitable<ChildCreateResult> create_child(const GuardianContext& ctx, ChildCreateRequest request);

}  // namespace guardian_core
