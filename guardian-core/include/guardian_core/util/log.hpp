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
  // Told, on the thread that logs, when a place holds a record back while no other place has done so since
  // flush_held last ran: flush_held is due a moment later. Must not log.
  virtual void held_back() noexcept {}
  // From now on the records of every thread but the calling one are dropped, those being written at this
  // moment included, and with `all`, the calling thread's too (see write_last).
  virtual void close(bool all) noexcept { (void)all; }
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

// The longest message or field value a line holds. Longer text (a tool name or a frame excerpt a peer chose)
// is cut to it, so that what others send cannot fill the log.
inline constexpr std::size_t kMaxValueBytes = 1024;

// `text` when it fits kMaxValueBytes; otherwise cut_head(text, text.size()), built in `scratch`.
std::string_view cut_to_bound(std::string_view text, std::string& scratch);

// What a text of `whole` bytes (more than kMaxValueBytes) that begins with `head` is cut to: as much of `head`
// as leaves room for "…[cut, N bytes]" (never splitting a UTF-8 sequence), then that mark with N = `whole`;
// kMaxValueBytes at most, so a text cut before it is logged (to mask what is kept of it) is written as it is.
std::string cut_head(std::string_view head, std::size_t whole);

// Lets a burst of up to `burst` records through per interval (a window that opens with the first record after
// the last window ended) and counts the ones held back after it, which the first record of the next window
// reports, or take_held when nothing more comes. Shared by every thread that logs from one place; lock-free. A
// newly installed logger starts every limit afresh.
class RateLimit {
 public:
  using Clock = std::chrono::steady_clock;

  constexpr explicit RateLimit(Clock::duration interval = std::chrono::seconds(1), std::uint64_t burst = 1) noexcept
      : interval_(interval), burst_(burst) {}

  // Whether a record at `now` is written. When it is, `suppressed` is set to how many were held back and not yet
  // reported.
  bool admit(Clock::time_point now, std::uint64_t& suppressed) noexcept;
  // How many were held back and not yet reported (none when they were held under a logger since replaced); they
  // count as reported from now on.
  std::uint64_t take_held() noexcept;

 private:
  // Starts afresh when a logger was installed since this limit last counted; whether it did.
  bool current() noexcept;

  Clock::duration interval_;
  std::uint64_t burst_;
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<Clock::rep> window_{0};  // start of the current window; 0: none yet
  std::atomic<std::uint64_t> written_{0};  // records let through in the current window
  std::atomic<std::uint64_t> held_{0};
};

// How many records a second one place lets through before it holds the rest back.
inline constexpr std::uint64_t kSiteBurst = 20;

// The limit of one place in the code that logs: every LOG_* use has one of its own, a static that is never
// destroyed. A place that holds records back joins a list that flush_held walks, so that its count is written
// even when it never logs again.
namespace detail {
// Whether a place has held a record back since flush_held last ran (the installed logger has been told).
inline std::atomic<bool> held_since_flush{false};
// Tells the installed logger, unless another thread just did.
void tell_held_back() noexcept;
}  // namespace detail

class Site {
 public:
  constexpr Site() noexcept = default;

  bool admit(std::uint64_t& suppressed) noexcept { return limit_.admit(RateLimit::Clock::now(), suppressed); }
  bool listed() const noexcept { return listed_.load(std::memory_order_acquire); }
  // Puts the place on flush_held's list, under the level, target and message of the record it just held back
  // (copied: the message may be built at run time). Only the first call does anything.
  void enlist(Level level, std::string_view target, std::string_view message) noexcept;
  // After admit said no and the place is listed: tells the installed logger when this is the first record held
  // back since flush_held last ran. Otherwise one load of a flag that changes only then.
  static void note_held() noexcept {
    if (!detail::held_since_flush.load()) detail::tell_held_back();
  }

 private:
  friend void flush_held() noexcept;
  struct Identity;

  RateLimit limit_{std::chrono::seconds(1), kSiteBurst};
  std::atomic<bool> listed_{false};
  const Identity* identity_ = nullptr;  // set before the place is on the list, never changed after
  Site* next_ = nullptr;
};

// Writes, for every place with records held back and not yet reported, one record with that place's level,
// target and message and the field "suppressed" giving their number. The daemon's log writer calls it a
// quarter of a second after the installed logger was told of a record held back (Logger::held_back), and once
// more when logging ends; a test calls it where the writer would.
void flush_held() noexcept;

// Ends the log with a last record of the calling thread's: the installed logger drops the records of other
// threads from now on (a thread still at work, cut off, logs nothing more), the counts held back are written
// (flush_held), then the record (whatever the places' limits, when the filter lets it through), and after it
// the logger takes nothing more.
void write_last(Level level, std::string_view target, std::string_view message) noexcept;

// dispatch, with a field "suppressed" added when `suppressed` is not 0.
void dispatch_counted(Level level, std::string_view target, std::string_view message, std::uint64_t suppressed,
                      std::initializer_list<Field> fields) noexcept;

}  // namespace guardian_core::log

// Records are what an outside peer can provoke over and over, at any level: each place that logs writes a burst
// of up to kSiteBurst lines a second and holds the rest back, counted; the count ("suppressed") goes out with the
// place's next line written or, when the place falls quiet, through flush_held, which the daemon's log writer
// runs a quarter of a second after the first record held back since its last run. The fields of a record are
// built only when the filter lets it through and its place has room for it (the message of a record held back
// only once, when its place first holds one back).
#define GC_LOG_EVENT(level, target, message, ...)                                                          \
  do {                                                                                                      \
    if (::guardian_core::log::enabled((level), (target))) {                                                 \
      static constinit ::guardian_core::log::Site gc_log_site;                                              \
      std::uint64_t gc_log_suppressed = 0;                                                                  \
      if (gc_log_site.admit(gc_log_suppressed))                                                             \
        ::guardian_core::log::dispatch_counted((level), (target), (message), gc_log_suppressed, {__VA_ARGS__}); \
      else {                                                                                                \
        if (!gc_log_site.listed()) gc_log_site.enlist((level), (target), (message));                        \
        ::guardian_core::log::Site::note_held();                                                            \
      }                                                                                                     \
    }                                                                                                       \
  } while (0)

#define LOG_TRACE(target, message, ...) GC_LOG_EVENT(::guardian_core::log::Level::Trace, target, message, __VA_ARGS__)
#define LOG_DEBUG(target, message, ...) GC_LOG_EVENT(::guardian_core::log::Level::Debug, target, message, __VA_ARGS__)
#define LOG_INFO(target, message, ...) GC_LOG_EVENT(::guardian_core::log::Level::Info, target, message, __VA_ARGS__)
#define LOG_WARN(target, message, ...) GC_LOG_EVENT(::guardian_core::log::Level::Warn, target, message, __VA_ARGS__)
#define LOG_ERROR(target, message, ...) GC_LOG_EVENT(::guardian_core::log::Level::Error, target, message, __VA_ARGS__)
