// Reading JSON that another program writes and owns (OpenClaw's openclaw.json, which OpenClaw itself reads as
// JSON5): read as strict JSON, holding only what we look at. A file using JSON5's extras (comments, trailing
// commas, unquoted names) is refused as malformed.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace guardian_core {

// A place in a document: member names from the top, "*" for any member or any element of an array.
using JsonPath = std::vector<std::string_view>;

// Parses `text` as JSON, with the syntax JavaScript's JSON.parse takes (no comments, no trailing commas, nothing
// but white space after the value, no NUL byte), and, as there, of a member name given twice the last value
// counts. Unlike JSON.parse it skips a UTF-8 byte order mark at the start (JSON.parse refuses one), refuses a
// \u escape of a lone surrogate (JSON.parse keeps it in the text) and refuses a number beyond the range of a
// double such as 1e400 (JSON.parse reads Infinity). Of the document only this much is held:
// - with `keep` given, the values at those places and the objects and arrays on the way to them; an object or
//   array at the end of a path is held empty;
// - objects and arrays opened inside `max_depth` others are held empty.
// Nesting of any depth is read without recursion, and the value returned is never nested deeper than
// `max_depth`, so copying or walking it is safe. Throws JsonParseError ("parse error at line L, column C: …")
// for malformed text; the message quotes no text of the document but a number too large, which it names.
nlohmann::json parse_foreign_json(std::string_view text, std::span<const JsonPath> keep = {},
                                  std::size_t max_depth = 128);

// A model as OpenClaw names one, in its files and in its answers: a text, or an object whose `primary` text is
// the model ({"primary": "…", "fallbacks": […]}, as newer releases write it). Nothing for anything else.
std::optional<std::string> openclaw_model_text(const nlohmann::json& value);

}  // namespace guardian_core
