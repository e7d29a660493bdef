#include "guardian_core/util/json_foreign.hpp"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "guardian_core/util/json_strict.hpp"

namespace guardian_core {

namespace {

using json = nlohmann::json;

// Builds the held part of the document from the parser's events. Containers that are not held are only
// counted through, so nesting costs nothing beyond the parser's own bit per level.
class Selector : public nlohmann::json_sax<json> {
 public:
  Selector(std::span<const JsonPath> keep, std::size_t max_depth) : keep_(keep), max_depth_(max_depth) {}

  bool null() override { return scalar(json(nullptr)); }
  bool boolean(bool v) override { return scalar(json(v)); }
  bool number_integer(number_integer_t v) override { return scalar(json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return scalar(json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return scalar(json(v)); }
  bool string(string_t& v) override { return scalar(json(std::move(v))); }
  bool binary(binary_t&) override { return true; }

  bool start_object(std::size_t) override { return open(json::object()); }
  bool start_array(std::size_t) override { return open(json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& name) override {
    if (skipped_ == 0) key_ = std::move(name);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error_ = ex.what();
    // "[json.exception.parse_error.101] parse error at …" → "parse error at …"
    if (auto at = error_.find("] "); error_.rfind("[json.exception.", 0) == 0 && at != std::string::npos) {
      error_.erase(0, at + 2);
    }
    // The excerpt nlohmann quotes may be a secret of the file (the gateway token): only place and kind stay.
    if (auto at = error_.find("; last read:"); at != std::string::npos) error_.erase(at);
    return false;
  }

  const std::string& error() const { return error_; }
  json take() { return std::move(root_); }

 private:
  // Which of the paths still lead through a place, one bit each; kAll when every place is held.
  using Matches = std::uint64_t;
  static constexpr Matches kAll = ~Matches{0};

  struct Frame {
    json* node;
    Matches matches;
  };

  // The paths that lead through the value now being read (at depth frames_.size()), or 0 when none does.
  Matches child_matches() const {
    if (frames_.empty()) return keep_.empty() ? kAll : (Matches{1} << keep_.size()) - 1;
    const Frame& parent = frames_.back();
    if (parent.matches == kAll) return kAll;
    const std::size_t depth = frames_.size() - 1;
    const bool in_object = parent.node->is_object();
    Matches out = 0;
    for (std::size_t i = 0; i < keep_.size(); ++i) {
      if ((parent.matches & (Matches{1} << i)) == 0 || keep_[i].size() <= depth) continue;
      const std::string_view step = keep_[i][depth];
      if (step == "*" || (in_object && step == key_)) out |= Matches{1} << i;
    }
    return out;
  }

  // Whether some path goes on below the value being read (at depth frames_.size()) with `matches`.
  bool leads_further(Matches matches) const {
    if (matches == kAll) return true;
    for (std::size_t i = 0; i < keep_.size(); ++i) {
      if ((matches & (Matches{1} << i)) != 0 && keep_[i].size() > frames_.size()) return true;
    }
    return false;
  }

  json* place(json value) {
    if (frames_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    json& parent = *frames_.back().node;
    if (parent.is_object()) {
      // A name given again replaces what it held, as JSON.parse does.
      json& slot = parent[key_];
      slot = std::move(value);
      return &slot;
    }
    parent.push_back(std::move(value));
    return &parent.back();
  }

  bool scalar(json value) {
    if (skipped_ == 0 && child_matches() != 0) place(std::move(value));
    return true;
  }

  bool open(json container) {
    if (skipped_ > 0) {
      ++skipped_;
      return true;
    }
    const Matches matches = child_matches();
    if (matches == 0) {
      skipped_ = 1;
      return true;
    }
    json* node = place(std::move(container));
    if (frames_.size() >= max_depth_ || !leads_further(matches)) {
      skipped_ = 1;  // held, but empty
      return true;
    }
    frames_.push_back(Frame{node, matches});
    return true;
  }

  bool close() {
    if (skipped_ > 0) {
      --skipped_;
    } else {
      frames_.pop_back();
    }
    return true;
  }

  std::span<const JsonPath> keep_;
  std::size_t max_depth_;
  json root_;
  std::vector<Frame> frames_;
  std::size_t skipped_ = 0;  // containers open inside one that is not held, itself included
  std::string key_;
  std::string error_;
};

}  // namespace

json parse_foreign_json(std::string_view text, std::span<const JsonPath> keep, std::size_t max_depth) {
  if (keep.size() >= 64) throw std::invalid_argument("parse_foreign_json: too many paths");
  // nlohmann takes a NUL for the end of the input and would ignore whatever follows it.
  if (std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    const std::string_view before = text.substr(0, nul);
    const std::size_t line = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n')) + 1;
    const std::size_t line_start = before.rfind('\n') == std::string_view::npos ? 0 : before.rfind('\n') + 1;
    throw JsonParseError(fmt::format("parse error at line {}, column {}: syntax error - NUL character", line,
                                     nul - line_start + 1));
  }
  Selector selector(keep, max_depth);
  if (!json::sax_parse(text.begin(), text.end(), &selector, nlohmann::detail::input_format_t::json, true, false)) {
    throw JsonParseError(selector.error().empty() ? std::string("invalid JSON") : selector.error());
  }
  return selector.take();
}

std::optional<std::string> openclaw_model_text(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (!value.is_object()) return std::nullopt;
  auto primary = value.find("primary");
  if (primary == value.end() || !primary->is_string()) return std::nullopt;
  return primary->get<std::string>();
}

}  // namespace guardian_core
