"""Files the daemon reads but did not write (guardian.toml, openclaw.json), planted as what a file cannot be
read as: a FIFO nobody writes, a link to an endless device. The daemon never waits on them, and a SIGTERM during
start-up ends it as cleanly as one afterwards."""
import os
import signal

import pytest

from daemon_support import daemon_home, messages, records, start_and_wait  # noqa: F401
from gateway_support import events, process_gone, start_daemon, stop_daemon, wait_for, write_control
from test_hatchery import hatchery  # noqa: F401


def pid_file(home):
    return home.base / "daemon" / "brivane.pid"


def plant(path, kind):
    """Puts `kind` at `path`, in place of whatever a fixture wrote there."""
    path.parent.mkdir(parents=True, exist_ok=True)
    path.unlink(missing_ok=True)
    if kind == "FIFO":
        os.mkfifo(path)
    else:
        os.symlink("/dev/urandom", path)


@pytest.mark.parametrize("kind", ["FIFO", "link to /dev/urandom"])
def test_a_guardian_toml_that_is_no_regular_file_ends_the_start_up_with_the_read_error(daemon_home, kind):
    home = daemon_home
    path = home.base / "config" / "guardian.toml"
    plant(path, kind)
    proc = start_daemon(home)
    try:
        proc.wait(timeout=60)
    finally:
        out, err = stop_daemon(proc)
    assert proc.returncode == 1
    assert err.endswith(f"Error: Failed to read {path}\n\nCaused by:\n    not a regular file\n"), err
    # The gateway it had started is stopped again, the PID file is gone and the planted name is left alone.
    started = records(home, "Gateway started")
    assert len(started) == 1
    assert wait_for(lambda: process_gone(started[0]["fields"]["pid"]), timeout=30)
    assert not pid_file(home).exists()
    assert path.is_fifo() if kind == "FIFO" else path.is_symlink()


def test_a_sigterm_during_start_up_ends_the_daemon_before_it_starts_a_gateway(daemon_home):
    home = daemon_home
    # A killed daemon's gateway that takes its time to go after SIGTERM holds the next start-up meanwhile.
    write_control(home.runtime, sigterm_delay_ms=5000)
    first = start_and_wait(home)
    leftover = records(home, "Gateway started")[-1]["fields"]["pid"]
    first.kill()
    first.wait(timeout=20)

    proc = start_daemon(home)
    try:
        assert wait_for(lambda: events(home.runtime, "signal", pid=leftover) or proc.poll() is not None, timeout=30)
        assert proc.poll() is None
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=60)
    finally:
        out, err = stop_daemon(proc)
    assert proc.returncode == 0, err
    assert messages(home)[-2:] == ["Received SIGTERM, shutting down...", "Daemon stopped cleanly"], "\n".join(messages(home))
    # No second gateway was started, the left-over one is gone, and so is the PID file.
    assert len(records(home, "Gateway started")) == 1
    assert wait_for(lambda: process_gone(leftover), timeout=30)
    assert not pid_file(home).exists()


@pytest.mark.parametrize("kind", ["FIFO", "link to /dev/urandom"])
def test_an_openclaw_json_that_is_no_regular_file_fails_the_calls_that_read_it_and_nothing_else(hatchery, kind):
    daemon, client = hatchery
    path = daemon.state / "openclaw.json"
    plant(path, kind)
    for method, params in [("children.create", {"role_name": "Writer", "role_slug": "writer"}),
                           ("fleet.list", None), ("session.tree", None)]:
        error = client.error(method, params)
        assert error["message"] == f"Failed to read {path}", (method, error)
        assert client.call("guardian.ping")["pong"] is True
    # Other connections are answered meanwhile and afterwards.
    other = daemon.client()
    try:
        assert other.call("guardian.ping")["pong"] is True
        assert client.error("children.create", {"role_name": "Writer", "role_slug": "writer"})["message"] == \
            f"Failed to read {path}"
        assert other.call("guardian.ping")["pong"] is True
    finally:
        other.close()
    assert not (daemon.state / "workspace-web-writer").exists()
