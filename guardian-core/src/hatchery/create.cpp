#include "guardian_core/hatchery/create.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "guardian_core/context/context.hpp"
#include "guardian_core/hatchery/blueprint.hpp"
#include "guardian_core/hatchery/openclaw.hpp"
#include "guardian_core/util/fs.hpp"
#include "guardian_core/util/json_record.hpp"
#include "guardian_core/util/log.hpp"
#include "guardian_core/util/run_blocking.hpp"
#include "hatchery/records.hpp"

namespace guardian_core {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr std::string_view kCreateTarget = "guardian_core::hatchery";
constexpr std::string_view kDefaultModel = "bailian/qwen3-coder-plus";

constexpr std::string_view kRequestFields[] = {"type",  "source",         "role_name",    "role_slug", "model_tier",
                                               "model", "copy_auth_from", "blueprint_id", "init_mode"};
constexpr std::string_view kSourceFields[] = {"kind", "pack_id"};

bool has_control(std::string_view value) {
  return std::any_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

// The credential source names another agent's folder under agents/: anything that would lead out of it (a "/",
// "." or "..") or cut the path short (a NUL) is refused. Any other text is a folder name; one that does not
// exist, and the empty text, which names none, have nothing to copy.
void require_agent_folder_name(std::string_view field, std::string_view value) {
  if (!value.empty() && !is_single_folder_name(value)) {
    throw Error(fmt::format("Invalid '{}': must name a folder under agents/ (no '/', '.', '..' or NUL)", field));
  }
}

std::string model_for(const ChildCreateRequest& request) {
  if (request.model) return *request.model;
  if (request.model_tier) {
    if (const ModelTier* tier = find_tier(*request.model_tier)) return std::string(tier->model);
  }
  return std::string(kDefaultModel);
}

// Creates the agent folder 0700: it holds the agent's credentials. A planted link in its place is refused
// rather than followed.
void create_private_dir(const fs::path& dir) {
  create_dirs(dir.parent_path());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw_os_error();
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) throw_os_error();
  if (!S_ISDIR(st.st_mode)) throw Error("Not a directory (a link or file is in its place)");
  if (::chmod(dir.c_str(), 0700) != 0) throw_os_error();
}

// Read whole, then written through a temporary file renamed into place: a link planted at the target is
// replaced, not followed, and copying a file onto itself leaves it whole.
bool copy_auth_profiles(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  if (!fs::exists(source, ec)) return false;
  const std::string bytes = read_file(source);
  write_file_atomic(target, bytes, 0600);
  return true;
}

}  // namespace

json child_create_result_json(const ChildCreateResult& result) {
  return json{{"ok", result.ok},
              {"agent_id", result.agent_id},
              {"name", result.name},
              {"role_slug", result.role_slug},
              {"status", result.status},
              {"workspace_path", result.workspace_path},
              {"agent_dir", result.agent_dir},
              {"sessions_dir", result.sessions_dir},
              {"next_action", result.next_action},
              {"auth_copied", result.auth_copied},
              {"error", result.error ? json(*result.error) : json(nullptr)}};
}

ChildCreateRequest parse_child_create_request(const json& params) {
  const json object = record_object(params, kRequestFields);
  RecordReader reader(object, "struct ChildCreateRequest");
  ChildCreateRequest request;
  request.type = reader.optional_text("type").value_or("web");
  if (const json* source = reader.optional("source")) {
    const json source_object = record_object(*source, kSourceFields);
    RecordReader source_reader(source_object, "struct ChildSource");
    request.source.kind = source_reader.optional_text("kind").value_or("manual");
    request.source.pack_id = source_reader.optional_text("pack_id");
  }
  request.role_name = reader.text("role_name");
  request.role_slug = reader.text("role_slug");
  request.model_tier = reader.optional_text("model_tier");
  request.model = reader.optional_text("model");
  request.copy_auth_from = reader.optional_text("copy_auth_from").value_or("main");
  request.blueprint_id = reader.optional_text("blueprint_id");
  request.init_mode = reader.optional_text("init_mode").value_or("interactive");
  return request;
}

void require_cli_value(std::string_view field, std::string_view value) {
  if (value.find('\0') != std::string_view::npos) {
    throw Error(fmt::format("Invalid '{}': must not contain NUL characters", field));
  }
}

void require_line_value(std::string_view field, std::string_view value) {
  if (has_control(value)) throw Error(fmt::format("Invalid '{}': must not contain control characters", field));
}

boost::asio::awaitable<ChildCreateResult> create_child(const GuardianContext& ctx, ChildCreateRequest request) {
  require_agent_folder_name("copy_auth_from", request.copy_auth_from);
  if (request.model) require_cli_value("model", *request.model);
  // The texts the display name, which `--name` carries, is made of.
  require_cli_value("role_name", request.role_name);
  require_cli_value("role_slug", request.role_slug);
  if (request.source.pack_id) require_cli_value("source.pack_id", *request.source.pack_id);

  const OpenClawPaths paths = resolve_openclaw_paths(ctx.base_dir);
  const std::string id = child_agent_id(request);
  const std::string name = child_display_name(request);
  const std::string model = model_for(request);
  const fs::path workspace = child_workspace_dir(paths.state_dir, id);
  const fs::path agent_dir = agent_dir_path(paths.state_dir, id);
  const fs::path sessions_dir = sessions_dir_path(paths.state_dir, id);

  // OpenClaw's files are read off the loop that serves the caller's connection (and others).
  auto listed = [&] { return openclaw_agent_exists(paths.config_path, id); };
  if (co_await run_blocking(listed)) throw ChildExistsError(fmt::format("Child agent already exists: {}", id));
  with_context(fmt::format("Failed to create {}", path_text(workspace)), [&] { create_dirs(workspace); });

  std::vector<std::string> add_argv = {"agents", "add", id, "--workspace", path_text(workspace), "--agent-dir",
                                       path_text(agent_dir), "--model", model, "--non-interactive", "--json"};
  const ProcessOutput added =
      co_await run_openclaw_cli(paths.env, std::move(add_argv), "Failed to run openclaw agents add");
  const json output = parse_openclaw_output(added, "openclaw agents add");

  std::optional<std::string> last_error;
  bool auth_copied = false;
  // No source at all for the empty name: joined as a component it would name agents/agent/ instead.
  const std::optional<fs::path> auth_source =
      request.copy_auth_from.empty()
          ? std::nullopt
          : std::optional(agent_dir_path(paths.state_dir, request.copy_auth_from) / "auth-profiles.json");
  try {
    auto copy = [&] {
      with_context(fmt::format("Failed to create {}", path_text(agent_dir)), [&] { create_private_dir(agent_dir); });
      if (!auth_source) return false;
      return with_context(fmt::format("Failed to copy auth profiles from {}", path_text(*auth_source)),
                          [&] { return copy_auth_profiles(*auth_source, agent_dir / "auth-profiles.json"); });
    };
    auth_copied = co_await run_blocking(copy);
  } catch (const std::exception& e) {
    last_error = error_text(e);
  }

  if (!last_error && !name.empty() && name != id) {
    try {
      co_await set_openclaw_identity(paths.env, id, name, workspace, "");
    } catch (const std::exception& e) {
      last_error = error_text(e);
    }
  }

  try {
    register_child(ctx, request, id, name, workspace, model, auth_copied, last_error);
  } catch (const std::exception& e) {
    // The agent exists for the tool but for no method: a failed step like the others, and the one to report,
    // since no degraded row is there to retry from.
    last_error = error_text(e);
    LOG_WARN(kCreateTarget, "Failed to persist child metadata after runtime creation", {"agent_id", id},
             {"error", *last_error});
  }

  ChildCreateResult result;
  result.ok = !last_error;
  result.agent_id = id;
  result.name = name;
  result.role_slug = request.role_slug;
  result.status = result.ok ? "awaiting_init" : "degraded";
  result.workspace_path = text_member(output, "workspace").value_or(path_text(workspace));
  result.agent_dir = text_member(output, "agentDir").value_or(path_text(agent_dir));
  result.sessions_dir = path_text(sessions_dir);
  result.auth_copied = auth_copied;
  result.error = last_error;
  co_return result;
}

}  // namespace guardian_core
