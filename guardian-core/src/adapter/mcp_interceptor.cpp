/*
 * Decides, by a fixed rule list, what happens to a tool call carried in a gateway frame.
 * intercept_tool_call reads `tool` from the frame's payload, and policy_rule_for picks the first
 * rule whose pattern matches it. The rule's action then chooses between a log line alone and, for
 * calls that need approval, a log line plus a new approval row written through the context's
 * store.
 */
#include "adapter/mcp_interceptor.hpp"

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "adapter/frames.hpp"
#include "guardian_core/util/ids.hpp"
#include "guardian_core/util/log.hpp"

namespace guardian_core::adapter {

namespace {

constexpr std::string_view kMcpInterceptorTarget = "guardian_core::adapter::mcp_interceptor";

// Order decides: the first match wins, so specific patterns stand before the catch-all "*", which
// covers every other tool.
constexpr std::array kPolicy{
    McpPolicyRule{"github.delete_*", "C", McpAction::Block},
    McpPolicyRule{"postgres.drop_*", "C", McpAction::Block},
    McpPolicyRule{"wechat.publish", "C", McpAction::RequireApproval},
    McpPolicyRule{"file.delete", "B", McpAction::RequireApproval},
    McpPolicyRule{"*", "A", McpAction::AllowLogged},
};

}  // namespace

std::span<const McpPolicyRule> builtin_policy() noexcept { return kPolicy; }

bool pattern_matches(std::string_view pattern, std::string_view tool) noexcept {
  if (pattern == "*") return true;
  // A trailing '*' makes a prefix match: "github.delete_*" matches "github.delete_repo". A '*'
  // anywhere else is compared as a literal character.
  if (pattern.ends_with('*')) return tool.starts_with(pattern.substr(0, pattern.size() - 1));
  return pattern == tool;
}

const McpPolicyRule& policy_rule_for(std::string_view tool) noexcept {
  for (const McpPolicyRule& rule : kPolicy) {
    if (pattern_matches(rule.pattern, tool)) return rule;
  }
  // Reached only if no rule matched, which cannot happen while the last rule is "*".
  return kPolicy.back();
}

void intercept_tool_call(const nlohmann::json& frame, const GuardianContext& context) {
  // A missing or non-text `tool` becomes "unknown", which with this list only the catch-all
  // matches.
  const std::string tool = first_string(event_payload(frame), {"tool"}).value_or("unknown");
  const McpPolicyRule& rule = policy_rule_for(tool);
  switch (rule.action) {
    case McpAction::Allow:
      LOG_INFO(kMcpInterceptorTarget, "MCP tool call allowed", {"tool", tool});
      break;
    case McpAction::Block:
      LOG_WARN(kMcpInterceptorTarget, "MCP tool call BLOCKED", {"tool", tool}, {"class", rule.action_class});
      break;
    case McpAction::RequireApproval: {
      LOG_WARN(kMcpInterceptorTarget, "MCP tool call requires approval", {"tool", tool}, {"class", rule.action_class});
      // Each approval gets a fresh id and the rule's class, and is written through the store's
      // connection.
      std::string approval_id = new_id();
      std::string description = fmt::format("MCP: {}", tool);
      context.store->with_connection(
          [&](sqlite::Connection& c) { insert_approval(c, approval_id, rule.action_class, description); });
      break;
    }
    case McpAction::AllowLogged:
      // The log line is the record. An `effect` row would need a `task` it belongs to, and a task needs an
      // owning agent: a made-up "system" agent would then show in the fleet and in every agent count.
      LOG_INFO(kMcpInterceptorTarget, "MCP tool call allowed (logged)", {"tool", tool});
      break;
  }
}

}  // namespace guardian_core::adapter
