// Text helpers shared by every reader of outside text (configuration files, tool output, request lines).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace guardian_core {

// `text` without leading and trailing ASCII white space (space, \t, \n, \r, \f, \v).
std::string_view trim(std::string_view text) noexcept;

// `text` without leading and trailing Unicode White_Space. REQUIRES: `text` is valid UTF-8.
std::string_view trim_unicode_space(std::string_view text);

// The number of non-empty pieces of `text` split at runs of Unicode White_Space. REQUIRES: `text` is valid
// UTF-8.
std::size_t count_words(std::string_view text);

// `bytes` with every ill-formed sequence replaced by U+FFFD (one per maximal ill-formed subpart).
std::string utf8_lossy(std::string_view bytes);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no truncated sequence.
bool is_valid_utf8(std::string_view bytes);

}  // namespace guardian_core
