// Request lines are logged at DEBUG; the API keys that `apikey.add` receives must never reach the log.
#include <cstddef>
#include <string>
#include <string_view>

#include "guardian_core/api/rpc_server.hpp"

namespace guardian_core {

namespace {

constexpr std::string_view kKeyMask = "\"***\"";

// Index just past the string token that opens at `open` (a '"'), or the end of the line when it is never
// closed.
std::size_t string_token_end(std::string_view line, std::size_t open) {
  for (std::size_t i = open + 1; i < line.size(); ++i) {
    if (line[i] == '\\') {
      ++i;
    } else if (line[i] == '"') {
      return i + 1;
    }
  }
  return line.size();
}

// Whether the raw string token (quotes included, maybe unterminated) decodes to `key_value`; escapes such as
// "key\u005fvalue" name the same member for the JSON reader, so they must match too.
bool names_key_value(std::string_view token) {
  constexpr std::string_view kName = "key_value";
  // No escape is longer than six characters.
  if (token.size() > kName.size() * 6 + 2) return false;
  std::string decoded;
  for (std::size_t i = 1; i < token.size(); ++i) {
    char c = token[i];
    if (c == '"') break;
    if (c != '\\') {
      decoded += c;
      continue;
    }
    if (++i >= token.size()) return false;
    c = token[i];
    if (c == 'u') {
      if (i + 4 >= token.size()) return false;
      unsigned value = 0;
      for (std::size_t k = 1; k <= 4; ++k) {
        const char h = token[i + k];
        const int digit = (h >= '0' && h <= '9')   ? h - '0'
                          : (h >= 'a' && h <= 'f') ? h - 'a' + 10
                          : (h >= 'A' && h <= 'F') ? h - 'A' + 10
                                                   : -1;
        if (digit < 0) return false;
        value = value * 16 + static_cast<unsigned>(digit);
      }
      if (value >= 0x80) return false;
      decoded += static_cast<char>(value);
      i += 4;
    } else {
      decoded += c;  // \" \\ \/ and the letter escapes, none of which can spell the name
    }
  }
  return decoded == kName;
}

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_structural(char c) { return c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == ':'; }

}  // namespace

std::string mask_request_line(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  // After a `key_value` name (and its ':'), the next value token is the key.
  enum class After { other, name, colon } after = After::other;
  std::size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    if (is_json_space(c)) {
      out += c;
      ++i;
    } else if (c == '"') {
      const std::size_t end = string_token_end(line, i);
      const std::string_view token = line.substr(i, end - i);
      if (after != After::other) {
        out += kKeyMask;
        after = After::other;
      } else {
        out += token;
        after = names_key_value(token) ? After::name : After::other;
      }
      i = end;
    } else if (c == ':' && after == After::name) {
      out += c;
      after = After::colon;
      ++i;
    } else if (after != After::other && !is_structural(c)) {
      // Not valid JSON, but the bare token still stands where the key would be.
      std::size_t end = i;
      while (end < line.size() && !is_structural(line[end]) && !is_json_space(line[end])) ++end;
      out += kKeyMask;
      after = After::other;
      i = end;
    } else {
      out += c;
      after = After::other;
      ++i;
    }
  }
  return out;
}

}  // namespace guardian_core
