// Waits for a condition that another thread or process brings about, instead of guessing how long it takes.
#pragma once

#include <chrono>
#include <thread>

namespace testing_support {

// Polls `pred` every `step` until it holds or `limit` has passed; returns its last answer. Generous limits
// are cheap: a passing test returns as soon as the condition holds.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20),
                std::chrono::milliseconds step = std::chrono::milliseconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(step);
  }
  return pred();
}

}  // namespace testing_support
