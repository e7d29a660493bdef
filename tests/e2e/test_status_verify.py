"""`status`, `verify` and `restart-gateway` end to end: the real binary against runtime folders, PID files, the
stand-in gateway, the stand-in launchctl and a running daemon."""
import json
import subprocess

import pytest

from gateway_support import (events, free_port, free_port_block, http_status, make_runtime, start_daemon,
                             start_standin, stop_daemon, stop_group, wait_for, write_control)
from launchd_support import Launchctl, log_messages, log_record

TITLE = "Brivane Daemon Status\n" + "─" * 21 + "\n"


@pytest.fixture
def launchctl(home, tmp_path):
    return Launchctl(tmp_path / "launchctl")


def run(home, launchctl, *args):
    return home.run(*args, env=launchctl.env(home))


def write_config(home, **values):
    home.base.mkdir(parents=True, exist_ok=True)
    home.config_path.write_text(json.dumps(values))


def write_pid_file(home, text):
    (home.base / "daemon").mkdir(parents=True, exist_ok=True)
    (home.base / "daemon" / "brivane.pid").write_text(text)


def dead_pid():
    proc = subprocess.Popen(["true"])
    proc.wait()
    return proc.pid


def test_status_with_nothing_running(home, launchctl):
    # A port of its own: other tests run beside this one and may serve the default port 18789.
    port = free_port()
    write_config(home, gateway_port=port)
    result = run(home, launchctl, "status")
    assert result.returncode == 0, result.stderr
    assert result.stdout == (TITLE +
                             "  Daemon:  🔴 not running\n"
                             f"  Gateway: 🔴 not responding (port {port})\n"
                             "  Runtime: vlatest\n"
                             f"  Path:    {home.base / 'runtime' / 'latest'}\n"
                             "  launchd: not registered\n")


def test_status_with_an_unhealthy_gateway_a_stale_pid_file_and_a_registration(home, launchctl):
    runtime = make_runtime(home.base, "1.2.0")
    make_runtime(home.base, "1.10.0-rc")
    port = free_port()
    write_config(home, gateway_port=port)
    write_control(runtime, health=503)
    pid = dead_pid()
    write_pid_file(home, f" {pid}\n")
    assert run(home, launchctl, "service", "enable").returncode == 0
    launchctl.answer("print", 0, stdout="\tstate = not running\n")

    gateway = start_standin(runtime, port)
    try:
        assert wait_for(lambda: events(runtime, "listening"))
        result = run(home, launchctl, "status")
    finally:
        stop_group(gateway)
    assert result.returncode == 0, result.stderr
    assert result.stdout == (TITLE +
                             f"  Daemon:  🔴 stale PID file (PID {pid})\n"
                             f"  Gateway: 🟡 responding but status 503 Service Unavailable (port {port})\n"
                             "  Runtime: vlatest\n"
                             f"  Path:    {home.base / 'runtime' / '1.10.0-rc'}\n"
                             "  launchd: registered, not running\n")
    assert len(events(runtime, "health")) == 1  # one probe, not a loop


def test_status_and_restart_gateway_against_a_running_daemon(home, launchctl):
    runtime = make_runtime(home.base, "1.0.0")
    port = free_port_block()
    write_config(home, gateway_port=port)
    daemon = start_daemon(home, env=launchctl.env(home))
    try:
        assert wait_for(lambda: log_record(home, "Guardian services started") or daemon.poll() is not None,
                        timeout=30)
        assert daemon.poll() is None
        assert wait_for(lambda: http_status(port) == 200)

        result = run(home, launchctl, "status")
        assert result.returncode == 0, result.stderr
        assert f"  Daemon:  🟢 running (PID {daemon.pid})\n" in result.stdout
        assert f"  Gateway: 🟢 healthy (port {port})\n" in result.stdout
        assert f"  Path:    {runtime}\n" in result.stdout

        first = [e["pid"] for e in events(runtime, "start")]
        restart = run(home, launchctl, "restart-gateway")
        assert (restart.returncode, restart.stdout) == (0, f"✅ Restart signal sent to daemon (PID {daemon.pid})\n")
        assert "❌" not in restart.stderr
        # The daemon stops its gateway and starts another one.
        assert wait_for(lambda: len(events(runtime, "start")) > len(first), timeout=40)
        assert events(runtime, "start")[-1]["pid"] not in first
        sent = log_record(home, "Sending SIGUSR1 to running daemon for gateway restart")
        assert sent["fields"]["pid"] == daemon.pid
        assert sent["target"] == "brivane_daemon"
        assert daemon.poll() is None
    finally:
        out, err = stop_daemon(daemon)
    assert daemon.returncode == 0, err


def test_restart_gateway_without_a_live_daemon_reports_and_succeeds(home, launchctl):
    result = run(home, launchctl, "restart-gateway")
    assert (result.returncode, result.stdout) == (0, "")
    assert result.stderr.endswith("❌ Daemon is not running (no PID file found)\n")

    pid = dead_pid()
    write_pid_file(home, str(pid))
    result = run(home, launchctl, "restart-gateway")
    assert (result.returncode, result.stdout) == (0, "")
    assert result.stderr.endswith(f"❌ Daemon PID file is stale (PID {pid})\n")
    assert (home.base / "daemon" / "brivane.pid").read_text() == str(pid)
    assert "Sending SIGUSR1 to running daemon for gateway restart" not in log_messages(home)


OK_LINES = "  ✅ node\n  ✅ openclaw.mjs\n  ✅ dist/entry.js\n  ✅ package.json\n\n✅ Runtime integrity OK\n"


@pytest.mark.parametrize("without, status, lines, err", [
    ((), 0, OK_LINES, None),
    (("dist/entry.js",), 1,
     "  ✅ node\n  ✅ openclaw.mjs\n  ❌ dist/entry.js — MISSING\n  ✅ package.json\n\n"
     "❌ Runtime integrity FAILED — consider rebuilding\n", None),
    (("manifest.json", "node"), 1, "", "❌ manifest.json not found\n"),
])
def test_verify(home, without, status, lines, err):
    runtime = make_runtime(home.base, "1.0.0", without=without)
    result = home.run("verify")
    assert result.returncode == status, result.stderr
    assert result.stdout == f"Verifying runtime at {runtime}...\n" + lines
    assert "❌" not in result.stderr if err is None else result.stderr.endswith(err)


def test_verify_without_any_runtime(home):
    result = home.run("verify")
    assert result.returncode == 1
    assert result.stdout == f"Verifying runtime at {home.base / 'runtime' / 'latest'}...\n"
    assert result.stderr.endswith("❌ manifest.json not found\n")


@pytest.mark.parametrize("command", ["status", "verify", "restart-gateway"])
def test_an_unreadable_config_fails_before_any_output(home, launchctl, command):
    write_config(home)
    home.config_path.write_text('{"gateway_port": "x"}')
    result = run(home, launchctl, command)
    assert result.returncode == 1
    assert result.stdout == ""
    assert f"Error: Failed to parse {home.config_path}\n" in result.stderr
