// The machine checks that `setup` reports before registering the daemon: developer tools, system proxy, the
// default gateway port, free disk space and an OpenClaw that may already run. They only report; none fails.
// Every probe of the machine goes through `EnvProbes`, so tests can answer for the tools, the port and the
// gateway.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brivane::env_detect {

// The port an OpenClaw gateway listens on when nobody chose another; checked whatever `gateway_port` says.
inline constexpr std::uint16_t kDefaultGatewayPort = 18789;

enum class EnvCheckStatus { Ok, Warning };

struct EnvCheck {
  std::string name;
  std::string detail;
  EnvCheckStatus status = EnvCheckStatus::Ok;

  bool operator==(const EnvCheck&) const = default;
};

// "✅" or "⚠️ " (the warning sign keeps a trailing space).
std::string_view status_icon(EnvCheckStatus status);
// "  {icon} {name}: {detail}" without the newline.
std::string format_check_line(const EnvCheck& check);

// The standard output of a successful run (started, exited normally with status 0) as UTF-8 text with
// ill-formed sequences replaced, or none.
using ToolRunner = std::function<std::optional<std::string>(const std::string& program, const std::vector<std::string>& args)>;

struct EnvProbes {
  // Runs a tool by name through PATH, output captured; never throws.
  ToolRunner run_tool;
  // Whether a TCP listener can be bound to 127.0.0.1:port (released at once).
  std::function<bool(std::uint16_t port)> port_is_free;
  // Whether GET http://127.0.0.1:port/health answers 2xx within 3 s.
  std::function<bool(std::uint16_t port)> gateway_answers;
  // Sets a variable of this process's environment for the rest of the run.
  std::function<void(const std::string& name, const std::string& value)> set_env;
};

// The real machine: `run_tool` below, a real bind, the daemon's own health probe and setenv.
EnvProbes system_probes();

std::optional<std::string> run_tool(const std::string& program, const std::vector<std::string>& args);
bool port_is_free(std::uint16_t port);
bool gateway_answers(std::uint16_t port);

// The value after "key :" or "key:" on the first such line of `scutil`-style text (lines trimmed), up to the
// next colon and trimmed; none when no line has the key.
std::optional<std::string> parse_scutil_value(std::string_view text, std::string_view key);

EnvCheck check_xcode_clt(const EnvProbes& probes);
// Besides reporting, points HTTP_PROXY/HTTPS_PROXY at a configured HTTP proxy and sets NO_PROXY whenever any
// proxy is on, so what setup runs afterwards goes the way the system's own traffic goes.
EnvCheck check_network_proxy(const EnvProbes& probes);
EnvCheck check_port(const EnvProbes& probes, std::uint16_t port = kDefaultGatewayPort);
EnvCheck check_disk_space(const EnvProbes& probes);
EnvCheck check_existing_openclaw(const EnvProbes& probes, std::uint16_t port = kDefaultGatewayPort);

// The five checks, one after another, in the order they are printed.
std::vector<EnvCheck> run_all_checks(const EnvProbes& probes);

}  // namespace brivane::env_detect
