// The built-in tool-call policy: every tool call an agent makes (an "mcp." event) is sorted into blocked,
// awaiting approval or allowed. Nothing is ever sent back to the gateway; a call that requires approval leaves
// a pending `approval` row for the API.
#pragma once

#include <span>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "guardian_core/context/context.hpp"

namespace guardian_core::adapter {

enum class McpAction { Allow, Block, RequireApproval, AllowLogged };

struct McpPolicyRule {
  std::string_view pattern;       // "*" (any tool), "prefix*" (tools starting with prefix), or an exact name
  std::string_view action_class;  // the rule's class, "A" to "C"
  McpAction action;
};

// The rules in the order they are tried; the last one matches every tool.
std::span<const McpPolicyRule> builtin_policy() noexcept;
// Case-sensitive.
bool pattern_matches(std::string_view pattern, std::string_view tool) noexcept;
// The first rule of the built-in policy that matches `tool`.
const McpPolicyRule& policy_rule_for(std::string_view tool) noexcept;

// Logs the decision for the call's `tool` ("unknown" when the payload has none) and, for RequireApproval,
// inserts the approval row (throws the SQLite error).
void intercept_tool_call(const nlohmann::json& frame, const GuardianContext& context);

}  // namespace guardian_core::adapter
