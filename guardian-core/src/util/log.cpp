#include "guardian_core/util/log.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

namespace guardian_core::log {

namespace {
std::atomic<Logger*> g_logger{nullptr};
// Counts installs, so that rate limits start afresh with a new logger.
std::atomic<std::uint64_t> g_generation{1};
}  // namespace

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

std::string Value::to_string() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? "true" : "false";
        } else {
          return fmt::format("{}", v);
        }
      },
      v_);
}

void install(Logger* logger) noexcept {
  g_logger.store(logger, std::memory_order_release);
  g_generation.fetch_add(1, std::memory_order_acq_rel);
  // Nothing is held under the new logger yet: the first place to hold a record back tells it.
  detail::held_since_flush.store(false);
}

Logger* installed() noexcept { return g_logger.load(std::memory_order_acquire); }

void dispatch(Level level, std::string_view target, std::string_view message,
              std::initializer_list<Field> fields) noexcept {
  if (Logger* logger = installed()) {
    logger->log(Record{level, target, message, std::span<const Field>(fields.begin(), fields.size())});
  }
}

void dispatch_counted(Level level, std::string_view target, std::string_view message, std::uint64_t suppressed,
                      std::initializer_list<Field> fields) noexcept {
  if (suppressed == 0) {
    dispatch(level, target, message, fields);
    return;
  }
  Logger* logger = installed();
  if (logger == nullptr) return;
  try {
    std::vector<Field> all(fields.begin(), fields.end());
    all.push_back(Field{"suppressed", Value(suppressed)});
    logger->log(Record{level, target, message, std::span<const Field>(all)});
  } catch (...) {
    // Out of memory for the copy: the record is lost, logging goes on.
  }
}

std::string_view cut_to_bound(std::string_view text, std::string& scratch) {
  if (text.size() <= kMaxValueBytes) return text;
  scratch = cut_head(text, text.size());
  return scratch;
}

std::string cut_head(std::string_view head, std::size_t whole) {
  std::string mark = fmt::format("\u2026[cut, {} bytes]", whole);
  std::size_t end = std::min(head.size(), kMaxValueBytes - mark.size());
  // head[end] is the first byte left out: when it continues a UTF-8 sequence, that whole sequence goes.
  if (end < head.size()) {
    for (int step = 0; step < 3 && end > 0 && (static_cast<unsigned char>(head[end]) & 0xc0) == 0x80; ++step) --end;
  }
  std::string cut;
  cut.reserve(end + mark.size());
  cut.append(head.substr(0, end));
  cut += mark;
  return cut;
}

bool RateLimit::current() noexcept {
  const std::uint64_t generation = g_generation.load(std::memory_order_acquire);
  if (generation_.load(std::memory_order_acquire) == generation) return true;
  generation_.store(generation, std::memory_order_release);
  window_.store(0, std::memory_order_release);
  written_.store(0, std::memory_order_release);
  held_.store(0, std::memory_order_release);
  return false;
}

bool RateLimit::admit(Clock::time_point now, std::uint64_t& suppressed) noexcept {
  current();
  const Clock::rep stamp = std::max<Clock::rep>(now.time_since_epoch().count(), 1);
  Clock::rep window = window_.load(std::memory_order_acquire);
  // Of several threads at once, only the one that moves the window on opens it; the others count in it.
  if ((window == 0 || stamp - window >= interval_.count()) &&
      window_.compare_exchange_strong(window, stamp, std::memory_order_acq_rel)) {
    written_.store(1, std::memory_order_release);
  } else if (written_.fetch_add(1, std::memory_order_acq_rel) >= burst_) {
    // Sequentially consistent, as is the look at held_since_flush that follows it: flush_held clears the flag
    // before it takes the counts, so a count it does not see is followed by a look that sees the flag cleared.
    held_.fetch_add(1);
    return false;
  }
  if (held_.load(std::memory_order_acquire) != 0) suppressed = held_.exchange(0, std::memory_order_acq_rel);
  return true;
}

std::uint64_t RateLimit::take_held() noexcept {
  // A limit that starts afresh here had nothing held under the logger now installed.
  if (!current()) return 0;
  return held_.exchange(0);
}

struct Site::Identity {
  Level level;
  std::string target;
  std::string message;
};

namespace {
// Every place that has ever held a record back, newest first. Places are statics that are never destroyed, so
// the list is only ever added to.
std::atomic<Site*> g_listed_sites{nullptr};
}  // namespace

void Site::enlist(Level level, std::string_view target, std::string_view message) noexcept {
  if (listed_.exchange(true, std::memory_order_acq_rel)) return;
  try {
    // Kept for as long as the place, which is to the end of the process.
    identity_ = new Identity{level, std::string(target), std::string(message)};
  } catch (...) {
    return;  // out of memory: the count still goes out with the place's next line
  }
  // Sequentially consistent, as flush_held's look at the list: a place listed before it looked at
  // held_since_flush is on the list flush_held walks after clearing that flag.
  next_ = g_listed_sites.load();
  while (!g_listed_sites.compare_exchange_weak(next_, this)) {
  }
}

void detail::tell_held_back() noexcept {
  if (held_since_flush.exchange(true)) return;
  if (Logger* logger = installed()) logger->held_back();
}

void flush_held() noexcept {
  // Cleared first: a record held back from here on tells the logger again, and one held back before is
  // counted below.
  detail::held_since_flush.store(false);
  for (Site* site = g_listed_sites.load(); site != nullptr; site = site->next_) {
    const std::uint64_t held = site->limit_.take_held();
    if (held == 0) continue;
    const Site::Identity& about = *site->identity_;
    if (enabled(about.level, about.target)) dispatch_counted(about.level, about.target, about.message, held, {});
  }
}

void write_last(Level level, std::string_view target, std::string_view message) noexcept {
  Logger* logger = installed();
  if (logger == nullptr) return;
  logger->close(/*all=*/false);
  flush_held();
  if (enabled(level, target)) dispatch(level, target, message, {});
  logger->close(/*all=*/true);
}

}  // namespace guardian_core::log
