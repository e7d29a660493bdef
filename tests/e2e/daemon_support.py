"""Helpers for end-to-end tests of `brivane-daemon run`: its daily-log records and a home ready to run it."""
import json

import pytest

from gateway_support import events, free_port_block, make_runtime, start_daemon, stop_daemon, wait_for


def log_records(home):
    out = []
    for line in home.daily_log_lines():
        try:
            out.append(json.loads(line))
        except ValueError:
            pass
    return out


def records(home, message):
    """Every daily-log record with that message, oldest first."""
    return [r for r in log_records(home) if r["fields"].get("message") == message]


def record(home, message):
    """The first daily-log record with that message, or None."""
    found = records(home, message)
    return found[0] if found else None


def messages(home):
    return [r["fields"].get("message") for r in log_records(home)]


def write_config(home, **values):
    home.base.mkdir(parents=True, exist_ok=True)
    home.config_path.write_text(json.dumps(values))


@pytest.fixture
def daemon_home(home):
    """A home with a runtime 1.0.0 and brivane.json pointing at a free block of ports."""
    home.runtime = make_runtime(home.base, "1.0.0")
    home.port = free_port_block()
    write_config(home, gateway_port=home.port)
    return home


def start_and_wait(home):
    """Starts the daemon and waits until its services run and its gateway listens (with its signal handlers).
    Works for a later start in the same home too: it waits for that start's own records."""
    before = len(records(home, "Guardian services started"))
    proc = start_daemon(home)
    ok = wait_for(lambda: len(records(home, "Guardian services started")) > before or proc.poll() is not None,
                  timeout=30)
    assert ok and proc.poll() is None, stop_daemon(proc)
    pid = records(home, "Gateway started")[-1]["fields"]["pid"]
    assert wait_for(lambda: events(home.runtime, "listening", pid=pid), timeout=30), stop_daemon(proc)
    assert wait_for(lambda: (home.base / "guardian.sock").exists(), timeout=10), stop_daemon(proc)
    return proc
