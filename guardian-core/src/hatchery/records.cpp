/*
 * Implements the small readers declared in records.hpp, which the hatchery uses for request
 * records and stored child documents.
 */
#include "hatchery/records.hpp"

#include <fmt/format.h>

#include "guardian_core/util/error.hpp"
#include "guardian_core/util/json_strict.hpp"

namespace guardian_core {

using json = nlohmann::json;

json record_object(const json& value, std::span<const std::string_view> fields) {
  // Non-arrays pass through unchanged, and the record reader decides whether they are acceptable.
  if (!value.is_array()) return value;
  if (value.size() > fields.size()) {
    throw Error(fmt::format("invalid length {}, expected at most {}", value.size(), fields.size()));
  }
  json object = json::object();
  // A shorter array leaves the later fields absent: [a, b] with nine fields gives only the first
  // two keys.
  for (std::size_t i = 0; i < value.size(); ++i) object[std::string(fields[i])] = value[i];
  return object;
}

std::optional<json> parse_stored_json(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  try {
    // Any parse failure is swallowed, so a corrupt stored config reads as if none were stored.
    return parse_json_strict(*text).value;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> text_member(const json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto value = object.find(key);
  if (value == object.end() || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

}  // namespace guardian_core
