// Tiers, blueprint drafts, pre-flight checks, the chief director's brief and the hatchery.get_packs / get_tiers /
// preview methods, against a real event store.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "chain_of.hpp"
#include "guardian_core/api/methods.hpp"
#include "guardian_core/hatchery/blueprint.hpp"
#include "guardian_core/store/store.hpp"
#include "guardian_core/util/error.hpp"
#include "hatchery_fixture.hpp"

namespace {

using namespace guardian_core;
using hatchery_testing::HatcheryTest;
using nlohmann::json;
using testing_support::chain_of;

// Only the roles text and optional defaults vary. Both are passed as raw JSON text so tests can
// feed malformed input.
PackRecord pack_with(std::string roles, std::optional<std::string> defaults = std::nullopt) {
  PackRecord pack;
  pack.pack_id = "social_media_ops";
  pack.name = "Social Media Ops";
  pack.roles_template = std::move(roles);
  pack.default_params = std::move(defaults);
  pack.version = "1.0";
  return pack;
}

// For example, roles_json(3) is ["role0","role1","role2"]. Preflight uses it to set agent_count
// and so the cost.
std::string roles_json(std::size_t count) {
  json roles = json::array();
  for (std::size_t i = 0; i < count; ++i) roles.push_back(fmt::format("role{}", i));
  return roles.dump();
}

const ModelTier& tier(std::string_view name) {
  const ModelTier* found = find_tier(name);
  EXPECT_NE(found, nullptr) << name;
  return *found;
}

// tier_json dumps keys in alphabetical order. tier_for_model matches the model text exactly, case
// included, and maps nullopt to nullopt. find_tier is case-sensitive too.
TEST(ModelTiers, AreTheFixedThreeInOrder) {
  auto tiers = model_tiers();
  ASSERT_EQ(tiers.size(), 3u);
  EXPECT_EQ(tiers[0].name, "Economy");
  EXPECT_EQ(tiers[1].name, "Standard");
  EXPECT_EQ(tiers[2].name, "Premium");
  EXPECT_EQ(tiers[0].cost_per_day_est, 0.5);
  EXPECT_EQ(tiers[1].cost_per_day_est, 3.0);
  EXPECT_EQ(tiers[2].cost_per_day_est, 15.0);
  EXPECT_EQ(tier_json(tiers[1]).dump(),
            R"({"cost_per_day_est":3.0,"model":"bailian/qwen3-coder-plus","name":"Standard","quality":"增强","speed":"均衡"})");

  EXPECT_EQ(tier_for_model("bailian/glm-5"), "Premium");
  EXPECT_EQ(tier_for_model("bailian/GLM-5"), std::nullopt);
  EXPECT_EQ(tier_for_model("openai/gpt"), std::nullopt);
  EXPECT_EQ(tier_for_model(std::nullopt), std::nullopt);
  EXPECT_EQ(find_tier("standard"), nullptr);
}

// When defaults and custom are both objects, custom top-level members overwrite defaults and
// nested objects are replaced whole, not merged. A non-object custom value replaces the defaults.
// Null keeps the defaults, and missing defaults start from an empty object. For example,
// {"a":0,"b":2} merged with {"a":1} gives {"a":1,"b":2}.
TEST(DraftBlueprint, MergesParametersOneLevelDeep) {
  struct Case {
    const char* name;
    std::optional<std::string> defaults;
    json custom;
    json expected;
  };
  const Case cases[] = {
      {"custom member replaces default", R"({"a":0,"b":2})", {{"a", 1}}, {{"a", 1}, {"b", 2}}},
      {"nested object replaced whole", R"({"n":{"x":1,"y":2}})", {{"n", {{"x", 9}}}}, {{"n", {{"x", 9}}}}},
      {"array replaces defaults", R"({"a":0})", json::array({1}), json::array({1})},
      {"null keeps defaults", R"({"a":0})", nullptr, {{"a", 0}}},
      {"no defaults starts empty", std::nullopt, {{"a", 1}}, {{"a", 1}}},
      {"object over non-object defaults replaces", "[1,2]", {{"a", 1}}, {{"a", 1}}},
      {"null over no defaults is empty", std::nullopt, nullptr, json::object()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BlueprintDraft draft = draft_blueprint(pack_with(R"(["writer"])", c.defaults), tier("Standard"), c.custom);
    EXPECT_EQ(draft.custom_params, c.expected);
  }
}

// agent_count counts every role, chief_director included. The estimate is agent_count times the
// tier's daily cost: 4 × 15.0 = 60.0.
TEST(DraftBlueprint, FillsFieldsFromPackAndTier) {
  BlueprintDraft draft = draft_blueprint(pack_with(R"(["chief_director","writer","editor","analyst"])"),
                                         tier("Premium"), json::object());
  EXPECT_EQ(draft.pack_id, "social_media_ops");
  EXPECT_EQ(draft.pack_name, "Social Media Ops");
  EXPECT_EQ(draft.llm_tier, "Premium");
  EXPECT_EQ(draft.model, "bailian/glm-5");
  EXPECT_EQ(draft.agent_count, 4u);
  EXPECT_EQ(draft.roles, (std::vector<std::string>{"chief_director", "writer", "editor", "analyst"}));
  EXPECT_EQ(draft.estimated_daily_cost, 60.0);
  EXPECT_EQ(draft_json(draft).dump(),
            R"({"agent_count":4,"custom_params":{},"estimated_daily_cost":60.0,"llm_tier":"Premium",)"
            R"("model":"bailian/glm-5","pack_id":"social_media_ops","pack_name":"Social Media Ops",)"
            R"("roles":["chief_director","writer","editor","analyst"]})");
  // The stored snapshot keeps field order instead.
  EXPECT_EQ(draft_snapshot_text(draft),
            R"({"pack_id":"social_media_ops","pack_name":"Social Media Ops","llm_tier":"Premium",)"
            R"("model":"bailian/glm-5","agent_count":4,"roles":["chief_director","writer","editor","analyst"],)"
            R"("custom_params":{},"estimated_daily_cost":60.0})");
  // The snapshot parses back to an equal draft. Malformed text and an object missing fields both
  // yield nullopt.
  std::optional<BlueprintDraft> back = parse_draft_snapshot(draft_snapshot_text(draft));
  ASSERT_TRUE(back);
  EXPECT_EQ(draft_json(*back), draft_json(draft));
  EXPECT_FALSE(parse_draft_snapshot("{not json"));
  EXPECT_FALSE(parse_draft_snapshot(R"({"pack_id":"x"})"));
}

// Role errors produce a one-message chain. A defaults error is wrapped once more, so its chain has
// two entries and chain[0] is the wrapping message. For trailing text only the failure and its
// depth are checked.
TEST(DraftBlueprint, RefusesPacksWhoseJsonIsBroken) {
  struct Case {
    const char* name;
    std::string roles;
    std::optional<std::string> defaults;
    std::string outer;  // "" when only the failure matters
    std::size_t depth;
  };
  const Case cases[] = {
      {"roles not an array", R"({"a":1})", std::nullopt, "invalid type: map, expected a sequence", 1},
      {"role not a text", R"(["writer", 5])", std::nullopt, "invalid type: integer `5`, expected a string", 1},
      {"roles with trailing text", R"(["writer"] x)", std::nullopt, "", 1},
      {"defaults not JSON", R"(["writer"])", "{oops", "Failed to parse pack.default_params", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto chain = chain_of([&] { draft_blueprint(pack_with(c.roles, c.defaults), tier("Standard"), json::object()); });
    ASSERT_EQ(chain.size(), c.depth);
    if (!c.outer.empty()) {
      EXPECT_EQ(chain[0], c.outer);
    }
  }
}

TEST(ChiefDirectorBrief, IsByteExact) {
  // The brief is built from the pack name, the role count, the roles numbered from 1, and the
  // tier's model and name. It must match byte for byte.
  BlueprintDraft draft = draft_blueprint(pack_with(R"(["chief_director","writer"])"), tier("Standard"), nullptr);
  EXPECT_EQ(chief_director_brief(draft),
            "# Social Media Ops 总管\n"
            "\n"
            "## 身份\n"
            "你是 Social Media Ops 军团的总管（Chief Director），负责协调团队中的 2 个角色。\n"
            "\n"
            "## 角色列表\n"
            "1. chief_director\n"
            "2. writer\n"
            "\n"
            "## 工作原则\n"
            "1. 你是指挥者，不直接执行具体任务\n"
            "2. 将用户任务分解后分配给合适的角色\n"
            "3. 监督每个角色的产出质量\n"
            "4. 确保最终产出的一致性和完整性\n"
            "\n"
            "## 模型配置\n"
            "- 模型: bailian/qwen3-coder-plus\n"
            "- 层级: Standard\n");

  // With no roles the count reads 0 and the role list section has no lines, so its heading is
  // followed directly by blank lines. The brief still ends with the tier line.
  BlueprintDraft empty = draft_blueprint(pack_with("[]"), tier("Economy"), nullptr);
  const std::string brief = chief_director_brief(empty);
  EXPECT_NE(brief.find("负责协调团队中的 0 个角色。\n\n## 角色列表\n\n\n## 工作原则\n"), std::string::npos) << brief;
  EXPECT_TRUE(brief.ends_with("- 层级: Economy\n"));
}

class Preflight : public HatcheryTest {
 protected:
  // 10 GB, far above the 500 MB disk threshold, so the disk check passes unless a case lowers it.
  static constexpr std::uint64_t kPlenty = 10'000'000'000;

  PreflightReport run(const BlueprintDraft& draft, std::uint64_t free = kPlenty) {
    // The free-space function is injected and returns a fixed count, so the disk check does not
    // depend on the machine running the test.
    return run_preflight(draft, ctx_, [free] { return free; });
  }

  BlueprintDraft draft(std::size_t roles = 1, std::string_view tier_name = "Standard") {
    return draft_blueprint(pack_with(roles_json(roles)), tier(tier_name), json::object());
  }

  // Rows are inserted straight into the store, and only status varies between cases.
  void add_key(std::string_view id, std::string_view status) {
    exec(fmt::format("INSERT INTO api_key_registry (key_id, provider, keychain_ref, status) "
                     "VALUES ('{}', 'bailian', 'ref', '{}')",
                     id, status));
  }

  // On a miss it records a failure and returns the first check, so the test can continue.
  static const PreflightCheck& named(const PreflightReport& report, std::string_view name) {
    for (const PreflightCheck& c : report.checks)
      if (c.name == name) return c;
    ADD_FAILURE() << "no check " << name;
    return report.checks.front();
  }
};

TEST_F(Preflight, AllFourInOrderAndReadyWhenEachPasses) {
  add_key("k1", "active");
  // Four Standard roles cost 4 × 3.0 = $12.00. The checks run in order: API Keys, Disk Space, Cost
  // Estimate, No Duplicates. ready is true only when each one passes.
  PreflightReport report = run(draft(4));
  ASSERT_EQ(report.checks.size(), 4u);
  EXPECT_EQ(preflight_json(report).dump(),
            R"({"checks":[{"detail":"At least one API key configured","name":"API Keys","passed":true},)"
            R"({"detail":"Sufficient disk space","name":"Disk Space","passed":true},)"
            R"({"detail":"$12.00/day estimated","name":"Cost Estimate","passed":true},)"
            R"({"detail":"Pack not yet deployed","name":"No Duplicates","passed":true}],"ready":true})");
}

// The key check passes when any key's status is not exactly "revoked", and the comparison is
// case-sensitive. The other checks pass with one Standard role, plenty of space and no blueprints,
// so ready follows the key check alone.
TEST_F(Preflight, ApiKeysNeedOneThatIsNotRevoked) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> keys;
    bool passed;
  };
  const Case cases[] = {
      {"no keys", {}, false},
      {"only revoked", {{"a", "revoked"}, {"b", "revoked"}}, false},
      {"revoked and unknown", {{"a", "revoked"}, {"b", "unknown"}}, true},
      {"status in other case is not revoked", {{"a", "Revoked"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture's store is shared by every loop iteration, so keys from the previous case must
    // be cleared.
    exec("DELETE FROM api_key_registry");
    for (const auto& [id, status] : c.keys) add_key(id, status);
    PreflightReport report = run(draft());
    const PreflightCheck& check = named(report, "API Keys");
    EXPECT_EQ(check.passed, c.passed);
    EXPECT_EQ(check.detail,
              c.passed ? "At least one API key configured" : "No API keys configured — add one in API Hub");
    EXPECT_EQ(report.ready, c.passed);
  }
}

TEST_F(Preflight, DiskAndCostBoundaries) {
  add_key("k1", "active");
  struct Case {
    const char* name;
    std::size_t roles;
    const char* tier;
    std::uint64_t free;
    bool disk;
    bool cost;
    const char* cost_detail;
  };
  const Case cases[] = {
      {"exactly 500 MB is too little", 1, "Standard", 500'000'000, false, true, "$3.00/day estimated"},
      {"one byte more is enough", 1, "Standard", 500'000'001, true, true, "$3.00/day estimated"},
      {"unknown free space passes", 1, "Standard", UINT64_MAX, true, true, "$3.00/day estimated"},
      {"exactly 50.00 fails", 100, "Economy", kPlenty, true, false, "$50.00/day estimated"},
      {"just under 50 passes", 99, "Economy", kPlenty, true, true, "$49.50/day estimated"},
      {"four premium roles fail", 4, "Premium", kPlenty, true, false, "$60.00/day estimated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PreflightReport report = run(draft(c.roles, c.tier), c.free);
    EXPECT_EQ(named(report, "Disk Space").passed, c.disk);
    EXPECT_EQ(named(report, "Disk Space").detail, c.disk ? "Sufficient disk space" : "Less than 500MB free");
    EXPECT_EQ(named(report, "Cost Estimate").passed, c.cost);
    EXPECT_EQ(named(report, "Cost Estimate").detail, c.cost_detail);
    EXPECT_EQ(report.ready, c.disk && c.cost);
  }
}

TEST_F(Preflight, DuplicatesCountOnlyDeployedBlueprintsOfThePack) {
  add_key("k1", "active");
  // b0 is the same pack but has no deployed_at, and b1 is deployed but under another pack_type, so
  // neither counts as a duplicate.
  exec("INSERT INTO blueprint (blueprint_id, name, pack_type, agent_count, config_snapshot) "
       "VALUES ('b0', 'x', 'social_media_ops', 1, '{}')");
  exec("INSERT INTO blueprint (blueprint_id, name, pack_type, agent_count, config_snapshot, deployed_at) "
       "VALUES ('b1', 'x', 'other_pack', 1, '{}', '2026-01-01T00:00:00+00:00')");
  EXPECT_TRUE(named(run(draft()), "No Duplicates").passed);

  exec("INSERT INTO blueprint (blueprint_id, name, pack_type, agent_count, config_snapshot, deployed_at) "
       "VALUES ('b2', 'x', 'social_media_ops', 1, '{}', '2026-01-01T00:00:00+00:00')");
  PreflightReport report = run(draft());
  EXPECT_FALSE(named(report, "No Duplicates").passed);
  EXPECT_EQ(named(report, "No Duplicates").detail, "This pack is already deployed");
  EXPECT_FALSE(report.ready);
}

TEST_F(Preflight, StoreFailuresFailTheChecksInsteadOfWavingThrough) {
  add_key("k1", "active");
  // SQLite foreign-key enforcement is turned off first so the drops are not blocked. Both
  // store-backed checks must then report failure, and ready must be false.
  exec("PRAGMA foreign_keys=OFF; DROP TABLE blueprint; DROP TABLE api_key_registry;");
  PreflightReport report = run(draft());
  EXPECT_FALSE(named(report, "API Keys").passed);
  EXPECT_EQ(named(report, "API Keys").detail, "No API keys configured — add one in API Hub");
  EXPECT_FALSE(named(report, "No Duplicates").passed);
  EXPECT_EQ(named(report, "No Duplicates").detail, "Could not check existing deployments");
  EXPECT_FALSE(report.ready);
}

class HatcheryMethods : public HatcheryTest {
 protected:
  void SetUp() override {
    HatcheryTest::SetUp();
    // The seeded packs are replaced with two known ones. alpha has NULL description and NULL
    // defaults.
    exec("DELETE FROM pack");  // the packs the store seeds
    exec(R"(INSERT INTO pack (pack_id, name, description, roles_template, default_params) VALUES
      ('social_media_ops', 'Social Media Ops', 'Posts', '["chief_director","writer"]', '{"a":0,"b":2}'),
      ('alpha', 'Alpha Pack', NULL, '["solo"]', NULL))");
  }

  json call(std::string_view method, const json& params = nullptr) {
    // Errors from the dispatched method arrive as exceptions from await.
    return await(dispatch_method(std::chrono::seconds(0), params, method, ctx_));
  }

  // An empty string means the call succeeded.
  std::string error_of(std::string_view method, const json& params) {
    try {
      call(method, params);
    } catch (const std::exception& e) {
      return guardian_core::error_message(e);
    }
    return {};
  }
};

TEST_F(HatcheryMethods, GetPacksAndTiers) {
  json packs = call("hatchery.get_packs");
  ASSERT_EQ(packs.size(), 2u);
  // "Alpha Pack" sorts before "Social Media Ops", and a NULL default_params comes back as JSON
  // null.
  EXPECT_EQ(packs[0]["pack_id"], "alpha");  // ordered by name
  EXPECT_EQ(packs[1]["roles_template"], R"(["chief_director","writer"])");  // the stored text, not parsed
  EXPECT_EQ(packs[1]["default_params"], R"({"a":0,"b":2})");
  EXPECT_EQ(packs[0]["default_params"], nullptr);

  json tiers = call("hatchery.get_tiers", json::object());
  ASSERT_EQ(tiers.size(), 3u);
  EXPECT_EQ(tiers[0]["name"], "Economy");
  EXPECT_EQ(tiers[2]["cost_per_day_est"], 15.0);
}

TEST_F(HatcheryMethods, PreviewErrors) {
  struct Case {
    const char* name;
    json params;
    std::string error;
  };
  // A pack_id that is not a text counts as missing. Lookup is exact and case-sensitive, and the
  // pack is found before the tier is checked. The NUL case uses explicit lengths (6 and 22) so the
  // quoted id keeps every byte.
  const Case cases[] = {
      {"no params", nullptr, "Missing 'pack_id'"},
      {"pack id not a text", {{"pack_id", 5}}, "Missing 'pack_id'"},
      {"unknown pack", {{"pack_id", "nope"}}, "Pack not found: nope"},
      {"pack id case matters", {{"pack_id", "Alpha"}}, "Pack not found: Alpha"},
      {"a NUL in the pack id is quoted whole", {{"pack_id", std::string("al\0pha", 6)}},
       std::string("Pack not found: al\0pha", 22)},
      {"pack looked up before tier", {{"pack_id", "nope"}, {"tier", "nope"}}, "Pack not found: nope"},
      {"tier case matters", {{"pack_id", "alpha"}, {"tier", "standard"}}, "Tier not found: standard"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of("hatchery.preview", c.params), c.error);
  }
}

TEST_F(HatcheryMethods, PreviewShowsDraftChecksAndBriefAndWritesNothing) {
  // The defaults {"a":0,"b":2} merge with {"a":1}. Two Standard roles cost 2 × 3.0 = 6.0. No key
  // is registered, so ready is false.
  json result = call("hatchery.preview", {{"pack_id", "social_media_ops"}, {"custom_params", {{"a", 1}}}});
  EXPECT_EQ(result["draft"]["llm_tier"], "Standard");  // the default tier
  EXPECT_EQ(result["draft"]["custom_params"], json({{"a", 1}, {"b", 2}}));
  EXPECT_EQ(result["draft"]["estimated_daily_cost"], 6.0);
  EXPECT_EQ(result["preflight"]["ready"], false);  // no API key yet
  EXPECT_EQ(result["preflight"]["checks"][0]["name"], "API Keys");
  const std::string brief = result["soul_md_preview"];
  EXPECT_NE(brief.find("## 角色列表\n1. chief_director\n2. writer\n"), std::string::npos);

  // A tier that is not a text counts as absent; custom_params null keeps the defaults.
  json defaults = call("hatchery.preview", {{"pack_id", "social_media_ops"}, {"tier", 1}, {"custom_params", nullptr}});
  EXPECT_EQ(defaults["draft"]["llm_tier"], "Standard");
  EXPECT_EQ(defaults["draft"]["custom_params"], json({{"a", 0}, {"b", 2}}));

  // Row counts after both previews show that preview stores neither a blueprint nor agents.
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM blueprint"), 0);
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM agent"), 0);
}

}  // namespace
