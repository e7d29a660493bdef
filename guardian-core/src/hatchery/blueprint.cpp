/*
 * Turns a stored pack and a chosen model tier into a deployment draft, then runs preflight checks
 * on that draft against the store and the free disk space. plan_blueprint is the entry point: it
 * looks up the pack and tier, calls draft_blueprint, then run_preflight, and throws before
 * drafting if either lookup fails. Drafts can be written to and read back from a JSON snapshot,
 * and rendered as a Markdown brief for a coordinating role. The tier table is fixed at compile
 * time and is shared by every lookup here.
 */
#include "guardian_core/hatchery/blueprint.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "guardian_core/context/context.hpp"
#include "guardian_core/platform/system_metrics.hpp"
#include "guardian_core/store/store.hpp"
#include "guardian_core/util/error.hpp"
#include "guardian_core/util/json_strict.hpp"

namespace guardian_core {

namespace {

using json = nlohmann::json;

// Each tier's last value is a per-agent daily cost that draft_blueprint multiplies by the role
// count. find_tier matches on the first field and tier_for_model on the second; both compare
// exact, case-sensitive text and return the first match.
constexpr ModelTier kTiers[] = {
    {"Economy", "bailian/qwen3.5-plus", "快速", "标准", 0.5},
    {"Standard", "bailian/qwen3-coder-plus", "均衡", "增强", 3.0},
    {"Premium", "bailian/glm-5", "深度", "最高", 15.0},
};

// Disk must be strictly above this; exactly 500,000,000 bytes free fails the check.
constexpr std::uint64_t kMinFreeDiskBytes = 500'000'000;
// Strictly below: an estimate of exactly 50.00 fails the cost check.
constexpr double kMaxDailyCost = 50.0;

// The template must be a JSON array made only of strings; one non-string element throws for the
// whole list. An empty array gives no roles, which makes agent_count and the cost estimate both 0.
std::vector<std::string> parse_roles(std::string_view text) {
  json roles = parse_json_strict(text).value;
  if (!roles.is_array()) throw Error(fmt::format("invalid type: {}, expected a sequence", describe_json_value(roles)));
  std::vector<std::string> out;
  for (const json& role : roles) {
    if (!role.is_string()) throw Error(fmt::format("invalid type: {}, expected a string", describe_json_value(role)));
    out.push_back(role.get<std::string>());
  }
  return out;
}

// Shallow merge: top-level custom keys overwrite defaults, and nested objects are replaced, not
// merged. Defaults {"a":1,"b":{"x":1}} with custom {"b":{"y":2}} give {"a":1,"b":{"y":2}}. A
// custom value that is not an object (an array, say) replaces the defaults entirely; only null
// keeps them.
json merge_params(json defaults, const json& custom) {
  if (defaults.is_object() && custom.is_object()) {
    for (const auto& [key, value] : custom.items()) defaults[key] = value;
    return defaults;
  }
  if (!custom.is_null()) return custom;
  return defaults;
}

// Runs a single-value query, binding the optional text to parameter 1, and throws when no row
// comes back, so callers can tell a failed query apart from a count of 0.
std::int64_t count(const GuardianContext& ctx, std::string_view sql, const std::optional<std::string>& bound) {
  return ctx.store->with_connection([&](sqlite::Connection& c) {
    auto statement = c.prepare(sql);
    if (bound) statement.bind(1, *bound);
    if (!statement.step()) throw Error("Query returned no rows");
    return statement.integer(0);
  });
}

PreflightCheck check(std::string name, bool passed, std::string_view pass_detail, std::string_view fail_detail) {
  return PreflightCheck{std::move(name), passed, std::string(passed ? pass_detail : fail_detail)};
}

}  // namespace

std::span<const ModelTier> model_tiers() noexcept { return kTiers; }

// The pointer refers into the static table, so it stays valid for the life of the program; nullptr
// means no tier has that name.
const ModelTier* find_tier(std::string_view name) noexcept {
  for (const ModelTier& tier : kTiers)
    if (tier.name == name) return &tier;
  return nullptr;
}

std::optional<std::string> tier_for_model(const std::optional<std::string>& model) {
  if (!model) return std::nullopt;
  for (const ModelTier& tier : kTiers)
    if (tier.model == *model) return std::string(tier.name);
  return std::nullopt;
}

json tier_json(const ModelTier& tier) {
  return json{{"name", tier.name},
              {"model", tier.model},
              {"cost_per_day_est", tier.cost_per_day_est},
              {"speed", tier.speed},
              {"quality", tier.quality}};
}

json draft_json(const BlueprintDraft& draft) {
  return json{{"pack_id", draft.pack_id},
              {"pack_name", draft.pack_name},
              {"llm_tier", draft.llm_tier},
              {"model", draft.model},
              {"agent_count", draft.agent_count},
              {"roles", draft.roles},
              {"custom_params", draft.custom_params},
              {"estimated_daily_cost", draft.estimated_daily_cost}};
}

// ordered_json keeps keys in the order they are set here, so the same draft always yields the same
// text. custom_params goes through a dump-and-parse round trip to convert it from json to
// ordered_json. The replace handler turns invalid UTF-8 into replacement characters instead of
// throwing, and -1 gives compact output.
std::string draft_snapshot_text(const BlueprintDraft& draft) {
  nlohmann::ordered_json snapshot;
  snapshot["pack_id"] = draft.pack_id;
  snapshot["pack_name"] = draft.pack_name;
  snapshot["llm_tier"] = draft.llm_tier;
  snapshot["model"] = draft.model;
  snapshot["agent_count"] = draft.agent_count;
  snapshot["roles"] = draft.roles;
  snapshot["custom_params"] = nlohmann::ordered_json::parse(draft.custom_params.dump());
  snapshot["estimated_daily_cost"] = draft.estimated_daily_cost;
  return snapshot.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Any missing key, wrong type or parse error is caught and becomes nullopt, so callers never see
// an exception from a bad snapshot.
std::optional<BlueprintDraft> parse_draft_snapshot(std::string_view text) {
  try {
    json value = parse_json_strict(text).value;
    if (!value.is_object()) return std::nullopt;
    BlueprintDraft draft;
    draft.pack_id = value.at("pack_id").get<std::string>();
    draft.pack_name = value.at("pack_name").get<std::string>();
    draft.llm_tier = value.at("llm_tier").get<std::string>();
    draft.model = value.at("model").get<std::string>();
    const json& count = value.at("agent_count");
    // agent_count must be a non-negative integer: -1 fails the signed test, and a float such as
    // 2.0 fails both tests.
    if (!count.is_number_unsigned() && !(count.is_number_integer() && count.get<std::int64_t>() >= 0)) {
      return std::nullopt;
    }
    draft.agent_count = count.get<std::uint64_t>();
    draft.roles = value.at("roles").get<std::vector<std::string>>();
    draft.custom_params = value.at("custom_params");
    const json& cost = value.at("estimated_daily_cost");
    if (!cost.is_number()) return std::nullopt;
    draft.estimated_daily_cost = cost.get<double>();
    return draft;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

BlueprintDraft draft_blueprint(const PackRecord& pack, const ModelTier& tier, const json& custom_params) {
  BlueprintDraft draft;
  draft.roles = parse_roles(pack.roles_template);
  draft.agent_count = draft.roles.size();
  draft.estimated_daily_cost = static_cast<double>(draft.agent_count) * tier.cost_per_day_est;
  json defaults = json::object();
  if (pack.default_params) {
    defaults = with_context("Failed to parse pack.default_params",
                            [&] { return parse_json_strict(*pack.default_params).value; });
  }
  draft.custom_params = merge_params(std::move(defaults), custom_params);
  draft.pack_id = pack.pack_id;
  draft.pack_name = pack.name;
  draft.llm_tier = std::string(tier.name);
  draft.model = std::string(tier.model);
  return draft;
}

json preflight_json(const PreflightReport& report) {
  json checks = json::array();
  for (const PreflightCheck& c : report.checks) {
    checks.push_back(json{{"name", c.name}, {"passed", c.passed}, {"detail", c.detail}});
  }
  return json{{"ready", report.ready}, {"checks", std::move(checks)}};
}

// Always produces four checks in a fixed order: keys, disk, cost, duplicates. The report is ready
// only if all four passed.
PreflightReport run_preflight(const BlueprintDraft& draft, const GuardianContext& ctx,
                              const FreeDiskBytes& free_disk_bytes) {
  PreflightReport report;

  // Starts at 0 so that a failed query leaves the key check failing.
  std::int64_t active_keys = 0;
  try {
    active_keys = count(ctx, "SELECT COUNT(*) FROM api_key_registry WHERE status != 'revoked'", std::nullopt);
  } catch (const std::exception&) {
    // Counts as none: the check fails and the deployment waits for a store that answers.
  }
  report.checks.push_back(
      check("API Keys", active_keys > 0, "At least one API key configured", "No API keys configured — add one in API Hub"));

  // A supplied free_disk_bytes callable takes priority over reading the real disk.
  const std::uint64_t free_bytes = free_disk_bytes ? free_disk_bytes() : available_disk_bytes();
  report.checks.push_back(
      check("Disk Space", free_bytes > kMinFreeDiskBytes, "Sufficient disk space", "Less than 500MB free"));

  // The same text serves pass and fail; 12.0 prints as "$12.00/day estimated".
  const std::string cost_detail = fmt::format("${:.2f}/day estimated", draft.estimated_daily_cost);
  report.checks.push_back(check("Cost Estimate", draft.estimated_daily_cost < kMaxDailyCost, cost_detail, cost_detail));

  // A failed count must not read as "never deployed": that would let a second deployment of the same pack
  // through exactly when the store is in trouble.
  try {
    // The blueprint table's pack_type column is compared with the pack id; only rows with a
    // deployed_at count.
    const std::int64_t deployed =
        count(ctx, "SELECT COUNT(*) FROM blueprint WHERE pack_type = ?1 AND deployed_at IS NOT NULL", draft.pack_id);
    report.checks.push_back(
        check("No Duplicates", deployed == 0, "Pack not yet deployed", "This pack is already deployed"));
  } catch (const std::exception&) {
    report.checks.push_back(PreflightCheck{"No Duplicates", false, "Could not check existing deployments"});
  }

  report.ready = true;
  for (const PreflightCheck& c : report.checks) report.ready = report.ready && c.passed;
  return report;
}

BlueprintPlan plan_blueprint(const GuardianContext& ctx, std::string_view pack_id, std::string_view tier,
                             const json& custom_params, const FreeDiskBytes& free_disk_bytes) {
  const std::vector<PackRecord> packs = ctx.store->list_packs();
  auto pack = std::find_if(packs.begin(), packs.end(), [&](const PackRecord& p) { return p.pack_id == pack_id; });
  if (pack == packs.end()) throw Error(fmt::format("Pack not found: {}", pack_id));
  const ModelTier* model_tier = find_tier(tier);
  if (model_tier == nullptr) throw Error(fmt::format("Tier not found: {}", tier));
  BlueprintPlan plan;
  plan.draft = draft_blueprint(*pack, *model_tier, custom_params);
  plan.preflight = run_preflight(plan.draft, ctx, free_disk_bytes);
  return plan;
}

// Roles are numbered from 1 and joined by newlines, so three roles become lines "1. …" to "3. …".
// With no roles, the role list is a single empty line. Every line, including the last, ends with a
// newline.
std::string chief_director_brief(const BlueprintDraft& draft) {
  std::string role_list;
  for (std::size_t i = 0; i < draft.roles.size(); ++i) {
    if (i > 0) role_list += '\n';
    role_list += fmt::format("{}. {}", i + 1, draft.roles[i]);
  }
  const std::string lines[] = {
      fmt::format("# {} 总管", draft.pack_name),
      "",
      "## 身份",
      fmt::format("你是 {} 军团的总管（Chief Director），负责协调团队中的 {} 个角色。", draft.pack_name,
                  draft.agent_count),
      "",
      "## 角色列表",
      role_list,
      "",
      "## 工作原则",
      "1. 你是指挥者，不直接执行具体任务",
      "2. 将用户任务分解后分配给合适的角色",
      "3. 监督每个角色的产出质量",
      "4. 确保最终产出的一致性和完整性",
      "",
      "## 模型配置",
      fmt::format("- 模型: {}", draft.model),
      fmt::format("- 层级: {}", draft.llm_tier),
  };
  std::string brief;
  for (const std::string& line : lines) {
    brief += line;
    brief += '\n';
  }
  return brief;
}

}  // namespace guardian_core
