"""The daemon against a faulty or hostile gateway: frames nested past the bound, a gateway that falls silent, a
pong that cannot be sent, a token quoted back, a listener of another user on the gateway's port, and floods.
After each the daemon still answers guardian.ping."""
import json
import os
import pwd
import shutil
import sqlite3
import subprocess
import tempfile
from pathlib import Path

import pytest

from daemon_support import daemon_home, log_records  # noqa: F401 (fixture)
from gateway_support import events, stop_daemon, wait_for, write_control
from session_support import at, command, lines, query, rpc, signed_in, start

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
        # One line for each frame past the bound: 5 kinds, 2 depths, 2 shapes.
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
        lock = sqlite3.connect(home.base / "data" / "ledger.db", timeout=10, isolation_level=None)
        try:
            lock.execute("BEGIN IMMEDIATE")
            agents = [{"id": f"held-{i}"} for i in range(10)]
            waiting = {"type": "event", "event": "health.tick", "payload": {}}
            lines_out = [{"push": {"type": "res", "id": "resync-agents-1", "ok": True, "payload": {"agents": agents}}}]
            lines_out += [{"push": waiting}] * 1500
            lines_out.append({"ping": "xyz", "reset": True, "reset_after_ms": 500})
            with (home.runtime / "standin-commands.jsonl").open("a") as f:
                f.write("".join(json.dumps(line) + "\n" for line in lines_out))
            assert wait_for(lambda: len(events(home.runtime, "ws_close")) > closed, timeout=4)
        finally:
            lock.rollback()
            lock.close()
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


@pytest.mark.parametrize("token", ['tok"quoted"-1234', "tok\\back\\slash-1234", 'tok"\\both-1234'])
def test_a_token_quoted_back_by_the_gateway_is_masked_in_both_logs(daemon_home, token):
    home = daemon_home
    proc = start(home, {"ws_tick_ms": 1000, "ws_expect_token": "another", "ws_reject_echo": True},
                 OPENCLAW_GATEWAY_TOKEN=token)
    try:
        assert wait_for(lambda: lines(home, "connect rejected"), timeout=30)
        assert wait_for(lambda: lines(home, "WebSocket connection failed"), timeout=10)
        assert "<token>" in lines(home, "connect rejected")[0]["fields"]["raw"]
    finally:
        out, err = stop_daemon(proc)
    escaped = json.dumps(token)[1:-1]
    for form in {token, escaped}:
        assert form not in out + err, form
        for path in home.root.rglob("*"):
            if path.is_file() and home.runtime not in path.parents:
                assert form.encode() not in path.read_bytes(), (form, path)


# A loopback listener that speaks just enough WebSocket to send a challenge, then writes to a file, per
# connection, how many bytes the client sent after its upgrade request and whether they held the token.
FOREIGN_LISTENER = r"""
import base64, hashlib, json, socket, sys
port, token, out = int(sys.argv[1]), sys.argv[2].encode(), open(sys.argv[3], "a")
def say(record):
    out.write(json.dumps(record) + "\n")
    out.flush()
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", port))
server.listen(8)
say({"listening": port})
while True:
    conn, _ = server.accept()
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
        if not keys:
            continue
        accept = base64.b64encode(hashlib.sha1(keys[0] + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())
        conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
        body = json.dumps({"type": "event", "event": "connect.challenge", "payload": {"nonce": "n", "ts": 0}}).encode()
        conn.sendall(bytes([0x81, len(body)]) + body)
        while True:
            chunk = conn.recv(65536)
            if not chunk:
                break
            received += chunk
        say({"received": len(received), "token": token in received})
    except OSError as e:
        say({"error": str(e)})
    finally:
        conn.close()
"""


def other_user():
    if os.geteuid() != 0 or shutil.which("setpriv") is None:
        return None
    try:
        return pwd.getpwnam("nobody")
    except KeyError:
        return None


@pytest.mark.skipif(other_user() is None, reason="needs root, setpriv and the user nobody")
def test_a_listener_of_another_user_on_the_gateways_port_gets_nothing(daemon_home):
    home = daemon_home
    token = "tok-Secret-Foreign-1234"
    nobody = other_user()
    proc = start(home, {"ws_tick_ms": 1000, "ws_expect_token": token}, OPENCLAW_GATEWAY_TOKEN=token)
    listener = None
    fd, said = tempfile.mkstemp(prefix="foreign-", suffix=".jsonl")
    os.close(fd)
    os.chmod(said, 0o666)
    heard = lambda: [json.loads(line) for line in Path(said).read_text().splitlines()]  # noqa: E731
    try:
        assert wait_for(lambda: signed_in(home.runtime), timeout=30)
        port = lines(home, "Gateway started")[0]["fields"]["port"]
        # Our gateway stops listening (it goes on running); another user takes the port.
        command(home.runtime, stop_listening=True)
        assert wait_for(lambda: events(home.runtime, "ws_stopped"), timeout=20)
        listener = subprocess.Popen(
            ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "/usr/bin/python3", "-c",
             FOREIGN_LISTENER, str(port), token, said],
            cwd="/", stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        assert wait_for(lambda: heard(), timeout=20) == [{"listening": port}], listener.stderr
        warned = wait_for(lambda: lines(home, "Gateway port not held by this user; connect not sent"), timeout=40)
        assert warned and warned[0]["fields"]["port"] == port
        assert warned[0]["fields"]["owner_uid"] == nobody.pw_uid
        failed = wait_for(lambda: [r for r in lines(home, "WebSocket connection failed")
                                   if f"belongs to uid {nobody.pw_uid}" in r["fields"]["error"]], timeout=10)
        assert failed
        # Every connection the listener took got nothing after its upgrade request.
        assert wait_for(lambda: len(heard()) >= 2, timeout=20)
        assert all(record == {"received": 0, "token": False} for record in heard()[1:]), heard()
        assert pings(home)
    finally:
        if listener is not None:
            listener.kill()
            listener.communicate()
        stop_daemon(proc)
        os.unlink(said)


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
        with (home.runtime / "standin-commands.jsonl").open("a") as f:
            f.write("".join(json.dumps({"push": frame}) + "\n" for frame in frames))
        assert wait_for(lambda: query(home, "SELECT status FROM session WHERE session_id='bs-299'")
                        == [("archived",)], timeout=30)
        assert query(home, "SELECT COUNT(*) FROM agent WHERE agent_id LIKE 'b-%'") == [(300,)]
        assert query(home, "SELECT COUNT(*), SUM(session_count) FROM agent WHERE agent_id LIKE 'b-%'") == [(300, 299)]
        assert query(home, "SELECT COUNT(*) FROM session WHERE session_id LIKE 'bs-%'") == [(299,)]
        assert query(home, "SELECT COUNT(*) FROM session WHERE session_id = 'bs-150'") == [(0,)]
        warned = lines(home, "frame processing error")
        assert len(warned) == 1 and "FOREIGN KEY" in warned[0]["fields"]["error"], warned
        assert not lines(home, "Failed to store frame batch")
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
        with (home.runtime / "standin-commands.jsonl").open("a") as f:
            f.write("".join(json.dumps({"push": frame}) + "\n" for frame in frames))

        def accounted():
            allowed = lines(home, "MCP tool call allowed (logged)")
            return sum(("tool" in r["fields"]) + int(r["fields"].get("suppressed", 0)) for r in allowed)

        assert wait_for(lambda: accounted() == flood, timeout=60), accounted()
        assert [r["fields"]["tool"] for r in lines(home, "MCP tool call BLOCKED")] == blocked
        assert len(lines(home, "MCP tool call allowed (logged)")) < flood / 4
    finally:
        stop_daemon(proc)
