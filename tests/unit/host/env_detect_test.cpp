/*
 * Checks the environment checks, each of which takes an EnvProbes bundle and returns an EnvCheck
 * holding a name, a message and a status. FakeMachine answers every tool run from a table and
 * records each run and environment variable set, so the tests can pin down messages, exact command
 * lines and proxy variables. run_all_checks is checked for order and for going on after failures.
 * The last tests call the real run_tool and port_is_free against this machine.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/env_detect.hpp"
#include "guardian_core/platform/process.hpp"
#include "log_capture.hpp"

namespace {

using namespace brivane::env_detect;
using Args = std::vector<std::string>;

constexpr EnvCheckStatus Ok = EnvCheckStatus::Ok;
constexpr EnvCheckStatus Warning = EnvCheckStatus::Warning;

// A machine whose tools answer from a table (a tool absent from it fails), recording every run and every
// environment variable set.
struct FakeMachine {
  // A program that is missing, or mapped to nullopt, fails. A program mapped to a string succeeds,
  // with that string as its output.
  std::map<std::string, std::optional<std::string>> answers;
  bool port_free = true;
  bool gateway = false;
  std::vector<std::pair<std::string, Args>> runs;
  std::vector<std::pair<std::string, std::string>> env;

  // The probes capture `this`, so the FakeMachine must outlive the bundle they return.
  EnvProbes probes() {
    return EnvProbes{
        .run_tool =
            [this](const std::string& program, const Args& args) -> std::optional<std::string> {
          runs.emplace_back(program, args);
          auto it = answers.find(program);
          return it == answers.end() ? std::nullopt : it->second;
        },
        .port_is_free = [this](std::uint16_t) { return port_free; },
        .gateway_answers = [this](std::uint16_t) { return gateway; },
        .set_env = [this](const std::string& name, const std::string& value) { env.emplace_back(name, value); },
    };
  }
};

TEST(EnvCheckLine, IconsAndSpacing) {
  // A line is two spaces, the icon, a space, then "name: message".
  EXPECT_EQ(format_check_line({"Disk Space", "5GB available", Ok}), "  ✅ Disk Space: 5GB available");
  // The warning sign carries its own trailing space, so two spaces stand before the name.
  EXPECT_EQ(format_check_line({"Xcode Command Line Tools", "Not installed — may be needed for native module compilation",
                               Warning}),
            "  \u26a0\ufe0f  Xcode Command Line Tools: Not installed — may be needed for native module compilation");
}

// Only a line whose key equals the asked key matches, with or without a space before the colon.
// The value is trimmed and cut at the next colon, and a missing key gives nullopt.
TEST(ParseScutilValue, Cases) {
  const std::string text =
      "<dictionary> {\n"
      "  HTTPEnable : 1\n"
      "  HTTPPort : 8080\n"
      "  HTTPProxy : proxy.example.com\n"
      "  HTTPSProxy : other.example.com\n"
      "  ExceptionsList:  local  \n"
      "  URL : http://pac.example/x\n"
      "  Empty :\n"
      "}\n";
  struct Case {
    std::string key;
    std::optional<std::string> value;
  };
  for (const Case& c : std::vector<Case>{
           {"HTTPProxy", "proxy.example.com"},  // not confused with the HTTPSProxy line
           {"HTTPSProxy", "other.example.com"},
           {"HTTPPort", "8080"},
           {"ExceptionsList", "local"},  // "key:" without the space
           {"URL", "http"},              // a value with a colon is cut at it
           {"Empty", ""},
           {"HTTP", std::nullopt},  // a prefix of a key is not the key
           {"SOCKSProxy", std::nullopt},
       }) {
    EXPECT_EQ(parse_scutil_value(text, c.key), c.value) << c.key;
  }
}

// The path is xcode-select's trimmed output. The version comes from a line starting with "version:
// " (an indented one is ignored), with every "version: " in it removed and the rest trimmed, so
// "version: 1 version: 2 " gives "1 2". Without such a line, or if pkgutil fails, the version is
// "unknown".
TEST(XcodeCheck, Outcomes) {
  struct Case {
    const char* what;
    std::optional<std::string> select;
    std::optional<std::string> pkgutil;
    EnvCheck expected;
  };
  const std::string name = "Xcode Command Line Tools";
  for (const Case& c : std::vector<Case>{
           {"not installed", std::nullopt, "version: 15.1\n",
            {name, "Not installed — may be needed for native module compilation", Warning}},
           {"installed", "  /Library/Developer/CommandLineTools\n",
            "package-id: com.apple.pkg.CLTools_Executables\nversion: 15.1.0.0.1.1700200546\nvolume: /\n",
            {name, "v15.1.0.0.1.1700200546 at /Library/Developer/CommandLineTools", Ok}},
           {"no version line", "/CLT\n", "package-id: x\n  version: 2\n", {name, "vunknown at /CLT", Ok}},
           {"pkgutil fails", "/CLT\n", std::nullopt, {name, "vunknown at /CLT", Ok}},
           {"every \"version: \" is removed", "/CLT\n", "version: 1 version: 2 \nversion: 9\n",
            {name, "v1 2 at /CLT", Ok}},
       }) {
    FakeMachine machine;
    machine.answers["xcode-select"] = c.select;
    machine.answers["pkgutil"] = c.pkgutil;
    EXPECT_EQ(check_xcode_clt(machine.probes()), c.expected) << c.what;
  }
}

TEST(XcodeCheck, RunsTheToolsWithTheirArgumentsAndLogs) {
  testing_support::LogCapture logs;
  FakeMachine machine;
  machine.answers["xcode-select"] = "/CLT\n";
  machine.answers["pkgutil"] = "version: 3\n";
  check_xcode_clt(machine.probes());
  // Exact command lines: xcode-select -p, then pkgutil --pkg-info for the tools package.
  EXPECT_EQ(machine.runs, (std::vector<std::pair<std::string, Args>>{
                              {"xcode-select", {"-p"}},
                              {"pkgutil", {"--pkg-info", "com.apple.pkg.CLTools_Executables"}},
                          }));
  auto records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].target, "brivane_daemon::env_detect");
  EXPECT_EQ(records[0].message, "Xcode CLT detected");
  EXPECT_EQ(records[0].field("path"), "/CLT");
  EXPECT_EQ(records[0].field("version"), "3");

  logs.clear();
  FakeMachine bare;
  check_xcode_clt(bare.probes());
  // When xcode-select fails, pkgutil is not run and only the "not installed" line is logged.
  EXPECT_EQ(bare.runs.size(), 1u);  // no pkgutil without the tools
  EXPECT_EQ(logs.messages(), std::vector<std::string>{"Xcode CLT not installed"});
}

TEST(ProxyCheck, Outcomes) {
  using Env = std::vector<std::pair<std::string, std::string>>;
  const Env no_proxy_only{{"NO_PROXY", "localhost,127.0.0.1,.local"}};
  struct Case {
    const char* what;
    std::optional<std::string> scutil;
    EnvCheck expected;
    Env env;
  };
  const std::string name = "Network Proxy";
  for (const Case& c : std::vector<Case>{
           {"scutil fails", std::nullopt, {name, "Could not detect proxy settings", Warning}, {}},
           {"nothing on", "<dictionary> {\n  HTTPEnable : 0\n  HTTPProxy : h\n  HTTPPort : 1\n}\n",
            {name, "No system proxy configured (direct connection)", Ok}, {}},
           {"only HTTPS on", "<dictionary> {\n  HTTPSEnable : 1\n  HTTPSPort : 443\n  HTTPSProxy : s.example\n}\n",
            {name, "Detected: ", Ok}, no_proxy_only},
           {"HTTP on", "<dictionary> {\n  HTTPEnable : 1\n  HTTPPort : 3128\n  HTTPProxy : p.example\n}\n",
            {name, "Detected: HTTP: http://p.example:3128", Ok},
            {{"HTTP_PROXY", "http://p.example:3128"},
             {"HTTPS_PROXY", "http://p.example:3128"},
             {"NO_PROXY", "localhost,127.0.0.1,.local"}}},
           {"HTTP on without a port", "  HTTPEnable : 1\n  HTTPProxy : p.example\n", {name, "Detected: ", Ok},
            no_proxy_only},
           {"HTTP and SOCKS on",
            "  HTTPEnable : 1\n  HTTPPort : 8080\n  HTTPProxy : h\n  SOCKSEnable : 1\n  SOCKSPort : 1080\n"
            "  SOCKSProxy : s\n",
            {name, "Detected: HTTP: http://h:8080, SOCKS: s:1080", Ok},
            {{"HTTP_PROXY", "http://h:8080"}, {"HTTPS_PROXY", "http://h:8080"}, {"NO_PROXY", "localhost,127.0.0.1,.local"}}},
           {"SOCKS only", "  SOCKSEnable : 1\n  SOCKSPort : 1080\n  SOCKSProxy : s\n", {name, "Detected: SOCKS: s:1080", Ok},
            no_proxy_only},
           {"other spacing is not on", "  HTTPEnable: 1\n  HTTPProxy : h\n  HTTPPort : 1\n",
            {name, "No system proxy configured (direct connection)", Ok}, {}},
       }) {
    FakeMachine machine;
    machine.answers["scutil"] = c.scutil;
    EXPECT_EQ(check_network_proxy(machine.probes()), c.expected) << c.what;
    EXPECT_EQ(machine.env, c.env) << c.what;
    EXPECT_EQ(machine.runs, (std::vector<std::pair<std::string, Args>>{{"scutil", {"--proxy"}}})) << c.what;
  }
}

TEST(ProxyCheck, LogsTheProxyList) {
  testing_support::LogCapture logs;
  FakeMachine machine;
  machine.answers["scutil"] = "  SOCKSEnable : 1\n  SOCKSPort : 1080\n  SOCKSProxy : s\n";
  check_network_proxy(machine.probes());
  auto records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "System proxy detected");
  // The proxies field holds the listed entries as a JSON array.
  EXPECT_EQ(records[0].field("proxies"), R"(["SOCKS: s:1080"])");
}

// A free port runs no tool. A busy one runs lsof -ti :18789, whose output is trimmed at its ends
// but keeps inner line breaks; a failed lsof gives "unknown".
TEST(PortCheck, Outcomes) {
  struct Case {
    const char* what;
    bool free;
    std::optional<std::string> lsof;
    EnvCheck expected;
  };
  for (const Case& c : std::vector<Case>{
           {"free", true, "123\n", {"Port 18789", "Available", Ok}},
           {"one holder", false, "4242\n", {"Port 18789", "In use by PID 4242 — will auto-select alternate", Warning}},
           {"two holders keep their line break", false, "4242\n4343\n",
            {"Port 18789", "In use by PID 4242\n4343 — will auto-select alternate", Warning}},
           {"lsof fails", false, std::nullopt,
            {"Port 18789", "In use by PID unknown — will auto-select alternate", Warning}},
       }) {
    FakeMachine machine;
    machine.port_free = c.free;
    machine.answers["lsof"] = c.lsof;
    EXPECT_EQ(check_port(machine.probes()), c.expected) << c.what;
    if (!c.free) {
      EXPECT_EQ(machine.runs, (std::vector<std::pair<std::string, Args>>{{"lsof", {"-ti", ":18789"}}})) << c.what;
    } else {
      EXPECT_TRUE(machine.runs.empty()) << c.what;
    }
  }
}

// df -g / is read as the fourth column of the second line, in gigabytes. Below 2 the check warns.
// A missing line, a short line, or a value that is not a number, is negative or overflows yields
// Ok with "assuming sufficient". A leading '+' is accepted.
TEST(DiskCheck, Outcomes) {
  const std::string header = "Filesystem 1G-blocks Used Available Capacity iused ifree %iused Mounted on\n";
  struct Case {
    const char* what;
    std::optional<std::string> df;
    EnvCheck expected;
  };
  const std::string name = "Disk Space";
  for (const Case& c : std::vector<Case>{
           {"df fails", std::nullopt, {name, "Could not check disk space", Warning}},
           {"plenty", header + "/dev/disk1s1  465  200  250  45%  1 2 0%  /\n", {name, "250GB available", Ok}},
           {"2 GB", header + "/dev/disk1s1 10 8 2 80% 1 2 0% /\n", {name, "2GB available", Ok}},
           {"1 GB", header + "/dev/disk1s1 10 9 1 90% 1 2 0% /\n", {name, "Only 1GB available (recommend 2GB+)", Warning}},
           {"0 GB", header + "/dev/disk1s1 10 10 0 100% 1 2 0% /\n",
            {name, "Only 0GB available (recommend 2GB+)", Warning}},
           {"leading plus", header + "/dev/disk1s1 10 5 +5 50% /\n", {name, "5GB available", Ok}},
           {"only a header", header, {name, "Could not parse, assuming sufficient", Ok}},
           {"short line", header + "/dev/disk1s1 10 5\n", {name, "Could not parse, assuming sufficient", Ok}},
           {"not a number", header + "/dev/disk1s1 10 5 5G 50% /\n", {name, "Could not parse, assuming sufficient", Ok}},
           {"negative", header + "/dev/disk1s1 10 5 -5 50% /\n", {name, "Could not parse, assuming sufficient", Ok}},
           {"overflow", header + "/dev/disk1s1 10 5 99999999999999999999 50% /\n",
            {name, "Could not parse, assuming sufficient", Ok}},
       }) {
    FakeMachine machine;
    machine.answers["df"] = c.df;
    EXPECT_EQ(check_disk_space(machine.probes()), c.expected) << c.what;
    EXPECT_EQ(machine.runs, (std::vector<std::pair<std::string, Args>>{{"df", {"-g", "/"}}})) << c.what;
  }
}

// A gateway that answers wins whatever the process search finds. A matching process with a silent
// gateway warns, and neither found is Ok.
TEST(ExistingOpenClawCheck, Outcomes) {
  struct Case {
    bool process;
    bool gateway;
    EnvCheck expected;
  };
  const std::string name = "Existing OpenClaw";
  for (const Case& c : std::vector<Case>{
           {true, true, {name, "Found running Gateway on port 18789 — can be managed by Brivane", Ok}},
           {false, true, {name, "Found running Gateway on port 18789 — can be managed by Brivane", Ok}},
           {true, false, {name, "OpenClaw process found but Gateway not responding", Warning}},
           {false, false, {name, "No existing instance found — will use Managed Runtime", Ok}},
       }) {
    FakeMachine machine;
    // An empty answer still counts as found: success depends on the tool succeeding, not on its
    // output.
    if (c.process) machine.answers["pgrep"] = "";
    machine.gateway = c.gateway;
    EXPECT_EQ(check_existing_openclaw(machine.probes()), c.expected) << c.process << c.gateway;
    // pgrep -fl runs in every case, even when the gateway answers.
    EXPECT_EQ(machine.runs, (std::vector<std::pair<std::string, Args>>{{"pgrep", {"-fl", "openclaw"}}}));
  }
}

// With every tool failing and the port busy, all five checks still return, in the printed order,
// each running its tool once.
TEST(AllChecks, RunInPrintedOrderAndNeverStop) {
  FakeMachine machine;  // every tool fails
  machine.port_free = false;
  std::vector<std::string> names;
  for (const EnvCheck& check : run_all_checks(machine.probes())) names.push_back(check.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Xcode Command Line Tools", "Network Proxy", "Port 18789", "Disk Space",
                                             "Existing OpenClaw"}));
  std::vector<std::string> programs;
  for (const auto& run : machine.runs) programs.push_back(run.first);
  EXPECT_EQ(programs, (std::vector<std::string>{"xcode-select", "scutil", "lsof", "df", "pgrep"}));
}

// The real probes, against this machine.
TEST(SystemProbes, RunToolSucceedsOnlyOnExitZeroAndDecodesLossily) {
  // printf's \377 emits byte 0xFF, which comes back as U+FFFD. A nonzero exit and a missing
  // program both give nullopt.
  EXPECT_EQ(run_tool("printf", {"a\\377b"}), std::optional<std::string>("a\xEF\xBF\xBD" "b"));
  EXPECT_EQ(run_tool("false", {}), std::nullopt);
  EXPECT_EQ(run_tool("brivane-no-such-tool", {}), std::nullopt);
}

TEST(SystemProbes, PortIsFreeSeesAListener) {
  guardian_core::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // addr's port is zero, so bind picks a free loopback port, which getsockname then reads back.
  ASSERT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd.get(), 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::uint16_t port = ntohs(addr.sin_port);

  // A listening socket makes the port busy, and closing it frees the port.
  EXPECT_FALSE(port_is_free(port));
  fd.reset();
  EXPECT_TRUE(port_is_free(port));
  // A second check still sees it free, so the check itself keeps no hold on the port.
  EXPECT_TRUE(port_is_free(port));  // the first check released it
}

}  // namespace
