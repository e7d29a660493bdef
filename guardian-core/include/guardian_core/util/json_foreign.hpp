// Reading JSON that another program writes and owns (OpenClaw's openclaw.json): read as that program reads it,
// holding only what we look at.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace guardian_core {

// A place in a document: member names from the top, "*" for any member or any element of an array.
using JsonPath = std::vector<std::string_view>;

// Parses `text` as JavaScript's JSON.parse does: strict syntax (no comments, no trailing commas, nothing but
// white space after the value, no NUL byte), and of a member name given twice the last value counts. Of the
// document only this much is held:
// - with `keep` given, the values at those places and the objects and arrays on the way to them; an object or
//   array at the end of a path is held empty;
// - objects and arrays opened inside `max_depth` others are held empty.
// Nesting of any depth is read without recursion, and the value returned is never nested deeper than
// `max_depth`, so copying or walking it is safe. Throws JsonParseError ("parse error at line L, column C: …")
// for malformed text; the message never quotes the text.
nlohmann::json parse_foreign_json(std::string_view text, std::span<const JsonPath> keep = {},
                                  std::size_t max_depth = 128);

}  // namespace guardian_core
