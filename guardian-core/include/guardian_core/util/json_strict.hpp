// Strict JSON reading: the whole text is read (a NUL byte does not end it), one value with nothing but white
// space after it, no member name twice in the objects that are records, nesting bounded. Errors name the line
// and column, and values can be located afterwards so that a type error found later can point at its place in
// the text.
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
  // Where a value ends: just after its last character.
  struct Place {
    std::string pointer;  // JSON pointer ("/a/b")
    size_t line = 0;      // 1-based
    size_t column = 0;    // 1-based, in bytes
    size_t offset = 0;    // in bytes from the start of the text
  };

  nlohmann::json value;
  // Every value's place, in the order read; of several values under one pointer the last is the document's.
  std::vector<Place> positions;

  // " at line L column C" for the member at `pointer`, or "" when it is not known.
  std::string where(std::string_view pointer) const;
  // The place of the value at `pointer`, or null when it is not known.
  const Place* place_of(std::string_view pointer) const;
};

// Which objects may not name a member twice, by their JSON pointer ("" for the root, "/user_preferences",
// "/0/encryption"). In every other object (a value passed on as it is, a member a record does not know) the
// last of several values counts, as a reader that ignores the others would have it.
using UniqueMembersAt = std::function<bool(std::string_view pointer)>;

// Parses `text` strictly. Throws JsonParseError for bad syntax, a duplicate member in an object that
// `unique_at` names (every object when it is empty), trailing text, a NUL byte anywhere (inside the value
// or after it) or nesting deeper than `max_depth`.
StrictJson parse_json_strict(std::string_view text, const UniqueMembersAt& unique_at = {}, size_t max_depth = 128);

// Serde-style description of a JSON value's kind for type errors: `string "abc"`, `integer 5`, `null`, …
std::string describe_json_value(const nlohmann::json& value);

}  // namespace guardian_core
