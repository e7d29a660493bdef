#include "guardian_core/util/log.hpp"

#include <fmt/format.h>

namespace guardian_core::log {

namespace {
std::atomic<Logger*> g_logger{nullptr};
}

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

void install(Logger* logger) noexcept { g_logger.store(logger, std::memory_order_release); }

Logger* installed() noexcept { return g_logger.load(std::memory_order_acquire); }

void dispatch(Level level, std::string_view target, std::string_view message,
              std::initializer_list<Field> fields) noexcept {
  if (Logger* logger = installed()) {
    logger->log(Record{level, target, message, std::span<const Field>(fields.begin(), fields.size())});
  }
}

}  // namespace guardian_core::log
