// Small readers shared by the hatchery's request records and its child documents.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace guardian_core {

// Requests and stored forms may come as an object or as an array of the values in field order; the array is
// turned into the object it stands for. Anything else is returned as it is (the record reader refuses it).
// Throws "invalid length {n}, expected at most {fields}" for an array with more values than fields.
nlohmann::json record_object(const nlohmann::json& value, std::span<const std::string_view> fields);

// The parsed text when it is JSON, else nothing (a malformed stored document counts as absent).
std::optional<nlohmann::json> parse_stored_json(const std::optional<std::string>& text);

// The member at `key` of an object when it is a text, else nothing.
std::optional<std::string> text_member(const nlohmann::json& object, std::string_view key);

}  // namespace guardian_core
