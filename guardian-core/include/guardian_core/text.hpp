// UTF-8 checks shared by every reader of outside text (configuration files, tool output, request lines).
#pragma once

#include <string>
#include <string_view>

namespace guardian_core {

// `bytes` with every ill-formed sequence replaced by U+FFFD (one per maximal ill-formed subpart).
std::string utf8_lossy(std::string_view bytes);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no truncated sequence.
bool is_valid_utf8(std::string_view bytes);

}  // namespace guardian_core
