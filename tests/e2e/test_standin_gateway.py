"""The stand-in gateway itself, started as the daemon starts the real one: the contract other tests rely on."""
import json
import os
import signal
import subprocess

import pytest

from conftest import FAKES_DIR
from gateway_support import (events, free_port, http_status, make_runtime, process_gone, start_standin, stop_group,
                             wait_for, write_control, write_openclaw_json)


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
        assert start["argv"][1:] == [str(runtime / entry), "gateway", "--port", str(port), "--allow-unconfigured",
                                       "--bind", "loopback"]
        assert start["cwd"] == str(runtime)
        assert start["pgid"] == proc.pid
        assert start["env"]["MARK"] == "x"
        assert http_status(port) == 200
        # Loopback only: another address of this machine (every 127/8 address is one on Linux) is not answered.
        assert http_status(port, host="127.0.0.2") is None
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


@pytest.mark.parametrize("args,complaint", [
    (["gateway"], "usage:"),
    (["gateway", "--port", "PORT", "--allow-unconfigured"], "refusing to bind every address (no --bind)"),
    (["gateway", "--port", "PORT", "--allow-unconfigured", "--bind", "lan"], "refusing to bind lan"),
])
def test_refuses_a_command_line_without_a_port_or_a_loopback_bind(runtime, args, complaint):
    port = str(free_port())
    proc = subprocess.run([str(runtime / "node"), str(runtime / "openclaw.mjs"),
                           *[port if a == "PORT" else a for a in args]],
                          cwd=runtime, capture_output=True, text=True, timeout=20)
    assert proc.returncode == 2
    assert complaint in proc.stderr
    assert not events(runtime, "listening")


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


# A client that signs in as the daemon should, with one fault of the given kind.
SIGN_IN_CLIENT = r"""
import { createHash, generateKeyPairSync, sign } from 'node:crypto';
import { WebSocket } from 'ws';
const [port, fault] = process.argv.slice(-2);
const range = /^range:(-?\d+):(-?\d+)$/.exec(fault);
const { publicKey, privateKey } = generateKeyPairSync('ed25519');
const pub = publicKey.export({ format: 'jwk' }).x;
const id = createHash('sha256').update(Buffer.from(pub, 'base64url')).digest('hex');
const ws = new WebSocket(`ws://127.0.0.1:${port}`);
ws.on('message', (data) => {
  const frame = JSON.parse(data.toString());
  if (frame.event === 'connect.challenge') {
    const nonce = fault === 'nonce' ? 'other' : frame.payload.nonce;
    const token = fault === 'token' ? 'wrong' : 'tk';
    const signedAt = fault === 'signedAt' ? Date.now() - 3600000 : Date.now();
    const text = ['v2', id, 'openclaw-macos', 'ui', 'operator', 'operator.read,operator.write', signedAt, token, nonce].join('|');
    let signature = sign(null, Buffer.from(fault === 'signature' ? text + 'x' : text), privateKey).toString('base64url');
    const device = { id: fault === 'device id' ? id.replace(/^./, id[0] === 'a' ? 'b' : 'a') : id, nonce, publicKey: pub, signature, signedAt };
    const params = { auth: { token }, caps: [], client: { id: 'openclaw-macos', mode: 'ui', platform: 'macos', version: '0.1.0' },
      commands: [], device, locale: 'en-US', maxProtocol: range ? Number(range[2]) : 4,
      minProtocol: range ? Number(range[1]) : 3, permissions: {}, role: 'operator',
      scopes: ['operator.read', 'operator.write'], userAgent: 'brivane-guardian/0.1.0' };
    const req = fault === 'order' ? { type: 'req', id: 'init-1', method: 'connect', params }
      : { id: 'init-1', method: 'connect', params, type: 'req' };
    ws.send(JSON.stringify(req));
  } else if (frame.type === 'res') {
    console.log(range ? data.toString() : JSON.stringify(frame.ok));
    ws.terminate();
    process.exit(0);
  }
});
ws.on('error', (e) => { console.error(e); process.exit(1); });
"""


def test_checks_the_signed_connect_exactly(runtime):
    write_control(runtime, ws_expect_token="tk")
    port = free_port()
    proc = start_standin(runtime, port)
    try:
        assert listening(runtime, proc)
        faults = {"none": [], "order": ["not compact with members in ascending order"], "signature": ["signature"],
                  "device id": ["device id", "signature"], "signedAt": ["signedAt"], "nonce": ["nonce"], "token": ["token"]}
        for fault, problems in faults.items():
            done = subprocess.run([str(runtime / "node"), "--input-type=module", "-e", SIGN_IN_CLIENT, str(port), fault],
                                  cwd=FAKES_DIR, capture_output=True, text=True, timeout=20)
            assert done.returncode == 0, done.stderr
            assert done.stdout.strip() == ("true" if not problems else "false"), fault
            assert events(runtime, "ws_connect", proc.pid)[-1]["problems"] == problems, fault
    finally:
        stop_group(proc)


MISMATCH = ('{{"type":"res","id":"init-1","ok":false,"error":{{"code":"INVALID_REQUEST","message":"protocol mismatch",'
            '"details":{{"code":"PROTOCOL_MISMATCH","clientMinProtocol":{},"clientMaxProtocol":{},'
            '"expectedProtocol":{},"minimumProbeProtocol":3}}}}}}')


@pytest.mark.parametrize("expected,ranges", [
    # As 2026.3.24: any range that holds 3. The stand-in still asks for exactly the daemon's 3..4.
    (3, {(3, 4): 3, (3, 3): ["protocol"], (2, 5): ["protocol"], (4, 4): None, (1, 2): None}),
    # As 2026.5.12 on: only a range that holds 4.
    (4, {(3, 4): 4, (3, 3): None, (4, 5): ["protocol"], (5, 6): None, (2, 3): None}),
])
def test_speaks_the_protocol_version_of_its_mode(runtime, expected, ranges):
    write_control(runtime, ws_expect_token="tk", ws_expect_protocol=expected)
    port = free_port()
    proc = start_standin(runtime, port)
    try:
        assert listening(runtime, proc)
        for (low, high), outcome in ranges.items():
            done = subprocess.run([str(runtime / "node"), "--input-type=module", "-e", SIGN_IN_CLIENT, str(port),
                                   f"range:{low}:{high}"], cwd=FAKES_DIR, capture_output=True, text=True, timeout=20)
            assert done.returncode == 0, done.stderr
            answer = done.stdout.strip()
            record = events(runtime, "ws_connect", proc.pid)[-1]
            if outcome is None:
                # The gateway's own answer to a range without its version, word for word.
                assert answer == MISMATCH.format(low, high, expected), (low, high)
                assert record["problems"] == ["protocol mismatch"]
            elif isinstance(outcome, list):
                assert json.loads(answer)["ok"] is False and record["problems"] == outcome, (low, high)
            else:
                hello = json.loads(answer)
                assert hello["ok"] is True and hello["payload"]["protocol"] == outcome, (low, high)
                assert record["ok"] and record["protocol"] == outcome
    finally:
        stop_group(proc)


@pytest.mark.parametrize("no_respawn", [None, "0", "1"])
def test_a_change_of_the_commands_section_restarts_it_as_the_real_gateway_does(runtime, tmp_path, no_respawn):
    config = tmp_path / "state" / "openclaw.json"
    write_openclaw_json(config, {"gateway": {"auth": {"token": "tk"}}})
    env = {"PATH": "/usr/bin:/bin", "OPENCLAW_CONFIG_PATH": str(config)}
    if no_respawn is not None:
        env["OPENCLAW_NO_RESPAWN"] = no_respawn
    port = free_port()
    with open(tmp_path / "gateway.log", "w") as log_file:
        proc = start_standin(runtime, port, env=env, log=log_file)
    successor = None
    try:
        assert listening(runtime, proc)
        # Another member changing does not restart it; the `commands` section does.
        write_openclaw_json(config, {"gateway": {"auth": {"token": "tk2"}}})
        write_openclaw_json(config, {"gateway": {"auth": {"token": "tk2"}}, "commands": {"native": "auto"}})
        restart = wait_for(lambda: events(runtime, "restart"))
        assert [r["pid"] for r in restart] == [proc.pid]
        log = lambda: (tmp_path / "gateway.log").read_text()  # noqa: E731
        if no_respawn == "1":
            assert restart[0]["mode"] == "in-process"
            assert wait_for(lambda: len(events(runtime, "listening", proc.pid)) == 2)
            assert proc.poll() is None
            assert "restart mode: in-process restart (OPENCLAW_NO_RESPAWN)" in log()
        else:
            # It escapes: the old process ends well and a successor in a session of its own takes the port.
            successor = restart[0]["successor"]
            assert proc.wait(timeout=20) == 0
            assert wait_for(lambda: events(runtime, "listening", successor))
            start = events(runtime, "start", successor)[0]
            assert start["pgid"] == successor and os.getsid(successor) == successor
            assert start["argv"][1:] == events(runtime, "start", proc.pid)[0]["argv"][1:]
            assert f"restart mode: full process restart (spawned pid {successor})" in log()
        assert "config change requires gateway restart (commands)" in log()
        assert http_status(port) == 200
        assert len(events(runtime, "start")) == (1 if no_respawn == "1" else 2)
    finally:
        stop_group(proc)
        if successor is not None:
            os.killpg(successor, signal.SIGKILL)
            assert wait_for(lambda: process_gone(successor))
