/*
 * Tests the id generator, whose ids are 36-character version 7 strings: the first 48 bits carry
 * the millisecond clock, and the rest carry a counter that the random source seeds, placed around
 * the version and variant markers. Stand drives an IdGenerator with a clock set by hand and a
 * fixed random byte, so the output of next() and the (millisecond, counter) pair from last_state()
 * can be checked exactly. Other tests build generators with their own clock, random source or
 * starting state, and new_id is checked for shape and for order across threads.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "guardian_core/util/ids.hpp"

namespace {

using guardian_core::IdGenerator;
using guardian_core::new_id;

// A clock the test moves by hand and a random source that hands out a fixed byte, so every bit of an id is known.
struct Stand {
  // This value reappears verbatim as the first twelve hex digits, "01234567-89ab", of the ids that
  // Stand produces.
  std::int64_t now = 0x0123456789ab;
  std::uint8_t fill = 0x00;
  IdGenerator generator{[this] { return now; },
                        [this](std::span<std::uint8_t> out) { std::fill(out.begin(), out.end(), fill); }};
};

// Joins the 8 hex digits before the first dash with the 4 after it, so "01234567-89ac-..." gives
// 0x0123456789ac.
std::uint64_t millis_of(const std::string& id) { return std::stoull(id.substr(0, 8) + id.substr(9, 4), nullptr, 16); }

TEST(NewId, HasTheVersion7Shape) {
  const std::regex shape("^[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  for (int i = 0; i < 200; ++i) {
    std::string id = new_id();
    ASSERT_EQ(id.size(), 36u);
    EXPECT_TRUE(std::regex_match(id, shape)) << id;
  }
}

TEST(NewId, CarriesTheClockAndSpreadsTheCounterAroundTheMarkers) {
  Stand stand;
  stand.fill = 0xff;
  // Seed = 41 one-bits: counter 0x1ffffffffff, top 12 bits 0x7ff, low 30 bits 0x3fffffff.
  EXPECT_EQ(stand.generator.next(), "01234567-89ab-77ff-bfff-ffffffffffff");
  EXPECT_EQ(stand.generator.last_state(), (IdGenerator::State{0x0123456789ab, 0x1ffffffffff}));
  // With a zero fill and a new millisecond, the counter restarts from a zero seed, so every bit
  // outside the markers becomes 0.
  stand.fill = 0x00;
  stand.now += 1;
  EXPECT_EQ(stand.generator.next(), "01234567-89ac-7000-8000-000000000000");
}

// With a zero fill the counter starts at 0 and counts 0 to 9 over the ten ids, because going back
// leaves the stored millisecond in place.
TEST(NewId, IncreasesWithinOneMillisecondAndWhenTheClockGoesBack) {
  Stand stand;
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(stand.generator.next());
  stand.now -= 10'000;  // the clock steps back ten seconds
  for (int i = 0; i < 5; ++i) ids.push_back(stand.generator.next());
  for (size_t i = 1; i < ids.size(); ++i) {
    EXPECT_LT(ids[i - 1], ids[i]);
    EXPECT_EQ(ids[i].substr(0, 13), ids[0].substr(0, 13)) << "stays on the last millisecond";
  }
  EXPECT_EQ(stand.generator.last_state().counter, 9u);
  // This lands one millisecond past the stored value, 0x0123456789ab, so the generator takes the
  // clock again.
  stand.now += 10'001;
  std::string later = stand.generator.next();
  EXPECT_GT(later, ids.back());
  EXPECT_EQ(millis_of(later), 0x0123456789acu);
}

// The state starts two short of 2^42, so the counter is 42 bits wide and (1 << 42) - 1 is its last
// value.
TEST(NewId, CounterOverflowMovesToTheNextMillisecond) {
  std::int64_t now = 1'000;
  IdGenerator generator([&] { return now; }, [](std::span<std::uint8_t> out) { std::fill(out.begin(), out.end(), 0); },
                        IdGenerator::State{1'000, (std::uint64_t{1} << 42) - 2});
  std::string last_in_ms = generator.next();
  EXPECT_EQ(generator.last_state(), (IdGenerator::State{1'000, (std::uint64_t{1} << 42) - 1}));
  // Past the last counter value, the generator moves itself to millisecond 1001 and reseeds to 0,
  // even though the clock still reads 1000.
  std::string overflowed = generator.next();
  EXPECT_EQ(generator.last_state(), (IdGenerator::State{1'001, 0}));
  EXPECT_LT(last_in_ms, overflowed);
  // The clock has caught up with the advanced millisecond: counting continues there.
  now = 1'001;
  EXPECT_LT(overflowed, generator.next());
  EXPECT_EQ(generator.last_state(), (IdGenerator::State{1'001, 1}));
}

// A clock reading of -5 is written as timestamp zero rather than wrapping around to a huge
// unsigned value.
TEST(NewId, ClockBefore1970CountsAsZero) {
  IdGenerator generator([] { return std::int64_t{-5}; },
                        [](std::span<std::uint8_t> out) { std::fill(out.begin(), out.end(), 0); });
  EXPECT_EQ(generator.next().substr(0, 13), "00000000-0000");
}

TEST(NewId, RandomSourceFailureIsAnErrorAndLeavesTheStateAlone) {
  bool fail = false;
  IdGenerator generator([] { return std::int64_t{5}; }, [&](std::span<std::uint8_t> out) {
    if (fail) throw std::runtime_error("no entropy");
    std::fill(out.begin(), out.end(), 0);
  });
  generator.next();
  // The second call stays in millisecond 5, so the expected throw shows that the random source is
  // consulted on every call, not only when the millisecond changes.
  fail = true;
  EXPECT_THROW(generator.next(), std::runtime_error);
  EXPECT_EQ(generator.last_state(), (IdGenerator::State{5, 0}));
}

TEST(NewId, StrictlyIncreasingAcrossThreads) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 2'000;
  std::vector<std::vector<std::string>> made(kThreads);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  // All threads spin on go, so their calls to new_id overlap as much as possible.
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kPerThread; ++i) made[t].push_back(new_id());
    });
  }
  go = true;
  for (auto& thread : threads) thread.join();

  // The per-thread check needs each thread's own ids to be strictly ascending; the set's size
  // equal to 16000 shows that no id repeats across threads.
  std::set<std::string> all;
  for (const auto& ids : made) {
    auto out_of_order = std::adjacent_find(ids.begin(), ids.end(), [](const auto& a, const auto& b) { return a >= b; });
    EXPECT_EQ(out_of_order, ids.end()) << *out_of_order;
    all.insert(ids.begin(), ids.end());
  }
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread));
}

}  // namespace
