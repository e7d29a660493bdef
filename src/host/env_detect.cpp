/*
 * Runs the setup checks against the machine and turns each result into a name, a detail and a
 * status. Each check asks `EnvProbes` for what it needs: tool output, a port bind, a gateway probe
 * or an environment change. It then reads the tool text with the small line and field splitters
 * and the `scutil` parser. `run_all_checks` calls the five checks in a fixed order. Only the proxy
 * check changes process state, through `set_env`; a missing tool or failed probe becomes a warning
 * or a fallback detail, never an exception.
 */
#include "host/env_detect.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>


#include "guardian_core/util/text.hpp"
#include "guardian_core/util/log.hpp"
#include "guardian_core/platform/process.hpp"
#include "guardian_core/net/http_probe.hpp"

namespace brivane::env_detect {

namespace {

constexpr std::string_view kEnvDetectTarget = "brivane_daemon::env_detect";
constexpr std::string_view kSpace = " \t\n\r\f\v";

using guardian_core::trim_unicode_space;

// The lines of `text` split at "\n", each without a trailing "\r"; a final newline ends the last line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // With no newline left, `end` is npos, so the rest was taken whole and the loop ends on the
    // emptied view.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
  }
  return lines;
}

// Fields separated by runs of ASCII white space; leading and trailing runs give no empty fields.
std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> fields;
  for (std::size_t pos = text.find_first_not_of(kSpace); pos != std::string_view::npos;
       pos = text.find_first_not_of(kSpace, pos)) {
    std::size_t end = text.find_first_of(kSpace, pos);
    fields.push_back(text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
    pos = end;
    // The npos check cannot wait for the loop header, because `find_first_not_of(kSpace, npos)`
    // would run first.
    if (pos == std::string_view::npos) break;
  }
  return fields;
}

void replace_all(std::string& text, std::string_view what) {
  // The search resumes at the erased spot, so text that joins up after an erase is found again.
  for (std::size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos)) {
    text.erase(pos, what.size());
  }
}

}  // namespace

std::string_view status_icon(EnvCheckStatus status) {
  return status == EnvCheckStatus::Ok ? "✅" : "⚠️ ";
}

std::string format_check_line(const EnvCheck& check) {
  return fmt::format("  {} {}: {}", status_icon(check.status), check.name, check.detail);
}

std::optional<std::string> run_tool(const std::string& program, const std::vector<std::string>& args) {
  try {
    guardian_core::ProcessOutput out = guardian_core::run_command(program, args);
    // A non-zero exit counts as no output at all, even when the tool printed something before
    // failing.
    if (!out.success()) return std::nullopt;
    return guardian_core::utf8_lossy(out.stdout_bytes);
  } catch (const std::exception&) {
    return std::nullopt;  // not installed or not startable: the check reports it like a failed run
  }
}

bool port_is_free(std::uint16_t port) {
  // `UniqueFd` closes the socket on every return, so a successful test listen frees the port again
  // at once.
  guardian_core::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);  // as any listener of ours would bind
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A bind refused for any reason, not only a port in use, reports the port as taken.
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return false;
  return ::listen(fd.get(), 1) == 0;
}

bool gateway_answers(std::uint16_t port) {
  // Setup has nothing else to do meanwhile: one probe run to completion.
  auto status = guardian_core::http_probe_blocking(port, {.host = "127.0.0.1", .timeout = std::chrono::seconds(3)}).status;
  // No status at all (timeout, refused connection) and any status outside 200..299 both count as
  // no gateway.
  return status && *status >= 200 && *status <= 299;
}

EnvProbes system_probes() {
  return EnvProbes{
      .run_tool = run_tool,
      .port_is_free = port_is_free,
      .gateway_answers = gateway_answers,
      .set_env = [](const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); },
  };
}

std::optional<std::string> parse_scutil_value(std::string_view text, std::string_view key) {
  for (std::string_view raw : split_lines(text)) {
    std::string_view line = trim_unicode_space(raw);
    // A line only matches when the key is followed by a colon, so a longer key that shares the
    // prefix is skipped.
    if (!line.starts_with(key)) continue;
    std::string_view rest = line.substr(key.size());
    if (!rest.starts_with(" :") && !rest.starts_with(":")) continue;
    // The first colon found is the one right after the key, which holds as long as the key itself
    // has no colon.
    std::size_t first = line.find(':');
    std::size_t second = line.find(':', first + 1);
    // For "HTTPPort : 8080" the slice between the colons is " 8080", which is then trimmed to
    // "8080".
    std::string_view value =
        line.substr(first + 1, second == std::string_view::npos ? std::string_view::npos : second - first - 1);
    return std::string(trim_unicode_space(value));
  }
  return std::nullopt;
}

EnvCheck check_xcode_clt(const EnvProbes& probes) {
  const std::string name = "Xcode Command Line Tools";
  std::optional<std::string> selected = probes.run_tool("xcode-select", {"-p"});
  if (!selected) {
    LOG_WARN(kEnvDetectTarget, "Xcode CLT not installed");
    return {name, "Not installed — may be needed for native module compilation", EnvCheckStatus::Warning};
  }
  std::string path(trim_unicode_space(*selected));

  std::string version = "unknown";
  // A failed `pkgutil` run leaves the version as "unknown" and the check still passes.
  if (auto info = probes.run_tool("pkgutil", {"--pkg-info", "com.apple.pkg.CLTools_Executables"})) {
    for (std::string_view line : split_lines(*info)) {
      if (!line.starts_with("version:")) continue;
      std::string text(line);
      // The erase removes "version: " wherever it appears in the line, not only at its start.
      replace_all(text, "version: ");
      version = std::string(trim_unicode_space(text));
      break;
    }
  }
  LOG_INFO(kEnvDetectTarget, "Xcode CLT detected", {"path", path}, {"version", version});
  return {name, fmt::format("v{} at {}", version, path), EnvCheckStatus::Ok};
}

EnvCheck check_network_proxy(const EnvProbes& probes) {
  const std::string name = "Network Proxy";
  std::optional<std::string> out = probes.run_tool("scutil", {"--proxy"});
  if (!out) return {name, "Could not detect proxy settings", EnvCheckStatus::Warning};

  // The flags are found by plain substring search over the whole `scutil` output, not through
  // `parse_scutil_value`.
  bool http = out->find("HTTPEnable : 1") != std::string::npos;
  bool https = out->find("HTTPSEnable : 1") != std::string::npos;
  bool socks = out->find("SOCKSEnable : 1") != std::string::npos;
  if (!http && !https && !socks) return {name, "No system proxy configured (direct connection)", EnvCheckStatus::Ok};

  std::vector<std::string> proxies;
  if (http) {
    auto host = parse_scutil_value(*out, "HTTPProxy");
    auto port = parse_scutil_value(*out, "HTTPPort");
    // An HTTP proxy whose host or port cannot be read sets no variables and adds no entry.
    if (host && port) {
      std::string url = fmt::format("http://{}:{}", *host, *port);
      probes.set_env("HTTP_PROXY", url);
      probes.set_env("HTTPS_PROXY", url);
      proxies.push_back("HTTP: " + url);
    }
  }
  if (socks) {
    auto host = parse_scutil_value(*out, "SOCKSProxy");
    auto port = parse_scutil_value(*out, "SOCKSPort");
    if (host && port) proxies.push_back(fmt::format("SOCKS: {}:{}", *host, *port));
  }
  // Set whenever any proxy flag is on, even when no proxy variable was set above.
  probes.set_env("NO_PROXY", "localhost,127.0.0.1,.local");
  LOG_INFO(kEnvDetectTarget, "System proxy detected", {"proxies", nlohmann::json(proxies).dump()});
  return {name, fmt::format("Detected: {}", fmt::join(proxies, ", ")), EnvCheckStatus::Ok};
}

EnvCheck check_port(const EnvProbes& probes, std::uint16_t port) {
  std::string name = fmt::format("Port {}", port);
  if (probes.port_is_free(port)) {
    LOG_INFO(kEnvDetectTarget, "Port available", {"port", port});
    return {name, "Available", EnvCheckStatus::Ok};
  }
  // `lsof -ti` prints one PID per line, so several holders stay newline-separated inside the
  // trimmed detail.
  std::optional<std::string> out = probes.run_tool("lsof", {"-ti", fmt::format(":{}", port)});
  std::string pids = out ? std::string(trim_unicode_space(*out)) : "unknown";
  LOG_WARN(kEnvDetectTarget, "Port in use", {"port", port}, {"pids", pids});
  return {name, fmt::format("In use by PID {} — will auto-select alternate", pids), EnvCheckStatus::Warning};
}

EnvCheck check_disk_space(const EnvProbes& probes) {
  const std::string name = "Disk Space";
  std::optional<std::string> out = probes.run_tool("df", {"-g", "/"});
  if (!out) return {name, "Could not check disk space", EnvCheckStatus::Warning};

  std::vector<std::string_view> lines = split_lines(*out);
  std::optional<std::uint64_t> gigabytes;
  // The second line of `df` output is the filesystem row. Its fourth field is the available amount
  // in gigabyte blocks.
  if (lines.size() >= 2) {
    std::vector<std::string_view> fields = split_whitespace(lines[1]);
    // For the row "/dev/disk1 500 400 100 …", `fields[3]` is "100", giving "100GB available".
    if (fields.size() >= 4) gigabytes = guardian_core::parse_unsigned<std::uint64_t>(fields[3]);
  }
  if (!gigabytes) return {name, "Could not parse, assuming sufficient", EnvCheckStatus::Ok};
  // Only 0 or 1 gigabytes warn. Output that cannot be parsed was already passed as Ok.
  if (*gigabytes > 1) return {name, fmt::format("{}GB available", *gigabytes), EnvCheckStatus::Ok};
  return {name, fmt::format("Only {}GB available (recommend 2GB+)", *gigabytes), EnvCheckStatus::Warning};
}

EnvCheck check_existing_openclaw(const EnvProbes& probes, std::uint16_t port) {
  const std::string name = "Existing OpenClaw";
  // `pgrep` exits non-zero when nothing matches, so having output means a matching process exists.
  bool process_found = probes.run_tool("pgrep", {"-fl", "openclaw"}).has_value();
  // Asked even without a process: a gateway may run under a name pgrep does not match.
  if (probes.gateway_answers(port)) {
    return {name, fmt::format("Found running Gateway on port {} — can be managed by Brivane", port),
            EnvCheckStatus::Ok};
  }
  if (process_found) return {name, "OpenClaw process found but Gateway not responding", EnvCheckStatus::Warning};
  return {name, "No existing instance found — will use Managed Runtime", EnvCheckStatus::Ok};
}

std::vector<EnvCheck> run_all_checks(const EnvProbes& probes) {
  std::vector<EnvCheck> checks;
  checks.push_back(check_xcode_clt(probes));
  checks.push_back(check_network_proxy(probes));
  // The port and OpenClaw checks use `kDefaultGatewayPort` here.
  checks.push_back(check_port(probes));
  checks.push_back(check_disk_space(probes));
  checks.push_back(check_existing_openclaw(probes));
  return checks;
}

}  // namespace brivane::env_detect
