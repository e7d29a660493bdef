/*
 * Tests the launchd registration code: the names and paths it derives, the exact property list it
 * renders, and the install, status and uninstall flows. These run against a fake launchctl that
 * records every call and can be told to fail. Each test runs under a temporary home, so every path
 * derived from the home lands inside it. Install is expected to copy the running executable, write
 * the property list, then call bootout, bootstrap, enable and kickstart in that order. Status
 * depends on whether the property list exists and on what launchctl print reports.
 */
#include <gtest/gtest.h>

#include "chain_of.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "host/daemon_config.hpp"
#include "guardian_core/util/error.hpp"
#include "guardian_core/util/fs.hpp"
#include "launchctl_fake.hpp"
#include "host/launchd.hpp"
#include "log_capture.hpp"
#include "temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace launchd = brivane::launchd;
using Calls = std::vector<std::vector<std::string>>;

// The GUI domain is keyed by the effective UID in decimal, so UID 501 gives "gui/501".
std::string uid_text() { return std::to_string(::geteuid()); }

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Masking with 07777 drops the file-type bits, so a regular rwxr-xr-x file compares equal to
  // 0755. A failed stat is recorded as a test failure but still returns the zeroed mode.
  return st.st_mode & 07777;
}

// A throwaway home with the stand-in launchctl first on PATH.
struct Registration : testing::Test {
  testing_support::TempHome home;
  // Members initialise in declaration order, so the fake is built after the home whose path it
  // needs.
  testing_support::LaunchctlFake launchctl{home.path()};
  testing_support::LogCapture logs;
  // Default-constructed; tests change fields before calling install_error, which reads this
  // object.
  brivane::Config config;

  // Must agree with launchd::plist_path() under the temporary home, as the names test checks.
  fs::path plist() const { return home.path() / "Library" / "LaunchAgents" / "dev.brivane.daemon.plist"; }
  fs::path copy() const { return home.base_dir() / "daemon" / "brivane-daemon"; }
  std::string target() const { return "gui/" + uid_text() + "/dev.brivane.daemon"; }

  // The messages and chain of what `install_service` throws, or empty when it succeeds.
  std::vector<std::string> install_error() {
    // The lambda captures by reference, so any config change a test makes before this call is what
    // install sees.
    return testing_support::chain_of([&] { launchd::install_service(config); });
  }
};

// The temporary home is created first, so the home-based paths resolve inside it.
TEST(LaunchdNames, FollowTheEffectiveUserAndHome) {
  testing_support::TempHome home;
  EXPECT_EQ(launchd::launchd_domain(), "gui/" + uid_text());
  EXPECT_EQ(launchd::service_target(), "gui/" + uid_text() + "/dev.brivane.daemon");
  EXPECT_EQ(launchd::plist_path(), home.path() / "Library/LaunchAgents/dev.brivane.daemon.plist");
  EXPECT_EQ(launchd::executable_copy_path(), home.base_dir() / "daemon/brivane-daemon");
}

TEST(RenderPlist, WritesTheFixedLayout) {
  testing_support::TempHome home;
  brivane::Config config;
  // The log folder used when the config sets no log_dir of its own.
  const std::string logs = (home.path() / "Library/Logs/Brivane").string();
  const std::string expected =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "    <key>Label</key>\n"
      "    <string>dev.brivane.daemon</string>\n"
      "\n"
      "    <key>ProgramArguments</key>\n"
      "    <array>\n"
      "        <string>/opt/x/brivane-daemon</string>\n"
      "        <string>run</string>\n"
      "        <string>--foreground</string>\n"
      "    </array>\n"
      "\n"
      "    <key>RunAtLoad</key>\n"
      "    <true/>\n"
      "\n"
      "    <key>KeepAlive</key>\n"
      "    <true/>\n"
      "\n"
      "    <key>ThrottleInterval</key>\n"
      "    <integer>10</integer>\n"
      "\n"
      "    <key>StandardOutPath</key>\n"
      "    <string>" + logs + "/daemon-launchd-stdout.log</string>\n"
      "\n"
      "    <key>StandardErrorPath</key>\n"
      "    <string>" + logs + "/daemon-launchd-stderr.log</string>\n"
      "\n"
      "    <key>EnvironmentVariables</key>\n"
      "    <dict>\n"
      "        <key>PATH</key>\n"
      "        <string>/usr/local/bin:/usr/bin:/bin:/opt/homebrew/bin</string>\n"
      "    </dict>\n"
      "\n"
      "    <key>ProcessType</key>\n"
      "    <string>Background</string>\n"
      "\n"
      "    <key>SoftResourceLimits</key>\n"
      "    <dict>\n"
      "        <key>NumberOfFiles</key>\n"
      "        <integer>8192</integer>\n"
      "    </dict>\n"
      "</dict>\n"
      "</plist>";
  // This is an exact comparison, so any change to key order, indentation or blank lines fails the
  // test. A default config gives RunAtLoad true.
  EXPECT_EQ(launchd::render_plist("/opt/x/brivane-daemon", config), expected);
}

TEST(RenderPlist, TakesAutoStartAndLogDirFromTheConfigAndEscapesMarkup) {
  testing_support::TempHome home;
  brivane::Config config;
  // Only RunAtLoad follows auto_start; the check below shows KeepAlive stays true.
  config.auto_start = false;
  config.log_dir = "/var/log/a&b <c>/";  // used as given: the trailing slash stays
  std::string text = launchd::render_plist("/Users/me/Tom & Jerry/<bin>/brivane-daemon", config);
  EXPECT_NE(text.find("    <key>RunAtLoad</key>\n    <false/>\n"), std::string::npos);
  EXPECT_NE(text.find("    <key>KeepAlive</key>\n    <true/>\n"), std::string::npos);
  // Escaping applies to the executable path as well as the log directory: &, < and > become
  // entities.
  EXPECT_NE(text.find("<string>/Users/me/Tom &amp; Jerry/&lt;bin&gt;/brivane-daemon</string>"), std::string::npos);
  EXPECT_NE(text.find("<string>/var/log/a&amp;b &lt;c&gt;//daemon-launchd-stdout.log</string>"), std::string::npos);
  EXPECT_NE(text.find("<string>/var/log/a&amp;b &lt;c&gt;//daemon-launchd-stderr.log</string>"), std::string::npos);
}

// An executable, which may well be larger than the files the program reads.
std::string read_executable(const fs::path& path) { return guardian_core::read_file(path, std::size_t{1} << 30); }

TEST_F(Registration, InstallCopiesWritesAndStartsTheService) {
  // The folder name contains a space, and the install must create it, as the check below shows.
  config.log_dir = home.path() / "custom logs";
  // ASSERT stops the test here, so later checks never read files left by a failed install.
  ASSERT_EQ(install_error(), std::vector<std::string>{});

  // The copy is this very executable, runnable by launchd.
  EXPECT_EQ(read_executable(copy()), read_executable("/proc/self/exe"));
  EXPECT_EQ(mode_of(copy()), 0755u);
  // The expected text is rendered from the copy's path, so ProgramArguments must name the copy,
  // not the test binary.
  EXPECT_EQ(guardian_core::read_file(plist()), launchd::render_plist(copy(), config));
  EXPECT_TRUE(fs::is_directory(home.path() / "custom logs"));

  const std::string domain = "gui/" + uid_text();
  // bootout runs first to clear any earlier registration. Its failure is ignored, as a later test
  // shows.
  EXPECT_EQ(launchctl.calls(), (Calls{{"bootout", domain, plist().string()},
                                      {"bootstrap", domain, plist().string()},
                                      {"enable", target()},
                                      {"kickstart", "-k", target()}}));
  EXPECT_EQ(launchd::service_status(), "registered, running");

  bool plist_logged = false;
  // The plist record must carry the launchd target and the written path as a field.
  for (const auto& r : logs.records()) {
    if (r.message == "Plist written") {
      plist_logged = true;
      EXPECT_EQ(r.target, "brivane_daemon::launchd");
      EXPECT_EQ(r.field("path"), plist().string());
    }
  }
  EXPECT_TRUE(plist_logged);
  EXPECT_TRUE(logs.contains("Service registered with launchd"));
}

TEST_F(Registration, InstallAgainReplacesTheEarlierRegistration) {
  ASSERT_EQ(install_error(), std::vector<std::string>{});
  // A stale copy and property list from another build are replaced, not kept.
  guardian_core::write_file_atomic(copy(), "old build", 0700);
  guardian_core::write_file_atomic(plist(), "<plist/>", 0644);
  config.auto_start = false;
  ASSERT_EQ(install_error(), std::vector<std::string>{});
  EXPECT_EQ(read_executable(copy()), read_executable("/proc/self/exe"));
  EXPECT_EQ(mode_of(copy()), 0755u);
  EXPECT_EQ(guardian_core::read_file(plist()), launchd::render_plist(copy(), config));
  // Two installs of four launchctl calls each make 8.
  EXPECT_EQ(launchctl.calls().size(), 8u);
  EXPECT_EQ(launchd::service_status(), "registered, running");
}

TEST_F(Registration, LaunchctlFailuresEndTheInstallWithTheirStandardError) {
  struct Case {
    std::string subcommand;
    std::string stderr_text;
    std::string message;
    std::size_t calls;
  };
  const Case cases[] = {
      {"bootstrap", "Bootstrap failed: 5: Input/output error\n",
       "launchctl bootstrap failed: Bootstrap failed: 5: Input/output error\n", 2},
      {"kickstart", "Could not find service\n", "launchctl kickstart failed: Could not find service\n", 4},
      // Not valid UTF-8: replaced, not refused.
      {"bootstrap", "bad \xff byte", "launchctl bootstrap failed: bad \xEF\xBF\xBD byte", 2},
  };
  for (const auto& c : cases) {
    testing_support::TempHome case_home;
    // The fake built last takes over PATH, so its call count, not the fixture's, measures this
    // case.
    testing_support::LaunchctlFake fake(case_home.path());
    // Only stderr reaches the message, trailing newline included; the exit code 5 alone makes the
    // call fail.
    fake.answer(c.subcommand, 5, "ignored on stdout", c.stderr_text);
    EXPECT_EQ(install_error(), std::vector<std::string>{c.message}) << c.subcommand;
    // Nothing is rolled back.
    EXPECT_TRUE(fs::exists(launchd::plist_path())) << c.subcommand;
    EXPECT_TRUE(fs::exists(launchd::executable_copy_path())) << c.subcommand;
    // The count shows where install stopped: bootstrap is call 2 and kickstart call 4.
    EXPECT_EQ(fake.calls().size(), c.calls) << c.subcommand;
  }
}

TEST_F(Registration, IgnoresFailuresOfBootoutAndEnable) {
  // Nonzero exits from bootout and enable still end in success, so a first install works with
  // nothing to boot out.
  launchctl.answer("bootout", 3, "", "Boot-out failed: 3: No such process\n");
  launchctl.answer("enable", 1, "", "nope\n");
  EXPECT_EQ(install_error(), std::vector<std::string>{});
}

TEST_F(Registration, WithoutLaunchctlTheBootstrapCannotRun) {
  // PATH now names only the home folder, so spawning launchctl fails.
  testing_support::LaunchctlFake::set_path(home.path().string());  // a PATH holding no launchctl
  EXPECT_EQ(install_error(),
            (std::vector<std::string>{"Failed to run launchctl bootstrap", "No such file or directory (os error 2)"}));
  // The property list is written before launchctl is tried.
  EXPECT_TRUE(fs::exists(plist()));
  EXPECT_EQ(launchd::service_status(), "registered but launchctl cannot find it");
}

TEST_F(Registration, ACopyThatCannotBeReplacedIsReported) {
  // A directory at the copy's path blocks the replacement.
  fs::create_directories(copy() / "in the way");
  auto chain = install_error();
  ASSERT_EQ(chain.size(), 2u);
  // The source is named by the resolved target of /proc/self/exe, not by the link itself.
  EXPECT_EQ(chain[0], "Cannot copy daemon binary from " + fs::read_symlink("/proc/self/exe").string() + " to " +
                          copy().string());
  EXPECT_FALSE(fs::exists(plist()));  // stopped before the property list
  // No temporary copy is left behind.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(copy().parent_path())) ++entries;
  // Only the blocking directory remains in the daemon folder.
  EXPECT_EQ(entries, 1u);
}

TEST_F(Registration, StatusReadsLaunchctlPrint) {
  EXPECT_EQ(launchd::service_status(), "not registered");
  EXPECT_EQ(launchctl.calls(), Calls{});  // without a property list launchctl is not asked

  guardian_core::create_dirs(plist().parent_path());
  // An empty file is enough, since status only checks that the property list exists before asking
  // launchctl.
  guardian_core::write_file_atomic(plist(), "", 0644);
  struct Case {
    int exit_code;
    std::string stdout_text;
    std::string state;
  };
  // A pid entry marks the service running here: "waiting" with a pid counts, "not running" without
  // one does not. A nonzero exit from print overrides whatever stdout says.
  const Case cases[] = {
      {0, "gui/501/dev.brivane.daemon = {\n\tstate = running\n\tpid = 77\n}\n", "registered, running"},
      {0, "\tstate = waiting\n\tpid = 77\n", "registered, running"},
      {0, "\tstate = not running\n\tlast exit code = 1\n", "registered, not running"},
      {0, "", "registered, not running"},
      {0, "\xff\xfe pid = 3", "registered, running"},
      {113, "state = running\n", "registered but launchctl cannot find it"},
  };
  for (const auto& c : cases) {
    launchctl.answer("print", c.exit_code, c.stdout_text);
    EXPECT_EQ(launchd::service_status(), c.state) << c.stdout_text;
    // Each query runs print with the full service target.
    EXPECT_EQ(launchctl.calls().back(), (std::vector<std::string>{"print", target()}));
  }
}

TEST_F(Registration, UninstallBootsOutAndDeletesOnlyThePropertyList) {
  ASSERT_EQ(install_error(), std::vector<std::string>{});
  std::ostringstream out;
  launchd::uninstall_service(out);
  EXPECT_EQ(out.str(), "✅ Service disabled — daemon will not auto-start\n");
  EXPECT_FALSE(fs::exists(plist()));
  // Uninstall keeps the executable copy; only the property list is deleted.
  EXPECT_TRUE(fs::exists(copy()));
  Calls calls = launchctl.calls();
  // The install's four calls, then disable and bootout.
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[4], (std::vector<std::string>{"disable", target()}));
  EXPECT_EQ(calls[5], (std::vector<std::string>{"bootout", "gui/" + uid_text(), plist().string()}));
  EXPECT_TRUE(logs.contains("Service unregistered from launchd"));
  EXPECT_EQ(launchd::service_status(), "not registered");

  // Nothing left to unregister: said so, nothing run, same confirmation.
  std::ostringstream again;
  // With no property list left, uninstall runs no launchctl call but prints the same line.
  launchd::uninstall_service(again);
  EXPECT_EQ(again.str(), "✅ Service disabled — daemon will not auto-start\n");
  EXPECT_EQ(launchctl.calls().size(), 6u);
  EXPECT_TRUE(logs.contains("No plist found — service was not registered"));
}

TEST_F(Registration, AnInstallAfterUninstallClearsTheDisabledMark) {
  ASSERT_EQ(install_error(), std::vector<std::string>{});
  std::ostringstream out;
  launchd::uninstall_service(out);
  // The fake records the targets that disable has marked.
  EXPECT_EQ(launchctl.state()["disabled"], nlohmann::json::array({target()}));
  // The stand-in, like launchd, refuses to kickstart a disabled service.
  ASSERT_EQ(install_error(), std::vector<std::string>{});
  // The reinstall's enable call clears the mark, which its kickstart needs.
  EXPECT_EQ(launchctl.state()["disabled"], nlohmann::json::array());
}

}  // namespace
