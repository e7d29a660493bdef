// Records every log record in memory so a test can check what a module logged.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "guardian_core/util/log.hpp"

namespace testing_support {

struct CapturedRecord {
  guardian_core::log::Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;

  // The value of a field as text, or "" when absent.
  std::string field(std::string_view name) const;
};

// The lines one place was asked for, as `records` account for them: one for each record that carries
// `line_field` (a field each of those lines has), plus what each "suppressed" field says was held back.
std::uint64_t lines_accounted_for(const std::vector<CapturedRecord>& records, std::string_view line_field);

// Installs itself as the process logger for its lifetime (everything enabled), restoring none afterwards.
// Records reach it through the same limit of each place as they reach the daemon's logger; installing it starts
// every place afresh.
class LogCapture final : public guardian_core::log::Logger {
 public:
  LogCapture();
  ~LogCapture() override;

  bool enabled(guardian_core::log::Level, std::string_view) const noexcept override { return true; }
  void log(const guardian_core::log::Record& record) noexcept override;
  // Calls what on_held_back was given, as the daemon's logger arms its writer.
  void held_back() noexcept override;

  // What to do when a place begins holding records back (Logger::held_back); counts the calls either way.
  void on_held_back(std::function<void()> action);
  unsigned held_back_calls() const;

  std::vector<CapturedRecord> records() const;
  std::vector<std::string> messages() const;
  bool contains(std::string_view message) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<CapturedRecord> records_;
  std::function<void()> held_back_action_;
  unsigned held_back_calls_ = 0;
};

}  // namespace testing_support
