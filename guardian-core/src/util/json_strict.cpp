#include "guardian_core/util/json_strict.hpp"

#include <algorithm>
#include <iterator>
#include <vector>

#include <fmt/format.h>

namespace guardian_core {

namespace {

using json = nlohmann::json;

// Line and column (1-based) of byte offsets met in increasing order: each one is counted on from the last,
// so a document with many values is walked once, not once per value.
class LineCounter {
 public:
  explicit LineCounter(std::string_view text) : text_(text) {}

  std::pair<size_t, size_t> at(size_t offset) {
    offset = std::min(offset, text_.size());
    if (offset < offset_) *this = LineCounter(text_);
    for (; offset_ < offset; ++offset_) {
      if (text_[offset_] == '\n') {
        ++line_;
        column_ = 1;
      } else {
        ++column_;
      }
    }
    return {line_, column_};
  }

 private:
  std::string_view text_;
  size_t offset_ = 0;
  size_t line_ = 1;
  size_t column_ = 1;
};

// An input iterator that tells the handler how far the parser has read.
struct CountingIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* at = nullptr;
  size_t* count = nullptr;

  reference operator*() const { return *at; }
  CountingIterator& operator++() {
    ++at;
    ++*count;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIterator& other) const { return at == other.at; }
  bool operator!=(const CountingIterator& other) const { return at != other.at; }
};

std::string escape_pointer_token(const std::string& key) {
  std::string out;
  for (char c : key) {
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out += c;
  }
  return out;
}

class Builder : public nlohmann::json_sax<json> {
 public:
  Builder(std::string_view text, const UniqueMembersAt& unique_at, size_t max_depth, const size_t* consumed)
      : lines_(text), text_size_(text.size()), unique_at_(unique_at), max_depth_(max_depth), consumed_(consumed) {}

  bool null() override { return put(json(nullptr)); }
  bool boolean(bool v) override { return put(json(v)); }
  // The lexer has read one character past a number when it reports it.
  bool number_integer(number_integer_t v) override { return put(json(v), 1); }
  bool number_unsigned(number_unsigned_t v) override { return put(json(v), 1); }
  bool number_float(number_float_t v, const string_t&) override { return put(json(v), 1); }
  bool string(string_t& v) override { return put(json(std::move(v))); }
  bool binary(binary_t& v) override { return put(json::binary(std::move(v))); }

  bool start_object(std::size_t) override { return open(json::object()); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(json::array()); }
  bool end_array() override { return close(); }

  bool key(string_t& name) override {
    json& object = *stack_.back().node;
    if (object.contains(name) && (!unique_at_ || unique_at_(stack_.back().pointer))) {
      return fail(fmt::format("duplicate field `{}`", name));
    }
    pending_key_ = name;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    if (error_.empty()) error_ = strip_prefix(ex.what());
    return false;
  }

  // The JSON library takes a NUL byte for the end of the text: one that it stopped at is named as what it is.
  // Returns false when the byte at `offset` is one.
  bool no_nul_at(size_t offset, std::string_view text) {
    if (offset >= text.size() || text[offset] != '\0') return true;
    auto [line, column] = lines_.at(offset);
    error_ = fmt::format("unexpected NUL byte at line {} column {}", line, column);
    return false;
  }

  const std::string& error() const { return error_; }
  StrictJson take() {
    StrictJson out;
    out.value = std::move(root_);
    out.positions = std::move(positions_);
    return out;
  }

 private:
  struct Frame {
    json* node;
    std::string pointer;
  };

  static std::string strip_prefix(std::string message) {
    // "[json.exception.parse_error.101] parse error at line 1, column 2: …" → "parse error at line 1, column 2: …"
    if (auto pos = message.find("] "); message.rfind("[json.exception.", 0) == 0 && pos != std::string::npos) {
      message.erase(0, pos + 2);
    }
    return message;
  }

  bool fail(std::string message) {
    auto [line, column] = lines_.at(*consumed_);
    error_ = fmt::format("{} at line {} column {}", message, line, column);
    return false;
  }

  // Places a finished value and returns its slot.
  json* place(json value, std::string& pointer_out) {
    if (stack_.empty()) {
      root_ = std::move(value);
      pointer_out.clear();
      return &root_;
    }
    Frame& parent = stack_.back();
    if (parent.node->is_object()) {
      pointer_out = parent.pointer + "/" + escape_pointer_token(pending_key_);
      json& slot = (*parent.node)[pending_key_];
      slot = std::move(value);
      return &slot;
    }
    pointer_out = fmt::format("{}/{}", parent.pointer, parent.node->size());
    parent.node->push_back(std::move(value));
    return &parent.node->back();
  }

  bool put(json value, size_t lookahead = 0) {
    std::string pointer;
    place(std::move(value), pointer);
    size_t end = *consumed_ >= lookahead ? *consumed_ - lookahead : 0;
    record(std::move(pointer), end);
    return true;
  }

  void record(std::string pointer, size_t end) {
    const auto [line, column] = lines_.at(end);
    positions_.push_back(StrictJson::Place{std::move(pointer), line, column, std::min(end, text_size_)});
  }

  bool open(json container) {
    if (stack_.size() >= max_depth_) return fail(fmt::format("recursion limit of {} exceeded", max_depth_));
    std::string pointer;
    json* slot = place(std::move(container), pointer);
    stack_.push_back(Frame{slot, std::move(pointer)});
    return true;
  }

  bool close() {
    record(std::move(stack_.back().pointer), *consumed_);
    stack_.pop_back();
    return true;
  }

  LineCounter lines_;
  size_t text_size_;
  const UniqueMembersAt& unique_at_;
  size_t max_depth_;
  const size_t* consumed_;
  json root_;
  std::vector<Frame> stack_;
  std::string pending_key_;
  std::vector<StrictJson::Place> positions_;
  std::string error_;
};

}  // namespace

const StrictJson::Place* StrictJson::place_of(std::string_view pointer) const {
  // The last of several values under one pointer is the one the document holds.
  const auto it = std::find_if(positions.rbegin(), positions.rend(), [&](const Place& p) { return p.pointer == pointer; });
  return it == positions.rend() ? nullptr : &*it;
}

std::string StrictJson::where(std::string_view pointer) const {
  const Place* place = place_of(pointer);
  if (place == nullptr) return {};
  return fmt::format(" at line {} column {}", place->line, place->column);
}

StrictJson parse_json_strict(std::string_view text, const UniqueMembersAt& unique_at, size_t max_depth) {
  size_t consumed = 0;
  Builder builder(text, unique_at, max_depth, &consumed);
  CountingIterator first{text.data(), &consumed};
  CountingIterator last{text.data() + text.size(), &consumed};
  bool ok = json::sax_parse(first, last, &builder, nlohmann::detail::input_format_t::json, true, false);
  // The library reads one byte past where it stops, and stops early only at a NUL: a value followed by one, or
  // a text cut short by one, is an error of its own (the library would accept the first and call the second
  // the end of the text). Nothing after it counts.
  if (consumed > 0) ok = builder.no_nul_at(consumed - 1, text) && ok;
  if (!ok) throw JsonParseError(builder.error().empty() ? std::string("invalid JSON") : builder.error());
  return builder.take();
}

std::string describe_json_value(const nlohmann::json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case json::value_t::number_float: return fmt::format("floating point `{}`", value.get<double>());
    case json::value_t::string: return fmt::format("string {}", value.dump());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

}  // namespace guardian_core
