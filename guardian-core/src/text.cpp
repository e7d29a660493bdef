#include "guardian_core/text.hpp"

#include <string>

namespace guardian_core {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence at the start of `s`, or 0 with `consumed` set to the length of the
// maximal ill-formed subpart to replace by a single U+FFFD.
size_t utf8_sequence(std::string_view s, size_t& consumed) {
  auto c = static_cast<unsigned char>(s[0]);
  if (c < 0x80) return 1;
  size_t need = 0;
  unsigned char lower = 0x80;
  unsigned char upper = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lower = 0xA0;
    if (c == 0xED) upper = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lower = 0x90;
    if (c == 0xF4) upper = 0x8F;  // nothing above U+10FFFF
  } else {
    consumed = 1;
    return 0;
  }
  size_t i = 1;
  for (; i <= need; ++i) {
    if (i >= s.size()) break;
    auto b = static_cast<unsigned char>(s[i]);
    if (b < lower || b > upper) break;
    lower = 0x80;
    upper = 0xBF;
  }
  if (i == need + 1) return i;
  consumed = i;
  return 0;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    size_t consumed = 0;
    size_t n = utf8_sequence(bytes, consumed);
    if (n > 0) {
      out.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
    } else {
      out.append(kReplacement);
      bytes.remove_prefix(consumed);
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    size_t consumed = 0;
    size_t n = utf8_sequence(bytes, consumed);
    if (n == 0) return false;
    bytes.remove_prefix(n);
  }
  return true;
}

}  // namespace guardian_core
