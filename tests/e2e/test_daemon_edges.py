"""`brivane-daemon run` at its edges: signals during start-up, a gateway left by a killed daemon, links planted
where the daemon writes, file modes, leftovers of interrupted saves and settings refused before anything is
written."""
import json
import os
import signal
import stat
import subprocess
import time
from datetime import datetime, timezone

import pytest

from daemon_support import daemon_home, messages, record, records, start_and_wait, write_config  # noqa: F401
from gateway_support import events, process_gone, start_daemon, stop_daemon, wait_for


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


def pid_file(home):
    return home.base / "daemon" / "brivane.pid"


def gateway_pids(home):
    """Every gateway the daemons of this home started, as they logged it or the stand-in recorded it (a
    gateway stopped at once may never get as far as recording its start)."""
    logged = [r["fields"]["pid"] for r in records(home, "Gateway started")]
    return sorted(set(logged) | {e["pid"] for e in events(home.runtime, "start")})


def alive_gateways(home):
    return [pid for pid in gateway_pids(home) if not process_gone(pid)]


def assert_every_gateway_stops(home):
    assert gateway_pids(home)
    assert wait_for(lambda: not alive_gateways(home), timeout=30), alive_gateways(home)


@pytest.mark.parametrize("how", ["SIGTERM", "SIGINT", "restart-gateway"])
def test_a_signal_right_after_the_pid_file_appears(daemon_home, how):
    home = daemon_home
    proc = start_daemon(home)
    try:
        assert wait_for(lambda: pid_file(home).exists() or proc.poll() is not None, timeout=30, interval=0.001)
        assert proc.poll() is None
        if how == "restart-gateway":
            sent = home.run("restart-gateway")
            assert sent.returncode == 0
            assert sent.stdout == f"✅ Restart signal sent to daemon (PID {proc.pid})\n", sent.stderr
            # Handled once start-up is done: the gateway is stopped and started again, the daemon runs on.
            assert wait_for(lambda: len(records(home, "Gateway started")) == 1 and
                            len(records(home, "Gateway process group started")) == 2 or proc.poll() is not None,
                            timeout=60)
            assert proc.poll() is None
            assert "Received SIGUSR1, restarting gateway..." in messages(home)
            assert wait_for(lambda: len(alive_gateways(home)) == 1, timeout=30)
        else:
            proc.send_signal(getattr(signal, how))
            proc.wait(timeout=60)
    finally:
        out, err = stop_daemon(proc)
    assert proc.returncode == 0, err
    assert f"Received {how if how != 'restart-gateway' else 'SIGTERM'}, shutting down..." in messages(home)
    assert messages(home)[-1] == "Daemon stopped cleanly"
    assert not pid_file(home).exists()
    assert_every_gateway_stops(home)


def test_the_gateway_of_a_killed_daemon_is_stopped_before_the_next_one_starts(daemon_home):
    home = daemon_home
    record_path = home.base / "daemon" / "gateway.json"
    first = None
    for _ in range(2):
        proc = start_and_wait(home)
        started = records(home, "Gateway started")[-1]
        gateway = started["fields"]
        if first is not None:
            # The previous daemon's gateway got its SIGTERM and had exited before the new one was started;
            # only the new one runs.
            assert [e["signal"] for e in events(home.runtime, "signal", pid=first)] == ["SIGTERM"]
            exits = events(home.runtime, "exit", pid=first)
            assert len(exits) == 1
            started_at = datetime.fromisoformat(started["timestamp"].replace("Z", "+00:00"))
            assert datetime.fromtimestamp(exits[0]["time"] / 1000, timezone.utc) <= started_at
            assert alive_gateways(home) == [gateway["pid"]]
        saved = json.loads(record_path.read_text())
        assert saved["pid"] == saved["pgid"] == gateway["pid"]
        assert saved["runtime_dir"] == str(home.runtime)
        assert saved["started_at"]
        assert mode(record_path) == 0o600
        proc.kill()
        proc.wait(timeout=20)
        first = gateway["pid"]
        assert not process_gone(first)  # orphaned, in its own process group

    proc = start_and_wait(home)
    assert len(alive_gateways(home)) == 1
    stop_daemon(proc)
    assert proc.returncode == 0
    assert_every_gateway_stops(home)
    assert not record_path.exists()


def test_a_gateway_record_naming_another_program_signals_nothing(daemon_home):
    home = daemon_home
    # A process of ours in a group of its own, as a gateway would be, but not started from the runtime.
    other = subprocess_in_own_group(["sleep", "120"])
    try:
        (home.base / "daemon").mkdir(parents=True, exist_ok=True)
        (home.base / "daemon" / "gateway.json").write_text(json.dumps(
            {"pid": other.pid, "pgid": other.pid, "runtime_dir": str(home.runtime), "started_at": "x"}))
        proc = start_and_wait(home)
        stop_daemon(proc)
        assert proc.returncode == 0
        assert other.poll() is None
    finally:
        other.kill()
        other.wait()


def subprocess_in_own_group(args):
    return subprocess.Popen(args, start_new_session=True)


def local_date():
    return time.strftime("%Y-%m-%d")


def utc_date():
    return time.strftime("%Y-%m-%d", time.gmtime())


@pytest.mark.parametrize("planted,kind,outcome", [
    ("logs/openclaw-{local}.log", "symlink", "replaced"),
    ("logs/openclaw-{local}.log", "hardlink", "replaced"),
    ("logs/daemon.{utc}", "symlink", "replaced"),
    ("base/data/ledger.db", "symlink", "refused"),
    ("base/data/ledger.db-wal", "symlink", "refused"),
    ("base/data/ledger.db-wal", "dangling", "refused"),
])
def test_links_planted_where_the_daemon_writes_leave_their_targets_untouched(daemon_home, tmp_path, planted, kind,
                                                                               outcome):
    home = daemon_home
    folder, name = planted.split("/", 1)
    path = (home.logs if folder == "logs" else home.base) / name.format(local=local_date(), utc=utc_date())
    path.parent.mkdir(parents=True, exist_ok=True)
    target = tmp_path / "precious"
    target.write_text("precious\n")
    target.chmod(0o644)
    if kind == "symlink":
        path.symlink_to(target)
    elif kind == "hardlink":
        os.link(target, path)
    else:
        path.symlink_to(tmp_path / "not-yet")

    if outcome == "replaced":
        proc = start_and_wait(home)
        stop_daemon(proc)
        assert proc.returncode == 0
        assert path.is_file() and not path.is_symlink()
        assert os.stat(path).st_nlink == 1
        assert path.read_bytes() != b""  # the daemon's or the gateway's own lines
    else:
        result = home.run("run", timeout=60)
        assert result.returncode == 1
        assert f"{path} is a symbolic link" in result.stderr
        assert path.is_symlink()
        assert not pid_file(home).exists()
        assert_every_gateway_stops(home)
    assert target.read_text() == "precious\n"
    assert mode(target) == 0o644
    assert not (tmp_path / "not-yet").exists()


def test_the_daemons_folders_and_daily_log_are_owner_only(daemon_home):
    home = daemon_home
    # As an earlier version left them.
    home.base.chmod(0o755)
    home.logs.mkdir(parents=True, exist_ok=True)
    home.logs.chmod(0o755)
    daily = home.logs / f"daemon.{utc_date()}"
    daily.write_text("")
    daily.chmod(0o644)
    user_logs = home.root / "my-logs"
    user_logs.mkdir(mode=0o755)
    user_logs.chmod(0o755)
    write_config(home, gateway_port=home.port, log_dir=str(user_logs))

    proc = start_and_wait(home)
    stop_daemon(proc)
    assert proc.returncode == 0
    assert mode(home.base) == 0o700
    assert mode(home.logs) == 0o700
    assert mode(daily) == 0o600
    assert mode(user_logs) == 0o755  # the user's own choice of folder is never changed
    assert (user_logs / f"openclaw-{local_date()}.log").exists()


def test_leftovers_of_interrupted_saves_are_removed_at_start_up(daemon_home):
    home = daemon_home
    config = home.base / "config"
    config.mkdir(parents=True, exist_ok=True)
    old = time.time() - 11 * 60
    stale = [config / "guardian.toml.tmp-4242-9f3a", home.base / "brivane.json.tmp-17-ab"]
    kept = [config / "guardian.toml.tmp-4243-1c",  # fresh: a save may be under way
            config / "guardian.toml.bak", config / "notes.tmp-1-a"]  # not of our naming
    for path in stale + kept:
        path.write_text("x")
    for path in stale + kept[1:]:
        os.utime(path, (old, old))

    proc = start_and_wait(home)
    stop_daemon(proc)
    assert [p.name for p in stale if p.exists()] == []
    assert [p.name for p in kept if not p.exists()] == []


def test_an_empty_log_dir_is_refused_before_anything_is_written(daemon_home):
    home = daemon_home
    write_config(home, gateway_port=home.port, log_dir="")
    result = home.run("run", timeout=60)
    assert result.returncode == 1
    assert result.stderr.endswith(f"\nError: Invalid log_dir in {home.config_path}: an empty path names no folder\n")
    assert not (home.base / "daemon").exists()
    assert not (home.base / "data").exists()
    assert events(home.runtime, "start") == []
