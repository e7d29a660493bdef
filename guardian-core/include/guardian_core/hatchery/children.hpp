// Managed children: the OpenClaw agents the hatchery made or adopted. A row of `agent` is a managed child when
// its config_json holds a document whose top-level member `child` describes it (kind, origin, files,
// provisioning and initialisation progress, channels, group membership). Here: the naming rules, the builders
// of that document, the lookups every children.* operation starts with, the mirror of OpenClaw's default agent
// "main" and the registration of a new child.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "guardian_core/store/store.hpp"

namespace guardian_core {

struct GuardianContext;
struct ChildInitForm;

struct ChildSource {
  std::string kind;  // "manual", "pack", "default_main", or what the request said (possibly empty)
  std::optional<std::string> pack_id;
};

// What a new child is made from.
struct ChildCreateRequest {
  std::string type = "web";
  ChildSource source{};
  std::string role_name;
  std::string role_slug;
  std::optional<std::string> model_tier;
  std::optional<std::string> model;
  std::string copy_auth_from = "main";
  std::optional<std::string> blueprint_id;
  std::string init_mode = "interactive";
};

// Naming. slugify keeps ASCII letters (lower-cased) and digits, turns runs of white space, "-" and "_" into
// one "-", drops everything else and strips "-" from both ends. Its result may be empty (nothing to keep) or
// longer than an agent id may be; child_agent_id handles both.
std::string slugify(std::string_view text);
// "chief_director" → "Chief Director".
std::string humanize_slug(std::string_view text);
// "{pack or type slug}-{role slug}", cut to its first 64 characters as the tool cuts a longer id. Throws
// "role_slug must contain ASCII letters or digits".
std::string child_agent_id(const ChildCreateRequest& request);
// The trimmed role name (else the humanized role slug), after "{Humanized Pack} · " when there is a pack.
std::string child_display_name(const ChildCreateRequest& request);
// "chief" for the chief_director role, else "member" for a pack's child, else "child".
std::string child_kind(std::string_view source_kind, std::string_view role_slug);

// Document builders. Paths are given as text; the document is compact JSON with members sorted by name.
std::string new_child_config(const ChildCreateRequest& request, std::string_view agent_id, std::string_view workspace,
                             std::string_view agent_dir, std::string_view sessions_dir, bool auth_copied,
                             const std::optional<std::string>& last_error);
// The document after a successful identity update; keeps every member it does not set. Throws the errors of
// child_section_mut and object_member_mut.
std::string initialized_child_config(const AgentRecord& record, const ChildInitForm& form,
                                     const std::filesystem::path& state_dir);
// A document for a row that has none, built from the row alone.
nlohmann::json default_child_config(const AgentRecord& record, const std::filesystem::path& state_dir);
// The row's document when it is an object holding `child`, else default_child_config.
nlohmann::json child_config_or_default(const AgentRecord& record, const std::filesystem::path& state_dir);
// The `child` member for editing, inserted from the default document when missing. Throws "child config payload
// must be an object" or "child config payload.child must be an object".
nlohmann::json& child_section_mut(nlohmann::json& document, const AgentRecord& record,
                                  const std::filesystem::path& state_dir);
// The member `key` for editing, inserted as {} when missing. Throws "{key} must be an object".
nlohmann::json& object_member_mut(nlohmann::json& object, std::string_view key);

// Compact JSON text of a built document (members sorted by name).
std::string config_text(const nlohmann::json& document);

// Whether the row's config_json is a JSON object with a `child` member. Malformed text counts as none.
bool has_child_config(const AgentRecord& record);
// child.init.status of the row's document when it is a text, else "pending".
std::string child_init_status(const AgentRecord& record);

// The row of `agent_id`; "main" is mirrored from OpenClaw first. Throws "Agent not found: {}" or the store's
// and the mirror's errors.
AgentRecord get_child(const GuardianContext& ctx, std::string_view agent_id);
// get_child for each id in order; the first error ends it.
std::vector<AgentRecord> get_children(const GuardianContext& ctx, const std::vector<std::string>& agent_ids);

// Mirrors OpenClaw's default agent "main" (name, workspace, model, credentials) from openclaw.json into its
// agent row, creating the row and its child document when they are missing. Never runs the tool. Throws the
// errors of resolve_openclaw_paths, read_json_or_empty and the store.
void sync_main_agent(const GuardianContext& ctx);
// sync_main_agent when it need not read openclaw.json: the file is missing, or unchanged since a read whose
// findings were kept (see StampedValue). Costs a few stat calls and the store's; says whether it mirrored.
bool sync_main_agent_if_known(const GuardianContext& ctx);

// The clock sync_main_agent reads for the settle rule of what it keeps (StampedValue): the system clock
// unless a test sets another, since no file time can be set to put a file's last status change in the past.
// Returns the clock it replaces.
using SystemClockNow = std::chrono::system_clock::time_point (*)();
SystemClockNow set_main_agent_mirror_clock(SystemClockNow now) noexcept;

// Records a child that now exists in OpenClaw: status degraded with `last_error` when a step after its
// creation failed, else unknown. Throws the errors of resolve_openclaw_paths and the store.
void register_child(const GuardianContext& ctx, const ChildCreateRequest& request, std::string_view agent_id,
                    std::string_view name, const std::filesystem::path& workspace, const std::string& model,
                    bool auth_copied, const std::optional<std::string>& last_error);

}  // namespace guardian_core
