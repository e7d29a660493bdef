/*
 * Converts the child initialization form between JSON and ChildInitForm and supplies a default
 * form for a child that has none. identity_form_json writes all nine fields, with null for an
 * absent emoji. parse_identity_form accepts the object or an array in kFormFields order. In it,
 * emoji, user_name and collaboration_notes may be missing, and the other fields are read as
 * required text. default_identity_form derives the name and responsibilities from the record's
 * role or id.
 */
#include "guardian_core/hatchery/children.hpp"
#include "guardian_core/hatchery/identity.hpp"
#include "guardian_core/util/json_record.hpp"
#include "guardian_core/util/text.hpp"

#include "hatchery/records.hpp"

namespace guardian_core {

namespace {

using json = nlohmann::json;

// Array order for forms: an array of three values fills identity_name, emoji and mission, and more
// than nine values are refused.
constexpr std::string_view kFormFields[] = {"identity_name", "emoji",     "mission",
                                            "responsibilities", "tone_style", "boundaries",
                                            "default_language", "user_name", "collaboration_notes"};

}  // namespace

json identity_form_json(const ChildInitForm& form) {
  return json{{"identity_name", form.identity_name},
              {"emoji", form.emoji ? json(*form.emoji) : json(nullptr)},
              {"mission", form.mission},
              {"responsibilities", form.responsibilities},
              {"tone_style", form.tone_style},
              {"boundaries", form.boundaries},
              {"default_language", form.default_language},
              {"user_name", form.user_name},
              {"collaboration_notes", form.collaboration_notes}};
}

ChildInitForm parse_identity_form(const json& value) {
  const json object = record_object(value, kFormFields);
  RecordReader reader(object, "struct ChildInitForm");
  ChildInitForm form;
  form.identity_name = reader.text("identity_name");
  form.emoji = reader.optional_text("emoji");
  form.mission = reader.text("mission");
  form.responsibilities = reader.text("responsibilities");
  form.tone_style = reader.text("tone_style");
  form.boundaries = reader.text("boundaries");
  form.default_language = reader.text("default_language");
  // A missing user_name becomes empty, which identity_files then shows as its placeholder.
  form.user_name = reader.optional_text("user_name").value_or("");
  form.collaboration_notes = reader.optional_text("collaboration_notes").value_or("");
  return form;
}

// mission, user_name and collaboration_notes are left empty here; the role label comes from the
// role, or from the id when there is no role.
ChildInitForm default_identity_form(const AgentRecord& record) {
  const std::string role_label = humanize_slug(record.role ? *record.role : record.agent_id);
  ChildInitForm form;
  // A name that is only whitespace is replaced by the role label, while a non-blank name is kept
  // as stored, untrimmed.
  form.identity_name = trim_unicode_space(record.name).empty() ? role_label : record.name;
  form.emoji = "🦞";
  form.responsibilities = role_label;
  form.tone_style = "直接、清晰、稳健";
  form.boundaries = "涉及外发消息、删除文件或高风险操作前先确认。";
  form.default_language = "zh-CN";
  return form;
}

}  // namespace guardian_core
