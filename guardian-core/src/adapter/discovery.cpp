/*
 * Finds the process listening on a local TCP port by running `lsof` with a bounded wait and
 * reading the first process id it prints.
 */
#include "adapter/discovery.hpp"

#include <chrono>

#include <fmt/format.h>

#include "guardian_core/platform/process.hpp"
#include "guardian_core/util/text.hpp"

namespace guardian_core::adapter {

namespace {

// A stuck `lsof` (a hung network file system, say) must not hold the adapter start for ever.
constexpr std::chrono::seconds kLsofTimeout{30};

}  // namespace

std::vector<std::string> lsof_listener_args(std::uint16_t port) {
  return {"-nP", fmt::format("-iTCP:{}", port), "-sTCP:LISTEN", "-t"};
}

std::optional<std::uint32_t> parse_lsof_pid(std::string_view output) {
  std::string text = utf8_lossy(output);
  std::string_view rest = trim_unicode_space(text);
  // Only the first line counts, so when `lsof -t` lists several ids, the first one is returned.
  std::string_view line = rest.substr(0, rest.find('\n'));
  // A CRLF line ending such as "4242\r" is cut to "4242" before parsing.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return parse_unsigned<std::uint32_t>(line);
}

std::optional<std::uint32_t> find_port_pid(std::uint16_t port) {
  try {
    ProcessOutput out = run_command("lsof", lsof_listener_args(port), kLsofTimeout);
    return parse_lsof_pid(out.stdout_bytes);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace guardian_core::adapter
