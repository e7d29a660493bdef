// The WebSocket client task: signs in to the gateway as the operator device, synchronises agents, sessions and
// nodes, keeps the link alive and reconnects with an exponential backoff, for as long as the process runs.
#pragma once

#include <chrono>
#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "guardian_core/context/context.hpp"

namespace guardian_core::adapter {

// Limits of one session.
inline constexpr std::chrono::seconds kHandshakeTimeout{10};  // opening, challenge and hello each
inline constexpr std::chrono::seconds kSyncWindow{5};
inline constexpr std::chrono::seconds kResyncPeriod{30};
// Well above the 25 MiB a gateway announces it may send, so no sound frame is refused.
inline constexpr std::size_t kMaxMessageBytes = std::size_t{64} << 20;

// How long past two keep-alive periods a signed-in session waits for anything at all from the gateway (a
// message, a ping or pong, a close) before it takes the link for dead and ends as failed. Only time in which
// the session was ready to read counts, not time it spent storing what arrived.
inline constexpr std::chrono::seconds kSilenceGrace{5};

// The silence that ends a session whose keep-alive period is `tick_ms`: two periods plus kSilenceGrace. A write
// of ours that makes no progress for as long ends it too.
std::chrono::milliseconds silence_limit(std::uint64_t tick_ms) noexcept;

// The wait before the next attempt, without jitter: min(2^attempt s, 60 s).
std::chrono::milliseconds backoff_delay(std::uint32_t attempt) noexcept;

// How a session ended, as far as the next attempt goes: normally (after signing in), failed, or refused by a
// gateway still starting (which named the wait it asks for), which is no failed link.
enum class SessionEnd { Normal, Failed, GatewayStarting };

// What the client does between a session's end and the next attempt.
struct NextAttempt {
  std::chrono::milliseconds wait;  // before jitter
  // A backoff gets the jitter and may be ended by the watchdog's wake; the wait a starting gateway asked for
  // gets neither.
  bool backoff = true;
  std::uint32_t attempt = 0;  // the count the next attempt goes by
};

// After a normal end the count starts over: a wait of backoff_delay(0), then attempt 1. After a failure: a
// wait of backoff_delay(attempt), then attempt + 1 (saturating). After a starting gateway's refusal: the wait
// it asked for (`retry_after`), and the count unchanged, neither stepped nor reset.
NextAttempt next_attempt(std::uint32_t attempt, SessionEnd end, std::chrono::milliseconds retry_after = {}) noexcept;

// Waits `delay` on the caller's executor unless `wake` ends the wait, from any thread, or had been kept for it
// (then the wait does not begin). True when the wake ended it.
boost::asio::awaitable<bool> wakeable_wait(ConnectWake& wake, std::chrono::milliseconds delay);

// The client task's body; never returns unless the device key cannot be made.
boost::asio::awaitable<void> run_ws_client(GuardianContext context);

}  // namespace guardian_core::adapter
