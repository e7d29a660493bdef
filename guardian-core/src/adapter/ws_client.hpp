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

// The client task's body; never returns unless the device key cannot be made.
boost::asio::awaitable<void> run_ws_client(GuardianContext context);

}  // namespace guardian_core::adapter
