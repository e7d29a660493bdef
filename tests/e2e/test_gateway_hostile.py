"""The daemon against a faulty or hostile gateway: frames nested past the bound, a gateway that falls silent, a
pong that cannot be sent, a token quoted back, a listener of another user on the gateway's port, and floods.
After each the daemon still answers guardian.ping."""
import contextlib
import json
import os
import pwd
import re
import shutil
import signal
import sqlite3
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

from daemon_support import daemon_home, log_records  # noqa: F401 (fixture)
from gateway_support import events, http_status, stop_daemon, wait_for, write_control
from session_support import at, command, commands, lines, query, rpc, signed_in, start

BOUND = 128
DEPTHS = [BOUND, BOUND + 1, 100000]
TOO_DEEP = "frame nested too deep; taken as not JSON"


def pings(home):
    return rpc(home, "guardian.ping")["pong"] is True


def next_try(home, failure):
    """The "Connecting to Gateway" line that follows a failure."""
    later = wait_for(lambda: [r for r in lines(home, "Connecting to Gateway") if at(r) >= at(failure)], timeout=90)
    assert later, failure
    return later[0]


@contextlib.contextmanager
def store_locked(home):
    """Holds the store's write lock (BEGIN IMMEDIATE on a connection of the test's own) until the block ends."""
    lock = sqlite3.connect(home.base / "data" / "ledger.db", timeout=10, isolation_level=None)
    try:
        lock.execute("BEGIN IMMEDIATE")
        yield
    finally:
        lock.rollback()
        lock.close()


def deep(depth):
    """Arrays for even depths, objects for odd ones, so both shapes meet every kind of frame."""
    return {"depth": depth, "shape": "array" if depth % 2 == 0 else "object"}


def test_deep_events_of_every_kind_are_skipped_and_the_daemon_answers(daemon_home):
    home = daemon_home
    proc = start(home)
    try:
        assert wait_for(lambda: lines(home, "Initial data sync complete"), timeout=30)
        for depth in DEPTHS:
            for shape in ("array", "object"):
                tag = f"{depth}-{shape}"
                spec = {"depth": depth, "shape": shape}
                command(home.runtime, deep=spec, push={"type": "event", "event": "agent.created",
                                                       "payload": {"agent_id": f"deep-{tag}"}})
                command(home.runtime, deep=spec, push={"type": "event", "event": "session.created",
                                                       "payload": {"session_id": f"ds-{tag}", "agent_id": "main"}})
                command(home.runtime, deep=spec, push={"type": "event", "event": "presence.heartbeat",
                                                       "payload": {"agent_id": "main"}})
                command(home.runtime, deep=spec, push={"type": "event", "event": "mcp.tool_call",
                                                       "payload": {"tool": "file.delete"}})
                command(home.runtime, deep=spec, push={"type": "res", "id": "resync-agents-99", "ok": True,
                                                       "payload": {"agents": [{"id": f"rs-{tag}"}]}})
        command(home.runtime, push={"type": "event", "event": "agent.created", "payload": {"agent_id": "marker"}})
        assert wait_for(lambda: query(home, "SELECT 1 FROM agent WHERE agent_id='marker'"), timeout=30)
        assert pings(home) and proc.poll() is None

        within = [f"{BOUND}-array", f"{BOUND}-object"]
        assert query(home, "SELECT agent_id FROM agent WHERE agent_id LIKE 'deep-%' ORDER BY 1") == \
            [(f"deep-{t}",) for t in within]
        assert query(home, "SELECT agent_id FROM agent WHERE agent_id LIKE 'rs-%' ORDER BY 1") == \
            [(f"rs-{t}",) for t in within]
        assert query(home, "SELECT session_id FROM session ORDER BY 1") == [(f"ds-{t}",) for t in within]
        assert query(home, "SELECT COUNT(*) FROM approval") == [(2,)]
        # One line for each frame past the bound: 5 kinds, 2 depths, 2 shapes. They reach the log file through a
        # thread of their own, and may come after the marker's commit.
        assert wait_for(lambda: len(lines(home, TOO_DEEP)) >= 20, timeout=10)
        assert len(lines(home, TOO_DEEP)) == 20
        assert {r["fields"]["limit"] for r in lines(home, TOO_DEEP)} == {BOUND}
    finally:
        _, err = stop_daemon(proc)
    # It stops as cleanly as ever (under the sanitizers too).
    assert proc.returncode == 0 and "Sanitizer" not in err, err[-2000:]


@pytest.mark.parametrize("where", ["challenge", "hello", "sync"])
@pytest.mark.parametrize("depth", DEPTHS)
def test_deep_handshake_and_sync_frames(daemon_home, where, depth):
    home = daemon_home
    control = {"ws_tick_ms": 1000}
    if where == "challenge":
        control["ws_challenge"] = {"deep": deep(depth)}
    elif where == "hello":
        control["ws_hello"] = {"deep": deep(depth)}
    else:
        control["ws_sync"] = {"agents.list": {"deep": deep(depth)}}
    proc = start(home, control)
    try:
        if depth <= BOUND:
            assert wait_for(lambda: lines(home, "Initial data sync complete"), timeout=30)
            assert lines(home, "Initial data sync complete")[0]["fields"]["responses"] == 3
            assert query(home, "SELECT agent_id FROM agent") == [("main",)]
            assert not lines(home, TOO_DEEP)
        else:
            assert wait_for(lambda: lines(home, TOO_DEEP), timeout=30)
            assert pings(home) and proc.poll() is None
            if where == "challenge":
                assert not events(home.runtime, "ws_connect")
            elif where == "hello":
                assert not lines(home, "Handshake successful — hello-ok!")
            else:
                # The answer counts as text that is not JSON: dropped, not counted, nothing stored.
                assert wait_for(lambda: lines(home, "Initial data sync complete"), timeout=30)
                assert lines(home, "Initial data sync complete")[0]["fields"]["responses"] == 2
                assert query(home, "SELECT agent_id FROM agent") == []
        assert pings(home) and proc.poll() is None
    finally:
        stop_daemon(proc)


def test_a_silent_gateway_ends_the_session_as_failed_and_the_daemon_reconnects(daemon_home):
    home = daemon_home
    # Keep-alive period 200 ms: silence ends the session after 2 × 0.2 s + 5 s.
    proc = start(home, {"ws_tick_ms": 200})
    try:
        assert wait_for(lambda: lines(home, "Initial data sync complete"), timeout=30)
        assert wait_for(lambda: rpc(home, "guardian.status")["ws_connected"], timeout=10)
        command(home.runtime, hang=True)
        failed = wait_for(lambda: [r for r in lines(home, "WebSocket connection failed")
                                   if r["fields"]["error"] == "nothing received from the gateway for 5400 ms"],
                          timeout=30)
        assert failed, [r["fields"] for r in lines(home, "WebSocket connection failed")]
        assert not lines(home, "WebSocket connection closed normally")
        # A failure keeps the count: the next attempt is logged one higher, after the backoff.
        attempt = failed[0]["fields"]["attempt"]
        assert wait_for(lambda: signed_in(home.runtime, 2), timeout=30)
        assert next_try(home, failed[0])["fields"]["attempt"] == attempt + 1
        assert pings(home)
    finally:
        stop_daemon(proc)


def test_a_pong_that_cannot_be_sent_ends_the_session_as_failed(daemon_home):
    home = daemon_home
    # No keep-alive ping of ours falls due meanwhile: its failure would end the session first.
    # At INFO: the messages behind the list would otherwise fill the unread pipe of the daemon's standard error.
    proc = start(home, {"ws_tick_ms": 30000}, log="info")
    try:
        assert wait_for(lambda: lines(home, "Initial data sync complete"), timeout=30)
        # The first attempt may have been refused while the gateway was still starting.
        earlier = len(lines(home, "WebSocket connection failed"))
        closed = len(events(home.runtime, "ws_close"))
        # The test holds the store's write lock, so the daemon cannot store the agent list meanwhile; it reads on
        # only until a thousand messages wait behind the list. The ping behind those reaches it, and the reset
        # after the ping does too, before it reads the ping: once the lock is let go, the pong meets a connection
        # already reset. The lock is held well inside the store's five-second busy timeout.
        with store_locked(home):
            agents = [{"id": f"held-{i}"} for i in range(10)]
            waiting = {"type": "event", "event": "health.tick", "payload": {}}
            lines_out = [{"push": {"type": "res", "id": "resync-agents-1", "ok": True, "payload": {"agents": agents}}}]
            lines_out += [{"push": waiting}] * 1500
            lines_out.append({"ping": "xyz", "reset": True, "reset_after_ms": 500})
            commands(home.runtime, *lines_out)
            assert wait_for(lambda: len(events(home.runtime, "ws_close")) > closed, timeout=4)
        failed = wait_for(lambda: lines(home, "WebSocket connection failed")[earlier:], timeout=30)
        assert failed, [r["fields"] for r in log_records(home)][-12:]
        assert not lines(home, "WebSocket connection closed normally")
        assert not lines(home, "read error")
        assert not lines(home, "Failed to store sync data")
        assert query(home, "SELECT COUNT(*) FROM agent WHERE agent_id LIKE 'held-%'") == [(10,)]
        # A failure keeps the count: the next attempt is logged one higher.
        assert wait_for(lambda: signed_in(home.runtime, 2), timeout=30)
        assert next_try(home, failed[0])["fields"]["attempt"] == failed[0]["fields"]["attempt"] + 1
    finally:
        stop_daemon(proc)


def test_a_store_locked_by_another_process_is_not_the_gateways_silence(daemon_home):
    """Another process holds the store's write lock for longer than the silence limit while the gateway sends
    events: the daemon's reader waits for room to hand them over, reading nothing and sending no ping. That wait
    is the daemon's, not the gateway's silence: the session stays up and goes on storing once the lock is let
    go."""
    home = daemon_home
    # Keep-alive period 1 s: silence would end the session after 2 × 1 s + 5 s. The gateway sends no tick events
    # of its own, so after its events it only answers pings, as a quiet gateway does.
    proc = start(home, {"ws_hello": {"policy": {"tickIntervalMs": 1000}}}, log="info")
    try:
        assert wait_for(lambda: lines(home, "Initial data sync complete"), timeout=30)
        assert wait_for(lambda: events(home.runtime, "ws_ping"), timeout=10)
        # The first attempt may have been refused while the gateway was still starting.
        earlier = len(lines(home, "WebSocket connection failed"))
        connections = len(events(home.runtime, "ws_connection"))
        with store_locked(home):
            # The first event waits for the lock; the second, large, waits to be handled; the third finds no
            # room behind it, so the daemon's reader waits until the store takes the first two.
            note = "x" * (600 * 1024)
            frames = [{"type": "event", "event": "agent.created", "payload": {"agent_id": "locked"}}]
            frames += [{"type": "event", "event": "presence", "payload": {"note": note}}] * 2
            commands(home.runtime, *({"push": frame} for frame in frames))
            # Held up for longer than the limit: no ping goes out meanwhile.
            assert wait_for(lambda: time.time() * 1000 - events(home.runtime, "ws_ping")[-1]["time"] > 7000 + 1500,
                            timeout=60)
        command(home.runtime, push={"type": "event", "event": "agent.created", "payload": {"agent_id": "after-lock"}})
        assert wait_for(lambda: query(home, "SELECT 1 FROM agent WHERE agent_id='after-lock'"), timeout=30)
        assert query(home, "SELECT 1 FROM agent WHERE agent_id='locked'")
        assert not lines(home, "WebSocket connection failed")[earlier:], lines(home, "WebSocket connection failed")
        assert len(events(home.runtime, "ws_connection")) == connections
        assert rpc(home, "guardian.status")["ws_connected"] is True
    finally:
        stop_daemon(proc)


def test_a_gateway_that_stops_reading_ends_the_session_as_failed(daemon_home):
    """The gateway stops reading and floods pings: the daemon's pongs fill the connection until its writes
    block. A write that makes no progress for the silence limit ends the session as failed, naming why."""
    home = daemon_home
    proc = start(home, {"ws_tick_ms": 200, "ws_stop_reading": {}}, log="info")
    try:
        assert wait_for(lambda: events(home.runtime, "ws_reading_stopped"), timeout=30)
        failed = wait_for(lambda: [r for r in lines(home, "WebSocket connection failed")
                                   if r["fields"]["error"] == "the gateway has not read what was sent for 5400 ms"],
                          timeout=60)
        assert failed, [r["fields"] for r in lines(home, "WebSocket connection failed")]
        assert wait_for(lambda: rpc(home, "guardian.status")["ws_connected"] is False, timeout=10)
        # A failure keeps the count; a gateway that reads again gets the next session.
        write_control(home.runtime, ws_tick_ms=200)
        assert next_try(home, failed[0])["fields"]["attempt"] == failed[0]["fields"]["attempt"] + 1
        assert wait_for(lambda: rpc(home, "guardian.status")["ws_connected"], timeout=30)
        assert pings(home)
    finally:
        _, err = stop_daemon(proc)
    # The connection dropped under a waiting write leaves nothing behind (under the sanitizers too).
    assert proc.returncode == 0 and "Sanitizer" not in err, err[-2000:]


ESCAPE = re.compile(r'\\(["\\/bfnrt]|u[0-9a-fA-F]{4})')
SIMPLE_ESCAPES = {'"': '"', "\\": "\\", "/": "/", "b": "\b", "f": "\f", "n": "\n", "r": "\r", "t": "\t"}


def decodings(text, rounds=3):
    """`text` and what each of `rounds` rounds of JSON string unescaping makes of it, wherever an escape stands."""
    yield text
    for _ in range(rounds):
        text = ESCAPE.sub(lambda m: SIMPLE_ESCAPES.get(m.group(1)) or chr(int(m.group(1)[1:], 16)), text)
        # Surrogate pairs written as two escapes make one character.
        text = text.encode("utf-16", "surrogatepass").decode("utf-16", "replace")
        yield text


def strings_within(value, nesting=0):
    """Every member name and string of a JSON value, and those of the JSON texts its strings hold."""
    if isinstance(value, dict):
        for name, member in value.items():
            yield from strings_within(name, nesting)
            yield from strings_within(member, nesting)
    elif isinstance(value, list):
        for item in value:
            yield from strings_within(item, nesting)
    elif isinstance(value, str):
        yield value
        if nesting < 8:
            try:
                yield from strings_within(json.loads(value), nesting + 1)
            except ValueError:
                pass


def assert_token_nowhere(home, token, out, err):
    """No decoding of a log line gives the token back, and no form of it is in the daemon's output or files."""
    for record in log_records(home):
        for text in strings_within(record):
            for decoded in decodings(text):
                assert token not in decoded, record
    ascii_only = json.dumps(token)[1:-1]
    forms = {token, json.dumps(token, ensure_ascii=False)[1:-1], ascii_only, ascii_only.replace("/", "\\/"),
             json.dumps(json.dumps(token))[1:-1]}
    for form in forms:
        assert form not in out + err, form
        for path in home.root.rglob("*"):
            if path.is_file() and home.runtime not in path.parents:
                assert form.encode() not in path.read_bytes(), (form, path)


TOKENS = ['tok"quoted"-1234', "tok\\back\\slash-1234", 'tok"\\both-1234', 'tok"\\/\x07\u00e9\U0001f600-1234']


@pytest.mark.parametrize("echo", ["ws_reject_echo", "ws_reject_echo_forms"])
@pytest.mark.parametrize("token", TOKENS)
def test_a_token_quoted_back_by_the_gateway_is_masked_in_both_logs(daemon_home, token, echo):
    home = daemon_home
    proc = start(home, {"ws_tick_ms": 1000, "ws_expect_token": "another", echo: True}, OPENCLAW_GATEWAY_TOKEN=token)
    try:
        assert wait_for(lambda: lines(home, "connect rejected"), timeout=30)
        assert wait_for(lambda: lines(home, "WebSocket connection failed"), timeout=10)
        raw = lines(home, "connect rejected")[0]["fields"]["raw"]
        # Every quote of the token was found: five in a rejection quoting every form, else one.
        assert raw.count("<token>") == (5 if echo == "ws_reject_echo_forms" else 1), raw
    finally:
        out, err = stop_daemon(proc)
    # Not the rejection's `raw`, not the session's error.
    assert_token_nowhere(home, token, out, err)


def test_a_long_rejection_is_logged_cut_with_its_length_and_the_token_in_what_is_kept_masked(daemon_home):
    home = daemon_home
    token = TOKENS[-1]
    proc = start(home, {"ws_tick_ms": 1000, "ws_expect_token": "another", "ws_reject_echo": True,
                        "ws_reject_pad": 100000}, OPENCLAW_GATEWAY_TOKEN=token)
    try:
        assert wait_for(lambda: lines(home, "connect rejected"), timeout=30)
        failed = wait_for(lambda: [r for r in lines(home, "WebSocket connection failed")
                                   if r["fields"]["error"].startswith("connect rejected: ")], timeout=10)
        assert failed, [r["fields"] for r in lines(home, "WebSocket connection failed")]
    finally:
        out, err = stop_daemon(proc)
    raw = lines(home, "connect rejected")[0]["fields"]["raw"]
    error = failed[0]["fields"]["error"]
    cut = re.compile(r"(.*)\u2026\[cut, (\d+) bytes\]", re.S)
    kept_raw, kept_error = cut.fullmatch(raw), cut.fullmatch(error)
    assert kept_raw and kept_error, (raw, error)
    # Both are cut to what the log holds, with the length of the whole frame (and of the lead before it).
    assert len(raw.encode()) <= 1024 and len(error.encode()) <= 1024
    assert int(kept_raw.group(2)) > 100000
    assert int(kept_error.group(2)) == int(kept_raw.group(2)) + len("connect rejected: ")
    # The token quoted before the padding is in what is kept, masked.
    assert "<token>" in kept_raw.group(1) and "<token>" in kept_error.group(1), raw
    assert_token_nowhere(home, token, out, err)


@pytest.mark.parametrize("token", TOKENS)
def test_a_token_in_the_gateways_close_reason_is_masked(daemon_home, token):
    home = daemon_home
    proc = start(home, {"ws_expect_token": token}, OPENCLAW_GATEWAY_TOKEN=token)
    try:
        assert wait_for(lambda: lines(home, "Initial data sync complete"), timeout=30)
        command(home.runtime, close=[4001, f"bad token {token}"])
        assert wait_for(lambda: lines(home, "close frame"), timeout=20)
        assert lines(home, "close frame")[0]["fields"]["frame"] == "4001 bad token <token>"
        assert wait_for(lambda: signed_in(home.runtime, 2), timeout=60)
    finally:
        out, err = stop_daemon(proc)
    assert_token_nowhere(home, token, out, err)


# A listener of another user on the gateway's port that speaks just enough WebSocket to send a challenge. It
# writes a JSON line per event to a file: "listening", then per connection "accepted" (with whether the client
# sent an upgrade request), then "heard": what the client sent after its request, the bytes counted and its
# text frames unmasked (client frames are masked, so the raw bytes never show the token). Modes:
#   plain   keeps listening on 127.0.0.1:P and sends the challenge at once;
#   race    takes one connection, closes its listener at once (so that the port is free for our gateway) and
#           sends the challenge on the kept connection only once the file `go` exists;
#   v6only  listens on [::]:P with IPV6_V6ONLY, beside a gateway on 127.0.0.1:P.
FOREIGN_LISTENER = r"""
import base64, hashlib, json, os, socket, struct, sys, time
mode, port, out, go = sys.argv[1], int(sys.argv[2]), open(sys.argv[3], "a"), sys.argv[4]
def say(**record):
    out.write(json.dumps(record) + "\n")
    out.flush()
def frames(data):
    texts = []
    while len(data) >= 2:
        opcode, length, at = data[0] & 0x0F, data[1] & 0x7F, 2
        if length == 126:
            length, at = struct.unpack(">H", data[2:4])[0], 4
        elif length == 127:
            length, at = struct.unpack(">Q", data[2:10])[0], 10
        key = data[at:at + 4] if data[1] & 0x80 else b"\0\0\0\0"
        at += 4 if data[1] & 0x80 else 0
        payload = bytes(b ^ key[i % 4] for i, b in enumerate(data[at:at + length]))
        if opcode == 1:
            texts.append(payload.decode("utf-8", "replace"))
        data = data[at + length:]
    return texts
if mode == "v6only":
    server = socket.socket(socket.AF_INET6)
    server.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
    server.bind(("::", port))
else:
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", port))
server.listen(8)
say(listening=port)
while True:
    conn, _ = server.accept()
    if mode == "race":
        server.close()
        say(closed_listener=port)
    conn.settimeout(15)
    data = b""
    try:
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(4096)
            if not chunk:
                break
            data += chunk
        head, _, received = data.partition(b"\r\n\r\n")
        keys = [l.split(b":", 1)[1].strip() for l in head.split(b"\r\n") if l.lower().startswith(b"sec-websocket-key:")]
        say(accepted=True, upgrade=bool(keys))
        if keys:
            accept = base64.b64encode(hashlib.sha1(keys[0] + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())
            conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
            if mode == "race":
                deadline = time.monotonic() + 60
                while not os.path.exists(go) and time.monotonic() < deadline:
                    time.sleep(0.05)
            body = json.dumps({"type": "event", "event": "connect.challenge", "payload": {"nonce": "n", "ts": 0}}).encode()
            conn.sendall(bytes([0x81, len(body)]) + body)
            while True:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                received += chunk
        say(heard=len(received), texts=frames(received))
    except OSError as e:
        say(error=str(e))
    finally:
        conn.close()
    if mode == "race":
        break
"""


def other_user():
    if os.geteuid() != 0 or shutil.which("setpriv") is None:
        return None
    try:
        return pwd.getpwnam("nobody")
    except KeyError:
        return None


class ForeignListener:
    """FOREIGN_LISTENER run as nobody in `mode` on `port`; `records()` reads what it wrote."""

    def __init__(self, mode, port):
        self.folder = Path(tempfile.mkdtemp(prefix="foreign-"))
        os.chmod(self.folder, 0o755)
        self.said = self.folder / "said.jsonl"
        self.said.touch(mode=0o666)
        os.chmod(self.said, 0o666)
        self.go = self.folder / "go"
        self.proc = subprocess.Popen(
            ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "/usr/bin/python3", "-c",
             FOREIGN_LISTENER, mode, str(port), str(self.said), str(self.go)],
            cwd="/", stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)

    def records(self):
        return [json.loads(line) for line in self.said.read_text().splitlines()]

    def of(self, key):
        return [r for r in self.records() if key in r]

    def stop(self):
        self.proc.kill()
        _, err = self.proc.communicate()
        shutil.rmtree(self.folder, ignore_errors=True)
        return err


def holds_the_token(record, token):
    """Whether what a client sent on one connection held the token or a connect request."""
    return any(token in text or '"connect"' in text for text in record.get("texts", []))


@contextlib.contextmanager
def signed_in_beside_nobody(home, mode, token, take_port):
    """The daemon signed in to our gateway with `token`, then FOREIGN_LISTENER in `mode` on the gateway's port,
    in place of our gateway (which stops listening and goes on running) when `take_port`. Yields the port and
    the listener."""
    proc = start(home, {"ws_tick_ms": 1000, "ws_expect_token": token}, OPENCLAW_GATEWAY_TOKEN=token)
    listener = None
    try:
        assert wait_for(lambda: signed_in(home.runtime), timeout=30)
        port = lines(home, "Gateway started")[0]["fields"]["port"]
        if take_port:
            command(home.runtime, stop_listening=True)
            assert wait_for(lambda: events(home.runtime, "ws_stopped"), timeout=20)
        listener = ForeignListener(mode, port)
        assert wait_for(lambda: listener.of("listening"), timeout=20) == [{"listening": port}], listener.proc.stderr
        yield port, listener
    finally:
        if listener is not None:
            listener.stop()
        stop_daemon(proc)


NOT_HELD = "Gateway port not held by this user; connect not sent"
needs_nobody = pytest.mark.skipif(other_user() is None, reason="needs root, setpriv and the user nobody")


@needs_nobody
def test_a_listener_of_another_user_on_the_gateways_port_gets_nothing(daemon_home):
    home = daemon_home
    nobody = other_user()
    with signed_in_beside_nobody(home, "plain", "tok-Secret-Foreign-1234", take_port=True) as (port, listener):
        warned = wait_for(lambda: lines(home, NOT_HELD), timeout=40)
        assert warned and warned[0]["fields"]["port"] == port
        assert warned[0]["fields"]["owner_uid"] == nobody.pw_uid
        failed = wait_for(lambda: [r for r in lines(home, "WebSocket connection failed")
                                   if f"belongs to uid {nobody.pw_uid}" in r["fields"]["error"]], timeout=10)
        assert failed
        # Every connection the listener took got nothing at all: not even the upgrade request.
        assert wait_for(lambda: len(listener.of("heard")) >= 2, timeout=40)
        assert all(not r["upgrade"] for r in listener.of("accepted")), listener.records()
        assert all(r == {"heard": 0, "texts": []} for r in listener.of("heard")), listener.records()
        assert pings(home)


@needs_nobody
def test_a_connection_kept_by_another_user_after_our_gateway_takes_the_port_gets_nothing(daemon_home):
    """Another user takes our connection, frees the port, our gateway comes up on it, and only then is the
    challenge sent on the kept connection: a lookup of who listens on the port would find our gateway."""
    home = daemon_home
    token = "tok-Secret-Race-5678"
    nobody = other_user()
    with signed_in_beside_nobody(home, "race", token, take_port=True) as (port, listener):
        assert wait_for(lambda: listener.of("accepted"), timeout=40), listener.records()
        assert listener.of("closed_listener") == [{"closed_listener": port}]
        # Our gateway is started again and listens on the freed port (a new stand-in would carry out the commands
        # given to the old one again).
        (home.runtime / "standin-commands.jsonl").write_text("")
        assert home.run("restart-gateway").returncode == 0
        assert wait_for(lambda: http_status(port) == 200, timeout=40)
        listener.go.touch()
        heard = wait_for(lambda: listener.of("heard"), timeout=40)
        assert heard and not holds_the_token(heard[0], token), heard
        assert listener.of("accepted") == [{"accepted": True, "upgrade": False}]
        assert heard == [{"heard": 0, "texts": []}]
        warned = lines(home, NOT_HELD)
        assert warned and warned[0]["fields"]["owner_uid"] == nobody.pw_uid and warned[0]["fields"]["port"] == port
        # The next attempt reaches our own gateway and signs in.
        assert wait_for(lambda: signed_in(home.runtime, 2), timeout=90), events(home.runtime, "ws_connect")


@needs_nobody
def test_an_ipv6_only_listener_of_another_user_beside_our_gateway_does_not_block_sign_in(daemon_home):
    home = daemon_home
    with signed_in_beside_nobody(home, "v6only", "tok-Secret-Beside-9012", take_port=False) as (port, listener):
        # The link drops; the next connection goes to 127.0.0.1, to our gateway, and signs in.
        command(home.runtime, terminate=True)
        assert wait_for(lambda: signed_in(home.runtime, 2), timeout=40), events(home.runtime, "ws_connect")
        assert not lines(home, NOT_HELD)
        assert not listener.of("accepted")


def test_flood_and_a_large_agent_list_reach_the_store(daemon_home):
    home = daemon_home
    proc = start(home, {"ws_tick_ms": 1000, "ws_agents_count": 5000}, log="info")
    try:
        assert wait_for(lambda: lines(home, "Initial data sync complete"), timeout=60)
        assert lines(home, "Syncing agents from gateway")[0]["fields"]["count"] == 5000
        assert query(home, "SELECT COUNT(*) FROM agent WHERE agent_id LIKE 'agent-%'") == [(5000,)]
        command(home.runtime, flood={"count": 4000})
        assert wait_for(lambda: events(home.runtime, "ws_flood_done"), timeout=60)
        # The last event of the flood archives the 1000th session.
        assert wait_for(lambda: query(home, "SELECT status FROM session WHERE session_id='flood-s-999'")
                        == [("archived",)], timeout=60)
        assert query(home, "SELECT COUNT(*) FROM agent WHERE agent_id LIKE 'flood-%'") == [(1000,)]
        assert query(home, "SELECT COUNT(*) FROM session WHERE status='archived'") == [(1000,)]
        assert pings(home)
    finally:
        stop_daemon(proc)


def test_a_burst_with_a_failing_frame_in_the_middle_stores_everything_else(daemon_home):
    """Frames that arrive back to back share their store writes; one that fails still fails alone, with its
    warning, and the frames before and after it are stored."""
    home = daemon_home
    proc = start(home, {"ws_tick_ms": 1000}, log="info")
    try:
        assert wait_for(lambda: lines(home, "Initial data sync complete"), timeout=30)
        frames = []
        for i in range(300):
            frames.append({"type": "event", "event": "agent.created", "payload": {"agent_id": f"b-{i}"}})
            owner = "ghost" if i == 150 else f"b-{i}"
            frames.append({"type": "event", "event": "session.created",
                           "payload": {"session_id": f"bs-{i}", "agent_id": owner}})
        frames.append({"type": "event", "event": "session.archived", "payload": {"session_id": "bs-299"}})
        # One write, so that the stand-in sends them all in one turn.
        commands(home.runtime, *({"push": frame} for frame in frames))
        assert wait_for(lambda: query(home, "SELECT status FROM session WHERE session_id='bs-299'")
                        == [("archived",)], timeout=30)
        assert query(home, "SELECT COUNT(*) FROM agent WHERE agent_id LIKE 'b-%'") == [(300,)]
        assert query(home, "SELECT COUNT(*), SUM(session_count) FROM agent WHERE agent_id LIKE 'b-%'") == [(300, 299)]
        assert query(home, "SELECT COUNT(*) FROM session WHERE session_id LIKE 'bs-%'") == [(299,)]
        assert query(home, "SELECT COUNT(*) FROM session WHERE session_id = 'bs-150'") == [(0,)]
        warned = wait_for(lambda: lines(home, "frame processing error"), timeout=10)  # logged before the commit
        assert len(warned) == 1 and "FOREIGN KEY" in warned[0]["fields"]["error"], warned
        assert not lines(home, "Frame batch not committed; its frames are written again one at a time")
        assert pings(home)
    finally:
        stop_daemon(proc)


def test_a_burst_of_tool_calls_keeps_every_blocked_line_and_counts_the_allowed_flood(daemon_home):
    """Three blocked tools in one burst get a line each (the log is their only record); a flood of allowed ones
    is held to a bounded number of lines, and the count of the rest is written once the flood stops, though
    nothing is logged from that place after it."""
    home = daemon_home
    proc = start(home, {"ws_tick_ms": 1000}, log="info")
    try:
        assert wait_for(lambda: lines(home, "Initial data sync complete"), timeout=30)
        blocked = ["github.delete_repo", "postgres.drop_table", "github.delete_branch"]
        flood = 2000
        frames = [{"type": "event", "event": "mcp.tool_call", "payload": {"tool": tool}} for tool in blocked]
        frames += [{"type": "event", "event": "mcp.tool_call", "payload": {"tool": f"read_{i}"}} for i in range(flood)]
        commands(home.runtime, *({"push": frame} for frame in frames))

        def accounted():
            allowed = lines(home, "MCP tool call allowed (logged)")
            return sum(("tool" in r["fields"]) + int(r["fields"].get("suppressed", 0)) for r in allowed)

        assert wait_for(lambda: accounted() == flood, timeout=60), accounted()
        assert [r["fields"]["tool"] for r in lines(home, "MCP tool call BLOCKED")] == blocked
        assert len(lines(home, "MCP tool call allowed (logged)")) < flood / 4
    finally:
        stop_daemon(proc)


def test_a_stop_does_not_wait_for_the_huge_frame_in_hand(daemon_home):
    """SIGTERM while the daemon handles a 60 MB frame: the frame is cut off, as by a kill, and nothing else is
    lost. The daemon exits with status 0, "Daemon stopped cleanly" is the last line of both logs with nothing of
    the frame's handling after it, and the store keeps what was stored before, whole."""
    home = daemon_home
    proc = start(home, log="debug")
    try:
        assert wait_for(lambda: lines(home, "Initial data sync complete"), timeout=30)
        command(home.runtime, push={"type": "event", "event": "agent.created", "payload": {"agent_id": "before-stop"}})
        assert wait_for(lambda: query(home, "SELECT 1 FROM agent WHERE agent_id='before-stop'"), timeout=30)
        command(home.runtime, push={"type": "event", "event": "presence", "payload": {}}, pad_bytes=60_000_000)
        # Read whole: its parsing and handling begin now.
        assert wait_for(lambda: [r for r in lines(home, "WS frame") if r["fields"]["len"] > 60_000_000],
                        timeout=60)
        signalled = time.monotonic()
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=60)
        print(f"SIGTERM -> exit while the frame was in hand: {(time.monotonic() - signalled) * 1000:.0f} ms")
    finally:
        out, err = stop_daemon(proc)
    assert proc.returncode == 0, err[-4000:]
    assert log_records(home)[-1]["fields"]["message"] == "Daemon stopped cleanly"
    assert re.sub(r"\x1b\[[0-9;]*m", "", err.rstrip("\n").rsplit("\n", 1)[-1]).endswith("Daemon stopped cleanly")
    assert query(home, "PRAGMA integrity_check") == [("ok",)]
    assert query(home, "SELECT 1 FROM agent WHERE agent_id='before-stop'") == [(1,)]
