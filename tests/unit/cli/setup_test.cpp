/*
 * Runs the setup command against fake environment probes and a counting service installer, then
 * checks the exact text written to out and err, the return status and how often the installer ran.
 * Each test sets config.active_version and usually creates the matching runtime folder under the
 * temporary home before calling run. The probes record every program the detection step asks for
 * and answer as a bare machine would: every tool fails, the port is free and no gateway replies.
 * Expected output is built from the shared pieces below, so the tests check the order of the
 * sections as well as their text.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/daemon_config.hpp"
#include "host/env_detect.hpp"
#include "guardian_core/util/error.hpp"
#include "log_capture.hpp"
#include "cli/setup.hpp"
#include "temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using brivane::env_detect::EnvProbes;

// Pieces of expected standard output, joined in the order setup prints them; kDone only appears
// after the installer has returned.
const std::string kBanner = "🦀 Brivane Setup\n\n";
const std::string kDetection = "━━━ Environment Detection ━━━━━━━━━━━━━━━━━━━━━━━━━━━━\n";
const std::string kRegistration = "━━━ Service Registration ━━━━━━━━━━━━━━━━━━━━━━━━━━━━\n";
const std::string kDone =
    "✅ Daemon registered with launchd\n\n"
    "🎉 Setup complete! The daemon will start automatically.\n"
    "   To start now: launchctl start dev.brivane.daemon\n";

struct Setup : testing::Test {
  testing_support::TempHome home;
  testing_support::LogCapture logs;
  brivane::Config config;
  std::ostringstream out;
  std::ostringstream err;
  // Programs the detection step asked to run, in call order; staying empty shows the checks were
  // skipped.
  std::vector<std::string> tools_run;
  // Counted before the injected effect runs, so an installer that throws still counts as called.
  int installs = 0;

  // Every tool fails, the port is free and no gateway answers.
  EnvProbes probes() {
    return EnvProbes{
        .run_tool =
            [this](const std::string& program, const std::vector<std::string>&) -> std::optional<std::string> {
          tools_run.push_back(program);
          return std::nullopt;
        },
        .port_is_free = [](std::uint16_t) { return true; },
        .gateway_answers = [](std::uint16_t) { return false; },
        .set_env = [](const std::string&, const std::string&) {},
    };
  }

  // Wraps an optional side effect in a ServiceInstaller that counts each call; the
  // registration-error test passes an effect that throws.
  brivane::ServiceInstaller installer(std::function<void()> effect = [] {}) {
    return [this, effect](const brivane::Config&) {
      ++installs;
      effect();
    };
  }

  // Setup looks for the runtime at base/runtime/<version>; the returned path is what the success
  // line quotes.
  fs::path make_runtime(const std::string& version) {
    fs::path dir = home.base_dir() / "runtime" / version;
    fs::create_directories(dir);
    return dir;
  }

  // An empty install argument falls back to the counting installer, so a test passes one only to
  // inject a failure.
  int run(bool skip, brivane::ServiceInstaller install = {}) {
    return brivane::run_setup(config, skip, out, err, probes(), install ? install : installer());
  }
};

// With the checks on and every probe failing, detection prints a warning or a check line per item,
// then the runtime line, the registration header and the completion text.
TEST_F(Setup, PrintsTheChecksThenVerifiesAndRegisters) {
  config.active_version = "1.2.0";
  fs::path runtime = make_runtime("1.2.0");

  EXPECT_EQ(run(false), 0);
  EXPECT_EQ(out.str(), kBanner + kDetection +
                           "  \u26a0\ufe0f  Xcode Command Line Tools: Not installed — may be needed for native module "
                           "compilation\n"
                           "  \u26a0\ufe0f  Network Proxy: Could not detect proxy settings\n"
                           "  ✅ Port 18789: Available\n"
                           "  \u26a0\ufe0f  Disk Space: Could not check disk space\n"
                           "  ✅ Existing OpenClaw: No existing instance found — will use Managed Runtime\n"
                           "\n"
                           "✅ Runtime verified at " +
                           runtime.string() + "\n\n" + kRegistration + kDone);
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(installs, 1);
}

TEST_F(Setup, SkippingTheChecksRunsNoToolAndLogsNoCheck) {
  config.active_version = "1.2.0";
  fs::path runtime = make_runtime("1.2.0");

  EXPECT_EQ(run(true), 0);
  EXPECT_EQ(out.str(), kBanner + "✅ Runtime verified at " + runtime.string() + "\n\n" + kRegistration + kDone);
  EXPECT_TRUE(tools_run.empty());
  // No record may carry the detection target, so skipping suppresses the checks' logging too, not
  // only their printed lines.
  for (const auto& record : logs.records()) EXPECT_NE(record.target, "brivane_daemon::env_detect") << record.message;
}

// Here the runtime folder exists but holds no folder named after the active version.
TEST_F(Setup, MissingRuntimeEndsWithStatusOneBeforeRegistering) {
  config.active_version = "latest";
  fs::create_directories(home.base_dir() / "runtime");  // present but empty

  // The failure is a status of 1, not an exception; output stops after the banner, so the runtime
  // is checked before registration starts.
  EXPECT_EQ(run(true), 1);
  fs::path expected = home.base_dir() / "runtime" / "latest";
  EXPECT_EQ(err.str(), "❌ Runtime not found at " + expected.string() +
                           "\n   Run `make build` first to create the runtime package.\n");
  EXPECT_EQ(out.str(), kBanner);
  EXPECT_EQ(installs, 0);
}

// An installer error leaves run_setup as an exception rather than a status, after the registration
// header and before the completion text.
TEST_F(Setup, ARegistrationErrorFailsTheCommandAfterTheHeader) {
  config.active_version = "1.2.0";
  make_runtime("1.2.0");
  auto failing = installer([] { throw guardian_core::Error("Failed to run launchctl bootstrap"); });

  EXPECT_THROW(run(true, failing), guardian_core::Error);
  EXPECT_TRUE(out.str().ends_with(kRegistration)) << out.str();
  EXPECT_EQ(installs, 1);
}

// No runtime folder is created here; a version with a parent step is refused before the installer
// is reached.
TEST_F(Setup, AVersionNameThatLeavesTheRuntimeFolderFailsTheCommand) {
  config.active_version = "../elsewhere";
  EXPECT_ANY_THROW(run(true));
  EXPECT_EQ(installs, 0);
}

}  // namespace
