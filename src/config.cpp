/*
 * Reads and writes the JSON configuration file. `load` checks that the file is there, reads it,
 * rejects bytes that are not UTF-8 and passes the text to `parse`. `parse` uses the strict parser
 * and `Reader` to copy known members onto a default `Config`, so absent members keep their
 * defaults. Every error names the JSON pointer of the member concerned and is wrapped with "Failed
 * to read" or "Failed to parse" and the path. `serialize` writes a fixed layout by hand, and
 * `save` writes it atomically with mode 0600.
 */
#include "config.hpp"

#include <cerrno>
#include <limits>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "guardian_core/error.hpp"
#include "guardian_core/fs.hpp"
#include "guardian_core/json_strict.hpp"
#include "guardian_core/log.hpp"
#include "guardian_core/text.hpp"

namespace brivane {

namespace fs = std::filesystem;
using guardian_core::Error;
using nlohmann::json;

namespace {

constexpr std::string_view kTarget = "brivane_daemon::config";

// Reads one record member by member, naming the member's place in errors the way a typed decoder would.
class Reader {
 public:
  // The constructor rejects any value that is not an object; an array at the root fails as
  // "invalid type: ..., expected struct Config" plus its location.
  Reader(const guardian_core::StrictJson& doc, const json& object, std::string pointer, std::string_view type)
      : doc_(doc), object_(object), pointer_(std::move(pointer)) {
    if (!object.is_object()) {
      throw Error(fmt::format("invalid type: {}, expected {}{}", guardian_core::describe_json_value(object), type,
                              doc_.where(pointer_)));
    }
  }

  // A missing key returns null, which every accessor below treats as "leave the default".
  const json* find(std::string_view key) const {
    auto it = object_.find(key);
    return it == object_.end() ? nullptr : &*it;
  }

  // The root pointer is empty, so "gateway_port" becomes "/gateway_port", and under
  // "/user_preferences" "scenario" becomes "/user_preferences/scenario".
  std::string member(std::string_view key) const { return pointer_ + "/" + std::string(key); }

  [[noreturn]] void type_error(std::string_view key, const json& value, std::string_view expected) const {
    throw Error(fmt::format("invalid type: {}, expected {}{}", guardian_core::describe_json_value(value), expected,
                            doc_.where(member(key))));
  }

  // A present member of the wrong type throws, and an absent member leaves `out` unchanged.
  void text(std::string_view key, std::string& out) const {
    if (const json* v = find(key)) {
      if (!v->is_string()) type_error(key, *v, "a string");
      out = v->get<std::string>();
    }
  }

  void optional_text(std::string_view key, std::optional<std::string>& out) const {
    if (const json* v = find(key)) {
      // An explicit null clears the value, while an absent key keeps whatever `out` already held.
      if (v->is_null()) {
        out.reset();
      } else if (v->is_string()) {
        out = v->get<std::string>();
      } else {
        type_error(key, *v, "a string");
      }
    }
  }

  void boolean(std::string_view key, bool& out) const {
    if (const json* v = find(key)) {
      if (!v->is_boolean()) type_error(key, *v, "a boolean");
      out = v->get<bool>();
    }
  }

  template <typename T>
  void unsigned_number(std::string_view key, T& out, std::string_view type_name) const {
    const json* v = find(key);
    if (v == nullptr) return;
    if (v->is_number_unsigned()) {
      auto n = v->get<std::uint64_t>();
      if (n > std::numeric_limits<T>::max()) {
        throw Error(fmt::format("invalid value: integer `{}`, expected {}{}", n, type_name, doc_.where(member(key))));
      }
      out = static_cast<T>(n);
    } else if (v->is_number_integer()) {
      throw Error(fmt::format("invalid value: integer `{}`, expected {}{}", v->get<std::int64_t>(), type_name,
                              doc_.where(member(key))));
    } else {
      type_error(key, *v, type_name);
    }
  }

 private:
  const guardian_core::StrictJson& doc_;
  const json& object_;
  std::string pointer_;
};

void append_member(std::string& out, std::string_view indent, std::string_view key, const std::string& value,
                   bool last = false) {
  // The key is escaped by `dump`, but `value` is inserted as is, so callers must pass text that is
  // already JSON. Every member except the last gets a trailing comma.
  out += fmt::format("{}{}: {}{}\n", indent, json(key).dump(), value, last ? "" : ",");
}

std::string json_text_or_null(const std::optional<std::string>& value) {
  return value ? json(*value).dump() : std::string("null");
}

}  // namespace

fs::path base_dir() { return guardian_core::home_dir() / "Library" / "Application Support" / "Brivane"; }
fs::path daemon_dir() { return base_dir() / "daemon"; }
fs::path config_path() { return base_dir() / "brivane.json"; }

fs::path resolve_log_dir(const Config& config) {
  if (config.log_dir) return *config.log_dir;
  return guardian_core::home_dir() / "Library" / "Logs" / "Brivane";
}

Config Config::parse(std::string_view text, const fs::path& path) {
  // Any error thrown inside the lambda gets the file path as context.
  return guardian_core::with_context(fmt::format("Failed to parse {}", path.string()), [&] {
    guardian_core::StrictJson doc = guardian_core::parse_json_strict(text);
    Config config;
    Reader root(doc, doc.value, "", "struct Config");
    root.text("active_version", config.active_version);
    root.optional_text("previous_version", config.previous_version);
    root.unsigned_number("gateway_port", config.gateway_port, "u16");
    root.boolean("auto_start", config.auto_start);
    std::optional<std::string> log_dir;
    root.optional_text("log_dir", log_dir);
    // When the member is null or absent, the local stays empty and `config.log_dir` keeps its
    // default.
    if (log_dir) config.log_dir = fs::path(*log_dir);
    // The member may be absent, which keeps the default preferences; when present it must be an
    // object.
    if (const json* prefs = root.find("user_preferences")) {
      Reader reader(doc, *prefs, "/user_preferences", "struct UserPreferences");
      reader.optional_text("scenario", config.user_preferences.scenario);
      reader.optional_text("llm_provider", config.user_preferences.llm_provider);
    }
    root.optional_text("manifest_url", config.manifest_url);
    root.unsigned_number("update_check_interval_hours", config.update_check_interval_hours, "u64");
    root.boolean("update_check_enabled", config.update_check_enabled);
    return config;
  });
}

Config Config::load() {
  fs::path path = config_path();
  std::error_code ec;
  // `symlink_status` is checked first so that a dangling symlink counts as present and fails at
  // the read. Only when both checks fail are the defaults used.
  if (!fs::exists(fs::symlink_status(path, ec)) && !fs::exists(path, ec)) {
    LOG_INFO(kTarget, "No config found, using defaults");
    return Config{};
  }
  std::string text = guardian_core::with_context(fmt::format("Failed to read {}", path.string()), [&] {
    std::string bytes = guardian_core::read_file(path);
    // Not UTF-8 is a read failure, as for any text file, before the JSON reader sees the bytes.
    if (!guardian_core::is_valid_utf8(bytes)) throw Error("stream did not contain valid UTF-8");
    return bytes;
  });
  Config config = parse(text, path);
  LOG_INFO(kTarget, "Config loaded", {"path", path});
  return config;
}

std::string Config::serialize(const Config& config) {
  std::string out = "{\n";
  append_member(out, "  ", "active_version", json(config.active_version).dump());
  append_member(out, "  ", "previous_version", json_text_or_null(config.previous_version));
  append_member(out, "  ", "gateway_port", fmt::format("{}", config.gateway_port));
  append_member(out, "  ", "auto_start", config.auto_start ? "true" : "false");
  append_member(out, "  ", "log_dir",
                config.log_dir ? json(config.log_dir->string()).dump() : std::string("null"));
  std::string prefs = "{\n";
  append_member(prefs, "    ", "scenario", json_text_or_null(config.user_preferences.scenario));
  append_member(prefs, "    ", "llm_provider", json_text_or_null(config.user_preferences.llm_provider), true);
  prefs += "  }";
  append_member(out, "  ", "user_preferences", prefs);
  // `manifest_url` is left out entirely when unset, unlike the other optionals, which are written
  // as null; loading either form leaves it empty.
  if (config.manifest_url) append_member(out, "  ", "manifest_url", json(*config.manifest_url).dump());
  append_member(out, "  ", "update_check_interval_hours", fmt::format("{}", config.update_check_interval_hours));
  append_member(out, "  ", "update_check_enabled", config.update_check_enabled ? "true" : "false", true);
  out += "}";
  return out;
}

void Config::save(const Config& config) {
  fs::path path = config_path();
  // The parent folder is created first so the atomic write has a place to put the file.
  guardian_core::create_dirs(path.parent_path());
  // Mode 0600 lets only the owner read and write the file.
  guardian_core::write_file_atomic(path, serialize(config), 0600);
  LOG_INFO(kTarget, "Config saved", {"path", path});
}

}  // namespace brivane
