// Record identifiers: UUID version 7 (RFC 9562) in lower-case hyphenated text, 36 characters. Ids made by one
// generator are strictly increasing (as text) in creation order, on any thread, even when the clock stands still
// or steps back.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>

namespace guardian_core {

// A fresh identifier from the process-wide generator (system clock, the operating system's secure random
// source). Throws Error when the random source fails.
std::string new_id();

class IdGenerator {
 public:
  // Milliseconds since the Unix epoch; readings before 1970 count as 0.
  using Clock = std::function<std::int64_t()>;
  // Fills the span with secure random bytes; throws on failure.
  using RandomSource = std::function<void(std::span<std::uint8_t>)>;

  // The millisecond and 42-bit counter of the last id made.
  struct State {
    std::uint64_t millis = 0;
    std::uint64_t counter = 0;
    bool operator==(const State&) const = default;
  };

  // `previous` resumes from a known last id (tests use it to reach the counter's limit).
  IdGenerator(Clock clock, RandomSource random, std::optional<State> previous = std::nullopt);

  IdGenerator(const IdGenerator&) = delete;
  IdGenerator& operator=(const IdGenerator&) = delete;

  // Thread-safe.
  std::string next();
  State last_state() const;

  static std::int64_t system_clock_millis();
  // The operating system's secure random source (getentropy).
  static void os_random(std::span<std::uint8_t> out);

 private:
  Clock clock_;
  RandomSource random_;
  mutable std::mutex mutex_;
  std::optional<State> previous_;
};

}  // namespace guardian_core
