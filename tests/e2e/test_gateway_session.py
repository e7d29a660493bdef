"""The daemon signed in to the stand-in gateway: handshake, sync, mirroring into data/ledger.db, tool-call
approvals, keep-alive, and reconnection after every kind of loss. The stand-in checks the signed `connect`
exactly and records what it receives (tests/fakes/gateway/ws-protocol.mjs)."""
import pytest

from daemon_support import daemon_home, log_records  # noqa: F401 (fixture)
from gateway_support import events, stop_daemon, wait_for, write_control
from session_support import at, command, lines, query, rpc, signed_in, start

TOKEN = "tok-Secret-1234"


def test_signs_in_mirrors_the_gateway_and_keeps_the_link(daemon_home):
    home = daemon_home
    control = {"ws_tick_ms": 1000, "ws_expect_token": TOKEN,
               "ws_agents": [{"id": "main"}, {"id": "helper", "name": "Helper", "model": "m1", "sessionCount": 2}]}
    proc = start(home, control, OPENCLAW_GATEWAY_TOKEN=TOKEN)
    try:
        assert wait_for(lambda: signed_in(home.runtime), timeout=30), events(home.runtime, "ws_connect")
        connect = [e for e in events(home.runtime, "ws_connect") if e["ok"]][0]
        assert connect["problems"] == [] and connect["token_ok"]
        assert wait_for(lambda: lines(home, "Initial data sync complete"), timeout=30)
        assert lines(home, "Initial data sync complete")[0]["fields"]["responses"] == 3
        assert [e["method"] for e in events(home.runtime, "ws_request")][:3] == \
            ["agents.list", "sessions.list", "node.list"]
        assert query(home, "SELECT agent_id, name, model, status, session_count FROM agent ORDER BY agent_id") == \
            [("helper", "Helper", "m1", "online", 2), ("main", "main", None, "online", 0)]

        status = wait_for(lambda: (lambda s: s if s["lifecycle_phase"] == "Guarding" else None)(
            rpc(home, "guardian.status")), timeout=20)
        assert status["ws_connected"] is True and status["gateway_status"] == "connected"

        command(home.runtime, push={"type": "event", "event": "agent.created",
                                    "payload": {"agent_id": "a1", "name": "Alpha", "workspace": "/w/a1"}})
        command(home.runtime, push={"type": "event", "event": "session.created",
                                    "payload": {"session_id": "s1", "agent_id": "a1"}})
        command(home.runtime, push={"type": "event", "event": "mcp.tool_call", "payload": {"tool": "wechat.publish"}})
        command(home.runtime, push={"type": "event", "event": "mcp.tool_call",
                                    "payload": {"tool": "github.delete_repo"}})
        command(home.runtime, push={"type": "event", "event": "session.archived", "payload": {"session_id": "s1"}})
        assert wait_for(lambda: query(home, "SELECT status FROM session WHERE session_id='s1'") == [("archived",)],
                        timeout=20)
        assert query(home, "SELECT name, workspace_path, session_count FROM agent WHERE agent_id='a1'") == \
            [("Alpha", "/w/a1", 1)]
        assert query(home, "SELECT action_class, action_desc, status FROM approval") == \
            [("C", "MCP: wechat.publish", "pending")]
        # Lines reach the log file through a thread of their own, so one logged before a commit may come after it.
        blocked = wait_for(lambda: lines(home, "MCP tool call BLOCKED"), timeout=10)
        assert blocked and blocked[0]["fields"]["tool"] == "github.delete_repo"

        # Keep-alive pings of the single byte 0xCB, one per tick; the gateway's own ping is answered in kind.
        assert wait_for(lambda: len(events(home.runtime, "ws_ping")) >= 2, timeout=20)
        assert {e["hex"] for e in events(home.runtime, "ws_ping")} == {"cb"}
        command(home.runtime, ping="xyz")
        assert wait_for(lambda: [e for e in events(home.runtime, "ws_pong") if e["hex"] == b"xyz".hex()], timeout=20)
    finally:
        stop_daemon(proc)
    key = home.base / "device_key"
    assert key.stat().st_mode & 0o777 == 0o600 and len(key.read_bytes()) == 32
    # The token reached the gateway and nowhere else: no log, no store, no file of the daemon's (the runtime
    # folder holds the stand-in gateway's own records, and a gateway knows its token).
    for path in home.root.rglob("*"):
        if path.is_file() and home.runtime not in path.parents:
            assert TOKEN.encode() not in path.read_bytes(), path


@pytest.mark.parametrize("protocol", [3, 4])
def test_signs_in_to_a_gateway_of_either_protocol_version(daemon_home, protocol):
    """A gateway of 2026.3 speaks 3, one of 2026.5.12 on speaks 4: the daemon offers both and signs in to each."""
    home = daemon_home
    proc = start(home, {"ws_tick_ms": 1000, "ws_expect_protocol": protocol})
    try:
        assert wait_for(lambda: signed_in(home.runtime), timeout=30), events(home.runtime, "ws_connect")
        connect = events(home.runtime, "ws_connect")[0]
        assert connect["ok"] and connect["protocol"] == protocol, connect
        # The line follows the frame's write, which the stand-in may record first.
        sent = wait_for(lambda: lines(home, "Sent connect (protocol v3)"), timeout=10)[0]["fields"]
        assert (sent["min_protocol"], sent["max_protocol"]) == (3, 4)
        hello = wait_for(lambda: lines(home, "Handshake successful — hello-ok!"), timeout=20)
        assert hello and hello[0]["fields"]["protocol"] == protocol
        assert wait_for(lambda: lines(home, "Initial data sync complete"), timeout=30)
        assert not lines(home, "connect rejected")
    finally:
        stop_daemon(proc)


def test_same_device_across_runs_and_a_replaced_short_key(daemon_home):
    home = daemon_home
    ids = []
    for run in range(3):
        if run == 2:
            (home.base / "device_key").write_bytes(b"x" * 31)
        proc = start(home)
        try:
            assert wait_for(lambda: signed_in(home.runtime, run + 1), timeout=30)
        finally:
            stop_daemon(proc)
        ids.append([e for e in events(home.runtime, "ws_connect") if e["ok"]][-1]["device_id"])
    assert ids[0] == ids[1] != ids[2]
    assert len((home.base / "device_key").read_bytes()) == 32


@pytest.mark.parametrize("control,outcome", [
    ({"ws_challenge": {"omit_nonce": True}}, 30000),
    ({"ws_challenge": {"before": ["text:not json", {"type": "event", "event": "tick", "payload": {}},
                                  {"type": "res", "id": "init-1", "ok": True}]}}, 30000),
    ({"ws_tick_ms": 20000}, 20000),
    ({"ws_hello": {"policy": {"tickIntervalMs": -5}}}, 15000),
    ({"ws_hello": {"policy": {"tickIntervalMs": 1.5}}}, 15000),
    ({"ws_hello": {"policy": {"tickIntervalMs": "20000"}}}, 15000),
    ({"ws_hello": {"policy": "omit"}}, 15000),
    ({"ws_hello": {"before": [{"type": "res", "id": "other", "ok": False}, {"type": "event", "event": "x"}]}},
     30000),
    ({"ws_reject": True}, "connect rejected"),
    ({"ws_hello": {"ok": "true"}}, "connect rejected"),
    ({"ws_expect_token": "something-else"}, "connect rejected"),
    ({"ws_challenge": "none"}, "timeout waiting for connect.challenge"),
    ({"ws_hello": {"none": True}}, "timeout waiting for hello-ok"),
])
def test_handshake_outcomes(daemon_home, control, outcome):
    home = daemon_home
    proc = start(home, control)
    try:
        if isinstance(outcome, int):
            hello = wait_for(lambda: lines(home, "Handshake successful — hello-ok!"), timeout=30)
            assert hello and hello[0]["fields"]["tick_ms"] == outcome
            assert [e["ok"] for e in events(home.runtime, "ws_connect")][:1] == [True]
        else:
            failed = wait_for(lambda: [r for r in lines(home, "WebSocket connection failed")
                                       if r["fields"]["error"].startswith(outcome)], timeout=40)
            assert failed, [r["fields"] for r in lines(home, "WebSocket connection failed")]
            assert not lines(home, "Handshake successful — hello-ok!")
            assert rpc(home, "guardian.status")["ws_connected"] is False
            if outcome == "connect rejected":
                assert lines(home, "connect rejected")
    finally:
        stop_daemon(proc)


@pytest.mark.parametrize("sync,responses,stored", [
    ({}, 3, True),
    ({"node.list": {"ok": False}}, 3, True),
    ({"sessions.list": {"silent": True}}, 2, True),
    ({"agents.list": {"delay_ms": 7000}}, 2, False),
])
def test_sync_window(daemon_home, sync, responses, stored):
    home = daemon_home
    proc = start(home, {"ws_tick_ms": 1000, "ws_sync": sync})
    try:
        done = wait_for(lambda: lines(home, "Initial data sync complete"), timeout=40)
        assert done and done[0]["fields"]["responses"] == responses
        hello = lines(home, "Handshake successful — hello-ok!")[0]
        took = at(done[0]) - at(hello)
        assert (took < 4.5) if responses == 3 else (4.9 <= took < 9), took
        if sync.get("node.list", {}).get("ok") is False:
            assert [r["fields"]["id"] for r in lines(home, "Sync query returned error (may not be supported)")] == \
                ["sync-nodes"]
        if not stored:
            # The late answer goes to the frame handler, which stores nothing.
            assert wait_for(lambda: lines(home, "response"), timeout=20)
        assert (query(home, "SELECT agent_id FROM agent") == [("main",)]) == stored
        # The warning belongs to a turn that finds the deadline already passed; a tick arriving just before the
        # deadline can make that happen in a window that runs out, but never in one that got every answer.
        said = (r["fields"].get("message", "") for r in log_records(home))
        warned = {m for m in said if m.startswith("Sync timeout")}
        assert warned <= (set() if responses == 3 else {"Sync timeout — got 2/3 responses"}), warned
    finally:
        stop_daemon(proc)


def test_resync_every_thirty_seconds(daemon_home):
    home = daemon_home
    proc = start(home, {"ws_tick_ms": 1000, "ws_agents": [{"id": "main"}]})
    try:
        assert wait_for(lambda: lines(home, "Initial data sync complete"), timeout=30)
        write_control(home.runtime, ws_tick_ms=1000, ws_agents=[{"id": "main"}, {"id": "late", "name": "Late"}])
        resync = wait_for(lambda: [e for e in events(home.runtime, "ws_request") if e["id"].startswith("resync-")],
                          timeout=45)
        assert resync[0]["id"] == "resync-agents-1" and resync[0]["method"] == "agents.list"
        assert wait_for(lambda: query(home, "SELECT name FROM agent WHERE agent_id='late'") == [("Late",)], timeout=10)
        complete = at(lines(home, "Initial data sync complete")[0])
        assert 29 <= resync[0]["time"] / 1000 - complete < 36
    finally:
        stop_daemon(proc)


def connected(home):
    return rpc(home, "guardian.status")["ws_connected"]


@pytest.mark.parametrize("loss", ["close", "terminate", "stop_listening", "hang_upgrade"])
def test_reconnects_after_a_loss(daemon_home, loss):
    home = daemon_home
    proc = start(home)
    try:
        assert wait_for(lambda: lines(home, "Initial data sync complete"), timeout=30)
        assert wait_for(lambda: connected(home), timeout=10)
        # The first attempt may have been refused while the gateway was still starting.
        earlier = len(lines(home, "WebSocket connection failed"))
        if loss == "close":
            command(home.runtime, close=[1000, "bye"])
            assert wait_for(lambda: lines(home, "close frame"), timeout=20)
            assert lines(home, "close frame")[0]["fields"]["frame"] == "1000 bye"
        elif loss == "terminate":
            command(home.runtime, terminate=True)
        elif loss == "stop_listening":
            command(home.runtime, stop_listening=True)
            assert wait_for(lambda: [r for r in lines(home, "WebSocket connection failed")[earlier:]
                                     if "refused" in r["fields"]["error"]], timeout=20)
            assert connected(home) is False
            assert rpc(home, "guardian.status")["lifecycle_phase"] == "Guarding"
            command(home.runtime, listen_again=True)
        else:
            write_control(home.runtime, ws_tick_ms=1000, ws_hang_upgrade=True)
            command(home.runtime, terminate=True)
            assert wait_for(lambda: events(home.runtime, "ws_upgrade_hung"), timeout=20)
            assert connected(home) is False
            write_control(home.runtime, ws_tick_ms=1000)
            failed = wait_for(lambda: [r for r in lines(home, "WebSocket connection failed")[earlier:]
                                       if "time" in r["fields"]["error"].lower()], timeout=30)
            assert failed, [r["fields"] for r in lines(home, "WebSocket connection failed")]
        if loss in ("close", "terminate"):
            assert wait_for(lambda: lines(home, "WebSocket connection closed normally"), timeout=20)
        assert wait_for(lambda: signed_in(home.runtime, 2), timeout=60)
        assert wait_for(lambda: len(lines(home, "Initial data sync complete")) >= 2, timeout=30)
        assert wait_for(lambda: connected(home), timeout=10)
    finally:
        stop_daemon(proc)


def test_backoff_doubles_after_failures_and_resets_after_a_normal_end(daemon_home):
    home = daemon_home
    proc = start(home, {"ws_tick_ms": 1000, "ws_reject": True})
    try:
        # Failures at attempts 0-3 are each followed by waits of 1, 2, 4 and 8 s (plus up to 0.5 s of jitter).
        assert wait_for(lambda: len(lines(home, "WebSocket connection failed")) >= 3, timeout=40)
        write_control(home.runtime, ws_tick_ms=1000)
        assert wait_for(lambda: lines(home, "Initial data sync complete"), timeout=40)
        failures = lines(home, "WebSocket connection failed")
        tries = lines(home, "Connecting to Gateway")
        for failure in failures:
            attempt = failure["fields"]["attempt"]
            if attempt > 3:
                continue
            following = [t for t in tries if t["fields"]["attempt"] == attempt + 1][0]
            gap = at(following) - at(failure)
            assert 2 ** attempt - 0.01 <= gap <= 2 ** attempt + 0.5 + 1.5, (attempt, gap)
        command(home.runtime, close=[1000, "again"])
        assert wait_for(lambda: lines(home, "WebSocket connection closed normally"), timeout=20)
        assert wait_for(lambda: signed_in(home.runtime, 2), timeout=20)
        closed = lines(home, "WebSocket connection closed normally")[0]
        after = [t for t in lines(home, "Connecting to Gateway") if at(t) > at(closed)][0]
        assert after["fields"]["attempt"] == 1
        assert 1 - 0.01 <= at(after) - at(closed) <= 1 + 0.5 + 1.5
    finally:
        stop_daemon(proc)


def test_signs_in_soon_after_a_started_gateway_answers_healthy(daemon_home):
    """After a start and after `restart-gateway`: the port stays closed until the backoff has stepped to a 16 s
    wait, then the gateway listens and refuses its first two connects as one still starting. The health
    watchdog's first healthy answer ends the wait, the refusals leave the count alone, and the daemon signs in
    within 10 s of that answer."""
    home = daemon_home
    runtime = home.runtime
    proc = start(home, {"ws_tick_ms": 1000, "listen_delay_ms": "command", "ws_starting": {"count": 2}})
    try:
        for when in ("start", "restart-gateway"):
            if when == "restart-gateway":
                # The new gateway would carry out the earlier commands again, the first listen_again included.
                (runtime / "standin-commands.jsonl").write_text("")
                assert home.run("restart-gateway").returncode == 0
                assert wait_for(lambda: len(lines(home, "Gateway process group started")) == 2, timeout=60)
            since = at(lines(home, "Gateway process group started")[-1])
            pid = lines(home, "Gateway process group started")[-1]["fields"]["pid"]

            def after(message):
                return [r for r in lines(home, message) if at(r) >= since]

            # Refused while the port is closed, up to attempt 4, whose failure begins a 16 s wait.
            stepped = wait_for(lambda: [r for r in after("WebSocket connection failed") if r["fields"]["attempt"] == 4],
                               timeout=60)
            assert stepped, [r["fields"] for r in after("WebSocket connection failed")]
            command(runtime, listen_again=True)
            # Generous: without the wake and with the refusals taken as failures this comes after some 100 s.
            assert wait_for(lambda: after("Handshake successful — hello-ok!"), timeout=150), when
            healthy = [r for r in after("Gateway health check: OK") if at(r) > at(stepped[0])][0]
            hello = after("Handshake successful — hello-ok!")[0]
            print(f"after {when}: signed in {at(hello) - at(healthy):.2f} s after the first healthy /health")
            assert at(hello) - at(healthy) < 10, when

            # The wait was ended by the wake, well before its 16 s were out, and the next try counted on.
            woken = after("Gateway answers its health check; connecting without waiting out the backoff")
            assert [r["fields"]["attempt"] for r in woken] == [5], when
            assert at(healthy) <= at(woken[0]) < at(stepped[0]) + 16, when
            # Both refusals were answered with the wait asked for, and the count stayed where it was.
            tries = [r["fields"]["attempt"] for r in after("Connecting to Gateway") if at(r) > at(stepped[0])]
            assert tries == [5, 5, 5], when
            starting = after("Gateway still starting; connecting again shortly")
            assert [(r["fields"]["retry_after_ms"], r["fields"]["attempt"]) for r in starting] == [(500, 5)] * 2, when
            assert [e.get("starting", False) for e in events(runtime, "ws_connect", pid=pid)] == [True, True, False]
            assert len([r for r in after("connect rejected") if "gateway starting" in r["fields"]["raw"]]) == 2
            assert not [r for r in after("WebSocket connection failed") if r["fields"]["attempt"] >= 5], when
    finally:
        stop_daemon(proc)
