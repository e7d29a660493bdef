"""`brivane-daemon setup [--skip-env-check]` against the stand-in tools and launchctl."""
import json
import subprocess

import pytest

from conftest import DAEMON_BIN
from launchd_support import Launchctl, domain, log_messages, log_record, plist_path, target
from setup_support import HealthServer, SetupTools

BANNER = "🦀 Brivane Setup\n\n"
DETECTION = "━━━ Environment Detection ━━━━━━━━━━━━━━━━━━━━━━━━━━━━\n"
REGISTRATION = "━━━ Service Registration ━━━━━━━━━━━━━━━━━━━━━━━━━━━━\n"
DONE = ("✅ Daemon registered with launchd\n\n"
        "🎉 Setup complete! The daemon will start automatically.\n"
        "   To start now: launchctl start dev.brivane.daemon\n")
WARN = "\u26a0\ufe0f "

PROXY_ON = """<dictionary> {
  ExceptionsList : <array> {
    0 : *.local
  }
  HTTPEnable : 1
  HTTPPort : 3128
  HTTPProxy : proxy.corp.example
  HTTPSEnable : 1
  HTTPSPort : 3129
  HTTPSProxy : other.corp.example
}
"""
NO_PROXY = "<dictionary> {\n  HTTPEnable : 0\n  HTTPSEnable : 0\n}\n"
DF_1GB = ("Filesystem 1G-blocks Used Available Capacity iused ifree %iused  Mounted on\n"
          "/dev/disk3s1s1   460   458   1   100%  1  2  0%   /\n")
DF_80GB = ("Filesystem 1G-blocks Used Available Capacity iused ifree %iused  Mounted on\n"
           "/dev/disk3s1s1   460   380   80   83%  1  2  0%   /\n")


@pytest.fixture
def tools(tmp_path):
    return SetupTools(tmp_path / "tools")


@pytest.fixture
def launchctl(tmp_path):
    return Launchctl(tmp_path / "launchctl")


def run_setup(home, tools, launchctl, *args):
    env = tools.env(home, launchctl)
    return subprocess.run([DAEMON_BIN, "setup", *args], env=env, capture_output=True, text=True, timeout=60)


def make_runtime(home, version="1.4.2"):
    folder = home.base / "runtime" / version
    folder.mkdir(parents=True)
    return folder


def registration_calls(home):
    plist = str(plist_path(home))
    return [["bootout", domain(), plist], ["bootstrap", domain(), plist], ["enable", target()],
            ["kickstart", "-k", target()]]


def test_reports_every_check_then_registers_and_passes_the_proxy_on(home, tools, launchctl):
    runtime = make_runtime(home)
    tools.answer("xcode-select", "/Library/Developer/CommandLineTools\n")
    tools.answer("pkgutil", "package-id: com.apple.pkg.CLTools_Executables\nversion: 15.3.0.0.1.1708646388\n"
                            "volume: /\nlocation: /\n")
    tools.answer("scutil", PROXY_ON)
    tools.answer("lsof", "4242\n4343\n")
    tools.answer("df", DF_1GB)
    # pgrep is not answered: no OpenClaw process. A gateway on the default port that is unwell does not count.
    with HealthServer(503):
        result = run_setup(home, tools, launchctl)

    assert result.returncode == 0, result.stderr
    assert result.stdout == (
        BANNER + DETECTION
        + "  ✅ Xcode Command Line Tools: v15.3.0.0.1.1708646388 at /Library/Developer/CommandLineTools\n"
        + "  ✅ Network Proxy: Detected: HTTP: http://proxy.corp.example:3128\n"
        + f"  {WARN} Port 18789: In use by PID 4242\n4343 — will auto-select alternate\n"
        + f"  {WARN} Disk Space: Only 1GB available (recommend 2GB+)\n"
        + "  ✅ Existing OpenClaw: No existing instance found — will use Managed Runtime\n"
        + "\n"
        + f"✅ Runtime verified at {runtime}\n\n" + REGISTRATION + DONE)

    calls = tools.calls()
    assert [(c["tool"], c["args"]) for c in calls] == [
        ("xcode-select", ["-p"]),
        ("pkgutil", ["--pkg-info", "com.apple.pkg.CLTools_Executables"]),
        ("scutil", ["--proxy"]),
        ("lsof", ["-ti", ":18789"]),
        ("df", ["-g", "/"]),
        ("pgrep", ["-fl", "openclaw"]),
    ]
    # The proxy found by scutil is in force for every tool run after it.
    proxy_env = {"HTTP_PROXY": "http://proxy.corp.example:3128", "HTTPS_PROXY": "http://proxy.corp.example:3128",
                 "NO_PROXY": "localhost,127.0.0.1,.local"}
    assert [c["env"] == proxy_env for c in calls] == [False, False, False, True, True, True]

    assert launchctl.calls() == registration_calls(home)
    assert list(launchctl.loaded()) == [target()]
    assert log_messages(home, "brivane_daemon::env_detect") == [
        "Xcode CLT detected", "System proxy detected", "Port in use"]
    assert log_record(home, "Port in use")["fields"]["pids"] == "4242\n4343"
    assert json.loads(log_record(home, "System proxy detected")["fields"]["proxies"]) == [
        "HTTP: http://proxy.corp.example:3128"]


def test_a_healthy_gateway_and_missing_tools(home, tools, launchctl):
    make_runtime(home)
    tools.answer("scutil", NO_PROXY)
    tools.answer("df", DF_80GB)
    tools.answer("pgrep", "4711 node openclaw gateway\n")
    with HealthServer(200):
        result = run_setup(home, tools, launchctl)

    assert result.returncode == 0, result.stderr
    lines = result.stdout.split(DETECTION)[1].split("\n\n")[0].splitlines()
    assert lines == [
        f"  {WARN} Xcode Command Line Tools: Not installed — may be needed for native module compilation",
        "  ✅ Network Proxy: No system proxy configured (direct connection)",
        f"  {WARN} Port 18789: In use by PID unknown — will auto-select alternate",
        "  ✅ Disk Space: 80GB available",
        "  ✅ Existing OpenClaw: Found running Gateway on port 18789 — can be managed by Brivane",
    ]
    assert all(c["env"] == {"HTTP_PROXY": None, "HTTPS_PROXY": None, "NO_PROXY": None} for c in tools.calls())
    assert launchctl.calls() == registration_calls(home)


def test_every_tool_failing_still_registers(home, tools, launchctl):
    make_runtime(home)
    for tool in ("xcode-select", "scutil", "lsof", "df", "pgrep"):
        tools.answer(tool, "", exit_code=1, stderr="boom\n")
    with HealthServer(503):
        result = run_setup(home, tools, launchctl)

    assert result.returncode == 0, result.stderr
    assert f"  {WARN} Network Proxy: Could not detect proxy settings\n" in result.stdout
    assert f"  {WARN} Disk Space: Could not check disk space\n" in result.stdout
    assert result.stdout.endswith(DONE)
    assert launchctl.calls() == registration_calls(home)


def test_skip_env_check_goes_straight_to_the_runtime(home, tools, launchctl):
    runtime = make_runtime(home)
    result = run_setup(home, tools, launchctl, "--skip-env-check")

    assert result.returncode == 0, result.stderr
    assert result.stdout == BANNER + f"✅ Runtime verified at {runtime}\n\n" + REGISTRATION + DONE
    assert tools.calls() == []
    assert log_messages(home, "brivane_daemon::env_detect") == []
    assert launchctl.calls() == registration_calls(home)


def test_missing_runtime_fails_before_registering(home, tools, launchctl):
    (home.base / "runtime").mkdir(parents=True)
    result = run_setup(home, tools, launchctl, "--skip-env-check")

    assert result.returncode == 1
    assert result.stdout == BANNER
    assert result.stderr.endswith(f"❌ Runtime not found at {home.base / 'runtime' / 'latest'}\n"
                                  "   Run `make build` first to create the runtime package.\n")
    assert launchctl.calls() == []
    assert not plist_path(home).exists()


def test_a_failed_registration_fails_the_command(home, tools, launchctl):
    make_runtime(home)
    launchctl.answer("bootstrap", 5, stderr="Bootstrap failed: 5: Input/output error\n")
    result = run_setup(home, tools, launchctl, "--skip-env-check")

    assert result.returncode == 1
    assert result.stdout.endswith(REGISTRATION)
    assert "Error: " in result.stderr and "Bootstrap failed: 5: Input/output error" in result.stderr
    assert "registered with launchd" not in result.stdout
