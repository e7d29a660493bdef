/*
 * Captures log records as owned copies under one mutex, so tests can read them from any thread
 * while the code under test logs; the constructor installs the capture as the process logger and
 * the destructor installs none.
 */
#include "log_capture.hpp"

#include <algorithm>

namespace testing_support {

std::string CapturedRecord::field(std::string_view name) const {
  for (const auto& [key, value] : fields) {
    // The first field with that name wins; a later duplicate is never returned.
    if (key == name) return value;
  }
  return {};
}

std::uint64_t lines_accounted_for(const std::vector<CapturedRecord>& records, std::string_view line_field) {
  std::uint64_t total = 0;
  for (const auto& r : records) {
    if (!r.field(line_field).empty()) ++total;
    // For example, three records carrying the field, one of them with suppressed "97", account for
    // 3 + 97 = 100 lines.
    if (const std::string held = r.field("suppressed"); !held.empty()) total += std::stoull(held);
  }
  return total;
}

LogCapture::LogCapture() { guardian_core::log::install(this); }
LogCapture::~LogCapture() { guardian_core::log::install(nullptr); }

void LogCapture::log(const guardian_core::log::Record& record) noexcept {
  // Copied before locking, so the lock covers only the push.
  CapturedRecord copy{record.level, std::string(record.target), std::string(record.message), {}};
  for (const auto& f : record.fields) copy.fields.emplace_back(std::string(f.name), f.value.to_string());
  std::lock_guard lock(mutex_);
  records_.push_back(std::move(copy));
}

void LogCapture::held_back() noexcept {
  std::function<void()> action;
  {
    std::lock_guard lock(mutex_);
    ++held_back_calls_;
    action = held_back_action_;
  }
  // Called after the lock is released, so the action may itself call records() or on_held_back
  // without deadlocking on the non-recursive mutex.
  if (action) action();
}

void LogCapture::on_held_back(std::function<void()> action) {
  std::lock_guard lock(mutex_);
  held_back_action_ = std::move(action);
}

unsigned LogCapture::held_back_calls() const {
  std::lock_guard lock(mutex_);
  return held_back_calls_;
}

std::vector<CapturedRecord> LogCapture::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::vector<std::string> LogCapture::messages() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& r : records_) out.push_back(r.message);
  return out;
}

bool LogCapture::contains(std::string_view message) const {
  std::lock_guard lock(mutex_);
  return std::any_of(records_.begin(), records_.end(), [&](const auto& r) { return r.message == message; });
}

void LogCapture::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

}  // namespace testing_support
