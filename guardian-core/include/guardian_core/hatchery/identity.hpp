// A child's identity: the init form the front end fills in, and the prefilled form offered for an agent that has
// none yet.
#pragma once

#include <optional>
#include <string>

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

}  // namespace guardian_core
