// The one GET /health of the local gateway, shared by the daemon's watchdog, the L1 check, `status` and setup.
// It goes straight to the loopback host (never through a proxy) and reads only the response status.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace guardian_core {

struct HttpProbeOptions {
  // "127.0.0.1" is used as is; any other name (the L1 check's "localhost") is resolved first.
  std::string host = "127.0.0.1";
  // Bounds connecting, sending the request and reading the response header, together.
  std::chrono::milliseconds timeout{3'000};
};

// One probe's outcome: the response status, or the transport error text when there was no response.
struct HttpProbeResult {
  std::optional<unsigned> status;
  std::string error;
};

// GET http://{host}:{port}/health. Cancellation of the calling coroutine propagates as operation_aborted;
// every other failure is a result without status.
boost::asio::awaitable<HttpProbeResult> http_probe(std::uint16_t port, HttpProbeOptions options = {});

// The same probe run to completion on a private I/O context, for commands that have nothing else to do
// meanwhile. A probe that cannot even be set up is a result without status.
HttpProbeResult http_probe_blocking(std::uint16_t port, HttpProbeOptions options = {});

}  // namespace guardian_core
