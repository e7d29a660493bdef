// The gateway adapter: finds the gateway on the configured port once, records its process and port in the
// adapter state, starts the WebSocket client that signs in and keeps the link, and steps the lifecycle phase
// through Discovering, Connecting and Guarding.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "guardian_core/context/context.hpp"

namespace guardian_core {

// The adapter task's body. Never fails; returns only once the WebSocket client task has ended (which it does
// not in normal operation). Aborting it leaves the client task running.
boost::asio::awaitable<void> run_adapter(GuardianContext context);

}  // namespace guardian_core
