"""`brivane-daemon run` end to end: the real binary, a real folder layout and the stand-in gateway."""
import json
import os
import signal
import time
from datetime import datetime, timezone

import pytest

from daemon_support import daemon_home, messages, record, start_and_wait, write_config  # noqa: F401 (fixture)
from gateway_support import (BusyPorts, events, listening_pids, openclaw_json_path, process_gone, stop_daemon, wait_for,
                             write_control, write_openclaw_json)


def guardian_toml(home):
    return (home.base / "config" / "guardian.toml").read_text()


def test_start_supervise_and_clean_shutdown(daemon_home):
    home = daemon_home
    proc = start_and_wait(home)
    try:
        pid_file = home.base / "daemon" / "brivane.pid"
        assert pid_file.read_text() == str(proc.pid)
        started = record(home, "Gateway started")
        assert started["fields"]["port"] == home.port
        gateway_pid = started["fields"]["pid"]
        using = record(home, "Using runtime")
        assert using["fields"] == {"message": "Using runtime", "path": str(home.runtime), "version": "latest"}
        assert f"port = {home.port}" in guardian_toml(home)
        assert f'http_base_url = "http://127.0.0.1:{home.port}/api"' in guardian_toml(home)
        for folder in ["data", "config", "logs", "backups/snapshots", "runtime"]:
            assert (home.base / folder).is_dir()
        assert (home.base / "data" / "ledger.db").exists()
        assert (home.base / "guardian.sock").exists()
    finally:
        out, err = stop_daemon(proc)
    assert proc.returncode == 0, err
    assert process_gone(gateway_pid)
    assert not (home.base / "daemon" / "brivane.pid").exists()
    seq = messages(home)
    assert "Received SIGTERM, shutting down..." in seq
    assert seq[-1] == "Daemon stopped cleanly"
    # The gateway was stopped (its SIGTERM seen, its exit done) before the daemon said it had stopped.
    stopped_at = datetime.fromisoformat(record(home, "Daemon stopped cleanly")["timestamp"].replace("Z", "+00:00"))
    assert [e["signal"] for e in events(home.runtime, "signal", pid=gateway_pid)] == ["SIGTERM"]
    exits = events(home.runtime, "exit", pid=gateway_pid)
    assert len(exits) == 1
    assert datetime.fromtimestamp(exits[0]["time"] / 1000, timezone.utc) <= stopped_at
    order = ["Single-instance lock acquired", "Using runtime", "Gateway started", "Guardian services started"]
    assert [m for m in seq if m in order] == order


def test_sigint_also_shuts_down(daemon_home):
    proc = start_and_wait(daemon_home)
    proc.send_signal(signal.SIGINT)
    proc.wait(timeout=40)  # no SIGTERM after it: with both pending, either may be taken first
    assert proc.returncode == 0
    assert "Received SIGINT, shutting down..." in messages(daemon_home)


def test_second_run_is_refused_and_leaves_the_pid_file(daemon_home):
    home = daemon_home
    proc = start_and_wait(home)
    try:
        pid_file = home.base / "daemon" / "brivane.pid"
        before = pid_file.read_bytes()
        second = home.run("run", timeout=30)
        assert second.returncode == 1
        assert f"Another brivane-daemon is already running (PID {proc.pid})" in second.stderr
        assert pid_file.read_bytes() == before
        assert proc.poll() is None
    finally:
        stop_daemon(proc)


def test_moved_port_reaches_guardian_toml_and_a_matching_file_is_not_rewritten(daemon_home):
    home = daemon_home
    with BusyPorts([home.port, home.port + 1]):
        proc = start_and_wait(home)
        try:
            assert record(home, "Gateway started")["fields"]["port"] == home.port + 2
            text = guardian_toml(home)
            assert f"port = {home.port + 2}" in text
            assert f'http_base_url = "http://127.0.0.1:{home.port + 2}/api"' in text
            assert json.loads(home.config_path.read_text())["gateway_port"] == home.port + 2
        finally:
            stop_daemon(proc)
    toml_path = home.base / "config" / "guardian.toml"
    before = (toml_path.read_bytes(), toml_path.stat().st_mtime_ns)
    time.sleep(0.05)
    proc = start_and_wait(home)
    stop_daemon(proc)
    assert (toml_path.read_bytes(), toml_path.stat().st_mtime_ns) == before


def test_sigusr1_restarts_the_gateway_only(daemon_home):
    home = daemon_home
    proc = start_and_wait(home)
    try:
        first = record(home, "Gateway started")["fields"]["pid"]
        pid_file_before = (home.base / "daemon" / "brivane.pid").read_text()
        proc.send_signal(signal.SIGUSR1)
        starts = wait_for(lambda: [e for e in events(home.runtime, "start") if e["pid"] != first], timeout=30)
        assert starts, "no second gateway start"
        assert [e["signal"] for e in events(home.runtime, "signal", pid=first)] == ["SIGTERM"]
        assert process_gone(first)
        assert "Received SIGUSR1, restarting gateway..." in messages(home)
        assert proc.poll() is None
        assert (home.base / "daemon" / "brivane.pid").read_text() == pid_file_before
    finally:
        stop_daemon(proc)
    assert proc.returncode == 0
    assert all(process_gone(e["pid"]) for e in events(home.runtime, "start"))


def ready_helper(home, gateway_pid):
    """The helper the stand-in started in its process group, once it ignores SIGTERM."""
    helper = wait_for(lambda: events(home.runtime, "grandchild", pid=gateway_pid))[0]["child_pid"]
    assert wait_for(lambda: events(home.runtime, "grandchild_ready", pid=helper))
    return helper


def test_a_helper_in_the_gateways_group_that_ignores_sigterm_outlives_neither_restart_nor_stop(daemon_home):
    """Real time: at each stop the gateway exits on SIGTERM, its helper gets the rest of the 15 s, then SIGKILL."""
    home = daemon_home
    write_control(home.runtime, grandchild=True, grandchild_ignore_sigterm=True)
    proc = start_and_wait(home)
    helpers = []
    try:
        first = record(home, "Gateway started")["fields"]["pid"]
        helpers.append(ready_helper(home, first))
        assert home.run("restart-gateway").returncode == 0
        later = wait_for(lambda: [e["pid"] for e in events(home.runtime, "start") if e["pid"] != first], timeout=60)
        assert later, "no second gateway start"
        # The stop that came before the new start left nothing of the old group.
        assert process_gone(helpers[0])
        assert events(home.runtime, "exit", pid=first)[0]["signal"] == "SIGTERM"
        helpers.append(ready_helper(home, later[0]))
    finally:
        out, err = stop_daemon(proc, timeout=60)
    assert proc.returncode == 0, err
    assert all(process_gone(h) for h in helpers)
    seq = messages(home)
    stop_lines = ["Sending SIGTERM to Gateway process group...", "Gateway exited gracefully",
                  "Gateway's process group outlived it, sending SIGKILL"]
    assert [m for m in seq if m in stop_lines] == stop_lines * 2
    assert seq[-1] == "Daemon stopped cleanly"


def test_unhealthy_gateway_is_recovered(daemon_home):
    """Real time: 10 s before the first probe, then six failed probes 5 s apart."""
    home = daemon_home
    write_control(home.runtime, health=503)
    proc = start_and_wait(home)
    try:
        first = record(home, "Gateway started")["fields"]["pid"]
        assert wait_for(lambda: record(home, "Health loop requested gateway recovery"), timeout=70)
        assert wait_for(lambda: [e for e in events(home.runtime, "start") if e["pid"] != first], timeout=30)
        # The daemon's own watchdog asks 127.0.0.1; the guardian's L1 check asks localhost and is not counted.
        health = [e for e in events(home.runtime, "health", pid=first)
                  if e["headers"].get("host", "").startswith("127.0.0.1:")]
        assert len(health) == 6
    finally:
        stop_daemon(proc)


def test_failed_event_store_open_stops_the_gateway(daemon_home):
    home = daemon_home
    (home.base / "data" / "ledger.db").mkdir(parents=True)
    result = home.run("run", timeout=60)
    assert result.returncode == 1
    assert result.stderr.count("Error: ") == 1
    assert not (home.base / "daemon" / "brivane.pid").exists()
    gateway_pid = record(home, "Gateway started")["fields"]["pid"]
    assert wait_for(lambda: process_gone(gateway_pid), timeout=20)


def test_missing_runtime_fails_without_gateway(home):
    write_config(home, active_version="9.9.9")
    result = home.run("run", timeout=30)
    assert result.returncode == 1
    assert not (home.base / "daemon" / "brivane.pid").exists()


@pytest.mark.parametrize("settings,expected", [
    ({}, {"interval_hours": 6, "url": "(default)"}),
    ({"manifest_url": "http://127.0.0.1:9/m.json", "update_check_interval_hours": 12},
     {"interval_hours": 12, "url": "http://127.0.0.1:9/m.json"}),
    ({"update_check_enabled": False}, None),
])
def test_update_check_line(daemon_home, settings, expected):
    home = daemon_home
    write_config(home, gateway_port=home.port, **settings)
    proc = start_and_wait(home)
    stop_daemon(proc)
    line = record(home, "Update check loop started")
    if expected is None:
        assert line is None
    else:
        assert line["fields"] == {"message": "Update check loop started", **expected}


def test_a_gateway_that_restarts_itself_stays_in_the_daemons_group(daemon_home):
    home = daemon_home
    proc = start_and_wait(home)
    try:
        first = record(home, "Gateway started")["fields"]["pid"]
        assert listening_pids(home.port) == {first}
        # What the tool's first `agents add` writes into openclaw.json: the gateway restarts itself on it.
        config = openclaw_json_path(events(home.runtime, "start", pid=first)[0]["env"])
        write_openclaw_json(config, {"commands": {"native": "auto", "nativeSkills": "auto", "restart": True}})
        assert wait_for(lambda: events(home.runtime, "restart"), timeout=30)
        # Whichever process holds the port afterwards is still in the group the daemon signals.
        holders = wait_for(lambda: listening_pids(home.port), timeout=30)
        assert holders and {os.getpgid(p) for p in holders} == {first}, holders
        assert proc.poll() is None

        assert home.run("restart-gateway").returncode == 0
        second = wait_for(lambda: [e["pid"] for e in events(home.runtime, "listening") if e["pid"] != first],
                          timeout=60)
        assert second, "no second gateway"
        assert wait_for(lambda: listening_pids(home.port) == {second[0]}, timeout=30), listening_pids(home.port)
        assert [e["pid"] for e in events(home.runtime, "start") if not process_gone(e["pid"])] == [second[0]]
        assert json.loads(home.config_path.read_text())["gateway_port"] == home.port
    finally:
        out, err = stop_daemon(proc)
    assert proc.returncode == 0, err
    assert wait_for(lambda: all(process_gone(e["pid"]) for e in events(home.runtime, "start")), timeout=30)
    assert not listening_pids(home.port)
