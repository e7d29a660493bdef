// Where OpenClaw keeps its state and how its command-line tool `openclaw` is run. The hatchery never manages
// agents over the network: it reads OpenClaw's files and runs the tool once per step. Every operation resolves
// the locations afresh, so a changed variable or marker file counts from the next operation on.
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "guardian_core/platform/process.hpp"
#include "guardian_core/util/json_foreign.hpp"

namespace guardian_core {

using OpenClawEnv = std::vector<std::pair<std::string, std::string>>;

struct OpenClawPaths {
  std::filesystem::path state_dir;
  std::filesystem::path config_path;  // openclaw.json
  // Set on every run, in this order, over the daemon's own environment, which the run otherwise inherits: a
  // variable the layout does not name reaches the tool as the daemon (and the gateway it starts) has it.
  OpenClawEnv env;
};

// The override layout (a usable OPENCLAW_STATE_DIR, with OPENCLAW_CONFIG_PATH and OPENCLAW_HOME honoured only
// beside it), else the coexist layout (<base_dir>/coexist.marker exists: <base_dir>/openclaw-data), else
// ~/.openclaw. Throws "Cannot determine home directory" when the last two need a home and there is none.
OpenClawPaths resolve_openclaw_paths(const std::filesystem::path& base_dir);

// <state_dir>/agents/<id>/agent, <state_dir>/agents/<id>/sessions and <state_dir>/workspace-<id>.
std::filesystem::path agent_dir_path(const std::filesystem::path& state_dir, std::string_view id);
std::filesystem::path sessions_dir_path(const std::filesystem::path& state_dir, std::string_view id);
std::filesystem::path child_workspace_dir(const std::filesystem::path& state_dir, std::string_view id);

// A path as text for JSON documents and command lines (invalid UTF-8 replaced).
std::string path_text(const std::filesystem::path& path);

// An id as OpenClaw has them: 1 to 64 ASCII letters, digits, "_" and "-", starting with a letter or digit. Such
// an id cannot pass for an option or name another folder, so it may go onto the tool's command line and into a
// path. Ids read back from the store are checked before such use (rows mirrored from the gateway can hold
// anything).
constexpr std::size_t kMaxAgentIdLength = 64;
bool is_safe_agent_id(std::string_view id) noexcept;
// Throws "Invalid agent id: {}" for an id is_safe_agent_id refuses.
void require_safe_agent_id(std::string_view id);

// The JSON value in `path`, or an empty object when nothing is there. The file is OpenClaw's, which it reads as
// JSON5; here it is read as JSON (parse_foreign_json: the last of repeated names counts, nesting past 128
// levels is held empty, JSON5's comments and trailing commas are parse errors), bounded
// (read_file), and, with `keep` given, only those places are held. Throws "Failed to read {path}" (not a
// regular file, too large, not readable, not UTF-8) or "Failed to parse {path}". Parse errors give the place,
// never the file's text, since the file holds the gateway token.
nlohmann::json read_json_or_empty(const std::filesystem::path& path, std::span<const JsonPath> keep = {});

// One agent of openclaw.json: its id and its entry (the object holding its name, workspace, model, …).
struct OpenClawAgentEntry {
  std::string_view id;
  const nlohmann::json* entry;
};

// The agents openclaw.json (the document `config`) names, in file order: `agents.list` when it is an array (each
// element that is an object with a text `id`), else `agents.entries` when it is an object (each member whose
// value is an object, the member's name its id), where the tool has kept them since its 2026.5 releases.
// Anything else names none. The views point into `config`.
std::vector<OpenClawAgentEntry> openclaw_agent_entries(const nlohmann::json& config);

// Whether openclaw.json names an agent (openclaw_agent_entries) whose id equals `id` exactly; "main" always
// exists. Errors of read_json_or_empty.
bool openclaw_agent_exists(const std::filesystem::path& config_path, std::string_view id);

// BRIVANE_OPENCLAW_BIN exactly as set (an empty value included), else "openclaw"; looked up through PATH.
std::string openclaw_cli_program();

// Runs the tool with `argv` (the program name not included), standard input from /dev/null and both outputs
// captured, the environment ours with `env` applied (and a blank OPENCLAW_STATE_DIR that `env` does not set
// left out, since the layout took it for unset). Throws `spawn_context` (the system error as cause) when
// the tool cannot be started. Blocks until the tool ends: call from a blocking-work thread.
ProcessOutput run_openclaw_cli_blocking(const OpenClawEnv& env, const std::vector<std::string>& argv,
                                        std::string_view spawn_context);

// The same run on the blocking-work pool, so no I/O thread waits for the tool.
boost::asio::awaitable<ProcessOutput> run_openclaw_cli(OpenClawEnv env, std::vector<std::string> argv,
                                                       std::string spawn_context);

// The tool's parting words as they may appear in an error: decoded, trimmed, control characters replaced by
// spaces and cut to a few KiB.
std::string openclaw_message_text(std::string_view bytes);

// Judges a run: throws "{label} failed: {stderr, else stdout, else the exit status}" unless it exited with
// status 0, then "{label} returned invalid JSON: {reason}" unless its trimmed output is JSON.
nlohmann::json parse_openclaw_output(const ProcessOutput& output, std::string_view label);

// Judges a run by its exit status alone, with the failure text of parse_openclaw_output.
void check_openclaw_status(const ProcessOutput& output, std::string_view label);

// `agents set-identity --agent <id> --name <name> --workspace <workspace> --json`, with `--emoji <emoji>` when
// the emoji is not blank. Throws "Failed to run openclaw agents set-identity" or "openclaw agents
// set-identity failed: {}".
boost::asio::awaitable<void> set_openclaw_identity(OpenClawEnv env, std::string id, std::string name,
                                                   std::filesystem::path workspace, std::string emoji);

}  // namespace guardian_core
