"""Helpers for end-to-end tests of the daemon signed in to the stand-in gateway: its log lines, commands to the
stand-in, the daemon's store and its control API."""
import datetime
import json
import sqlite3

from daemon_support import log_records
from gateway_support import events, start_daemon, stop_daemon, wait_for, write_control
from rpc_support import RpcClient


def lines(home, message, target=None):
    return [r for r in log_records(home)
            if r["fields"].get("message") == message and (target is None or r.get("target") == target)]


def at(record):
    return datetime.datetime.fromisoformat(record["timestamp"].replace("Z", "+00:00")).timestamp()


def command(runtime, **cmd):
    """Tells the stand-in to carry out one command on its open connections (see gateway/ws-protocol.mjs)."""
    with (runtime / "standin-commands.jsonl").open("a") as f:
        f.write(json.dumps(cmd) + "\n")


def commands(runtime, *cmds):
    """Tells the stand-in to carry out several commands, in one write, so that it takes them up in one turn."""
    with (runtime / "standin-commands.jsonl").open("a") as f:
        f.write("".join(json.dumps(cmd) + "\n" for cmd in cmds))


def rpc(home, method, params=None):
    client = RpcClient(home.base / "guardian.sock", timeout=10)
    try:
        return client.call(method, params or {})
    finally:
        client.close()


def query(home, sql, *args):
    db = sqlite3.connect(f"file:{home.base / 'data' / 'ledger.db'}?mode=ro", uri=True, timeout=10)
    try:
        return db.execute(sql, args).fetchall()
    finally:
        db.close()


def signed_in(runtime, count=1):
    return len([e for e in events(runtime, "ws_connect") if e["ok"]]) >= count


def start(home, control=None, log="debug", **env):
    """Starts the daemon with the stand-in told `control`; returns once its services run. The daemon's standard
    error is read only when it stops: a test that makes it log much at `debug` would fill the pipe."""
    write_control(home.runtime, **(control or {"ws_tick_ms": 1000}))
    proc = start_daemon(home, env=home.env(BRIVANE_LOG=log, **env))
    assert wait_for(lambda: lines(home, "Guardian services started") or proc.poll() is not None, timeout=30)
    assert proc.poll() is None, stop_daemon(proc)
    return proc
