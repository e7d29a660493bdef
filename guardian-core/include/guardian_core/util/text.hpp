// Text helpers shared by every reader of outside text (configuration files, tool output, request lines).
#pragma once

#include <charconv>
#include <concepts>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace guardian_core {

// `text` without leading and trailing ASCII white space (space, \t, \n, \r, \f, \v): for what a protocol pads
// with ASCII alone (HTTP header values) and the log filter's directives.
std::string_view trim(std::string_view text) noexcept;

// `text` without leading and trailing Unicode White_Space (U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000): what "trimmed" means everywhere else (names, paths,
// request lines, values of variables, other programs' output). JavaScript's trim(), which OpenClaw applies to
// what it reads, differs in two characters: it keeps U+0085 and removes U+FEFF, which is no white space. Bytes
// that are not valid UTF-8 are never taken for white space.
std::string_view trim_unicode_space(std::string_view text) noexcept;

// The number of non-empty pieces of `text` split at runs of Unicode White_Space. REQUIRES: `text` is valid
// UTF-8.
std::size_t count_words(std::string_view text);

// `bytes` with every ill-formed sequence replaced by U+FFFD (one per maximal ill-formed subpart).
std::string utf8_lossy(std::string_view bytes);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no truncated sequence.
bool is_valid_utf8(std::string_view bytes);

// `text` read as an unsigned decimal number with an optional leading "+"; none for anything else (a sign, white
// space, other characters, a value beyond T).
template <std::unsigned_integral T>
std::optional<T> parse_unsigned(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  T value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace guardian_core
