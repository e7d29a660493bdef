/*
 * Generates UUID version 7 text ids: a 48-bit millisecond time, a 42-bit counter laid around the
 * version and variant bits, and 32 random bits. IdGenerator keeps the last state under a mutex so
 * ids from one generator sort in issue order even when the clock stalls or steps back. The clock
 * and random source are injected, a saved State can be passed in to continue a sequence, and
 * new_id shares one generator built on the system clock and getentropy.
 */
#include "guardian_core/util/ids.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <utility>

#include "guardian_core/util/error.hpp"

namespace guardian_core {

namespace {

constexpr std::uint64_t kMillisMask = (std::uint64_t{1} << 48) - 1;
constexpr std::uint64_t kCounterLimit = std::uint64_t{1} << 42;
// A fresh counter leaves its top bit clear, so at least 2^41 ids fit in one millisecond before it runs out.
constexpr std::uint64_t kSeedMask = (std::uint64_t{1} << 41) - 1;

// Fills only the first `bytes` bytes and reads them big-endian, so `bytes` must be at most 8.
std::uint64_t random_u64(const IdGenerator::RandomSource& random, size_t bytes) {
  std::array<std::uint8_t, 8> buffer{};
  random(std::span<std::uint8_t>(buffer.data(), bytes));
  std::uint64_t value = 0;
  for (size_t i = 0; i < bytes; ++i) value = (value << 8) | buffer[i];
  return value;
}

// Lays out 16 bytes as lowercase hex in the 8-4-4-4-12 form, 36 characters.
std::string format_uuid(const std::array<std::uint8_t, 16>& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kHex[bytes[i] >> 4]);
    text.push_back(kHex[bytes[i] & 0x0f]);
  }
  return text;
}

}  // namespace

IdGenerator::IdGenerator(Clock clock, RandomSource random, std::optional<State> previous)
    : clock_(std::move(clock)), random_(std::move(random)), previous_(previous) {}

std::int64_t IdGenerator::system_clock_millis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void IdGenerator::os_random(std::span<std::uint8_t> out) {
  // getentropy serves at most 256 bytes per call; ids never ask for more than 8.
  while (!out.empty()) {
    size_t chunk = out.size() < 256 ? out.size() : 256;
    if (::getentropy(out.data(), chunk) != 0) {
      with_context("Failed to read the system random source", [] { throw_os_error(); });
    }
    out = out.subspan(chunk);
  }
}

std::string IdGenerator::next() {
  std::int64_t reading = clock_();
  // A negative clock reading is treated as 0; larger readings keep only their low 48 bits.
  std::uint64_t now = reading < 0 ? 0 : static_cast<std::uint64_t>(reading) & kMillisMask;

  std::lock_guard lock(mutex_);
  State state;
  // A new millisecond starts the counter at a random seed.
  if (!previous_ || now > previous_->millis) {
    state = {now, random_u64(random_, 6) & kSeedMask};
  } else if (previous_->counter + 1 < kCounterLimit) {
    // Same millisecond, or the clock stepped back: stay on the previous millisecond so order holds.
    state = {previous_->millis, previous_->counter + 1};
  } else {
    // With the counter exhausted, ids move on to the next millisecond ahead of the clock; the mask
    // wraps at 2^48.
    state = {(previous_->millis + 1) & kMillisMask, random_u64(random_, 6) & kSeedMask};
  }
  // The state is stored only after both random reads, so a random source that throws leaves the
  // sequence where it was.
  std::uint64_t tail = random_u64(random_, 4);
  previous_ = state;

  std::array<std::uint8_t, 16> bytes{};
  for (int i = 0; i < 6; ++i) bytes[static_cast<size_t>(i)] = static_cast<std::uint8_t>(state.millis >> (40 - 8 * i));
  // The high 12 counter bits follow the version nibble 7 in bytes 6–7, the low 30 follow variant
  // bits 10 in bytes 8–11. Counter 2^30 gives counter_high 1, so bytes[6] is 0x70 and bytes[7] is
  // 0x01.
  std::uint64_t counter_high = state.counter >> 30;         // 12 bits
  std::uint64_t counter_low = state.counter & 0x3fffffffu;  // 30 bits
  bytes[6] = static_cast<std::uint8_t>(0x70 | (counter_high >> 8));
  bytes[7] = static_cast<std::uint8_t>(counter_high);
  bytes[8] = static_cast<std::uint8_t>(0x80 | (counter_low >> 24));
  bytes[9] = static_cast<std::uint8_t>(counter_low >> 16);
  bytes[10] = static_cast<std::uint8_t>(counter_low >> 8);
  bytes[11] = static_cast<std::uint8_t>(counter_low);
  for (int i = 0; i < 4; ++i) bytes[12 + static_cast<size_t>(i)] = static_cast<std::uint8_t>(tail >> (24 - 8 * i));
  return format_uuid(bytes);
}

IdGenerator::State IdGenerator::last_state() const {
  std::lock_guard lock(mutex_);
  // Before any id has been issued this is a zero State.
  return previous_.value_or(State{});
}

std::string new_id() {
  static IdGenerator generator(&IdGenerator::system_clock_millis, &IdGenerator::os_random);
  return generator.next();
}

}  // namespace guardian_core
