// The process-wide structured log: records with a level, a target (the emitting module's path, e.g.
// "guardian_core::store"), a message and named fields. Code emits through the LOG_* macros, which check the
// installed filter before a single field is built; the executable installs the logger that formats and writes
// (text on standard error, JSON lines in the daily file).
#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstddef>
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
  // Whether repeated warnings from one place are held to one a second (RateLimit) before they reach this
  // logger: true for loggers that write somewhere a peer could fill.
  virtual bool limits_repeats() const noexcept { return true; }
};

// Installs the process-wide logger (nullptr: nothing is recorded). The logger must outlive every thread that
// may still log; installing is meant to happen once, before threads start.
void install(Logger* logger) noexcept;
Logger* installed() noexcept;

// How many Quiet objects live on this thread.
inline thread_local unsigned quiet_depth = 0;

// While one lives, the thread that made it records nothing: for work done a second time whose lines were
// written the first time. Nests.
class Quiet {
 public:
  Quiet() noexcept { ++quiet_depth; }
  ~Quiet() { --quiet_depth; }
  Quiet(const Quiet&) = delete;
  Quiet& operator=(const Quiet&) = delete;
};

inline bool enabled(Level level, std::string_view target) noexcept {
  if (quiet_depth != 0) return false;
  Logger* logger = installed();
  return logger != nullptr && logger->enabled(level, target);
}

void dispatch(Level level, std::string_view target, std::string_view message,
              std::initializer_list<Field> fields) noexcept;

// The longest message or field value a line holds whole. Longer text (a tool name or a frame excerpt a peer
// chose) is cut there, so that what others send cannot fill the log.
inline constexpr std::size_t kMaxValueBytes = 1024;

// `text` when it fits kMaxValueBytes; otherwise its first kMaxValueBytes (never splitting a UTF-8 sequence)
// followed by "…[cut, N bytes]" with the original length N, built in `scratch`.
std::string_view cut_to_bound(std::string_view text, std::string& scratch);

// Lets one record through per interval and counts the ones held back in between, which the next record let
// through reports. Shared by every thread that logs from one place; lock-free. A newly installed logger
// starts every limit afresh.
class RateLimit {
 public:
  using Clock = std::chrono::steady_clock;

  constexpr explicit RateLimit(Clock::duration interval = std::chrono::seconds(1)) noexcept : interval_(interval) {}

  // Whether a record at `now` is written. When it is, `suppressed` is set to how many were held back since the
  // last one written.
  bool admit(Clock::time_point now, std::uint64_t& suppressed) noexcept;

 private:
  Clock::duration interval_;
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<Clock::rep> last_{0};  // 0: nothing written yet
  std::atomic<std::uint64_t> held_{0};
};

// Whether the record of a place limited by `limit` is written now; always when the installed logger does not
// limit repeats. See RateLimit::admit for `suppressed`.
bool admit(RateLimit& limit, std::uint64_t& suppressed) noexcept;

// dispatch, with a field "suppressed" added when `suppressed` is not 0.
void dispatch_counted(Level level, std::string_view target, std::string_view message, std::uint64_t suppressed,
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
// Warnings are what an outside peer can provoke over and over: each place that warns writes at most one line
// a second, the next one telling how many were held back ("suppressed").
#define GC_LOG_LIMITED_EVENT(level, target, message, ...)                                                  \
  do {                                                                                                      \
    if (::guardian_core::log::enabled((level), (target))) {                                                 \
      static ::guardian_core::log::RateLimit gc_log_site_limit;                                             \
      std::uint64_t gc_log_suppressed = 0;                                                                  \
      if (::guardian_core::log::admit(gc_log_site_limit, gc_log_suppressed))                                \
        ::guardian_core::log::dispatch_counted((level), (target), (message), gc_log_suppressed, {__VA_ARGS__}); \
    }                                                                                                       \
  } while (0)

#define LOG_WARN(target, message, ...) \
  GC_LOG_LIMITED_EVENT(::guardian_core::log::Level::Warn, target, message, __VA_ARGS__)
#define LOG_ERROR(target, message, ...) GC_LOG_EVENT(::guardian_core::log::Level::Error, target, message, __VA_ARGS__)
