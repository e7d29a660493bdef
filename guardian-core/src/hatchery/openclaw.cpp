/*
 * Finds the external tool's state folder and config, reads the agent list from that config and
 * runs the tool as a child process. resolve_openclaw_paths picks one of three layouts and collects
 * env pairs, which each run then applies so the tool sees the same layout. run_openclaw_cli runs
 * the blocking call through run_blocking. check_openclaw_status and parse_openclaw_output turn
 * failures into Errors whose text is cleaned and capped by openclaw_message_text. Agent ids are
 * limited to a safe character set before they reach paths or argv.
 */
#include "guardian_core/hatchery/openclaw.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "guardian_core/util/error.hpp"
#include "guardian_core/util/fs.hpp"
#include "guardian_core/util/json_foreign.hpp"
#include "guardian_core/util/json_strict.hpp"
#include "guardian_core/util/log.hpp"
#include "guardian_core/util/run_blocking.hpp"
#include "guardian_core/util/text.hpp"

namespace guardian_core {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Environment variables that choose the tool's state folder, config file and home, and that are
// passed on to the tool.
constexpr std::string_view kStateDirVar = "OPENCLAW_STATE_DIR";
constexpr std::string_view kConfigPathVar = "OPENCLAW_CONFIG_PATH";
constexpr std::string_view kHomeVar = "OPENCLAW_HOME";
constexpr std::string_view kHatcheryTarget = "guardian_core::hatchery";

// Enough of a tool's complaint to act on; anything longer is noise in an RPC error or a stored last_error.
constexpr std::size_t kMaxMessageBytes = 4096;

// The trimmed value of a variable that is set, valid UTF-8 and not blank.
std::optional<std::string> usable_env(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  // A value that is not valid UTF-8 counts as unset.
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  std::string_view trimmed = trim_unicode_space(value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Any entry at all counts, a dangling link included: the marker's presence is the whole message.
bool entry_exists(const fs::path& path) {
  // lstat does not follow links, so a link whose target is gone still counts as present.
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// ASCII control bytes 0x00–0x1F and DEL.
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Uses stderr first, then stdout, then the timeout or exit status.
std::string failure_detail(const ProcessOutput& output) {
  std::string detail = openclaw_message_text(output.stderr_bytes);
  if (detail.empty()) detail = openclaw_message_text(output.stdout_bytes);
  // A tool killed before it said anything still deserves a reason in the error.
  if (detail.empty()) detail = output.timed_out ? "timed out" : output.status.to_string();
  return detail;
}

}  // namespace

// There are three layouts: an explicit state folder from the environment, a marker under base_dir
// that puts the state in base_dir/openclaw-data, or the home default with no env pairs, so the
// tool uses its own defaults.
OpenClawPaths resolve_openclaw_paths(const fs::path& base_dir) {
  OpenClawPaths paths;
  if (std::optional<std::string> state_dir = usable_env(kStateDirVar)) {
    paths.state_dir = *state_dir;
    std::optional<std::string> config_path = usable_env(kConfigPathVar);
    // With OPENCLAW_STATE_DIR=/srv/oc and no config variable, the config path is
    // /srv/oc/openclaw.json.
    paths.config_path = config_path ? fs::path(*config_path) : paths.state_dir / "openclaw.json";
    paths.env.emplace_back(kStateDirVar, *state_dir);
    paths.env.emplace_back(kConfigPathVar, path_text(paths.config_path));
    // The home variable is passed on only when it is set; otherwise the tool's own default
    // applies.
    if (std::optional<std::string> home = usable_env(kHomeVar)) paths.env.emplace_back(kHomeVar, *home);
    return paths;
  }
  const fs::path home = home_dir();
  if (entry_exists(base_dir / "coexist.marker")) {
    paths.state_dir = base_dir / "openclaw-data";
    paths.config_path = paths.state_dir / "openclaw.json";
    // In the marker layout the tool's home is also pointed at the private state folder.
    paths.env.emplace_back(kHomeVar, path_text(paths.state_dir));
    paths.env.emplace_back(kStateDirVar, path_text(paths.state_dir));
    paths.env.emplace_back(kConfigPathVar, path_text(paths.config_path));
    return paths;
  }
  paths.state_dir = home / ".openclaw";
  paths.config_path = paths.state_dir / "openclaw.json";
  return paths;
}

// The id becomes a single path component; with state folder /s and id "ops" the result is
// /s/agents/ops/agent.
fs::path agent_dir_path(const fs::path& state_dir, std::string_view id) {
  return state_dir / "agents" / fs::path(id) / "agent";
}

fs::path sessions_dir_path(const fs::path& state_dir, std::string_view id) {
  return state_dir / "agents" / fs::path(id) / "sessions";
}

// With state folder /s and id "ops" the result is /s/workspace-ops.
fs::path child_workspace_dir(const fs::path& state_dir, std::string_view id) {
  return state_dir / fmt::format("workspace-{}", id);
}

// Lossy decoding, so any path can be put into messages and argv as UTF-8 text.
std::string path_text(const fs::path& path) { return utf8_lossy(path.native()); }

// An id must be non-empty, no longer than kMaxAgentIdLength and start with an ASCII letter or
// digit, and every character must be a letter, digit, '_' or '-'. "ops-1" passes, while "-ops",
// "a/b" and ".." fail, so an id can never add a path separator.
bool is_safe_agent_id(std::string_view id) noexcept {
  const auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (id.empty() || id.size() > kMaxAgentIdLength || !alnum(id.front())) return false;
  return std::all_of(id.begin(), id.end(), [&](char c) { return alnum(c) || c == '_' || c == '-'; });
}

void require_safe_agent_id(std::string_view id) {
  // The rejected id is cleaned before it is put in the message.
  if (!is_safe_agent_id(id)) throw Error(fmt::format("Invalid agent id: {}", openclaw_message_text(id)));
}

json read_json_or_empty(const fs::path& path, std::span<const JsonPath> keep) {
  std::error_code ec;
  // A file that is missing, or whose status cannot be read, gives an empty object rather than an
  // error.
  if (!fs::exists(path, ec)) return json::object();
  std::string text = with_context(fmt::format("Failed to read {}", path_text(path)), [&] {
    std::string bytes = read_file(path);
    if (!is_valid_utf8(bytes)) throw Error("stream did not contain valid UTF-8");
    return bytes;
  });
  // The parser's reason is saved so the catch block ends before a new exception is thrown.
  std::string reason;
  try {
    return parse_foreign_json(text, keep);
  } catch (const std::exception& e) {
    reason = error_message(e);
  }
  // Throwing the reason first gives throw_with_nested a current exception to nest, so the outer
  // error names the file and the inner one gives the parser's reason.
  try {
    throw Error(reason);
  } catch (const Error&) {
    std::throw_with_nested(Error(fmt::format("Failed to parse {}", path_text(path))));
  }
}

// Reads either of two shapes: agents.list, an array of objects with a string id, or
// agents.entries, an object keyed by id. When the list is an array, even an empty one, the entries
// are not consulted. Each result points into config, so config must outlive it.
std::vector<OpenClawAgentEntry> openclaw_agent_entries(const json& config) {
  std::vector<OpenClawAgentEntry> out;
  if (!config.is_object()) return out;
  auto agents = config.find("agents");
  if (agents == config.end() || !agents->is_object()) return out;
  if (auto list = agents->find("list"); list != agents->end() && list->is_array()) {
    for (const json& element : *list) {
      if (!element.is_object()) continue;
      auto id = element.find("id");
      if (id != element.end() && id->is_string()) out.push_back({id->get_ref<const std::string&>(), &element});
    }
    return out;
  }
  if (auto entries = agents->find("entries"); entries != agents->end() && entries->is_object()) {
    for (auto it = entries->begin(); it != entries->end(); ++it) {
      if (it->is_object()) out.push_back({it.key(), &*it});
    }
  }
  return out;
}

bool openclaw_agent_exists(const fs::path& config_path, std::string_view id) {
  // "main" always counts as existing, without reading the config.
  if (id == "main") return true;
  // Only the ids are held: of the list its elements' ids, of the entries their names (each entry held empty).
  static const JsonPath kAgentPlaces[] = {{"agents", "list", "*", "id"}, {"agents", "entries", "*"}};
  const json config = read_json_or_empty(config_path, kAgentPlaces);
  const std::vector<OpenClawAgentEntry> agents = openclaw_agent_entries(config);
  return std::any_of(agents.begin(), agents.end(), [&](const OpenClawAgentEntry& agent) { return agent.id == id; });
}

std::string openclaw_cli_program() {
  const char* value = std::getenv("BRIVANE_OPENCLAW_BIN");
  // An override that is not valid UTF-8 falls back to the default program name.
  if (value == nullptr || !is_valid_utf8(value)) return "openclaw";
  return value;
}

ProcessOutput run_openclaw_cli_blocking(const OpenClawEnv& env, const std::vector<std::string>& argv,
                                        std::string_view spawn_context) {
  ProcessSpec spec;
  spec.program = openclaw_cli_program();
  spec.args = argv;
  spec.stdin_io = Stdio::null();
  spec.stdout_io = Stdio::pipe();
  spec.stderr_io = Stdio::pipe();
  // A blank state folder is no layout of ours (resolve_openclaw_paths took it for unset); the tool is not left to
  // make something of it either.
  const char* state_dir = std::getenv(std::string(kStateDirVar).c_str());
  const bool layout_sets_state_dir =
      std::any_of(env.begin(), env.end(), [](const auto& entry) { return entry.first == kStateDirVar; });
  // Removal happens only when the variable is set but blank and the layout does not supply it
  // itself.
  if (state_dir != nullptr && trim_unicode_space(state_dir).empty() && !layout_sets_state_dir) {
    spec.env_remove.emplace_back(kStateDirVar);
  }
  spec.env_set = env;
  try {
    // Failing to start is thrown here; a non-zero exit comes back in the output for the caller to
    // check.
    return run_command(spec);
  } catch (const std::exception& e) {
    // The caller's answer names only the step; which program was tried and why it would not start is said here.
    LOG_WARN(kHatcheryTarget, "Failed to start the openclaw tool", {"program", spec.program}, {"step", spawn_context},
             {"error", error_text(e)});
    rethrow_with_context(spawn_context);
  }
}

boost::asio::awaitable<ProcessOutput> run_openclaw_cli(OpenClawEnv env, std::vector<std::string> argv,
                                                       std::string spawn_context) {
  // A named callable rather than a lambda temporary inside the co_await: g++ 12 destroys captures of such
  // temporaries twice.
  auto run = [&env, &argv, &spawn_context] { return run_openclaw_cli_blocking(env, argv, spawn_context); };
  // The captures by reference stay valid because env, argv and spawn_context are coroutine
  // parameters that live in the frame until co_return.
  ProcessOutput output = co_await run_blocking(run);
  co_return output;
}

// Replaces ASCII and C1 control characters with spaces, trims, and caps the result at
// kMaxMessageBytes on a character boundary, adding an ellipsis; for example, "bad\tid\n" becomes
// "bad id".
std::string openclaw_message_text(std::string_view bytes) {
  const std::string decoded = utf8_lossy(bytes);
  std::string clean;
  clean.reserve(decoded.size());
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    const auto byte = static_cast<unsigned char>(decoded[i]);
    if (byte < 0x80) {
      clean += is_control(byte) ? ' ' : static_cast<char>(byte);
    } else if (byte == 0xc2 && i + 1 < decoded.size() && static_cast<unsigned char>(decoded[i + 1]) <= 0x9f) {
      // U+0080..U+009F, the C1 controls.
      clean += ' ';
      // Skips the second byte of the two-byte C1 sequence, which the single space has already
      // replaced.
      ++i;
    } else {
      clean += static_cast<char>(byte);
    }
  }
  std::string text(trim_unicode_space(clean));
  if (text.size() > kMaxMessageBytes) {
    std::size_t cut = kMaxMessageBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;
    text.resize(cut);
    // The three-byte ellipsis goes beyond the cap, so a result can reach 4099 bytes.
    text += "…";
  }
  return text;
}

void check_openclaw_status(const ProcessOutput& output, std::string_view label) {
  if (!output.success()) throw Error(fmt::format("{} failed: {}", label, failure_detail(output)));
}

json parse_openclaw_output(const ProcessOutput& output, std::string_view label) {
  check_openclaw_status(output, label);
  // Stdout is decoded lossily and trimmed, so trailing newlines do not stop the strict parse.
  const std::string text = utf8_lossy(output.stdout_bytes);
  try {
    return parse_json_strict(trim_unicode_space(text)).value;
  } catch (const std::exception& e) {
    // The parser's message is cleaned in the same way as the tool's own output.
    throw Error(fmt::format("{} returned invalid JSON: {}", label, openclaw_message_text(error_message(e))));
  }
}

boost::asio::awaitable<void> set_openclaw_identity(OpenClawEnv env, std::string id, std::string name,
                                                   fs::path workspace, std::string emoji) {
  std::vector<std::string> argv = {"agents", "set-identity", "--agent", std::move(id), "--name", std::move(name),
                                   "--workspace", path_text(workspace), "--json"};
  // --emoji is added only when the emoji is not blank, and then passed untrimmed.
  if (!trim_unicode_space(emoji).empty()) {
    argv.emplace_back("--emoji");
    argv.push_back(std::move(emoji));
  }
  const ProcessOutput output =
      co_await run_openclaw_cli(std::move(env), std::move(argv), "Failed to run openclaw agents set-identity");
  // Only the exit status is checked; the JSON the tool prints is not read.
  check_openclaw_status(output, "openclaw agents set-identity");
}

}  // namespace guardian_core
