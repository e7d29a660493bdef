/*
 * RecordReader reads typed fields from one JSON object and throws errors worded "invalid type: …,
 * expected …" or "missing field `x`", with line and column when a StrictJson document is given.
 * Each reader holds the JSON Pointer of its object; member_pointer extends it by a key so
 * StrictJson::where can find the member's position, and nested builds a reader for a sub-object
 * under the longer pointer. The read overloads leave the output untouched when the key is absent,
 * while text, number, unsigned_integer and text_list require it; the optional forms treat null
 * like absence.
 */
#include "guardian_core/util/json_record.hpp"

#include <fmt/format.h>

#include "guardian_core/util/error.hpp"

namespace guardian_core {

using nlohmann::json;

// Rejecting a non-object here lets every other method call find on object_ directly. The reader
// refers to `object`, which must outlive it.
RecordReader::RecordReader(const json& object, std::string_view type_name, const StrictJson* doc,
                           std::string pointer)
    : object_(object), doc_(doc), pointer_(std::move(pointer)) {
  if (!object.is_object()) {
    throw Error(fmt::format("invalid type: {}, expected {}{}", describe_json_value(object), type_name,
                            doc_ != nullptr ? doc_->where(pointer_) : std::string()));
  }
}

// Escapes as JSON Pointer requires, "~" to "~0" and "/" to "~1": key "a/b" under "/x" gives
// "/x/a~1b".
std::string RecordReader::member_pointer(std::string_view key) const {
  std::string escaped;
  for (char c : key) {
    if (c == '~') escaped += "~0";
    else if (c == '/') escaped += "~1";
    else escaped += c;
  }
  return pointer_ + "/" + escaped;
}

// An empty key names the object itself, used for a missing field, which has no position of its
// own.
std::string RecordReader::where(std::string_view key) const {
  return doc_ != nullptr ? doc_->where(key.empty() ? pointer_ : member_pointer(key)) : std::string();
}

void RecordReader::type_error(std::string_view key, const json& value, std::string_view expected) const {
  throw Error(fmt::format("invalid type: {}, expected {}{}", describe_json_value(value), expected, where(key)));
}

const json& RecordReader::required(std::string_view key) const {
  auto it = object_.find(key);
  if (it == object_.end()) throw Error(fmt::format("missing field `{}`{}", key, where("")));
  return *it;
}

// Unlike find, a member holding null counts as absent here.
const json* RecordReader::optional(std::string_view key) const {
  auto it = object_.find(key);
  if (it == object_.end() || it->is_null()) return nullptr;
  return &*it;
}

const json* RecordReader::find(std::string_view key) const {
  auto it = object_.find(key);
  return it == object_.end() ? nullptr : &*it;
}

// An absent key keeps the caller's value; null is a type error for this overload.
void RecordReader::read(std::string_view key, std::string& out) const {
  if (const json* value = find(key)) {
    if (!value->is_string()) type_error(key, *value, "a string");
    out = value->get<std::string>();
  }
}

// Here null clears the optional, while absence leaves it as it was.
void RecordReader::read(std::string_view key, std::optional<std::string>& out) const {
  if (const json* value = find(key)) {
    if (value->is_null()) {
      out.reset();
    } else if (value->is_string()) {
      out = value->get<std::string>();
    } else {
      type_error(key, *value, "a string");
    }
  }
}

void RecordReader::read(std::string_view key, bool& out) const {
  if (const json* value = find(key)) {
    if (!value->is_boolean()) type_error(key, *value, "a boolean");
    out = value->get<bool>();
  }
}

std::string RecordReader::text(std::string_view key) const {
  const json& value = required(key);
  if (!value.is_string()) type_error(key, value, "a string");
  return value.get<std::string>();
}

std::optional<std::string> RecordReader::optional_text(std::string_view key) const {
  const json* value = optional(key);
  if (value == nullptr) return std::nullopt;
  if (!value->is_string()) type_error(key, *value, "a string");
  return value->get<std::string>();
}

bool RecordReader::optional_boolean(std::string_view key, bool absent) const {
  const json* value = optional(key);
  if (value == nullptr) return absent;
  if (!value->is_boolean()) type_error(key, *value, "a boolean");
  return value->get<bool>();
}

// Any JSON number is accepted, integers converted to double.
double RecordReader::number(std::string_view key) const {
  const json& value = required(key);
  if (!value.is_number()) type_error(key, value, "f64");
  return value.get<double>();
}

// A non-negative integer above `max` is an invalid value; a signed integer is reported the same
// way, and any other type is a type error. type_error always throws, so control never reaches the
// end of the function.
std::uint64_t RecordReader::to_unsigned(std::string_view key, const json& value, std::string_view type_name,
                                        std::uint64_t max) const {
  if (value.is_number_unsigned()) {
    auto n = value.get<std::uint64_t>();
    if (n > max) throw Error(fmt::format("invalid value: integer `{}`, expected {}{}", n, type_name, where(key)));
    return n;
  }
  if (value.is_number_integer()) {
    throw Error(fmt::format("invalid value: integer `{}`, expected {}{}", value.get<std::int64_t>(), type_name,
                            where(key)));
  }
  type_error(key, value, type_name);
}

std::uint64_t RecordReader::unsigned_integer(std::string_view key) const { return to_unsigned(key, required(key)); }

std::optional<std::uint64_t> RecordReader::optional_unsigned_integer(std::string_view key) const {
  const json* value = optional(key);
  if (value == nullptr) return std::nullopt;
  return to_unsigned(key, *value);
}

std::vector<std::string> RecordReader::text_list(std::string_view key) const {
  const json& value = required(key);
  if (!value.is_array()) type_error(key, value, "a sequence");
  std::vector<std::string> out;
  out.reserve(value.size());
  // Each bad element is located by its own pointer, the member's pointer plus its index.
  for (size_t i = 0; i < value.size(); ++i) {
    const json& item = value[i];
    if (!item.is_string()) {
      std::string at = doc_ != nullptr ? doc_->where(fmt::format("{}/{}", member_pointer(key), i)) : std::string();
      throw Error(fmt::format("invalid type: {}, expected a string{}", describe_json_value(item), at));
    }
    out.push_back(item.get<std::string>());
  }
  return out;
}

// The child's pointer is this object's pointer plus `key`, so errors inside it resolve to
// positions in the same document.
RecordReader RecordReader::nested(const json& value, std::string_view key, std::string_view type_name) const {
  return RecordReader(value, type_name, doc_, member_pointer(key));
}

}  // namespace guardian_core
