#include "host/logging.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "host/daemon_config.hpp"
#include "guardian_core/util/text.hpp"
#include "guardian_core/util/error.hpp"
#include "guardian_core/util/fs.hpp"

namespace brivane {

namespace fs = std::filesystem;
using guardian_core::log::Level;
using guardian_core::log::Record;

namespace {

std::optional<int> parse_level_name(std::string_view word) {
  std::string lower(word);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "trace") return static_cast<int>(Level::Trace);
  if (lower == "debug") return static_cast<int>(Level::Debug);
  if (lower == "info") return static_cast<int>(Level::Info);
  if (lower == "warn") return static_cast<int>(Level::Warn);
  if (lower == "error") return static_cast<int>(Level::Error);
  if (lower == "off") return 100;
  return std::nullopt;
}

bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  return std::all_of(target.begin(), target.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == ':' || c == '-' || c == '.';
  });
}

using guardian_core::trim;

template <typename Each>
void for_each_directive(std::string_view text, Each&& each) {
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    std::string_view piece = trim(text.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (!piece.empty()) each(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
}

}  // namespace

std::optional<std::string> LevelFilter::add(LevelFilter& filter, std::string_view directive) {
  size_t eq = directive.find('=');
  if (eq == std::string_view::npos) {
    if (auto level = parse_level_name(directive)) {
      filter.global_ = *level;
      return std::nullopt;
    }
    if (!valid_target(directive)) return fmt::format("{}: invalid target", directive);
    filter.targets_.push_back(Directive{std::string(directive), static_cast<int>(Level::Trace)});
    return std::nullopt;
  }
  std::string_view target = trim(directive.substr(0, eq));
  std::string_view level_text = trim(directive.substr(eq + 1));
  if (!valid_target(target)) return fmt::format("{}: invalid target", directive);
  auto level = parse_level_name(level_text);
  if (!level) return fmt::format("{}: invalid level filter \"{}\"", directive, level_text);
  filter.targets_.push_back(Directive{std::string(target), *level});
  return std::nullopt;
}

void LevelFilter::finish() {
  // Later directives for the same target replace earlier ones; the longest prefix is checked first.
  std::vector<Directive> unique;
  for (auto it = targets_.rbegin(); it != targets_.rend(); ++it) {
    if (std::none_of(unique.begin(), unique.end(), [&](const Directive& d) { return d.target == it->target; })) {
      unique.push_back(*it);
    }
  }
  std::stable_sort(unique.begin(), unique.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  targets_ = std::move(unique);
  most_verbose_ = global_.value_or(static_cast<int>(Level::Error));
  for (const auto& d : targets_) most_verbose_ = std::min(most_verbose_, d.max_level);
}

LevelFilter::ParseResult LevelFilter::parse(std::string_view text) {
  LevelFilter filter;
  ParseResult result;
  bool ok = true;
  for_each_directive(text, [&](std::string_view piece) {
    if (!ok) return;
    if (auto error = add(filter, piece)) {
      result.error = *error;
      ok = false;
    }
  });
  if (ok) {
    filter.finish();
    result.filter = std::move(filter);
  }
  return result;
}

LevelFilter LevelFilter::parse_lenient(std::string_view text, std::vector<std::string>& skipped) {
  LevelFilter filter;
  for_each_directive(text, [&](std::string_view piece) {
    if (auto error = add(filter, piece)) skipped.push_back(*error);
  });
  filter.finish();
  return filter;
}

bool LevelFilter::enabled(Level level, std::string_view target) const noexcept {
  int value = static_cast<int>(level);
  if (value < most_verbose_) return false;
  for (const auto& d : targets_) {
    if (target.starts_with(d.target)) return value >= d.max_level;
  }
  return value >= global_.value_or(static_cast<int>(Level::Error));
}

std::string format_log_timestamp(std::chrono::system_clock::time_point now) {
  auto micros = std::chrono::time_point_cast<std::chrono::microseconds>(now);
  auto seconds = std::chrono::time_point_cast<std::chrono::seconds>(micros);
  auto fraction = (micros - seconds).count();
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:06}Z", fmt::gmtime(std::chrono::system_clock::to_time_t(seconds)),
                     fraction);
}

std::string format_utc_date(std::chrono::system_clock::time_point now) {
  return fmt::format("{:%Y-%m-%d}", fmt::gmtime(std::chrono::system_clock::to_time_t(now)));
}

namespace {

// Escapes C0 and C1 control characters and DEL so a value stays on its line and cannot drive the terminal.
void append_escaped(std::string& out, std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Trace: return "\x1b[35m";
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    case Level::Error: return "\x1b[31m";
  }
  return "";
}

}  // namespace

std::string format_text_line(const Record& record, std::chrono::system_clock::time_point now) {
  std::string out;
  out.reserve(128 + record.message.size());
  out += "\x1b[2m";
  out += format_log_timestamp(now);
  out += "\x1b[0m ";
  out += level_colour(record.level);
  out += fmt::format("{:>5}", guardian_core::log::level_name(record.level));
  out += "\x1b[0m \x1b[2m";
  out += record.target;
  out += "\x1b[0m\x1b[2m:\x1b[0m ";
  std::string scratch;
  append_escaped(out, guardian_core::log::cut_to_bound(record.message, scratch));
  for (const auto& field : record.fields) {
    out += " \x1b[3m";
    out += field.name;
    out += "\x1b[0m\x1b[2m=\x1b[0m";
    append_escaped(out, guardian_core::log::cut_to_bound(field.value.to_string(), scratch));
  }
  out += '\n';
  return out;
}

std::string format_json_line(const Record& record, std::chrono::system_clock::time_point now,
                             std::string_view thread_id) {
  nlohmann::ordered_json fields = nlohmann::ordered_json::object();
  std::string scratch;
  fields["message"] = guardian_core::log::cut_to_bound(record.message, scratch);
  for (const auto& field : record.fields) {
    // A field whose name is taken (by the record's own message, say) goes under a name of its own instead of
    // replacing what is there: no text of the record is lost.
    std::string name(field.name);
    if (fields.contains(name)) {
      std::string base = name + "_field";
      name = base;
      for (int n = 2; fields.contains(name); ++n) name = base + std::to_string(n);
    }
    std::visit(
        [&](const auto& v) {
          if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>) {
            fields[name] = guardian_core::log::cut_to_bound(v, scratch);
          } else {
            fields[name] = v;
          }
        },
        field.value.storage());
  }
  nlohmann::ordered_json line;
  line["timestamp"] = format_log_timestamp(now);
  line["level"] = guardian_core::log::level_name(record.level);
  line["fields"] = std::move(fields);
  line["target"] = record.target;
  line["threadId"] = thread_id;
  std::string out = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  out += '\n';
  return out;
}

const std::string& current_thread_id() {
  static std::atomic<unsigned long> next{1};
  thread_local const std::string id = fmt::format("ThreadId({})", next.fetch_add(1));
  return id;
}

namespace {

// The day's file for appending, owner-only (the lines hold requests, incidents and paths). A link or a second
// name planted at the path is replaced, never written through. Close-on-exec, so the gateway and the tools
// never inherit it.
std::FILE* open_daily_file(const fs::path& path) {
  guardian_core::UniqueFd fd = guardian_core::open_own_file(path, O_APPEND, 0600);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) guardian_core::throw_os_error();
  if ((info.st_mode & 077) != 0 && ::fchmod(fd.get(), info.st_mode & 0600) != 0) guardian_core::throw_os_error();
  std::FILE* file = ::fdopen(fd.get(), "a");
  if (file == nullptr) guardian_core::throw_os_error();
  fd.release();
  return file;
}

}  // namespace

DailyFileWriter::DailyFileWriter(fs::path dir, std::string prefix, LogClock clock, size_t capacity,
                                 std::function<void()> tick, WaitWatch watch)
    : dir_(std::move(dir)),
      prefix_(std::move(prefix)),
      clock_(std::move(clock)),
      capacity_(capacity),
      tick_(std::move(tick)),
      watch_(std::move(watch)) {
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
  std::string date = format_utc_date(clock_());
  file_ = open_daily_file(dir_ / fmt::format("{}.{}", prefix_, date));
  file_date_ = date;
  thread_ = std::thread([this] { run(); });
}

DailyFileWriter::~DailyFileWriter() {
  stop();
  if (file_ != nullptr) std::fclose(file_);
}

void DailyFileWriter::open_for(const std::string& date) {
  std::FILE* next = nullptr;
  try {
    next = open_daily_file(dir_ / fmt::format("{}.{}", prefix_, date));
  } catch (const std::exception& e) {
    std::string line = fmt::format("Couldn't create writer for logs: {}\n", guardian_core::error_message(e));
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    return;
  }
  if (file_ != nullptr) std::fclose(file_);
  file_ = next;
  file_date_ = date;
}

bool DailyFileWriter::push(std::string line) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || queue_.size() >= capacity_) return false;
    queue_.push_back(std::move(line));
  }
  wake_.notify_one();
  return true;
}

void DailyFileWriter::arm_tick() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || tick_at_) return;
    tick_at_ = std::chrono::steady_clock::now() + kTickDelay;
  }
  wake_.notify_one();
}

void DailyFileWriter::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ && !thread_.joinable()) return;
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void DailyFileWriter::run() {
  ::pthread_setname_np(::pthread_self(), "log-writer");
  std::deque<std::string> batch;
  for (;;) {
    bool tick_due = false;
    {
      std::unique_lock lock(mutex_);
      // Without a tick armed the thread sleeps until a line comes: an idle daemon's writer never wakes.
      while (!stopping_ && queue_.empty()) {
        if (tick_at_ && std::chrono::steady_clock::now() >= *tick_at_) break;
        if (watch_) watch_(tick_at_);
        if (tick_at_) {
          wake_.wait_until(lock, *tick_at_);
        } else {
          wake_.wait(lock);
        }
      }
      if (queue_.empty() && stopping_) return;
      if (tick_at_ && std::chrono::steady_clock::now() >= *tick_at_) {
        tick_due = true;
        tick_at_.reset();
      }
      batch.swap(queue_);
    }
    if (tick_due && tick_) tick_();
    for (auto& line : batch) {
      std::string date = format_utc_date(clock_());
      // Only a later date moves the file; a clock stepping back keeps writing where we are.
      if (date > file_date_) open_for(date);
      if (file_ != nullptr) std::fwrite(line.data(), 1, line.size(), file_);
    }
    if (file_ != nullptr) std::fflush(file_);
    batch.clear();
  }
}

LogGuard::~LogGuard() {
  if (!writer_) return;
  guardian_core::log::flush_held();
  writer_->stop();
}

namespace {

class ProcessLogger final : public guardian_core::log::Logger {
 public:
  ProcessLogger(LevelFilter filter, std::shared_ptr<DailyFileWriter> writer, LogClock clock)
      : filter_(std::move(filter)), writer_(std::move(writer)), clock_(std::move(clock)) {}

  bool enabled(Level level, std::string_view target) const noexcept override {
    return filter_.enabled(level, target);
  }

  void log(const Record& record) noexcept override {
    if (state_.load(std::memory_order_relaxed) == State::Closed) return;
    try {
      auto now = clock_();
      std::string text = format_text_line(record, now);
      std::string json = writer_ ? format_json_line(record, now, current_thread_id()) : std::string();
      // Both layers under one lock, which close takes too: a record is in both or, once closed to its
      // thread, in neither, and none follows the last line in either.
      std::lock_guard lock(mutex_);
      if (!admits_caller()) return;
      (void)!::write(STDERR_FILENO, text.data(), text.size());
      if (writer_) writer_->push(std::move(json));
    } catch (...) {
      // A record that cannot be formatted is lost; logging goes on.
    }
  }

  void held_back() noexcept override {
    if (!writer_) return;
    try {
      writer_->arm_tick();
    } catch (...) {
      // Out of resources: the count goes out with the place's next line, or at the end.
    }
  }

  void close(bool all) noexcept override {
    std::lock_guard lock(mutex_);
    keeper_ = all ? std::thread::id() : std::this_thread::get_id();
    state_.store(all ? State::Closed : State::KeptForOne, std::memory_order_relaxed);
  }

 private:
  enum class State { Open, KeptForOne, Closed };

  // REQUIRES: mutex_ held. Whether the calling thread's records are still taken.
  bool admits_caller() const noexcept {
    const State state = state_.load(std::memory_order_relaxed);
    return state == State::Open || (state == State::KeptForOne && keeper_ == std::this_thread::get_id());
  }

  LevelFilter filter_;
  std::shared_ptr<DailyFileWriter> writer_;
  LogClock clock_;
  std::mutex mutex_;
  std::atomic<State> state_{State::Open};  // changed under mutex_; read without it only to drop early
  std::thread::id keeper_;                 // under mutex_: the thread that closed it to the others
};

}  // namespace

std::unique_ptr<guardian_core::log::Logger> make_process_logger(LevelFilter filter,
                                                                 std::shared_ptr<DailyFileWriter> writer,
                                                                 LogClock clock) {
  if (!clock) clock = [] { return std::chrono::system_clock::now(); };
  return std::make_unique<ProcessLogger>(std::move(filter), std::move(writer), std::move(clock));
}

LogGuard init_logging(std::string_view level_text, LogClock clock) {
  if (!clock) clock = [] { return std::chrono::system_clock::now(); };
  fs::path dir = resolve_log_dir(Config{});
  // Always the default folder, never a `log_dir` of the user's: ours to keep owner-only.
  guardian_core::create_owner_only_dir(dir);
  // The writer's thread also writes, a quarter of a second after a place began holding lines back, the counts
  // of what places logging in a burst held back, so that a burst followed by quiet is not left uncounted.
  auto writer = std::make_shared<DailyFileWriter>(dir, "daemon", clock, DailyFileWriter::kQueueCapacity,
                                                  [] { guardian_core::log::flush_held(); });

  std::optional<LevelFilter> filter;
  if (const char* env = std::getenv("BRIVANE_LOG"); env != nullptr) {
    auto parsed = LevelFilter::parse(env);
    if (parsed.filter) filter = std::move(parsed.filter);
  }
  if (!filter) {
    std::vector<std::string> skipped;
    filter = LevelFilter::parse_lenient(level_text, skipped);
    for (const auto& reason : skipped) {
      std::string line = fmt::format("warning: ignoring log directive {}\n", reason);
      (void)!::write(STDERR_FILENO, line.data(), line.size());
    }
  }
  // Installed loggers live for the rest of the process: a worker thread may still be logging while the command
  // ends, so the record is only ever dropped, never touched after free.
  guardian_core::log::install(make_process_logger(std::move(*filter), writer, std::move(clock)).release());
  return LogGuard(std::move(writer));
}

}  // namespace brivane
