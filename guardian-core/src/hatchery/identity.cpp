/*
 * Sets up a child agent's identity: it renders a fixed set of Markdown files from a form, writes
 * them into the child's workspace, registers the name with the external tool and saves the updated
 * record. begin_init_dialog only reads. It returns the child's status, the stored form (or a
 * default one), the paths the files would take and the CLI targets. update_identity checks the
 * form values, the id and the workspace before anything is written. It then writes each file from
 * identity_files and runs the tool's set-identity command. Only after that does it upsert the
 * record with last_error cleared, so a tool failure leaves the stored record unchanged while the
 * files already hold the new text.
 */
#include "guardian_core/hatchery/identity.hpp"

#include <fmt/format.h>

#include "guardian_core/context/context.hpp"
#include "guardian_core/hatchery/channels.hpp"
#include "guardian_core/hatchery/children.hpp"
#include "guardian_core/hatchery/create.hpp"
#include "guardian_core/hatchery/openclaw.hpp"
#include "guardian_core/util/error.hpp"
#include "guardian_core/util/fs.hpp"
#include "guardian_core/util/json_record.hpp"
#include "guardian_core/util/log.hpp"
#include "guardian_core/util/text.hpp"
#include "hatchery/records.hpp"

namespace guardian_core {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Log target for the warning raised when the runbook step cannot be recorded.
constexpr std::string_view kIdentityTarget = "guardian_core::hatchery";
// The order must match the texts in identity_files, which are paired with these names by index;
// begin_init_dialog lists its paths in the same order.
constexpr std::string_view kFileNames[] = {"IDENTITY.md", "SOUL.md",   "USER.md",  "BOOTSTRAP.md",
                                           "AGENTS.md",   "CLAUDE.md", "GEMINI.md"};
// Field order for the array form of an update request, so ["ops", {...}] reads as agent_id "ops"
// plus that form.
constexpr std::string_view kUpdateFields[] = {"agent_id", "form"};

// Built fresh on each call so both answers can take their own copy.
json cli_targets() { return json::array({"codex", "claude", "gemini"}); }

std::string trimmed(std::string_view text) { return std::string(trim_unicode_space(text)); }

// A blank value falls back: "  " gives the fallback, while " Ann " gives "Ann".
std::string or_default(std::string_view text, std::string_view fallback) {
  std::string value = trimmed(text);
  return value.empty() ? std::string(fallback) : value;
}

// The stored form when it reads as one, else the form offered by default.
ChildInitForm stored_or_default_form(const AgentRecord& record) {
  // A missing or malformed document gives nullopt, a missing key makes at() throw, and an
  // incomplete form makes parse_identity_form throw; all of these end in the default below.
  if (std::optional<json> document = parse_stored_json(record.config_json)) {
    try {
      return parse_identity_form(document->at("child").at("init").at("form"));
    } catch (const std::exception&) {
      // Not a complete form: offer the default one.
    }
  }
  return default_identity_form(record);
}

// Workspace files are only written below an absolute workspace: an empty or relative path from the store would
// land them next to wherever the daemon happens to run. The path also goes onto the tool's command line.
fs::path checked_workspace(const AgentRecord& record) {
  const fs::path workspace(record.workspace_path);
  if (record.workspace_path.empty() || !workspace.is_absolute()) {
    throw Error(fmt::format("Invalid workspace path for {}: must be an absolute path", record.agent_id));
  }
  // The path is later passed as the --workspace argument, so it must also pass the command-line
  // value check.
  require_cli_value("workspace_path", record.workspace_path);
  return workspace;
}

}  // namespace

// Accepts either an object or an array [agent_id, form]; the form may itself be an array in the
// form's field order.
ChildInitUpdateRequest parse_identity_update_request(const json& params) {
  const json object = record_object(params, kUpdateFields);
  RecordReader reader(object, "struct ChildInitUpdateRequest");
  ChildInitUpdateRequest request;
  request.agent_id = reader.text("agent_id");
  // The form is required, whereas a missing emoji, user_name or collaboration_notes inside it is
  // tolerated by parse_identity_form.
  request.form = parse_identity_form(reader.required("form"));
  return request;
}

// Produces seven (file name, text) pairs in kFileNames order. Fields used by several files are
// trimmed once here. An absent emoji falls back to the lobster, and a record without a role is
// written as role "main".
std::vector<std::pair<std::string, std::string>> identity_files(const AgentRecord& record, const ChildInitForm& form) {
  const std::string name = trimmed(form.identity_name);
  const std::string tone = trimmed(form.tone_style);
  const std::string language = trimmed(form.default_language);
  const std::string mission = trimmed(form.mission);
  const std::string boundaries = trimmed(form.boundaries);
  // collaboration_notes gets a different fallback in SOUL.md and in USER.md, so a blank note reads
  // differently in each file.
  const std::vector<std::string> texts = {
      fmt::format("# IDENTITY.md\n\n- Name: {}\n- Emoji: {}\n- Vibe: {}\n- Default language: {}\n\n## Mission\n{}\n",
                  name, form.emoji ? *form.emoji : "🦞", tone, language, mission),
      fmt::format("# SOUL.md\n\n## Role\n- Agent ID: {}\n- Role: {}\n- Name: {}\n\n## Mission\n{}\n\n"
                  "## Responsibilities\n{}\n\n## Tone\n{}\n\n## Boundaries\n{}\n\n## Collaboration\n{}\n",
                  record.agent_id, record.role ? *record.role : "main", name, mission,
                  trimmed(form.responsibilities), tone, boundaries,
                  or_default(form.collaboration_notes, "与其他龙虾宝宝协同时，先说明分工、上下文和预期输出。")),
      fmt::format("# USER.md\n\n- Name: {}\n- Preferred language: {}\n\n## Working Notes\n{}\n",
                  or_default(form.user_name, "未填写"), language,
                  or_default(form.collaboration_notes, "暂无额外协作备注。")),
      fmt::format("# BOOTSTRAP.md\n\nThis child has already been initialized by Brivane.\n\n- Identity: {}\n"
                  "- Next step: read `AGENTS.md`, `SOUL.md`, and `USER.md` before responding.\n",
                  name),
      fmt::format("# AGENTS.md\n\nThis workspace belongs to a Brivane child agent.\n\n## Session Startup\n"
                  "1. Read `SOUL.md`\n2. Read `USER.md`\n3. Read `TOOLS.md` if it exists\n"
                  "4. Read recent files in `memory/` if they exist\n\n## Operating Rules\n"
                  "- Stay inside the role and mission defined in `SOUL.md`\n- Default reply language: {}\n"
                  "- Tone: {}\n- Ask before destructive actions, public posting, or sending messages out of the "
                  "machine\n- Write durable facts to workspace files instead of relying on session memory\n\n"
                  "## Boundaries\n{}\n",
                  language, tone, boundaries),
      "# CLAUDE.md\n\nThis workspace is managed by Brivane.\n\nBefore acting, read `AGENTS.md`, `SOUL.md`, "
      "`USER.md`, and `TOOLS.md` if present.\nTreat `AGENTS.md` as the primary workspace contract.\n",
      "# GEMINI.md\n\nThis workspace is managed by Brivane.\n\nBefore acting, read `AGENTS.md`, `SOUL.md`, "
      "`USER.md`, and `TOOLS.md` if present.\nUse `AGENTS.md` as the primary workspace contract for behavior and "
      "guardrails.\n",
  };
  std::vector<std::pair<std::string, std::string>> files;
  // Indexing kFileNames by i relies on texts having no more entries than there are names; both
  // lists have seven.
  for (std::size_t i = 0; i < texts.size(); ++i) files.emplace_back(std::string(kFileNames[i]), texts[i]);
  return files;
}

// Reads the child record without writing anything; the listed paths are where the files would go,
// whether or not they exist yet.
json begin_init_dialog(const GuardianContext& ctx, std::string_view agent_id) {
  const AgentRecord record = get_child(ctx, agent_id);
  json files = json::array();
  for (std::string_view name : kFileNames) files.push_back(path_text(fs::path(record.workspace_path) / name));
  return json{{"agent_id", record.agent_id},
              {"status", child_init_status(record)},
              {"workspace_path", record.workspace_path},
              {"form", identity_form_json(stored_or_default_form(record))},
              {"files", std::move(files)},
              {"cli_targets", cli_targets()}};
}

// The order matters: the values are checked, then the id and workspace, then the directories and
// files are written, the tool is run and the record is saved, and only then is the runbook step
// recorded.
boost::asio::awaitable<json> update_identity(const GuardianContext& ctx, ChildInitUpdateRequest request) {
  // The name goes to the tool untrimmed and into the files' lines trimmed; the emoji into both as given.
  require_cli_value("identity_name", request.form.identity_name);
  // The trimmed name is what appears in the Markdown lines, so it must also pass the single-line
  // check.
  require_line_value("identity_name", trim_unicode_space(request.form.identity_name));
  if (request.form.emoji) require_line_value("emoji", *request.form.emoji);

  AgentRecord record = get_child(ctx, request.agent_id);
  // The layout is resolved from the base directory and the environment, and its env pairs are
  // handed to the tool run below.
  const OpenClawPaths paths = resolve_openclaw_paths(ctx.base_dir);
  // The id ends up in the tool's argv and in path names, so it is checked against the safe
  // character set first.
  require_safe_agent_id(record.agent_id);
  const fs::path workspace = checked_workspace(record);
  // The workspace is created before memory/, which lives under it; with_context adds the path to
  // any failure.
  with_context(fmt::format("Failed to create {}", path_text(workspace)), [&] { create_dirs(workspace); });
  const fs::path memory = workspace / "memory";
  with_context(fmt::format("Failed to create {}", path_text(memory)), [&] { create_dirs(memory); });

  json files_written = json::array();
  for (const auto& [name, text] : identity_files(record, request.form)) {
    const fs::path path = workspace / name;
    // Mode 0600 leaves the files readable and writable by the owner only.
    with_context(fmt::format("Failed to write {}", path_text(path)), [&] { write_file_atomic(path, text, 0600); });
    files_written.push_back(path_text(path));
  }

  // If the tool fails, the exception propagates before upsert_agent, so the store keeps the old
  // name and config even though the files were rewritten.
  co_await set_openclaw_identity(paths.env, record.agent_id, request.form.identity_name, workspace,
                                 request.form.emoji.value_or(""));

  // The stored name is the untrimmed one, the same value that was given to the tool.
  record.name = request.form.identity_name;
  record.config_json = initialized_child_config(record, request.form, paths.state_dir);
  // A successful initialization clears any error left by an earlier attempt.
  record.last_error.reset();
  ctx.store->upsert_agent(record);

  // By this point the record is already saved, so a failure to record the runbook step is only
  // logged and the call still answers ok.
  try {
    record_child_maintenance(ctx, record.agent_id, "children.update_identity", "child.update_identity", "ready",
                             json{{"agent_id", record.agent_id},
                                  {"identity_name", request.form.identity_name},
                                  {"default_language", request.form.default_language},
                                  {"files_written", files_written}});
  } catch (const std::exception& e) {
    LOG_WARN(kIdentityTarget, "Failed to record child identity runbook", {"agent_id", record.agent_id},
             {"error", error_text(e)});
  }

  co_return json{{"ok", true},
                 {"agent_id", record.agent_id},
                 {"status", "ready"},
                 {"files_written", std::move(files_written)},
                 {"cli_targets", cli_targets()}};
}

}  // namespace guardian_core
