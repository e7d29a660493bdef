// A child's identity: the init form the front end fills in, and the prefilled form offered for an agent that has
// none yet.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "guardian_core/store/store.hpp"

namespace guardian_core {

struct ChildInitForm {
  std::string identity_name;
  std::optional<std::string> emoji;
  std::string mission;
  std::string responsibilities;
  std::string tone_style;
  std::string boundaries;
  std::string default_language;
  std::string user_name;
  std::string collaboration_notes;
};

// The nine members, emoji null when absent.
nlohmann::json identity_form_json(const ChildInitForm& form);
// Reads a form from an object (or an array in field order); unknown members are ignored. Throws the reason
// (e.g. "missing field `mission`") when a required text is missing or a member has the wrong type.
ChildInitForm parse_identity_form(const nlohmann::json& value);

// The form offered for a row that has none stored: its name (or humanized role), the lobster emoji, a calm
// tone, a careful boundary and Chinese as the default language.
ChildInitForm default_identity_form(const AgentRecord& record);

struct GuardianContext;

struct ChildInitUpdateRequest {
  std::string agent_id;
  ChildInitForm form;
};

// Throws the reason ("missing field `form`", …).
ChildInitUpdateRequest parse_identity_update_request(const nlohmann::json& params);

// The seven workspace files in the order they are written, with their texts.
std::vector<std::pair<std::string, std::string>> identity_files(const AgentRecord& record, const ChildInitForm& form);

// {"agent_id", "cli_targets", "files", "form", "status", "workspace_path"}: the stored form, or the default
// one when none reads as a form. Reads only.
nlohmann::json begin_init_dialog(const GuardianContext& ctx, std::string_view agent_id);

// Writes the workspace files and the memory folder, has the tool set the name and emoji, marks the child
// initialised and leaves a maintenance record. Refused before any file is written: a workspace path that is
// empty, relative or holds a NUL, and a name or emoji that holds a control character where it lands in a line
// of the files (the name is trimmed there). Files are replaced through a temporary file, so a link planted in
// the workspace is replaced, never followed.
boost::asio::awaitable<nlohmann::json> update_identity(const GuardianContext& ctx, ChildInitUpdateRequest request);

}  // namespace guardian_core
