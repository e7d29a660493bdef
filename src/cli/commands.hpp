// The operator commands `status`, `verify` and `restart-gateway`. None of them talks to the daemon over its
// socket: they read the PID file, the process table, the runtime folder and the gateway's /health directly.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>

#include "host/daemon_config.hpp"

namespace brivane {

// The gateway probe of `status` gives up after this long, so a gateway that accepts and never answers cannot
// hold the command (the daemon's own probe uses the same bound).
inline constexpr std::chrono::milliseconds kStatusProbeTimeout{3'000};

// The `status` report on `out`: daemon, gateway (GET /health on `gateway_port` of `config`), runtime, path and
// launchd lines. Throws only when the launchd state cannot be determined, after the lines before it (whole
// lines only). `launchd_state` stands in for `launchd::service_status` when given.
void show_status(const Config& config, std::ostream& out, std::chrono::milliseconds probe_timeout = kStatusProbeTimeout,
                 const std::function<std::string()>& launchd_state = {});

// "  Gateway: ..." for one probe's outcome: the response status, or none without a response.
std::string gateway_status_line(std::optional<unsigned> status, std::uint16_t port);

// The `verify` command: checks that the active runtime folder holds `manifest.json`, `node`, `openclaw.mjs`,
// `dist/entry.js` and `package.json` (existence only). Returns the exit status: 0 when all are there, else 1.
// Throws when the folder cannot be resolved.
int verify_runtime(const Config& config, std::ostream& out, std::ostream& err);

// The `restart-gateway` command: sends SIGUSR1 to the daemon named by the PID file when it is a live
// brivane-daemon. Every outcome is a line on `out` (sent) or `err` (not); the command's status is always 0.
void send_gateway_restart(std::ostream& out, std::ostream& err);

// An OS error as its POSIX name and description, "EPERM: Operation not permitted".
std::string describe_errno(int errnum);

}  // namespace brivane
