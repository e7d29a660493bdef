// Logging set-up for every command: one level filter feeding a coloured text line on standard error and a
// JSON line in the daily file "daemon.YYYY-MM-DD" (UTC date) of the default log directory, written by one
// background thread through a bounded queue that drops new lines when full.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "guardian_core/util/log.hpp"

namespace brivane {

using LogClock = std::function<std::chrono::system_clock::time_point()>;

// A comma-separated list of directives: a level name (trace, debug, info, warn, error, off; any case) for
// every target, or a target prefix with an optional "=level" (no level: every level of that target).
// The longest matching target prefix decides; otherwise the bare level; with neither, only errors pass.
class LevelFilter {
 public:
  // Every directive must parse; otherwise the reason, naming the directive.
  struct ParseResult;
  static ParseResult parse(std::string_view text);
  // Keeps the directives that parse and reports the others in `skipped` ("directive: reason").
  static LevelFilter parse_lenient(std::string_view text, std::vector<std::string>& skipped);

  bool enabled(guardian_core::log::Level level, std::string_view target) const noexcept;

 private:
  struct Directive {
    std::string target;
    int max_level;  // records with level >= max_level pass; kOff = nothing
  };
  static constexpr int kOff = 100;
  std::optional<int> global_;
  std::vector<Directive> targets_;  // sorted by target length, longest first
  int most_verbose_ = kOff;

  static std::optional<std::string> add(LevelFilter& filter, std::string_view directive);
  void finish();
};

struct LevelFilter::ParseResult {
  std::optional<LevelFilter> filter;
  std::string error;
};

// "2026-01-02T03:04:05.123456Z".
std::string format_log_timestamp(std::chrono::system_clock::time_point now);
// "YYYY-MM-DD" of the UTC date.
std::string format_utc_date(std::chrono::system_clock::time_point now);

// The text layer's line (with ANSI colour codes and a trailing newline). Control characters of the message and
// of field values are escaped so that outside text cannot forge a line or emit terminal codes. In both layers
// the message and every text value are cut to guardian_core::log::kMaxValueBytes, marked with their length.
std::string format_text_line(const guardian_core::log::Record& record, std::chrono::system_clock::time_point now);
// The JSON layer's line (compact object and a trailing newline).
std::string format_json_line(const guardian_core::log::Record& record, std::chrono::system_clock::time_point now,
                             std::string_view thread_id);
// "ThreadId(N)", N counting threads in the order they first log, from 1.
const std::string& current_thread_id();

// The single background writer of the daily file. Its thread sleeps until a line is queued or `tick` is due:
// an idle daemon's writer does not wake.
class DailyFileWriter {
 public:
  static constexpr size_t kQueueCapacity = 128000;
  // How long after arm_tick the writer's thread runs `tick`.
  static constexpr std::chrono::milliseconds kTickDelay{250};
  // Told, on the writer's thread with its lock held, of each wait it begins: until that moment, or, with none,
  // until it is woken. For a test that watches the thread sleep.
  using WaitWatch = std::function<void(std::optional<std::chrono::steady_clock::time_point> until)>;

  // Opens "<dir>/<prefix>.<UTC date>" for appending; throws the OS error when it cannot. `tick`, when given,
  // runs on the writer's thread kTickDelay after arm_tick (outside the queue's lock, so it may log).
  DailyFileWriter(std::filesystem::path dir, std::string prefix, LogClock clock,
                  size_t capacity = kQueueCapacity, std::function<void()> tick = {}, WaitWatch watch = {});
  ~DailyFileWriter();
  DailyFileWriter(const DailyFileWriter&) = delete;
  DailyFileWriter& operator=(const DailyFileWriter&) = delete;

  // Queues a line; drops it (returns false) when the queue is full or the writer is stopped.
  bool push(std::string line);
  // Has `tick` run kTickDelay from now, unless a run is due already (which stays when it is). Any thread.
  void arm_tick();
  // Writes out what is queued and ends the thread; a `tick` due is not run. Idempotent.
  void stop();

 private:
  void run();
  void open_for(const std::string& date);

  std::filesystem::path dir_;
  std::string prefix_;
  LogClock clock_;
  size_t capacity_;
  std::function<void()> tick_;
  WaitWatch watch_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::string> queue_;
  std::optional<std::chrono::steady_clock::time_point> tick_at_;  // when `tick` is due; none: not armed
  bool stopping_ = false;
  std::FILE* file_ = nullptr;
  std::string file_date_;
  std::thread thread_;
};

// Keeps the writer alive; releasing it writes the counts of log lines still held back
// (guardian_core::log::flush_held), drains the queue and ends the writer thread.
class LogGuard {
 public:
  LogGuard() = default;
  explicit LogGuard(std::shared_ptr<DailyFileWriter> writer) : writer_(std::move(writer)) {}
  LogGuard(LogGuard&&) noexcept = default;
  LogGuard& operator=(LogGuard&&) noexcept = default;
  ~LogGuard();

 private:
  std::shared_ptr<DailyFileWriter> writer_;
};

// The process's logger: records through `filter` to a text line on standard error and a JSON line queued on
// `writer` (none: standard error alone). A place that begins holding records back arms the writer's tick;
// once closed (Logger::close) it drops the records of the threads it was closed to, in both layers alike.
std::unique_ptr<guardian_core::log::Logger> make_process_logger(LevelFilter filter,
                                                                 std::shared_ptr<DailyFileWriter> writer,
                                                                 LogClock clock);

// Sets up the process-wide logger as described above. `level_text` is the --log-level value; BRIVANE_LOG, when
// set and valid, replaces it. Throws "Cannot determine home directory" or the OS error of creating the folder
// or opening the file.
LogGuard init_logging(std::string_view level_text, LogClock clock = {});

}  // namespace brivane
