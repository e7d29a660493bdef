#include "guardian_core/api/rpc.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <iterator>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "guardian_core/util/json_strict.hpp"

namespace guardian_core {

using namespace std::string_view_literals;

namespace {

using json = nlohmann::json;

// Text members must be JSON strings; nothing is converted. The value is taken out of the document.
std::string read_text(const StrictJson& doc, json& value, std::string_view pointer) {
  if (!value.is_string()) {
    throw JsonParseError(
        fmt::format("invalid type: {}, expected a string{}", describe_json_value(value), doc.where(pointer)));
  }
  return std::move(value.get_ref<std::string&>());
}

// A number id keeps its text; `number_text` is that text when `value` is a number.
std::optional<RpcId> read_id(json& value, std::string_view number_text) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_number()) number_text = {};
  return RpcId(std::move(value), std::string(number_text));
}

// The text of the value at `pointer` when it is a number: the characters a JSON number is written with that
// end where the value does (a number is never followed or preceded by another such character).
std::string_view number_text(const StrictJson& doc, std::string_view text, std::string_view pointer) {
  const StrictJson::Place* place = doc.place_of(pointer);
  if (place == nullptr) return {};
  std::size_t first = place->offset;
  while (first > 0 && std::string_view("0123456789+-.eE").find(text[first - 1]) != std::string_view::npos) --first;
  return text.substr(first, place->offset - first);
}

RpcRequest from_object(StrictJson& doc, std::string_view text) {
  json& object = doc.value;
  // Both missing: the version is named, as it is the first member of a request.
  for (const char* name : {"jsonrpc", "method"}) {
    if (!object.contains(name)) throw JsonParseError(fmt::format("missing field `{}`{}", name, doc.where("")));
  }
  RpcRequest request;
  request.jsonrpc = read_text(doc, object.at("jsonrpc"), "/jsonrpc");
  request.method = read_text(doc, object.at("method"), "/method");
  if (auto it = object.find("id"); it != object.end()) request.id = read_id(*it, number_text(doc, text, "/id"));
  if (auto it = object.find("params"); it != object.end()) request.params = std::move(*it);
  return request;
}

RpcRequest from_array(StrictJson& doc, std::string_view text) {
  json& array = doc.value;
  if (array.size() < 3 || array.size() > 4) {
    throw JsonParseError(
        fmt::format("invalid length {}, expected struct RpcRequest with 4 elements{}", array.size(), doc.where("")));
  }
  RpcRequest request;
  request.jsonrpc = read_text(doc, array[0], "/0");
  request.id = read_id(array[1], number_text(doc, text, "/1"));
  request.method = read_text(doc, array[2], "/2");
  if (array.size() == 4) request.params = std::move(array[3]);
  return request;
}

// The shape nearly every request has: one object of plain members — text of printable ASCII without escapes,
// integers of up to 18 digits, true, false, null, and for "params" also an object of such members — each named
// once, with "jsonrpc" and "method" as text. Read by
// hand it costs a small part of what the JSON library's reader does (whose lexer copies every character into
// a token buffer, and the strict reader records each value's place). Whatever does not have that shape, faulty
// requests included, is left to the full reader, which alone words the errors: nothing is returned then.
class FlatRequest {
 public:
  explicit FlatRequest(std::string_view text) : at_(text.data()), end_(text.data() + text.size()) {}

  // Fills `request`; false when the text is not of that shape, with `request` partly filled.
  bool read(RpcRequest& request) {
    bool have_jsonrpc = false;
    bool have_method = false;
    skip_space();
    if (!take('{')) return false;
    for (bool last = false; !last;) {
      std::string_view name;
      if (!member_name(name) || !first_time(name)) return false;
      if (name == "jsonrpc" || name == "method") {
        // Read straight into the request: a JSON text value would be one more allocation.
        std::string_view value;
        if (!text(value)) return false;
        (name == "jsonrpc" ? have_jsonrpc : have_method) = true;
        (name == "jsonrpc" ? request.jsonrpc : request.method).assign(value);
      } else if (name == "params" && at_ != end_ && *at_ == '{') {
        if (!plain_object(request.params)) return false;
      } else {
        std::optional<json> value = scalar();
        if (!value) return false;
        if (name == "id") {
          request.id = read_id(*value, number_);
        } else if (name == "params") {
          request.params = std::move(*value);
        }
      }
      if (!member_end(last)) return false;
    }
    skip_space();
    return at_ == end_ && have_jsonrpc && have_method;
  }

 private:
  static constexpr std::size_t kMaxMembers = 8;
  static constexpr std::size_t kMaxDigits = 18;  // always within an unsigned 64-bit integer

  void skip_space() {
    while (at_ != end_ && (*at_ == ' ' || *at_ == '\t' || *at_ == '\n' || *at_ == '\r')) ++at_;
  }

  bool take(char c) {
    if (at_ == end_ || *at_ != c) return false;
    ++at_;
    return true;
  }

  bool text(std::string_view& out) {
    if (!take('"')) return false;
    const char* first = at_;
    for (; at_ != end_ && *at_ != '"'; ++at_) {
      if (*at_ < 0x20 || *at_ > 0x7e || *at_ == '\\') return false;
    }
    if (at_ == end_) return false;
    out = std::string_view(first, static_cast<std::size_t>(at_ - first));
    ++at_;
    return true;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - at_) < word.size() || std::string_view(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  std::optional<json> scalar() {
    if (at_ == end_) return std::nullopt;
    if (*at_ == '"') {
      std::string_view value;
      if (!text(value)) return std::nullopt;
      return json(std::string(value));
    }
    if (*at_ >= '0' && *at_ <= '9') {
      // A leading zero is followed by nothing the full reader would take as the same number.
      const char* first = at_;
      std::uint64_t n = 0;
      for (; at_ != end_ && *at_ >= '0' && *at_ <= '9'; ++at_) n = n * 10 + static_cast<std::uint64_t>(*at_ - '0');
      const auto digits = static_cast<std::size_t>(at_ - first);
      if (digits > kMaxDigits || (*first == '0' && digits > 1)) return std::nullopt;
      number_ = std::string_view(first, digits);
      return json(n);
    }
    if (literal("true")) return json(true);
    if (literal("false")) return json(false);
    if (literal("null")) return json(nullptr);
    return std::nullopt;
  }

  // An object of such members, each named once: what most methods are given.
  bool plain_object(json& out) {
    if (!take('{')) return false;
    json object = json::object();
    skip_space();
    for (bool last = take('}'); !last;) {
      std::string_view name;
      if (!member_name(name)) return false;
      std::optional<json> value = scalar();
      if (!value || !object.emplace(std::string(name), std::move(*value)).second) return false;
      if (!member_end(last)) return false;
    }
    out = std::move(object);
    return true;
  }

  // A member's name and the colon after it, with the spaces around them.
  bool member_name(std::string_view& name) {
    skip_space();
    if (!text(name)) return false;
    skip_space();
    if (!take(':')) return false;
    skip_space();
    return true;
  }

  // What follows a member's value: the comma before the next member, or the brace that ends the object (`last`).
  bool member_end(bool& last) {
    skip_space();
    last = take('}');
    return last || take(',');
  }

  bool first_time(std::string_view name) {
    if (seen_count_ == kMaxMembers) return false;
    for (std::size_t i = 0; i < seen_count_; ++i) {
      if (seen_[i] == name) return false;
    }
    seen_[seen_count_++] = name;
    return true;
  }

  const char* at_;
  const char* const end_;
  std::string_view number_;  // the text of the last number read
  std::array<std::string_view, kMaxMembers> seen_{};
  std::size_t seen_count_ = 0;
};

}  // namespace

RpcRequest RpcRequest::parse(std::string_view text) {
  // One request object, returned from every path: built in the caller's place rather than moved there.
  RpcRequest request;
  if (FlatRequest(text).read(request)) return request;
  // The request's own members only: `params` goes to the method as it was read.
  StrictJson doc = parse_json_strict(text, [](std::string_view pointer) { return pointer.empty(); });
  if (doc.value.is_object()) {
    request = from_object(doc, text);
  } else if (doc.value.is_array()) {
    request = from_array(doc, text);
  } else {
    throw JsonParseError(fmt::format("invalid type: {}, expected struct RpcRequest{}",
                                     describe_json_value(doc.value), doc.where("")));
  }
  return request;
}

RpcResponse RpcResponse::success(std::optional<RpcId> id, nlohmann::json value) {
  RpcResponse response;
  response.id = std::move(id);
  response.result = std::move(value);
  return response;
}

RpcResponse RpcResponse::failure(std::optional<RpcId> id, std::int32_t code, std::string message) {
  RpcResponse response;
  response.id = std::move(id);
  response.error = RpcError{code, std::move(message), std::nullopt};
  return response;
}

namespace {

// A character that the JSON writer copies unchanged between quotes: printable ASCII other than '"' and '\\'.
bool is_plain(char c) {
  return static_cast<unsigned char>(c) - 0x20U < 0x5FU && c != '"' && c != '\\';
}

// Appends `before`, then `text` in quotes, then `after` (`before` and `after` are bits of JSON syntax). False,
// with `out` unchanged, when the text has a character that is not plain.
bool write_text(std::string_view before, std::string_view text, std::string_view after, std::string& out) {
  for (const char c : text) {
    if (!is_plain(c)) return false;
  }
  out.append(before);
  out += '"';
  out.append(text);
  out += '"';
  out.append(after);
  return true;
}

template <typename Integer>
void write_integer(Integer n, std::string& out) {
  char digits[24];
  const auto end = std::to_chars(std::begin(digits), std::end(digits), n).ptr;
  out.append(digits, end);
}

// Writes `value` as the JSON library's compact writer does, for values made of null, booleans, integers, plain
// texts, and arrays and objects of them: nearly every answer. False, with `out` partly written, for anything
// else (floats, texts to escape or to check as UTF-8, binary), which the library's writer words.
bool write_plain(const json& value, std::string& out) {
  switch (value.type()) {
    case json::value_t::null:
      out += "null"sv;
      return true;
    case json::value_t::boolean:
      out += value.get_ref<const json::boolean_t&>() ? "true"sv : "false"sv;
      return true;
    case json::value_t::number_integer:
      write_integer(value.get_ref<const json::number_integer_t&>(), out);
      return true;
    case json::value_t::number_unsigned:
      write_integer(value.get_ref<const json::number_unsigned_t&>(), out);
      return true;
    case json::value_t::string:
      return write_text({}, value.get_ref<const json::string_t&>(), {}, out);
    case json::value_t::object: {
      const json::object_t& object = value.get_ref<const json::object_t&>();
      if (object.empty()) {
        out += "{}"sv;
        return true;
      }
      std::string_view before = "{";
      for (const auto& [name, member] : object) {
        if (!write_text(before, name, ":", out)) return false;
        before = ",";
        if (!write_plain(member, out)) return false;
      }
      out += '}';
      return true;
    }
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const json& element : value.get_ref<const json::array_t&>()) {
        if (!first) out += ',';
        first = false;
        if (!write_plain(element, out)) return false;
      }
      out += ']';
      return true;
    }
    default:
      return false;
  }
}

// Appends JSON values to one text: plain ones by hand, the rest by the library's writer, set up only when
// needed (it reads the locale and holds a buffer of its own, several times what writing a small answer costs).
class ResponseWriter {
 public:
  explicit ResponseWriter(std::string& out) : out_(out) {}

  void value(const json& v) {
    const std::size_t mark = out_.size();
    if (write_plain(v, out_)) return;
    out_.resize(mark);
    if (!library_) {
      library_.emplace(nlohmann::detail::output_adapter<char>(out_), ' ', json::error_handler_t::replace);
    }
    library_->dump(v, false, false, 0);
  }

  void text(std::string_view t) {
    const std::size_t mark = out_.size();
    if (write_text({}, t, {}, out_)) return;
    out_.resize(mark);
    value(json(t));
  }

  void member(std::string_view name) {
    out_ += '"';
    out_ += name;
    out_ += "\":"sv;
  }

 private:
  std::string& out_;
  std::optional<nlohmann::detail::serializer<json>> library_;
};

}  // namespace

namespace {

// `{"jsonrpc":…` and the id, as every response begins.
void write_opening(std::string_view jsonrpc, const std::optional<RpcId>& id, ResponseWriter& writer,
                   std::string& out) {
  if (jsonrpc == "2.0") {
    out += R"({"jsonrpc":"2.0")"sv;
  } else {
    out += '{';
    writer.member("jsonrpc");
    writer.text(jsonrpc);
  }
  if (id) {
    out += R"(,"id":)"sv;
    if (id->number_text.empty()) writer.value(id->value);
    else out += id->number_text;
  }
}

}  // namespace

void append_response(const RpcResponse& response, std::string& out) {
  // The envelope is written member by member in its own order; values inside it (id, result, data) keep the
  // sorted member order they were built with. Written straight from them: converting a result to an
  // order-keeping document first would copy all of it.
  ResponseWriter writer(out);
  write_opening(response.jsonrpc, response.id, writer, out);
  if (response.result) {
    out += R"(,"result":)"sv;
    writer.value(*response.result);
  }
  if (response.error) {
    out += R"(,"error":{"code":)"sv;
    write_integer(response.error->code, out);
    out += R"(,"message":)"sv;
    writer.text(response.error->message);
    if (response.error->data) {
      out += R"(,"data":)"sv;
      writer.value(*response.error->data);
    }
    out += '}';
  }
  out += '}';
}

void append_result_opening(const std::optional<RpcId>& id, std::string& out) {
  ResponseWriter writer(out);
  write_opening("2.0", id, writer, out);
  out += R"(,"result":)"sv;
}

void JsonObjectText::open_member(std::string_view name) {
  out_ += first_ ? '{' : ',';
  first_ = false;
  out_ += '"';
  out_ += name;
  out_ += R"(":)"sv;
}

JsonObjectText& JsonObjectText::add(std::string_view name, bool value) {
  open_member(name);
  out_ += value ? "true"sv : "false"sv;
  return *this;
}

JsonObjectText& JsonObjectText::add(std::string_view name, std::int64_t value) {
  open_member(name);
  write_integer(value, out_);
  return *this;
}

JsonObjectText& JsonObjectText::add(std::string_view name, std::uint64_t value) {
  open_member(name);
  write_integer(value, out_);
  return *this;
}

JsonObjectText& JsonObjectText::add(std::string_view name, std::string_view text) {
  open_member(name);
  ResponseWriter(out_).text(text);
  return *this;
}

JsonObjectText& JsonObjectText::add(std::string_view name, std::nullptr_t) {
  open_member(name);
  out_ += "null"sv;
  return *this;
}

void JsonObjectText::close() {
  if (first_) out_ += '{';
  out_ += '}';
}

std::string serialize_response(const RpcResponse& response) {
  std::string out;
  append_response(response, out);
  return out;
}

}  // namespace guardian_core
