// The one GET /health of the local gateway, shared by the daemon's watchdog, the L1 check, `status` and setup.
// It goes straight to the loopback host (never through a proxy) and reads only the response status.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace guardian_core {

// Turns a host name into numeric addresses ("127.0.0.1", "::1"), blocking the calling thread; throws when the
// name cannot be resolved.
using HostLookup = std::function<std::vector<std::string>(const std::string& host)>;

// The system's resolver (getaddrinfo) for TCP.
std::vector<std::string> system_host_lookup(const std::string& host);

struct HttpProbeOptions {
  // A numeric address ("127.0.0.1") is used as is; a name (the L1 check's "localhost") is looked up first.
  std::string host = "127.0.0.1";
  // Bounds looking the name up, connecting, sending the request and reading the response header, together.
  std::chrono::milliseconds timeout{3'000};
  // How a name is looked up; system_host_lookup when empty. It runs on a thread of its own that the probe
  // stops waiting for at the timeout or when cancelled, since a lookup in progress cannot be interrupted.
  HostLookup lookup{};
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
