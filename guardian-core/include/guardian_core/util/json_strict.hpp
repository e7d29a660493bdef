// Strict JSON reading: one value, nothing but white space after it, no member name twice in the objects
// that are records, nesting bounded. Errors name the line and column, and values can be located afterwards so that a type
// error found later can point at its place in the text.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace guardian_core {

// Thrown for malformed text; what() includes "line L column C".
class JsonParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct StrictJson {
  nlohmann::json value;
  // The 1-based line and column just after each value, by JSON pointer ("/a/b"), in the order read.
  std::vector<std::pair<std::string, std::pair<size_t, size_t>>> positions;

  // " at line L column C" for the member at `pointer`, or "" when it is not known.
  std::string where(std::string_view pointer) const;
};

// Which objects may not name a member twice, by their JSON pointer ("" for the root, "/user_preferences",
// "/0/encryption"). In every other object (a value passed on as it is, a member a record does not know) the
// last of several values counts, as a reader that ignores the others would have it.
using UniqueMembersAt = std::function<bool(std::string_view pointer)>;

// Parses `text` strictly. Throws JsonParseError for bad syntax, a duplicate member in an object that
// `unique_at` names (every object when it is empty), trailing text or nesting deeper than `max_depth`.
StrictJson parse_json_strict(std::string_view text, const UniqueMembersAt& unique_at = {}, size_t max_depth = 128);

// Serde-style description of a JSON value's kind for type errors: `string "abc"`, `integer 5`, `null`, …
std::string describe_json_value(const nlohmann::json& value);

}  // namespace guardian_core
