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
  std::size_t end = kMaxValueBytes;
  // text[end] is the first byte left out: when it continues a UTF-8 sequence, that whole sequence goes.
  for (int step = 0; step < 3 && end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80; ++step) --end;
  scratch.assign(text.substr(0, end));
  scratch += fmt::format("\u2026[cut, {} bytes]", text.size());
  return scratch;
}

bool admit(RateLimit& limit, std::uint64_t& suppressed) noexcept {
  Logger* logger = installed();
  if (logger != nullptr && !logger->limits_repeats()) return true;
  return limit.admit(RateLimit::Clock::now(), suppressed);
}

bool RateLimit::admit(Clock::time_point now, std::uint64_t& suppressed) noexcept {
  const std::uint64_t generation = g_generation.load(std::memory_order_acquire);
  if (generation_.load(std::memory_order_acquire) != generation) {
    generation_.store(generation, std::memory_order_release);
    last_.store(0, std::memory_order_release);
    held_.store(0, std::memory_order_release);
  }
  const Clock::rep stamp = std::max<Clock::rep>(now.time_since_epoch().count(), 1);
  Clock::rep last = last_.load(std::memory_order_acquire);
  // Of several threads at once, only the one that moves `last` on writes.
  if ((last != 0 && stamp - last < interval_.count()) ||
      !last_.compare_exchange_strong(last, stamp, std::memory_order_acq_rel)) {
    held_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  suppressed = held_.exchange(0, std::memory_order_acq_rel);
  return true;
}

}  // namespace guardian_core::log
