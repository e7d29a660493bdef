// Typed reading of a JSON object into a record, member by member: a missing required member, a value of the
// wrong JSON type or an out-of-range number is an error naming the member (and its place in the text when the
// document was read with parse_json_strict). Members the record does not declare are never looked at; JSON null
// in an optional member means absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "guardian_core/util/json_strict.hpp"

namespace guardian_core {

class RecordReader {
 public:
  // Throws "invalid type: {kind}, expected {type_name}" when `object` is not an object. `doc` (may be null)
  // locates members in errors; `pointer` is the object's JSON pointer in it.
  RecordReader(const nlohmann::json& object, std::string_view type_name, const StrictJson* doc = nullptr,
               std::string pointer = "");

  // The member's value; throws "missing field `{key}`".
  const nlohmann::json& required(std::string_view key) const;
  // The member's value, or null when absent or JSON null.
  const nlohmann::json* optional(std::string_view key) const;
  // The member's value, JSON null included, or null when absent.
  const nlohmann::json* find(std::string_view key) const;

  std::string text(std::string_view key) const;
  std::optional<std::string> optional_text(std::string_view key) const;
  bool optional_boolean(std::string_view key, bool absent) const;
  // Any JSON number.
  double number(std::string_view key) const;
  std::uint64_t unsigned_integer(std::string_view key) const;
  std::optional<std::uint64_t> optional_unsigned_integer(std::string_view key) const;
  std::vector<std::string> text_list(std::string_view key) const;

  // Reading into a record that starts from its defaults: an absent member leaves `out` as it is; a present
  // one must have the member's type (JSON null only clears an optional text).
  void read(std::string_view key, std::string& out) const;
  void read(std::string_view key, std::optional<std::string>& out) const;
  void read(std::string_view key, bool& out) const;
  // An unsigned integer that fits T, named `type_name` ("u16") in errors.
  template <typename T>
  void read(std::string_view key, T& out, std::string_view type_name) const {
    if (const nlohmann::json* value = find(key)) out = static_cast<T>(to_unsigned(key, *value, type_name, T(~T(0))));
  }

  // A reader for a nested object member, named `type_name` in errors.
  RecordReader nested(const nlohmann::json& value, std::string_view key, std::string_view type_name) const;

  // " at line L column C" for the member, or "".
  std::string where(std::string_view key) const;
  [[noreturn]] void type_error(std::string_view key, const nlohmann::json& value, std::string_view expected) const;

 private:
  std::string member_pointer(std::string_view key) const;
  std::uint64_t to_unsigned(std::string_view key, const nlohmann::json& value, std::string_view type_name = "u64",
                            std::uint64_t max = ~std::uint64_t(0)) const;

  const nlohmann::json& object_;
  const StrictJson* doc_;
  std::string pointer_;
};

}  // namespace guardian_core
