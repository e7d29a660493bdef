// The process-wide structured log: records with a level, a target (the emitting module's path, e.g.
// "guardian_core::store"), a message and named fields. Code emits through the LOG_* macros, which check the
// installed filter before a single field is built; the executable installs the logger that formats and writes
// (text on standard error, JSON lines in the daily file).
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace guardian_core::log {

enum class Level : int { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level) noexcept;

// A field value: JSON output keeps numbers and booleans as such and writes everything else as text.
class Value {
 public:
  using Storage = std::variant<std::string, std::int64_t, std::uint64_t, double, bool>;

  Value(const char* text) : v_(std::string(text)) {}
  Value(std::string_view text) : v_(std::string(text)) {}
  Value(std::string text) : v_(std::move(text)) {}
  Value(const std::filesystem::path& path) : v_(path.string()) {}
  template <typename T>
    requires std::same_as<T, bool>
  Value(T flag) : v_(flag) {}
  template <std::signed_integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Value(T number) : v_(static_cast<std::int64_t>(number)) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  Value(T number) : v_(static_cast<std::uint64_t>(number)) {}
  Value(double number) : v_(number) {}

  const Storage& storage() const noexcept { return v_; }
  // The value as text (numbers in their plain form, booleans as true/false).
  std::string to_string() const;

 private:
  Storage v_;
};

struct Field {
  std::string_view name;
  Value value;
};

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
};

// What the executable installs. Implementations must be thread-safe and must not throw.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual bool enabled(Level level, std::string_view target) const noexcept = 0;
  virtual void log(const Record& record) noexcept = 0;
};

// Installs the process-wide logger (nullptr: nothing is recorded). The logger must outlive every thread that
// may still log; installing is meant to happen once, before threads start.
void install(Logger* logger) noexcept;
Logger* installed() noexcept;

inline bool enabled(Level level, std::string_view target) noexcept {
  Logger* logger = installed();
  return logger != nullptr && logger->enabled(level, target);
}

void dispatch(Level level, std::string_view target, std::string_view message,
              std::initializer_list<Field> fields) noexcept;

}  // namespace guardian_core::log

#define GC_LOG_EVENT(level, target, message, ...)                                    \
  do {                                                                               \
    if (::guardian_core::log::enabled((level), (target)))                            \
      ::guardian_core::log::dispatch((level), (target), (message), {__VA_ARGS__});   \
  } while (0)

#define LOG_TRACE(target, message, ...) GC_LOG_EVENT(::guardian_core::log::Level::Trace, target, message, __VA_ARGS__)
#define LOG_DEBUG(target, message, ...) GC_LOG_EVENT(::guardian_core::log::Level::Debug, target, message, __VA_ARGS__)
#define LOG_INFO(target, message, ...) GC_LOG_EVENT(::guardian_core::log::Level::Info, target, message, __VA_ARGS__)
#define LOG_WARN(target, message, ...) GC_LOG_EVENT(::guardian_core::log::Level::Warn, target, message, __VA_ARGS__)
#define LOG_ERROR(target, message, ...) GC_LOG_EVENT(::guardian_core::log::Level::Error, target, message, __VA_ARGS__)
