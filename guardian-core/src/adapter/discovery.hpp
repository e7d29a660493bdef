// Finding the gateway at the adapter's start: a TCP probe of 127.0.0.1 on the configured port and the process
// id of whoever listens there.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace guardian_core::adapter {

// The `lsof` arguments that list only the process LISTENING on `port` (a plain `-i :port` also lists every
// process connected to the port, such as the daemon itself while its health loop probes the gateway; the
// adapter's own probe is closed before `lsof` runs).
std::vector<std::string> lsof_listener_args(std::uint16_t port);

// The process id in `lsof -t` output: decoded as UTF-8 (invalid bytes replaced), trimmed, first line (a
// trailing carriage return removed), a decimal unsigned 32-bit number with an optional leading "+". Nothing
// for empty output or any other first line.
std::optional<std::uint32_t> parse_lsof_pid(std::string_view output);

// Runs `lsof` (through PATH, an argument vector, no shell) and parses its output whatever its exit status.
// Nothing when it cannot be started. Blocks while it runs.
std::optional<std::uint32_t> find_port_pid(std::uint16_t port);

}  // namespace guardian_core::adapter
