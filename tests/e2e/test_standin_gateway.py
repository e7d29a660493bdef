"""The stand-in gateway itself, started as the daemon starts the real one: the contract other tests rely on."""
import json
import signal
import subprocess

import pytest

from conftest import FAKES_DIR
from gateway_support import (events, free_port, http_status, make_runtime, process_gone, start_standin, stop_group,
                             wait_for, write_control)


@pytest.fixture
def runtime(tmp_path):
    return make_runtime(tmp_path / "base", "1.0.0")


def listening(runtime, proc):
    return wait_for(lambda: events(runtime, "listening", proc.pid) or proc.poll() is not None)


@pytest.mark.parametrize("entry", ["openclaw.mjs", "dist/index.js"])
def test_records_what_it_was_started_with_and_answers_health(runtime, entry):
    port = free_port()
    proc = start_standin(runtime, port, entry=entry, env={"PATH": "/usr/bin:/bin", "MARK": "x"})
    try:
        assert listening(runtime, proc)
        start = events(runtime, "start", proc.pid)[0]
        assert start["argv0"] == str(runtime / "node")
        assert start["argv"][1:] == [str(runtime / entry), "gateway", "--port", str(port), "--allow-unconfigured"]
        assert start["cwd"] == str(runtime)
        assert start["pgid"] == proc.pid
        assert start["env"]["MARK"] == "x"
        assert http_status(port) == 200
        write_control(runtime, health_sequence=[503, 404, 200])
        assert [http_status(port) for _ in range(4)] == [503, 404, 200, 200]
        write_control(runtime, health="hang")
        assert http_status(port, timeout=0.5) is None
        write_control(runtime, health="close")
        assert http_status(port) is None
    finally:
        stop_group(proc, signal.SIGTERM)
    assert [e["signal"] for e in events(runtime, "signal", proc.pid)] == ["SIGTERM"]
    assert proc.returncode == 0


def test_crash_and_exit_on_start(runtime):
    write_control(runtime, exit_code_on_start=7)
    proc = start_standin(runtime, free_port())
    assert proc.wait(timeout=20) == 7
    write_control(runtime, crash_after_ms=300)
    port = free_port()
    proc = start_standin(runtime, port)
    assert proc.wait(timeout=20) == 1
    assert events(runtime, "exit", proc.pid)[-1]["crash"] is True


def test_refuses_a_command_line_without_a_port(runtime):
    proc = subprocess.run([str(runtime / "node"), str(runtime / "openclaw.mjs"), "gateway"], cwd=runtime,
                          capture_output=True, text=True, timeout=20)
    assert proc.returncode == 2
    assert "usage:" in proc.stderr


def test_ignoring_sigterm_and_a_grandchild_in_its_group(runtime):
    write_control(runtime, ignore_sigterm=True, grandchild=True)
    proc = start_standin(runtime, free_port())
    try:
        assert listening(runtime, proc)
        grandchild = wait_for(lambda: events(runtime, "grandchild", proc.pid))[0]["child_pid"]
        proc.send_signal(signal.SIGTERM)
        assert wait_for(lambda: events(runtime, "signal", proc.pid))
        with pytest.raises(subprocess.TimeoutExpired):
            proc.wait(timeout=0.5)
    finally:
        stop_group(proc, signal.SIGKILL)
    assert wait_for(lambda: process_gone(grandchild), timeout=5)


def test_accepts_websocket_connections_on_the_same_port(runtime):
    port = free_port()
    proc = start_standin(runtime, port)
    try:
        assert listening(runtime, proc)
        client = (
            "import { WebSocket } from 'ws';"
            f"const ws = new WebSocket('ws://127.0.0.1:{port}');"
            "ws.on('open', () => { ws.send('hello'); setTimeout(() => ws.close(), 100); });"
            "ws.on('close', () => process.exit(0)); ws.on('error', (e) => { console.error(e); process.exit(1); });"
        )
        done = subprocess.run([str(runtime / "node"), "--input-type=module", "-e", client], cwd=FAKES_DIR,
                              capture_output=True, text=True, timeout=20)
        assert done.returncode == 0, done.stderr
        assert wait_for(lambda: events(runtime, "ws_message", proc.pid))
        assert events(runtime, "ws_message", proc.pid)[0]["text"] == "hello"
        assert json.dumps(events(runtime, "ws_connection", proc.pid)[0]["url"]) == '"/"'
    finally:
        stop_group(proc)
