#include "adapter/secret_mask.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "adapter/frames.hpp"
#include "guardian_core/util/log.hpp"

namespace guardian_core::adapter {

using nlohmann::json;

namespace {

// One character read from a text: its code point (an invalid UTF-8 byte b reads as 0x110000 + b, which no
// character equals) and where the next one begins. `cut_short` when the text ends before the character could
// be read whole: more text might have made it another one, or the one given here.
struct Step {
  char32_t c;
  std::size_t next;
  bool cut_short = false;
};

// What is read where the text ends: no character.
constexpr char32_t kTextEnd = 0x120000;

bool continues_utf8(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

std::optional<Step> read_utf8(std::string_view text, std::size_t at) {
  if (at >= text.size()) return Step{kTextEnd, text.size(), true};
  const auto lead = static_cast<unsigned char>(text[at]);
  const Step invalid{0x110000 + char32_t{lead}, at + 1};
  if (lead < 0x80) return Step{lead, at + 1};
  const std::size_t length = lead >= 0xF8 ? 0 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (length == 0) return invalid;
  if (text.size() - at < length) {
    const bool continued = std::all_of(text.begin() + static_cast<std::ptrdiff_t>(at) + 1, text.end(), continues_utf8);
    return Step{invalid.c, invalid.next, continued};
  }
  char32_t c = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(text[at + i]);
    if ((byte & 0xC0) != 0x80) return invalid;
    c = (c << 6) | (byte & 0x3F);
  }
  return Step{c, at + length};
}

std::optional<Step> read_char(std::string_view text, std::size_t at, int rounds);

// What a read gives whose text ended inside the character.
Step cut_off(std::string_view text) { return Step{kTextEnd, text.size(), true}; }

// Four hex digits (either case), each read through `rounds` rounds of escaping: one UTF-16 code unit.
std::optional<Step> read_hex4(std::string_view text, std::size_t at, int rounds) {
  char32_t unit = 0;
  for (int i = 0; i < 4; ++i) {
    const std::optional<Step> digit = read_char(text, at, rounds);
    if (!digit) return std::nullopt;
    if (digit->cut_short) return cut_off(text);
    const char32_t d = digit->c;
    const int value = d >= '0' && d <= '9' ? static_cast<int>(d - '0')
                      : d >= 'a' && d <= 'f' ? static_cast<int>(d - 'a' + 10)
                      : d >= 'A' && d <= 'F' ? static_cast<int>(d - 'A' + 10)
                                             : -1;
    if (value < 0) return std::nullopt;
    unit = unit * 16 + static_cast<char32_t>(value);
    at = digit->next;
  }
  return Step{unit, at};
}

// One character of the string that `text` holds from `at` on after `rounds` rounds of JSON string escaping
// (0: the text as it is); nothing where no character can be read there (a bad escape).
std::optional<Step> read_char(std::string_view text, std::size_t at, int rounds) {
  if (rounds == 0) return read_utf8(text, at);
  const std::optional<Step> first = read_char(text, at, rounds - 1);
  if (!first || first->c != '\\' || first->cut_short) return first;
  const std::optional<Step> escape = read_char(text, first->next, rounds - 1);
  if (!escape) return std::nullopt;
  if (escape->cut_short) return cut_off(text);
  switch (escape->c) {
    case '"':
    case '\\':
    case '/':
      return escape;
    case 'b':
      return Step{'\b', escape->next};
    case 'f':
      return Step{'\f', escape->next};
    case 'n':
      return Step{'\n', escape->next};
    case 'r':
      return Step{'\r', escape->next};
    case 't':
      return Step{'\t', escape->next};
    case 'u': {
      const std::optional<Step> high = read_hex4(text, escape->next, rounds - 1);
      if (!high || high->cut_short || high->c < 0xD800 || high->c > 0xDBFF) return high;
      // A character beyond the BMP: a low surrogate follows, escaped the same way. Where the text ends before
      // it, the high surrogate is the character read, though more text might have made it one of those.
      const Step high_alone{high->c, high->next, true};
      const std::optional<Step> slash = read_char(text, high->next, rounds - 1);
      if (!slash) return high;
      if (slash->cut_short) return high_alone;
      if (slash->c != '\\') return high;
      const std::optional<Step> u = read_char(text, slash->next, rounds - 1);
      if (!u) return high;
      if (u->cut_short) return high_alone;
      if (u->c != 'u') return high;
      const std::optional<Step> low = read_hex4(text, u->next, rounds - 1);
      if (!low) return high;
      if (low->cut_short) return high_alone;
      if (low->c < 0xDC00 || low->c > 0xDFFF) return high;
      return Step{0x10000 + ((high->c - 0xD800) << 10) + (low->c - 0xDC00), low->next};
    }
    default:
      return std::nullopt;
  }
}

// The token as characters, wiped when it goes. The characters are never more than the bytes, so the string
// is allocated once and no copy of a part of it is left behind by its growing.
class Token {
 public:
  explicit Token(std::string_view secret) : first_byte_(secret.front()), bytes_(secret.size()) {
    chars_.reserve(secret.size());
    for (std::size_t at = 0; at < secret.size();) {
      const Step step = *read_utf8(secret, at);
      chars_.push_back(step.c);
      at = step.next;
    }
  }
  Token(const Token&) = delete;
  Token& operator=(const Token&) = delete;
  ~Token() { OPENSSL_cleanse(chars_.data(), chars_.capacity() * sizeof(char32_t)); }

  // Where a form of the token that begins at `at` ends: the longest of the forms that up to `max_rounds` rounds
  // of escaping give it; nothing when none begins there. In a text cut short (`cut`), a form that the end
  // cuts off (whatever of it is there matches) counts as one that ends with the text.
  std::optional<std::size_t> end_of_form_at(std::string_view text, std::size_t at, int max_rounds, bool cut) const {
    // Plain, the token begins with its own first byte; escaped, possibly with a backslash.
    if (text[at] != first_byte_ && text[at] != '\\') return std::nullopt;
    std::optional<std::size_t> longest;
    for (int rounds = 0; rounds <= max_rounds; ++rounds) {
      std::size_t pos = at;
      bool whole = true;
      for (char32_t c : chars_) {
        const std::optional<Step> step = read_char(text, pos, rounds);
        if (step && step->cut_short && cut) return text.size();
        if (!step || step->c != c) {
          whole = false;
          break;
        }
        pos = step->next;
      }
      if (whole && (!longest || pos > *longest)) longest = pos;
    }
    return longest;
  }

  // How far past what the log keeps of a text cut short it is looked at: the token's length, so that a token
  // written as it is across the cut is found whole (longer forms across it are masked as cut off).
  std::size_t margin() const { return bytes_; }

 private:
  char first_byte_;
  std::size_t bytes_;
  std::u32string chars_;
};

// Replaces `target` with `next`, wiping what it held first.
void replace_wiping(std::string& target, std::string next) {
  OPENSSL_cleanse(target.data(), target.size());
  target = std::move(next);
}

// Masks every form of the token that up to `max_rounds` rounds of escaping give it in `text` (`cut`: a text cut
// short, see end_of_form_at); true when there was one.
bool mask_forms(std::string& text, const Token& token, int max_rounds = kMaxEscapeRounds, bool cut = false) {
  std::string out;
  std::size_t copied = 0;
  bool masked = false;
  for (std::size_t at = 0; at < text.size();) {
    if (const std::optional<std::size_t> end = token.end_of_form_at(text, at, max_rounds, cut)) {
      out.append(text, copied, at - copied);
      out += kTokenMask;
      at = copied = *end;
      masked = true;
    } else {
      ++at;
    }
  }
  if (!masked) return false;
  out.append(text, copied);
  replace_wiping(text, std::move(out));
  return true;
}

// Only an array, an object or a string can hold the token.
bool may_be_json_holding_text(std::string_view text) {
  const std::size_t start = text.find_first_not_of(" \t\r\n");
  return start != std::string_view::npos && (text[start] == '{' || text[start] == '[' || text[start] == '"');
}

std::string written(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

bool mask_json(json& value, const Token& token, int nesting);

// Masks the token in a string of a JSON text, `nesting` JSON texts deep; true when it held one.
bool mask_string(std::string& text, const Token& token, int nesting) {
  bool masked = false;
  if (nesting < kMaxNestedJsonTexts && may_be_json_holding_text(text)) {
    std::variant<json, FrameFault> parsed = parse_frame_text(text);
    if (json* inner = std::get_if<json>(&parsed); inner != nullptr && mask_json(*inner, token, nesting + 1)) {
      replace_wiping(text, written(*inner));
      masked = true;
    }
  }
  return mask_forms(text, token) || masked;
}

// Masks the token in every member name and string of `value`; true when one held it.
bool mask_json(json& value, const Token& token, int nesting) {
  if (value.is_string()) return mask_string(value.get_ref<std::string&>(), token, nesting);
  bool masked = false;
  if (value.is_array()) {
    for (json& item : value) masked = mask_json(item, token, nesting) || masked;
  } else if (value.is_object()) {
    auto& object = value.get_ref<json::object_t&>();
    std::vector<json::object_t::node_type> renamed;
    for (auto it = object.begin(); it != object.end();) {
      masked = mask_json(it->second, token, nesting) || masked;
      std::string name = it->first;
      if (!mask_string(name, token, nesting)) {
        ++it;
        continue;
      }
      masked = true;
      json::object_t::node_type node = object.extract(it++);
      replace_wiping(node.key(), std::move(name));
      renamed.push_back(std::move(node));
    }
    // Two names masked alike keep one of their members: either held the token.
    for (json::object_t::node_type& node : renamed) object.insert(std::move(node));
  }
  return masked;
}

}  // namespace

std::string mask_secret(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  // The whole text is one JSON text above the strings of the frame it may be, so those are at nesting 0.
  mask_string(text, Token(secret), -1);
  return text;
}

std::string mask_secret_kept(std::string_view text, std::string_view secret, std::string_view lead) {
  std::string kept(lead);
  if (lead.size() + text.size() <= log::kMaxValueBytes) {
    kept += mask_secret(std::string(text), secret);
    // Written anew, a masked text may have grown past the bound.
    return kept.size() <= log::kMaxValueBytes ? kept : log::cut_head(kept, kept.size());
  }
  const std::size_t whole = lead.size() + text.size();
  if (secret.empty()) return log::cut_head(kept.append(text.substr(0, log::kMaxValueBytes)), whole);
  const Token token(secret);
  std::string head(text.substr(0, log::kMaxValueBytes + token.margin()));
  mask_forms(head, token, kMaxCutEscapeRounds, head.size() < text.size());
  return log::cut_head(kept.append(head), whole);
}

void wipe_strings(json& value) {
  if (value.is_string()) {
    std::string& text = value.get_ref<std::string&>();
    OPENSSL_cleanse(text.data(), text.size());
  } else if (value.is_array()) {
    for (json& item : value) wipe_strings(item);
  } else if (value.is_object()) {
    // A member name can be written to only once its member is taken out of the object.
    auto& object = value.get_ref<json::object_t&>();
    while (!object.empty()) {
      json::object_t::node_type node = object.extract(object.begin());
      OPENSSL_cleanse(node.key().data(), node.key().size());
      wipe_strings(node.mapped());
    }
  }
  value = nullptr;
}

}  // namespace guardian_core::adapter
