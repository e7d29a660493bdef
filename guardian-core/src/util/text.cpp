#include "guardian_core/util/text.hpp"

#include <cstdint>
#include <cstring>
#include <string>

namespace guardian_core {

std::string_view trim(std::string_view text) noexcept {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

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
  // ASCII, as nearly every request line is, eight bytes at a time.
  while (bytes.size() >= sizeof(std::uint64_t)) {
    std::uint64_t word;
    std::memcpy(&word, bytes.data(), sizeof word);
    if ((word & 0x8080808080808080ULL) != 0) break;
    bytes.remove_prefix(sizeof word);
  }
  while (!bytes.empty()) {
    size_t consumed = 0;
    size_t n = utf8_sequence(bytes, consumed);
    if (n == 0) return false;
    bytes.remove_prefix(n);
  }
  return true;
}

namespace {

// Decodes the code point starting at `i` of text already known to be valid UTF-8; returns its length.
std::size_t decode_utf8(std::string_view text, std::size_t i, char32_t& cp) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) {
    cp = lead;
    return 1;
  }
  const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  cp = lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (byte(k) & 0x3F);
  return length;
}

// The Unicode White_Space property.
bool is_unicode_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// The length of the white space character at the start (or at the end) of `text`, or 0 when there is none.
// Ill-formed bytes are never white space.
std::size_t space_at(std::string_view text, bool at_end) {
  if (text.empty()) return 0;
  std::size_t start = 0;
  if (at_end) {
    // Back over at most three continuation bytes to the last character's first byte.
    start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  }
  const std::string_view rest = text.substr(start);
  std::size_t consumed = 0;
  const std::size_t length = utf8_sequence(rest, consumed);
  if (length == 0 || (at_end && length != rest.size())) return 0;
  char32_t cp;
  decode_utf8(rest, 0, cp);
  return is_unicode_space(cp) ? length : 0;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) noexcept {
  while (std::size_t n = space_at(text, false)) text.remove_prefix(n);
  while (std::size_t n = space_at(text, true)) text.remove_suffix(n);
  return text;
}

std::size_t count_words(std::string_view text) {
  std::size_t words = 0;
  bool in_word = false;
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    i += decode_utf8(text, i, cp);
    const bool space = is_unicode_space(cp);
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  return words;
}

}  // namespace guardian_core
