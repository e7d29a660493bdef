#include "adapter/gateway_token.hpp"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "guardian_core/util/fs.hpp"
#include "guardian_core/util/json_foreign.hpp"
#include "guardian_core/util/log.hpp"
#include "guardian_core/util/text.hpp"

namespace guardian_core::adapter {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kGatewayTokenTarget = "guardian_core::adapter::ws_client";

// The variable's value trimmed, or nothing when it is unset or blank.
std::optional<std::string> trimmed_env(const char* name) {
  const char* value = std::getenv(name);
  // A value that is not UTF-8 counts as unset, as it would for any program reading it as text.
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  std::string_view trimmed = trim_unicode_space(value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The one openclaw.json the token is read from, or nothing when no home folder can be found.
std::optional<fs::path> config_path() {
  if (auto path = trimmed_env("OPENCLAW_CONFIG_PATH")) return fs::path(*path);
  if (auto dir = trimmed_env("OPENCLAW_STATE_DIR")) return fs::path(*dir) / "openclaw.json";
  try {
    return home_dir() / ".openclaw" / "openclaw.json";
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> token_from_config(const fs::path& path) {
  try {
    std::string text = read_file(path);
    if (!is_valid_utf8(text)) return std::nullopt;
    // OpenClaw's own file, read as OpenClaw reads it; of it only the token is held.
    static const JsonPath kToken = {"gateway", "auth", "token"};
    nlohmann::json config = parse_foreign_json(text, std::span(&kToken, 1));
    const nlohmann::json* at = &config;
    for (const char* name : {"gateway", "auth", "token"}) {
      if (!at->is_object()) return std::nullopt;
      auto it = at->find(name);
      if (it == at->end()) return std::nullopt;
      at = &*it;
    }
    if (!at->is_string() || at->get_ref<const std::string&>().empty()) return std::nullopt;
    return at->get<std::string>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::string resolve_gateway_token() {
  if (const char* value = std::getenv("OPENCLAW_GATEWAY_TOKEN");
      value != nullptr && *value != '\0' && is_valid_utf8(value)) {
    LOG_INFO(kGatewayTokenTarget, "Using gateway token from OPENCLAW_GATEWAY_TOKEN env");
    return value;
  }
  if (std::optional<fs::path> path = config_path()) {
    if (std::optional<std::string> token = token_from_config(*path)) {
      LOG_INFO(kGatewayTokenTarget, "Using gateway token from OpenClaw config", {"config", *path});
      return std::move(*token);
    }
  }
  LOG_WARN(kGatewayTokenTarget, "No gateway auth token found — connection may be rejected");
  return {};
}

}  // namespace guardian_core::adapter
