/*
 * Reads and writes the daemon's TOML configuration file. Reading parses the text, takes an
 * optional top-level guardian_mode, then reads each section, given as a table or as a positional
 * array, through SectionReader, which for_each_key drives in file order. Errors name the key path
 * and the line and column. Writing walks the same key lists with Writer, which emits `key = value`
 * lines under `[section]` headers. load_or_create writes the defaults when the file does not exist
 * and otherwise reads and parses it; save renders and writes atomically with mode 0600.
 */
#include "guardian_core/config/guardian_config.hpp"
#include "guardian_core/util/text.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include "guardian_core/util/error.hpp"
#include "guardian_core/util/fs.hpp"
#include "guardian_core/util/log.hpp"

namespace guardian_core {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kGuardianConfigTarget = "guardian_core::config";

// One list of each record's keys, in file order, serves both the reader and the writer so the two cannot drift.
template <typename Config, typename Visitor>
void for_each_key(Config& c, Visitor& v) {
  using R = std::remove_const_t<Config>;
  // The record type is compared with const removed, so one list serves const records (Writer,
  // key_count) and mutable ones (SectionReader).
  if constexpr (std::is_same_v<R, WsConfig>) {
    v("port", c.port);
    v("max_reconnect_delay_secs", c.max_reconnect_delay_secs);
    v("http_base_url", c.http_base_url);
  } else if constexpr (std::is_same_v<R, HealthConfig>) {
    v("l0_interval_secs", c.l0_interval_secs);
    v("l1_interval_secs", c.l1_interval_secs);
    v("l2_interval_secs", c.l2_interval_secs);
    v("l3_interval_secs", c.l3_interval_secs);
    v("ram_warn_pct", c.ram_warn_pct);
    v("disk_warn_bytes", c.disk_warn_bytes);
    v("cpu_warn_pct", c.cpu_warn_pct);
  } else if constexpr (std::is_same_v<R, BackupConfig>) {
    v("git_enabled", c.git_enabled);
    v("git_remote_url", c.git_remote_url);
    v("snapshot_enabled", c.snapshot_enabled);
    v("snapshot_interval_hours", c.snapshot_interval_hours);
  } else if constexpr (std::is_same_v<R, LogConfig>) {
    v("level", c.level);
    v("json", c.json);
    v("rotate_days", c.rotate_days);
  } else {
    // Any other record type is a compile error rather than a silent visit of no keys.
    static_assert(std::is_same_v<R, BrainConfig>);
    v("local_only", c.local_only);
    v("circuit_breaker_threshold", c.circuit_breaker_threshold);
    v("circuit_breaker_half_open_secs", c.circuit_breaker_half_open_secs);
  }
}

// The sections in file order: (key, record name as reader errors name it, member).
template <typename Config, typename Visitor>
void for_each_section(Config& c, Visitor& v) {
  v("ws", "struct WsConfig", c.ws);
  v("health", "struct HealthConfig", c.health);
  v("backup", "struct BackupConfig", c.backup);
  v("logging", "struct LogConfig", c.logging);
  v("brain", "struct BrainConfig", c.brain);
}

// ---- Reading ----

std::string where(const toml::node& node) {
  const auto& begin = node.source().begin;
  return fmt::format("at line {} column {}", begin.line, begin.column);
}

[[noreturn]] void fail(const toml::node& node, std::string_view path, std::string_view message) {
  throw Error(fmt::format("{} in `{}` {}", message, path, where(node)));
}

std::string describe(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return fmt::format("string \"{}\"", node.as_string()->get());
    case toml::node_type::integer:
      return fmt::format("integer `{}`", node.as_integer()->get());
    case toml::node_type::floating_point:
      return fmt::format("floating point `{}`", node.as_floating_point()->get());
    case toml::node_type::boolean:
      return fmt::format("boolean `{}`", node.as_boolean()->get());
    case toml::node_type::table:
      return "map";
    case toml::node_type::array:
      return "sequence";
    default:
      // The types still left are TOML's date and time values, all described as "datetime".
      return "datetime";
  }
}

[[noreturn]] void wrong_type(const toml::node& node, std::string_view path, std::string_view expected) {
  fail(node, path, fmt::format("invalid type: {}, expected {}", describe(node), expected));
}

template <typename T>
constexpr std::string_view unsigned_name() {
  // The names match how errors print unsigned targets, so a message reads "expected u16".
  if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
}

template <typename T>
void read_value(const toml::node& node, std::string_view path, T& out) {
  if constexpr (std::is_same_v<T, bool>) {
    if (!node.is_boolean()) wrong_type(node, path, "a boolean");
    out = node.as_boolean()->get();
  } else if constexpr (std::is_unsigned_v<T>) {
    if (!node.is_integer()) wrong_type(node, path, unsigned_name<T>());
    std::int64_t value = node.as_integer()->get();
    // The negative test comes first so the cast to uint64 cannot wrap. Example: port = 70000 into
    // a uint16 gives "invalid value: integer `70000`, expected u16".
    if (value < 0 || static_cast<std::uint64_t>(value) > std::numeric_limits<T>::max()) {
      fail(node, path, fmt::format("invalid value: integer `{}`, expected {}", value, unsigned_name<T>()));
    }
    out = static_cast<T>(value);
  } else if constexpr (std::is_same_v<T, double>) {
    // Integers are accepted where a double is wanted, so ram_warn_pct = 85 reads as 85.0.
    if (node.is_integer()) {
      out = static_cast<double>(node.as_integer()->get());
    } else if (node.is_floating_point()) {
      out = node.as_floating_point()->get();
    } else {
      wrong_type(node, path, "f64");
    }
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!node.is_string()) wrong_type(node, path, "a string");
    out = node.as_string()->get();
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    // A present value always fills the optional; only a key absent from a table leaves it empty.
    read_value(node, path, out.emplace());
  } else {
    static_assert(std::is_same_v<T, GuardianMode>);
    if (!node.is_string()) wrong_type(node, path, "enum GuardianMode");
    const std::string& text = node.as_string()->get();
    auto mode = try_parse_guardian_mode(text);
    if (!mode) {
      std::string expected;
      for (std::string_view name : guardian_mode_names()) {
        // Builds "one of `x`, `y`, …" from the known mode names for the error.
        expected += fmt::format("{}`{}`", expected.empty() ? "one of " : ", ", name);
      }
      fail(node, path, fmt::format("unknown variant `{}`, expected {}", text, expected));
    }
    out = *mode;
  }
}

// Reads one section, given as a table (by key) or an array (by position in file order).
class SectionReader {
 public:
  SectionReader(const toml::node& node, std::string_view key, std::string_view record, size_t declared)
      : node_(node), key_(key), record_(record), declared_(declared) {
    // A scalar section fails with the record as the expected type. For example, ws = 5 gives
    // "invalid type: integer `5`, expected struct WsConfig".
    if (!node.is_table() && !node.is_array()) wrong_type(node, key, record);
  }

  template <typename T>
  void operator()(std::string_view name, T& member) {
    // A table is searched by name. An array is indexed by index_, the count of calls so far, which
    // is correct only because for_each_key visits keys in file order.
    const toml::node* value = nullptr;
    std::string path;
    if (const toml::table* table = node_.as_table()) {
      path = fmt::format("{}.{}", key_, name);
      value = table->get(name);
      if (value == nullptr) {
        if constexpr (std::is_same_v<T, std::optional<std::string>>) {
          member.reset();
          return;
        }
        // The error points at the section node, since the field itself has no node.
        fail(node_, key_, fmt::format("missing field `{}`", name));
      }
    } else {
      const toml::array& array = *node_.as_array();
      // Too few elements fail on the first key past the end. For example, ws = [1, 2] for the
      // three WsConfig keys gives "invalid length 2, expected struct WsConfig with 3 elements".
      if (index_ >= array.size()) invalid_length(array.size());
      path = fmt::format("{}[{}]", key_, index_);
      value = array.get(index_);
    }
    // index_ also counts in table mode, but finish checks it only for arrays.
    ++index_;
    read_value(*value, path, member);
  }

  // A positional array must hold exactly the record's keys.
  void finish() const {
    // This catches surplus elements, which the per-key calls never reach.
    if (const toml::array* array = node_.as_array(); array != nullptr && array->size() != index_) {
      invalid_length(array->size());
    }
  }

 private:
  [[noreturn]] void invalid_length(size_t length) const {
    fail(node_, key_, fmt::format("invalid length {}, expected {} with {} elements", length, record_, declared_));
  }

  const toml::node& node_;
  std::string_view key_;
  std::string_view record_;
  size_t declared_;
  size_t index_ = 0;
};

template <typename Record>
size_t key_count() {
  // Counting by visiting a default record keeps the count tied to the key list, with no separate
  // number to update.
  const Record record{};
  size_t count = 0;
  auto counter = [&](std::string_view, const auto&) { ++count; };
  for_each_key(record, counter);
  return count;
}

GuardianConfig parse(std::string_view text) {
  toml::table document;
  try {
    document = toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& begin = e.source().begin;
    throw Error(fmt::format("{} at line {} column {}", e.description(), begin.line, begin.column));
  }
  GuardianConfig config;
  // Without the key, the mode keeps GuardianConfig's default.
  if (const toml::node* mode = document.get("guardian_mode")) read_value(*mode, "guardian_mode", config.guardian_mode);
  auto read_section = [&](std::string_view key, std::string_view record, auto& section) {
    const toml::node* node = document.get(key);
    if (node == nullptr) return;  // the whole section keeps its defaults
    SectionReader reader(*node, key, record, key_count<std::remove_cvref_t<decltype(section)>>());
    // Only listed keys are looked up, so extra keys in a table are never examined.
    for_each_key(section, reader);
    reader.finish();
  };
  for_each_section(config, read_section);
  return config;
}

// ---- Writing ----

// A TOML basic string: quotes, backslashes and every control character are escaped, so no text (a URL handed
// in over the API, say) can end the string and add keys or tables of its own.
std::string toml_string(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    auto byte = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          out += fmt::format("\\u{:04X}", byte);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

// Shortest text that reads back as the same double, always with a decimal point (85.0, 1.0e+20).
std::string toml_float(double value) {
  // fmt's default form is the shortest that round-trips. Example: 85 prints "85" and becomes
  // "85.0"; 1e20 prints "1e+20" and becomes "1.0e+20". Non-finite values are returned as fmt
  // prints them.
  std::string text = fmt::format("{}", value);
  if (!std::isfinite(value) || text.find('.') != std::string::npos) return text;
  size_t exponent = text.find('e');
  return exponent == std::string::npos ? text + ".0" : text.insert(exponent, ".0");
}

struct Writer {
  std::string out;
  std::string_view section;

  template <typename T>
  void operator()(std::string_view name, const T& value) {
    if constexpr (std::is_same_v<T, std::optional<std::string>>) {
      // An empty optional writes no line, which the reader turns back into an empty optional.
      if (value) (*this)(name, *value);
    } else {
      out += fmt::format("{} = {}\n", name, render(name, value));
    }
  }

  template <typename T>
  std::string render(std::string_view name, const T& value) const {
    if constexpr (std::is_same_v<T, bool>) {
      return value ? "true" : "false";
    } else if constexpr (std::is_same_v<T, double>) {
      return toml_float(value);
    } else if constexpr (std::is_same_v<T, std::string>) {
      // Refused here rather than written: the next start would reject the file.
      if (!guardian_core::is_valid_utf8(value)) {
        throw Error(fmt::format("Cannot write `{}{}{}` to guardian.toml: the text is not valid UTF-8", section,
                                section.empty() ? "" : ".", name));
      }
      return toml_string(value);
    } else if constexpr (std::is_same_v<T, GuardianMode>) {
      return toml_string(to_string(value));
    } else {
      return fmt::format("{}", value);
    }
  }
};

std::string render(const GuardianConfig& config) {
  Writer writer;
  writer("guardian_mode", config.guardian_mode);
  // The section key is kept so a UTF-8 error names the full key, e.g. ws.http_base_url.
  auto write_section = [&](std::string_view key, std::string_view, const auto& section) {
    writer.section = key;
    // Every section gets a header, preceded by a blank line, even when all its values are
    // defaults.
    writer.out += fmt::format("\n[{}]\n", key);
    for_each_key(section, writer);
  };
  for_each_section(config, write_section);
  return writer.out;
}

}  // namespace

fs::path GuardianConfig::file_path(const fs::path& base_dir) { return base_dir / "config" / "guardian.toml"; }

GuardianConfig GuardianConfig::load_or_create(const fs::path& base_dir) {
  fs::path path = file_path(base_dir);
  struct stat info {};
  // Only a missing file leads to creating the defaults; any other stat failure falls through to
  // the read.
  if (::stat(path.c_str(), &info) != 0 && errno == ENOENT) {
    GuardianConfig defaults;
    std::string text = render(defaults);
    // The defaults are written atomically with owner-only permissions and returned as they are,
    // without reading the file back.
    with_context(fmt::format("Failed to write default config to {}", path.string()),
                 [&] { write_file_atomic(path, text, 0600); });
    LOG_INFO(kGuardianConfigTarget, "Created default configuration", {"path", path});
    return defaults;
  }
  // Any other trouble reaching the file (permissions, a folder in its place) is reported by the read itself.
  std::string text = with_context(fmt::format("Failed to read {}", path.string()), [&] {
    std::string bytes = read_file(path);
    // The UTF-8 check happens before parsing, so bad bytes fail here with this message.
    if (!guardian_core::is_valid_utf8(bytes)) throw Error("stream did not contain valid UTF-8");
    return bytes;
  });
  return with_context(fmt::format("Failed to parse {}", path.string()), [&] { return parse(text); });
}

void GuardianConfig::save(const fs::path& base_dir) const {
  fs::path path = file_path(base_dir);
  // render throws on invalid UTF-8 before anything is written, so the existing file stays
  // unchanged.
  std::string text = render(*this);
  with_context(fmt::format("Failed to write config to {}", path.string()), [&] { write_file_atomic(path, text, 0600); });
}

}  // namespace guardian_core
