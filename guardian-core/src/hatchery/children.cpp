/*
 * Derives the ids, display names and stored JSON documents of child agents, and mirrors the main
 * agent's row in the store from openclaw.json. slugify and humanize_slug turn role and pack texts
 * into the id and the name. new_child_config writes a child's document at creation,
 * default_child_config stands in when a row has none, and initialized_child_config rewrites it
 * once init is done. get_child syncs the main row before handing it out; sync_main_agent keeps
 * what it read under the file's stamp so sync_main_agent_if_known can reuse it while the stamp is
 * unchanged. That kept value and the last has_child_config answer are process-wide statics shared
 * by every caller.
 */
#include "guardian_core/hatchery/children.hpp"

#include <atomic>
#include <mutex>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "guardian_core/context/context.hpp"
#include "guardian_core/hatchery/blueprint.hpp"
#include "guardian_core/hatchery/identity.hpp"
#include "guardian_core/hatchery/openclaw.hpp"
#include "guardian_core/util/error.hpp"
#include "guardian_core/util/file_stamp.hpp"
#include "guardian_core/util/json_foreign.hpp"
#include "guardian_core/util/json_strict.hpp"
#include "guardian_core/util/text.hpp"
#include "guardian_core/util/time.hpp"
#include "hatchery/records.hpp"

namespace guardian_core {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Only ASCII letters and digits pass; every byte of a multi-byte UTF-8 character fails, so slugify
// drops such characters.
bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Separators of a slug: ASCII white space without the vertical tab, "-" and "_".
bool is_separator(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '-' || c == '_';
}

// An absent value becomes JSON null, so the key is always written rather than left out.
json optional_text_json(const std::optional<std::string>& value) { return value ? json(*value) : json(nullptr); }

// Null for a non-object or a missing key; the pointer points into object and is only good while
// object is not changed.
const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A text member that is not blank (returned as written).
std::optional<std::string> non_blank_text(const json& object, std::string_view key) {
  std::optional<std::string> value = text_member(object, key);
  // The trim is used only for the test, so a name such as " Ada " comes back with its spaces.
  if (value && trim_unicode_space(*value).empty()) return std::nullopt;
  return value;
}

// A row without a role falls back to its agent id as the slug.
std::string role_slug_of(const AgentRecord& record) { return record.role ? *record.role : record.agent_id; }

std::string source_kind_of(const AgentRecord& record) { return record.blueprint_id ? "pack" : "manual"; }

AgentRecord require_agent(const GuardianContext& ctx, std::string_view agent_id) {
  std::optional<AgentRecord> record = ctx.store->get_agent(agent_id);
  if (!record) throw Error(fmt::format("Agent not found: {}", agent_id));
  return std::move(*record);
}

}  // namespace

// Lowercases ASCII letters, collapses each run of separators into one "-", drops every other
// character and trims "-" at both ends. Example: "  Data_Analyst 2 " becomes "data-analyst-2-" in
// the loop (the leading spaces add nothing while out is empty) and is returned as
// "data-analyst-2".
std::string slugify(std::string_view text) {
  std::string out;
  bool separated = false;
  for (char c : text) {
    if (is_ascii_alnum(c)) {
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      separated = false;
    } else if (is_separator(c)) {
      if (!out.empty() && !separated) {
        out += '-';
        separated = true;
      }
    }
    // Anything else is dropped and leaves a separator run open ("a.-.b" is "a-b").
  }
  const auto first = out.find_first_not_of('-');
  // No ASCII letter or digit in the input gives the empty result, which child_agent_id refuses.
  if (first == std::string::npos) return {};
  return out.substr(first, out.find_last_not_of('-') - first + 1);
}

// Splits on "-" and "_", skips empty pieces, joins them with single spaces and uppercases only the
// first ASCII letter of each piece; other bytes stay as they are. Example: "chief__director" gives
// "Chief Director", while "Sales Team" stays one piece.
std::string humanize_slug(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  // The "<=" lets the last piece, which ends at the text's end, be read; after it start passes the
  // size and the loop stops. An empty text gives an empty result.
  while (start <= text.size()) {
    std::size_t end = text.find_first_of("-_", start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(start, end - start);
    if (!piece.empty()) {
      if (!out.empty()) out += ' ';
      std::string word(piece);
      if (word[0] >= 'a' && word[0] <= 'z') word[0] = static_cast<char>(word[0] - 'a' + 'A');
      out += word;
    }
    start = end + 1;
  }
  return out;
}

// The id is the role slug prefixed by the slugified pack id, or by the slugified type when there
// is no pack id or it slugifies to nothing. Example: pack "Sales Team" and role "chief_director"
// give "sales-team-chief-director"; no pack, type "web" and role "QA" give "web-qa".
std::string child_agent_id(const ChildCreateRequest& request) {
  const std::string slug = slugify(request.role_slug);
  if (slug.empty()) throw Error("role_slug must contain ASCII letters or digits");
  std::string prefix;
  if (request.source.pack_id) prefix = slugify(*request.source.pack_id);
  if (prefix.empty()) prefix = slugify(request.type);
  std::string id = prefix.empty() ? slug : fmt::format("{}-{}", prefix, slug);
  // The tool keeps only the first 64 characters of a longer id: the row and every later call use what it kept.
  if (id.size() > kMaxAgentIdLength) id.resize(kMaxAgentIdLength);
  return id;
}

std::string child_display_name(const ChildCreateRequest& request) {
  std::string_view trimmed = trim_unicode_space(request.role_name);
  std::string base = trimmed.empty() ? humanize_slug(request.role_slug) : std::string(trimmed);
  if (request.source.pack_id) {
    std::string pack = humanize_slug(*request.source.pack_id);
    // A pack id that humanizes to nothing leaves the plain base. Example: pack "sales-team", a
    // blank role name and slug "chief_director" give "Sales Team · Chief Director".
    if (!pack.empty()) return fmt::format("{} · {}", pack, base);
  }
  return base;
}

std::string child_kind(std::string_view source_kind, std::string_view role_slug) {
  // The exact text "chief_director" wins over the source kind; it is not slugified first, so
  // "Chief Director" is not a chief.
  if (role_slug == "chief_director") return "chief";
  if (source_kind == "pack") return "member";
  return "child";
}

// Compact output (indent -1), with non-ASCII text written as is rather than escaped.
std::string config_text(const json& document) {
  // Texts from outside (paths, names) are valid UTF-8 by the time they get here; replacing is the fallback
  // that keeps one odd byte from losing the whole document.
  return document.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Provision state is "degraded" when a step failed, with its message in last_error, and
// "awaiting_init" otherwise. Init always starts "pending" with next action "begin_init_dialog",
// and every field sits under one "child" key.
std::string new_child_config(const ChildCreateRequest& request, std::string_view agent_id, std::string_view workspace,
                             std::string_view agent_dir, std::string_view sessions_dir, bool auth_copied,
                             const std::optional<std::string>& last_error) {
  json child = {
      {"agent_id", agent_id},
      {"type", request.type},
      {"role_slug", request.role_slug},
      {"kind", child_kind(request.source.kind, request.role_slug)},
      {"source", {{"kind", request.source.kind}, {"pack_id", optional_text_json(request.source.pack_id)}}},
      {"blueprint_id", optional_text_json(request.blueprint_id)},
      {"runtime",
       {{"workspace_path", workspace},
        {"agent_dir", agent_dir},
        {"sessions_dir", sessions_dir},
        {"copy_auth_from", request.copy_auth_from},
        {"auth_copied", auth_copied}}},
      {"provision",
       {{"state", last_error ? "degraded" : "awaiting_init"},
        {"last_error", optional_text_json(last_error)},
        {"updated_at", now_rfc3339()}}},
      {"init", {{"mode", request.init_mode}, {"status", "pending"}, {"next_action", "begin_init_dialog"}}},
  };
  return config_text(json{{"child", std::move(child)}});
}

// Rebuilds a child document from the row alone: type "web", no pack id, auth from "main" not
// marked copied, and the init status read from the row's stored text. Provision is "ready" only
// when that status is "completed".
json default_child_config(const AgentRecord& record, const fs::path& state_dir) {
  const std::string init_status = child_init_status(record);
  const bool completed = init_status == "completed";
  const std::string role_slug = role_slug_of(record);
  const std::string source_kind = source_kind_of(record);
  json child = {
      {"agent_id", record.agent_id},
      {"type", "web"},
      {"role_slug", role_slug},
      {"kind", child_kind(source_kind, role_slug)},
      {"source", {{"kind", source_kind}, {"pack_id", nullptr}}},
      {"blueprint_id", optional_text_json(record.blueprint_id)},
      {"runtime",
       {{"workspace_path", record.workspace_path},
        {"agent_dir", path_text(agent_dir_path(state_dir, record.agent_id))},
        {"sessions_dir", path_text(sessions_dir_path(state_dir, record.agent_id))},
        {"copy_auth_from", "main"},
        {"auth_copied", false}}},
      {"provision",
       {{"state", completed ? "ready" : "awaiting_init"}, {"last_error", nullptr}, {"updated_at", now_rfc3339()}}},
      {"init",
       {{"mode", "interactive"}, {"status", init_status}, {"next_action", completed ? "ready" : "begin_init_dialog"}}},
  };
  return json{{"child", std::move(child)}};
}

json child_config_or_default(const AgentRecord& record, const fs::path& state_dir) {
  std::optional<json> document = parse_stored_json(record.config_json);
  // A stored document is kept whole, extra keys included, only when it parses to an object with a
  // "child" key; any other text is replaced by the default, not repaired.
  if (document && document->is_object() && document->contains("child")) return std::move(*document);
  return default_child_config(record, state_dir);
}

// Only a missing "child" is filled from the default; a present one that is not an object throws
// instead of being replaced.
json& child_section_mut(json& document, const AgentRecord& record, const fs::path& state_dir) {
  if (!document.is_object()) throw Error("child config payload must be an object");
  if (!document.contains("child")) document["child"] = default_child_config(record, state_dir)["child"];
  json& child = document["child"];
  if (!child.is_object()) throw Error("child config payload.child must be an object");
  return child;
}

// A key stored as null or any other non-object counts as present and throws, so a caller never
// writes into a scalar.
json& object_member_mut(json& object, std::string_view key) {
  const std::string name(key);
  if (!object.contains(name)) object[name] = json::object();
  json& value = object[name];
  if (!value.is_object()) throw Error(fmt::format("{} must be an object", key));
  return value;
}

// Marks init completed while keeping what the stored document holds: type, kind and source kind
// survive, and runtime folders and copy settings are filled only when missing. Agent id, role
// slug, blueprint id and workspace always come from the row. Provision becomes "ready" with no
// error, and the submitted form is stored under init.
std::string initialized_child_config(const AgentRecord& record, const ChildInitForm& form, const fs::path& state_dir) {
  json document = child_config_or_default(record, state_dir);
  json& child = child_section_mut(document, record, state_dir);

  const std::string role_slug = role_slug_of(record);
  const json* source_member = member(child, "source");
  std::string source_kind =
      (source_member != nullptr ? text_member(*source_member, "kind") : std::nullopt).value_or(source_kind_of(record));
  const std::string type = text_member(child, "type").value_or("web");
  const std::string kind = text_member(child, "kind").value_or(child_kind(source_kind, role_slug));

  child["agent_id"] = record.agent_id;
  child["type"] = type;
  child["role_slug"] = role_slug;
  child["kind"] = kind;
  json& source = object_member_mut(child, "source");
  source["kind"] = source_kind;
  if (!source.contains("pack_id")) source["pack_id"] = nullptr;
  child["blueprint_id"] = optional_text_json(record.blueprint_id);

  json& runtime = object_member_mut(child, "runtime");
  runtime["workspace_path"] = record.workspace_path;
  if (!runtime.contains("agent_dir")) runtime["agent_dir"] = path_text(agent_dir_path(state_dir, record.agent_id));
  if (!runtime.contains("sessions_dir")) {
    runtime["sessions_dir"] = path_text(sessions_dir_path(state_dir, record.agent_id));
  }
  if (!runtime.contains("copy_auth_from")) runtime["copy_auth_from"] = "main";
  if (!runtime.contains("auth_copied")) runtime["auth_copied"] = false;

  // One timestamp serves both updated_at and completed_at, so the two agree.
  const std::string now = now_rfc3339();
  json& provision = object_member_mut(child, "provision");
  provision["state"] = "ready";
  provision["last_error"] = nullptr;
  provision["updated_at"] = now;

  json& init = object_member_mut(child, "init");
  if (!init.contains("mode")) init["mode"] = "interactive";
  init["status"] = "completed";
  init["next_action"] = "ready";
  init["completed_at"] = now;
  init["form"] = identity_form_json(form);
  return config_text(document);
}

bool has_child_config(const AgentRecord& record) {
  // A row with no config text has no child section; the kept answer is neither read nor changed.
  if (!record.config_json) return false;
  // fleet.list and session.tree ask this of the main agent's row on every call, and its text seldom changes:
  // the answer for the last text asked about is kept, the text compared in full (reading it builds the whole
  // document, a third of such a call's work).
  struct LastAnswer {
    std::mutex mutex;
    std::string text;
    bool known = false;
    bool has_child = false;
  };
  // Longer texts are parsed on each call and never replace the kept answer.
  constexpr std::size_t kKeptTextLimit = 64 * 1024;
  // One instance for the whole process, shared by every thread, hence the mutex.
  static LastAnswer last;
  const std::string& text = *record.config_json;
  {
    std::lock_guard lock(last.mutex);
    // The lock is dropped before parsing, so two threads that both miss may both parse; the later
    // store wins, and each answer is right for its own text.
    if (last.known && last.text == text) return last.has_child;
  }
  std::optional<json> document = parse_stored_json(record.config_json);
  const bool has_child = document && document->is_object() && document->contains("child");
  if (text.size() <= kKeptTextLimit) {
    std::lock_guard lock(last.mutex);
    last.text = text;
    last.known = true;
    last.has_child = has_child;
  }
  return has_child;
}

// Gives "pending" when there is no text, the text does not parse, or no child.init.status text is
// found.
std::string child_init_status(const AgentRecord& record) {
  std::optional<json> document = parse_stored_json(record.config_json);
  if (!document) return "pending";
  const json* child = member(*document, "child");
  const json* init = child != nullptr ? member(*child, "init") : nullptr;
  return (init != nullptr ? text_member(*init, "status") : std::nullopt).value_or("pending");
}

AgentRecord get_child(const GuardianContext& ctx, std::string_view agent_id) {
  // The main row is refreshed from openclaw.json before every read; other rows are returned as
  // stored.
  if (agent_id == "main") sync_main_agent(ctx);
  AgentRecord record = require_agent(ctx, agent_id);
  // A main row that still has no child document gets one more sync and read.
  if (record.agent_id != "main" || has_child_config(record)) return record;
  sync_main_agent(ctx);
  return require_agent(ctx, agent_id);
}

std::vector<AgentRecord> get_children(const GuardianContext& ctx, const std::vector<std::string>& agent_ids) {
  std::vector<AgentRecord> records;
  records.reserve(agent_ids.size());
  // Ids are read in the given order; the first missing one throws and no list is returned.
  for (const std::string& id : agent_ids) records.push_back(get_child(ctx, id));
  return records;
}

namespace {

// What the main agent's row takes from openclaw.json.
struct MainAgentConfig {
  std::optional<std::string> workspace;  // none: the state folder's "workspace"
  std::optional<std::string> display_name;
  std::optional<std::string> model;
};

// Each field is taken by precedence. Workspace comes from a non-blank agents.defaults.workspace,
// else the main entry's workspace as written. The display name comes from identity.name, then
// identityName, then name. The model comes from a non-blank defaults.model.primary, else the
// entry's model as openclaw_model_text reads it. With no entry whose id is "main", an empty object
// stands in and only defaults count.
MainAgentConfig main_agent_config(const json& config) {
  const json* agents = member(config, "agents");
  const json* defaults_member = agents != nullptr ? member(*agents, "defaults") : nullptr;
  const json defaults = defaults_member != nullptr && defaults_member->is_object() ? *defaults_member : json::object();
  const json no_entry = json::object();
  const json* found = &no_entry;
  for (const OpenClawAgentEntry& agent : openclaw_agent_entries(config)) {
    // The first entry with id "main" is used; any later one with the same id is ignored.
    if (agent.id == "main") {
      found = agent.entry;
      break;
    }
  }
  const json& entry = *found;

  MainAgentConfig out;
  out.workspace = non_blank_text(defaults, "workspace");
  if (!out.workspace) out.workspace = text_member(entry, "workspace");

  if (const json* identity = member(entry, "identity")) out.display_name = non_blank_text(*identity, "name");
  if (!out.display_name) out.display_name = non_blank_text(entry, "identityName");
  if (!out.display_name) out.display_name = non_blank_text(entry, "name");

  if (const json* model_member = member(defaults, "model")) out.model = non_blank_text(*model_member, "primary");
  if (!out.model) {
    if (const json* model_member = member(entry, "model")) out.model = openclaw_model_text(*model_member);
  }
  return out;
}

// openclaw.json as last read, found again while the file is unchanged: fleet.list and session.tree mirror the
// main agent on every call, and the file seldom changes.
StampedValue<MainAgentConfig>& known_main_agent_config() {
  // One kept value for the process, refreshed by sync_main_agent and read by
  // sync_main_agent_if_known.
  static StampedValue<MainAgentConfig> known(std::chrono::seconds(3));
  return known;
}

// Merges openclaw's view into the stored main row. Fields openclaw does not supply (status,
// errors, created_at) are kept from an existing row, and a new row starts as "Main" with status
// unknown. The model is replaced only when openclaw names one, and a child document is added only
// when the row has none.
void store_main_agent(const GuardianContext& ctx, const OpenClawPaths& paths, const MainAgentConfig& config) {
  const std::string workspace = config.workspace ? *config.workspace : path_text(paths.state_dir / "workspace");
  const std::optional<std::string>& display_name = config.display_name;
  const std::optional<std::string>& model = config.model;

  std::error_code ec;
  // A stat error counts as no credentials file.
  const bool auth_present = fs::exists(agent_dir_path(paths.state_dir, "main") / "auth-profiles.json", ec);

  std::optional<AgentRecord> existing = ctx.store->get_agent("main");
  AgentRecord row;
  if (existing) {
    row = std::move(*existing);
  } else {
    row.agent_id = "main";
    row.name = "Main";
    row.status = AgentStatus::unknown;
    row.created_at = now_rfc3339();
  }
  if (display_name) {
    row.name = *display_name;
  } else if (trim_unicode_space(row.name).empty()) {
    row.name = "Main";
  }
  row.workspace_path = workspace;
  if (model) {
    row.model = model;
    row.model_tier = tier_for_model(model);
  }
  if (!row.role || trim_unicode_space(*row.role).empty()) row.role = "main";
  row.updated_at = now_rfc3339();

  if (!has_child_config(row)) {
    const fs::path workspace_dir(workspace);
    // With both AGENTS.md and SOUL.md present, the workspace counts as already set up, and the
    // document is written with init completed from the default identity form. Otherwise it is a
    // fresh one awaiting init, from source "default_main".
    if (fs::exists(workspace_dir / "AGENTS.md", ec) && fs::exists(workspace_dir / "SOUL.md", ec)) {
      row.config_json = initialized_child_config(row, default_identity_form(row), paths.state_dir);
    } else {
      ChildCreateRequest request;
      request.type = "web";
      request.source = ChildSource{"default_main", std::nullopt};
      request.role_name = row.name;
      request.role_slug = "main";
      request.model_tier = row.model_tier;
      request.model = row.model;
      request.copy_auth_from = "main";
      request.init_mode = "interactive";
      row.config_json = new_child_config(request, "main", workspace,
                                         path_text(agent_dir_path(paths.state_dir, "main")),
                                         path_text(sessions_dir_path(paths.state_dir, "main")), auth_present,
                                         std::nullopt);
    }
  }
  ctx.store->upsert_agent(row);
}

std::chrono::system_clock::time_point system_now() { return std::chrono::system_clock::now(); }

// Holds the clock that sync_main_agent stamps its reads with, as an atomic function pointer, so it
// can be swapped while other threads read it.
std::atomic<SystemClockNow>& main_agent_mirror_clock() {
  static std::atomic<SystemClockNow> now{&system_now};
  return now;
}

}  // namespace

// Returns the clock it replaced, so a caller can put it back.
SystemClockNow set_main_agent_mirror_clock(SystemClockNow now) noexcept {
  return main_agent_mirror_clock().exchange(now);
}

void sync_main_agent(const GuardianContext& ctx) {
  const OpenClawPaths paths = resolve_openclaw_paths(ctx.base_dir);
  // The stamp is taken before the read, so what is kept under it is never older than the file it describes.
  const auto read_began = main_agent_mirror_clock().load()();
  // With no stamp, as when the file is missing, nothing is kept, but the empty config read below
  // is still stored.
  const std::optional<FileStamp> before = file_stamp(paths.config_path);
  const MainAgentConfig config = main_agent_config(read_json_or_empty(paths.config_path));
  if (before) known_main_agent_config().keep(paths.config_path, *before, read_began, config);
  store_main_agent(ctx, paths, config);
}

// Returns false and writes nothing when no kept config matches the file's current stamp; the
// caller then needs sync_main_agent. A missing file counts as known and stores the defaults.
bool sync_main_agent_if_known(const GuardianContext& ctx) {
  const OpenClawPaths paths = resolve_openclaw_paths(ctx.base_dir);
  const std::optional<FileStamp> stamp = file_stamp(paths.config_path);
  // Nothing stat can find: read_json_or_empty would find nothing either and give an empty document.
  const std::optional<MainAgentConfig> config =
      stamp ? known_main_agent_config().find(paths.config_path, *stamp) : MainAgentConfig{};
  if (!config) return false;
  store_main_agent(ctx, paths, *config);
  return true;
}

// Builds a whole new row for the id, so nothing of an earlier row with that id is carried over. A
// given last_error makes both the status and the document's provision state "degraded".
void register_child(const GuardianContext& ctx, const ChildCreateRequest& request, std::string_view agent_id,
                    std::string_view name, const fs::path& workspace, const std::string& model, bool auth_copied,
                    const std::optional<std::string>& last_error) {
  const OpenClawPaths paths = resolve_openclaw_paths(ctx.base_dir);
  const std::string workspace_text = path_text(workspace);
  AgentRecord row;
  row.agent_id = std::string(agent_id);
  row.name = std::string(name);
  row.workspace_path = workspace_text;
  row.model = model;
  row.model_tier = request.model_tier;
  row.status = last_error ? AgentStatus::degraded : AgentStatus::unknown;
  row.role = request.role_slug;
  row.blueprint_id = request.blueprint_id;
  row.last_error = last_error;
  row.config_json = new_child_config(request, agent_id, workspace_text,
                                     path_text(agent_dir_path(paths.state_dir, agent_id)),
                                     path_text(sessions_dir_path(paths.state_dir, agent_id)), auth_copied, last_error);
  row.created_at = now_rfc3339();
  row.updated_at = row.created_at;
  ctx.store->upsert_agent(row);
}

}  // namespace guardian_core
