// The planning side of the hatchery: the fixed model tiers, the blueprint draft that combines a pack, a tier and
// the caller's parameters, the pre-flight checks a deployment must pass, and the brief written for a group's
// chief agent. Nothing here writes anything.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace guardian_core {

struct GuardianContext;
struct PackRecord;

struct ModelTier {
  std::string_view name;
  std::string_view model;
  std::string_view speed;
  std::string_view quality;
  double cost_per_day_est;  // estimated USD per agent and day
};

// Economy, Standard, Premium, always in this order.
std::span<const ModelTier> model_tiers() noexcept;
// The tier whose name equals `name` exactly (case matters), or nullptr.
const ModelTier* find_tier(std::string_view name) noexcept;
// The name of the first tier that uses `model`, or nothing when no model is given or no tier uses it.
std::optional<std::string> tier_for_model(const std::optional<std::string>& model);
// {"cost_per_day_est", "model", "name", "quality", "speed"}.
nlohmann::json tier_json(const ModelTier& tier);

// A pack planned against a tier.
struct BlueprintDraft {
  std::string pack_id;
  std::string pack_name;
  std::string llm_tier;
  std::string model;
  std::uint64_t agent_count = 0;
  std::vector<std::string> roles;
  nlohmann::json custom_params = nlohmann::json::object();
  double estimated_daily_cost = 0;
};

// As a result object (members sorted by name).
nlohmann::json draft_json(const BlueprintDraft& draft);
// Compact JSON text with the members in field order, pack_id first and estimated_daily_cost last: the form
// stored as a blueprint's config_snapshot.
std::string draft_snapshot_text(const BlueprintDraft& draft);
// Reads a stored config_snapshot back; nothing when it is not a draft.
std::optional<BlueprintDraft> parse_draft_snapshot(std::string_view text);

// Throws the JSON reader's message when the pack's roles_template is not an array of texts, and "Failed to
// parse pack.default_params" (the reader's message as cause) when its default_params is not JSON. Object
// parameters are merged one level deep over the pack's defaults; any other non-null value replaces them.
BlueprintDraft draft_blueprint(const PackRecord& pack, const ModelTier& tier, const nlohmann::json& custom_params);

struct PreflightCheck {
  std::string name;
  bool passed = false;
  std::string detail;
};

struct PreflightReport {
  bool ready = false;  // every check passed
  std::vector<PreflightCheck> checks;  // "API Keys", "Disk Space", "Cost Estimate", "No Duplicates"
};

// {"checks": [{"detail", "name", "passed"}...], "ready"}.
nlohmann::json preflight_json(const PreflightReport& report);

// Free bytes of the root file system (all bits set when it cannot be queried).
using FreeDiskBytes = std::function<std::uint64_t()>;

// The four checks, always all four and in order; never throws. Takes the store lock once per count, only for
// the query. A store failure fails "API Keys" and also "No Duplicates" ("Could not check existing
// deployments"), so a deployment is never let through on a guess.
PreflightReport run_preflight(const BlueprintDraft& draft, const GuardianContext& ctx,
                              const FreeDiskBytes& free_disk_bytes = {});

// A pack planned for deployment: what hatchery.preview shows and hatchery.deploy acts on.
struct BlueprintPlan {
  BlueprintDraft draft;
  PreflightReport preflight;
};

// Looks up the pack (exact pack_id) and then the tier (exact name), drafts and runs the pre-flight. Throws the
// store's errors, "Pack not found: {}", "Tier not found: {}" or the draft's errors.
BlueprintPlan plan_blueprint(const GuardianContext& ctx, std::string_view pack_id, std::string_view tier,
                             const nlohmann::json& custom_params, const FreeDiskBytes& free_disk_bytes = {});

// The Markdown brief for the group's chief agent, ending with a newline; built for every draft.
std::string chief_director_brief(const BlueprintDraft& draft);

}  // namespace guardian_core
