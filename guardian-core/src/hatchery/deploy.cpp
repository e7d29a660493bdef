/*
 * Turns a pack plan into child agents and lists what earlier deployments made. deploy_blueprint
 * checks the plan's preflight, stores the blueprint row, then awaits create_child once per role in
 * order. A role that throws becomes a failed entry and the loop goes on; a role that returns joins
 * the created ids. The chief director's workspace gets the brief as SOUL.md, then
 * annotate_membership writes a "fleet" section naming every created member into each of their
 * documents. list_runs joins blueprint rows with agent rows by blueprint id.
 */
#include "guardian_core/hatchery/deploy.hpp"

#include <algorithm>
#include <exception>
#include <optional>

#include <fmt/format.h>

#include "guardian_core/context/context.hpp"
#include "guardian_core/hatchery/children.hpp"
#include "guardian_core/hatchery/create.hpp"
#include "guardian_core/hatchery/openclaw.hpp"
#include "guardian_core/util/error.hpp"
#include "guardian_core/util/fs.hpp"
#include "guardian_core/util/ids.hpp"
#include "guardian_core/util/log.hpp"
#include "guardian_core/util/time.hpp"

namespace guardian_core {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr std::string_view kDeployTarget = "guardian_core::hatchery";
// Compared exactly with the role texts, not slugified.
constexpr std::string_view kChiefRole = "chief_director";

json optional_json(const std::optional<std::string>& value) { return value ? json(*value) : json(nullptr); }

// Rethrows only to read the message. failure must hold an exception; deploy_blueprint ensures
// this, since it lacks a result only when create_child threw.
std::string outermost_message(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return error_message(e);
  } catch (...) {
    return "unknown error";
  }
}

// True only for ChildExistsError, which create_child throws when openclaw already lists the id.
bool is_existing_agent(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const ChildExistsError&) {
    return true;
  } catch (...) {
    return false;
  }
}

// The brief replaces any SOUL.md, written atomically with mode 0600. A relative workspace path is
// refused rather than resolved against the current folder, and a failure is reported with the
// file's path.
void seed_chief_soul(const ChildCreateResult& result, const std::string& brief) {
  const fs::path path = fs::path(result.workspace_path) / "SOUL.md";
  with_context(fmt::format("Failed to write {}", path_text(path)), [&] {
    if (!fs::path(result.workspace_path).is_absolute()) throw Error("the workspace path is not absolute");
    write_file_atomic(path, brief, 0600);
  });
}

// The entry for a role whose creation failed before its agent existed (or because it existed already).
json failed_entry(const GuardianContext& ctx, const ChildCreateRequest& request, const BlueprintDraft& draft,
                  const std::exception_ptr& failure) {
  const std::string message = outermost_message(failure);
  const bool existing = is_existing_agent(failure);
  std::string agent_id;
  try {
    // child_agent_id throws when the role has no ASCII letter or digit; a fresh id still gives the
    // entry and its degraded row an id of their own.
    agent_id = child_agent_id(request);
  } catch (const std::exception&) {
    agent_id = new_id();
  }
  const std::string name = child_display_name(request);
  const OpenClawPaths paths = resolve_openclaw_paths(ctx.base_dir);
  const fs::path workspace = child_workspace_dir(paths.state_dir, agent_id);
  // An agent that existed before this deployment keeps its own record: registering a degraded row here would
  // overwrite a live agent's name, blueprint and document.
  if (!existing) {
    try {
      register_child(ctx, request, agent_id, name, workspace, draft.model, false, message);
    } catch (const std::exception& e) {
      // Only logged: the entry below still reports the creation error.
      LOG_WARN(kDeployTarget, "Failed to persist degraded child metadata", {"agent_id", agent_id}, {"error", error_text(e)});
    }
  }
  ChildCreateResult result;
  result.ok = false;
  result.agent_id = agent_id;
  result.name = name;
  result.role_slug = request.role_slug;
  // An existing agent is reported as "failed" with "inspect_error". One that was never created is
  // "degraded" with "retry_create", matching the row just registered.
  result.status = existing ? "failed" : "degraded";
  result.workspace_path = path_text(workspace);
  result.agent_dir = path_text(agent_dir_path(paths.state_dir, agent_id));
  result.sessions_dir = path_text(sessions_dir_path(paths.state_dir, agent_id));
  result.next_action = existing ? "inspect_error" : "retry_create";
  result.auth_copied = false;
  result.error = message;
  return child_create_result_json(result);
}

// Reads the created rows back, then writes the same members list into each child's document along
// with that child's own peers. The chief is the first created child whose role is chief_director,
// or null when there is none. Example: ids [a, b, c] give b the peers [a, c] and member_count 3.
// Rows are upserted one by one, so a failure partway leaves the earlier ones annotated.
void annotate_membership(const GuardianContext& ctx, const BlueprintDraft& draft, const std::string& blueprint_id,
                         const std::vector<std::string>& created_ids) {
  const OpenClawPaths paths = resolve_openclaw_paths(ctx.base_dir);
  std::vector<AgentRecord> children = get_children(ctx, created_ids);
  json chief = nullptr;
  json members = json::array();
  for (const AgentRecord& child : children) {
    const bool is_chief = child.role == kChiefRole;
    if (is_chief && chief.is_null()) chief = child.agent_id;
    members.push_back(json{{"agent_id", child.agent_id},
                           {"name", child.name},
                           {"role_slug", optional_json(child.role)},
                           {"is_chief", is_chief},
                           {"status", to_string(child.status)}});
  }
  const std::string updated_at = now_rfc3339();
  // A second pass, because each document needs the full members list built above.
  for (AgentRecord& child : children) {
    json document = child_config_or_default(child, paths.state_dir);
    json& section = child_section_mut(document, child, paths.state_dir);
    json peers = json::array();
    for (const std::string& id : created_ids)
      if (id != child.agent_id) peers.push_back(id);
    // Kind is reset from the role, replacing the value set at creation.
    section["kind"] = child.role == kChiefRole ? "chief" : "member";
    section["fleet"] = json{{"blueprint_id", blueprint_id},
                            {"pack_id", draft.pack_id},
                            {"pack_name", draft.pack_name},
                            {"chief_agent_id", chief},
                            {"self_agent_id", child.agent_id},
                            {"self_role", child.role ? *child.role : child.agent_id},
                            {"member_count", created_ids.size()},
                            {"peer_agent_ids", std::move(peers)},
                            {"members", members},
                            {"updated_at", updated_at}};
    child.config_json = config_text(document);
    ctx.store->upsert_agent(child);
  }
}

// init_status comes from the row's stored document, "pending" when it has none.
json child_summary(const AgentRecord& agent) {
  return json{{"agent_id", agent.agent_id},
              {"name", agent.name},
              {"role", optional_json(agent.role)},
              {"status", to_string(agent.status)},
              {"workspace_path", agent.workspace_path},
              {"init_status", child_init_status(agent)},
              {"is_chief", agent.role == kChiefRole},
              {"last_error", optional_json(agent.last_error)}};
}

}  // namespace

boost::asio::awaitable<json> deploy_blueprint(const GuardianContext& ctx, std::string pack_id, std::string tier,
                                              json custom_params, FreeDiskBytes free_disk_bytes) {
  const BlueprintPlan plan = plan_blueprint(ctx, pack_id, tier, custom_params, free_disk_bytes);
  // Any failed check aborts before anything is stored. The message lists the failed check names in
  // order, e.g. checks x and y give "Pre-flight failed: x, y".
  if (!plan.preflight.ready) {
    std::string failed;
    for (const PreflightCheck& check : plan.preflight.checks) {
      if (check.passed) continue;
      if (!failed.empty()) failed += ", ";
      failed += check.name;
    }
    throw Error(fmt::format("Pre-flight failed: {}", failed));
  }
  const BlueprintDraft& draft = plan.draft;

  const std::string blueprint_id = new_id();
  NewBlueprint row;
  row.blueprint_id = blueprint_id;
  row.name = draft.pack_name;
  row.pack_type = draft.pack_id;
  row.agent_count = static_cast<std::int64_t>(draft.agent_count);
  row.config_snapshot = draft_snapshot_text(draft);
  row.llm_tier = draft.llm_tier;
  row.estimated_daily_cost = draft.estimated_daily_cost;
  row.deployed_at = now_rfc3339();
  // Stored before any child, whose rows then point to it through blueprint_id; it stays even if
  // every role fails.
  ctx.store->insert_blueprint(row);

  const std::string brief = chief_director_brief(draft);
  std::vector<std::string> created_ids;
  json created_children = json::array();
  json failed_children = json::array();
  // Roles are created one at a time, in draft order.
  for (const std::string& role : draft.roles) {
    ChildCreateRequest request;
    request.type = "web";
    request.source = ChildSource{"pack", draft.pack_id};
    request.role_name = humanize_slug(role);
    request.role_slug = role;
    request.model_tier = draft.llm_tier;
    request.model = draft.model;
    request.copy_auth_from = "main";
    request.blueprint_id = blueprint_id;
    request.init_mode = "interactive";

    std::optional<ChildCreateResult> result;
    std::exception_ptr failure;
    try {
      result = co_await create_child(ctx, request);
    } catch (...) {
      failure = std::current_exception();
    }
    // No result means create_child threw. A returned result that is not ok still made an agent: it
    // counts among the created ids and is annotated, but it is listed as failed.
    if (!result) {
      failed_children.push_back(failed_entry(ctx, request, draft, failure));
      continue;
    }
    created_ids.push_back(result->agent_id);
    // Seeded even for a degraded result; a failed write is only logged.
    if (role == kChiefRole) {
      try {
        seed_chief_soul(*result, brief);
      } catch (const std::exception& e) {
        LOG_WARN(kDeployTarget, "Failed to seed chief director SOUL.md", {"agent_id", result->agent_id},
                 {"error", error_text(e)});
      }
    }
    (result->ok ? created_children : failed_children).push_back(child_create_result_json(*result));
  }

  // A failed annotation is logged and leaves ok unchanged.
  if (!created_ids.empty()) {
    try {
      annotate_membership(ctx, draft, blueprint_id, created_ids);
    } catch (const std::exception& e) {
      LOG_WARN(kDeployTarget, "Failed to annotate pack relationship metadata", {"blueprint_id", blueprint_id},
               {"error", error_text(e)});
    }
  }

  LOG_INFO(kDeployTarget, "Blueprint deployed", {"blueprint_id", blueprint_id}, {"created", created_children.size()},
           {"failed", failed_children.size()});
  // ok holds only when every role produced an ok result; agents_created counts those results.
  co_return json{{"ok", failed_children.empty()},
                 {"blueprint_id", blueprint_id},
                 {"agents_created", created_children.size()},
                 {"agents_failed", failed_children.size()},
                 {"estimated_daily_cost", draft.estimated_daily_cost},
                 {"created_children", std::move(created_children)},
                 {"failed_children", std::move(failed_children)}};
}

// Loads every blueprint and every agent and matches them by blueprint id, so the work grows with
// the product of the two counts.
json list_runs(const GuardianContext& ctx) {
  const std::vector<BlueprintRecord> blueprints = ctx.store->list_blueprints();
  const std::vector<AgentRecord> agents = ctx.store->list_agents();
  json runs = json::array();
  for (const BlueprintRecord& blueprint : blueprints) {
    // When the snapshot does not parse, the row's own name and tier are used, with an empty pack
    // id, model, roles and params.
    const std::optional<BlueprintDraft> draft = parse_draft_snapshot(blueprint.config_snapshot);
    std::vector<const AgentRecord*> members;
    for (const AgentRecord& agent : agents)
      if (agent.blueprint_id == blueprint.blueprint_id) members.push_back(&agent);
    // Members are ordered by name, and equal names keep store order; the chief is the first
    // chief_director in that order.
    std::stable_sort(members.begin(), members.end(),
                     [](const AgentRecord* a, const AgentRecord* b) { return a->name < b->name; });
    json children = json::array();
    json chief = nullptr;
    for (const AgentRecord* agent : members) {
      children.push_back(child_summary(*agent));
      if (chief.is_null() && agent->role == kChiefRole) chief = agent->agent_id;
    }
    double cost = 0.0;
    // The row's stored cost wins over the snapshot's; the cost is 0.0 when neither has one.
    if (blueprint.estimated_daily_cost) {
      cost = *blueprint.estimated_daily_cost;
    } else if (draft) {
      cost = draft->estimated_daily_cost;
    }
    runs.push_back(json{
        {"blueprint_id", blueprint.blueprint_id},
        {"pack_id", draft ? draft->pack_id : ""},
        {"pack_name", draft ? draft->pack_name : blueprint.name},
        {"llm_tier", draft ? draft->llm_tier : blueprint.llm_tier.value_or("")},
        {"model", draft ? draft->model : ""},
        {"roles", draft ? json(draft->roles) : json::array()},
        {"custom_params", draft ? draft->custom_params : json::object()},
        {"agent_count", blueprint.agent_count},
        {"estimated_daily_cost", cost},
        {"created_at", blueprint.created_at},
        {"deployed_at", optional_json(blueprint.deployed_at)},
        {"child_agents", std::move(children)},
        {"chief_agent_id", chief},
    });
  }
  return runs;
}

}  // namespace guardian_core
