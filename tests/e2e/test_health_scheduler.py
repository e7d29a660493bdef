"""The guardian's health scheduler inside `brivane-daemon run`: incidents in data/ledger.db as the stand-in gateway
comes up, goes bad and recovers, and periods of any size guardian.toml accepts."""
import json
import signal
import sqlite3
import time

import pytest

from daemon_support import log_records
from gateway_support import events, free_port_block, make_runtime, start_daemon, stop_daemon, wait_for, write_control

# Every layer each second; L0 never objects to a busy test machine, so L1 is never held back by it.
GUARDIAN_TOML = """guardian_mode = "Repair"

[ws]
port = {port}
max_reconnect_delay_secs = 60
http_base_url = "http://127.0.0.1:{port}/api"

[health]
l0_interval_secs = {l0}
l1_interval_secs = {l1}
l2_interval_secs = {l2}
l3_interval_secs = {l3}
ram_warn_pct = 101.0
disk_warn_bytes = 0
cpu_warn_pct = 101.0

[backup]
git_enabled = false
snapshot_enabled = false
snapshot_interval_hours = 6

[logging]
level = "info"
json = true
rotate_days = 7

[brain]
local_only = false
circuit_breaker_threshold = 5
circuit_breaker_half_open_secs = 30
"""

SCHEDULER_DEBUG = "info,guardian_core::health::scheduler=debug"


@pytest.fixture
def guarded_home(home):
    """A home with a runtime, a free block of ports and a guardian.toml whose layers run every second."""
    home.runtime = make_runtime(home.base, "1.0.0")
    home.port = free_port_block()
    home.config_path.write_text(json.dumps({"gateway_port": home.port}))
    write_guardian_toml(home, 1)
    return home


def write_guardian_toml(home, secs):
    config = home.base / "config"
    config.mkdir(parents=True, exist_ok=True)
    (config / "guardian.toml").write_text(GUARDIAN_TOML.format(port=home.port, l0=secs, l1=secs, l2=secs, l3=secs))


def with_message(home, message, **fields):
    return [r for r in log_records(home) if r["fields"].get("message") == message
            and all(r["fields"].get(k) == v for k, v in fields.items())]


def scheduler_records(home):
    return [r for r in log_records(home) if r.get("target") == "guardian_core::health::scheduler"]


def gateway_incidents(home):
    db = home.base / "data" / "ledger.db"
    if not db.exists():
        return []
    with sqlite3.connect(f"file:{db}?mode=ro", uri=True) as c:
        c.row_factory = sqlite3.Row
        return [dict(r) for r in c.execute(
            "SELECT * FROM incident WHERE type = 'gateway_hang' ORDER BY detected_at")]


def l1_probes(home, pid=None, status=None):
    """/health requests of the L1 check (it asks for localhost; the watchdog asks for 127.0.0.1)."""
    return [e for e in events(home.runtime, "health", pid=pid) if e["headers"].get("host", "").startswith("localhost:")
            and (status is None or e["status"] == status)]


def start(home, **env):
    proc = start_daemon(home, env=home.env(BRIVANE_LOG=SCHEDULER_DEBUG, **env))
    ok = wait_for(lambda: with_message(home, "Guardian services started") or proc.poll() is not None, timeout=30)
    assert ok and proc.poll() is None, stop_daemon(proc)
    return proc


def gateway_pid(home):
    return with_message(home, "Gateway started")[0]["fields"]["pid"]


def sleep_past_start_grace():
    """The daemon said its services had started after it started the gateway: 10 s from now the grace is over."""
    time.sleep(10.5)


def test_a_gateway_that_is_slow_to_listen_opens_no_incident(guarded_home):
    home = guarded_home
    write_control(home.runtime, listen_delay_ms=3000)
    proc = start(home)
    try:
        pid = gateway_pid(home)
        # L1 met the gateway before it listened, at least once, and said so only at DEBUG.
        assert wait_for(lambda: with_message(home, "L1 unhealthy during gateway start grace"), timeout=30)
        assert wait_for(lambda: l1_probes(home, pid, status=200), timeout=30)
        assert gateway_incidents(home) == []
    finally:
        _, err = stop_daemon(proc)
    assert proc.returncode == 0, err[-6000:]
    assert gateway_incidents(home) == []


def test_an_unhealthy_gateway_opens_an_incident_that_resolves_itself(guarded_home):
    home = guarded_home
    proc = start(home)
    try:
        pid = gateway_pid(home)
        assert wait_for(lambda: l1_probes(home, pid, status=200), timeout=30)
        # Past the start grace: from here on an unhealthy answer is an incident.
        sleep_past_start_grace()
        assert gateway_incidents(home) == []

        write_control(home.runtime, health=503)
        opened = wait_for(lambda: gateway_incidents(home), timeout=30)
        assert opened, "no incident"
        incident = opened[0]
        assert incident["status"] == "detected"
        assert incident["severity"] == "high"
        assert incident["guardian_mode"] == "Repair"
        evidence = json.loads(incident["evidence"])
        assert evidence["status_code"] == 503 and evidence["responsive"] is False and evidence["port"] == home.port

        write_control(home.runtime, health=200)
        resolved = wait_for(lambda: [i for i in gateway_incidents(home) if i["status"] == "resolved"], timeout=30)
        assert resolved, gateway_incidents(home)
        assert resolved[0]["incident_id"] == incident["incident_id"]
        assert resolved[0]["resolution"].startswith("Auto-resolved: Gateway healthy (200, ")
        assert resolved[0]["resolved_at"]
        assert len(gateway_incidents(home)) == 1
        # The line is queued before the row is written, but the log file is written by a thread of its own: it
        # may land a moment after the row.
        assert wait_for(lambda: with_message(home, "Health restored — auto-resolving incident",
                                             incident_id=incident["incident_id"]), timeout=10)
    finally:
        _, err = stop_daemon(proc)
    assert proc.returncode == 0, err[-6000:]


def test_a_gateway_restart_opens_no_incident(guarded_home):
    home = guarded_home
    proc = start(home)
    try:
        first = gateway_pid(home)
        assert wait_for(lambda: events(home.runtime, "listening", pid=first), timeout=30)
        sleep_past_start_grace()
        graced_before = len(with_message(home, "L1 unhealthy during gateway start grace"))

        proc.send_signal(signal.SIGUSR1)
        starts = wait_for(lambda: [e for e in events(home.runtime, "start") if e["pid"] != first], timeout=40)
        assert starts, "no second gateway start"
        second = starts[0]["pid"]
        assert wait_for(lambda: events(home.runtime, "listening", pid=second), timeout=30)
        assert wait_for(lambda: l1_probes(home, second, status=200), timeout=30)
        # L1 ran while the gateway was down for the restart; it counted as starting.
        assert len(with_message(home, "L1 unhealthy during gateway start grace")) > graced_before
        assert gateway_incidents(home) == []
    finally:
        _, err = stop_daemon(proc)
    assert proc.returncode == 0, err[-6000:]
    assert gateway_incidents(home) == []


@pytest.mark.parametrize("secs", [0, 1, 2**32, 2**63 - 1])
def test_any_accepted_period_leaves_the_daemon_stoppable_with_one_worker_thread(guarded_home, secs):
    home = guarded_home
    write_guardian_toml(home, secs)
    proc = start(home, BRIVANE_WORKER_THREADS=1)
    # Every layer has been served once (they all fall due at start) before the signal comes.
    assert wait_for(lambda: len(scheduler_records(home)) >= 5, timeout=30), stop_daemon(proc)
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=25)
    except Exception:
        stop_daemon(proc)
        raise AssertionError(f"SIGTERM not honoured with l*_interval_secs = {secs}")
    assert proc.returncode == 0
    assert with_message(home, "Daemon stopped cleanly")


def test_a_period_beyond_what_toml_holds_is_refused_at_start(guarded_home):
    home = guarded_home
    (home.base / "config" / "guardian.toml").write_text(
        GUARDIAN_TOML.format(port=home.port, l0=30, l1=10, l2=15, l3=2**64 - 1))
    result = home.run("run", timeout=60)
    assert result.returncode == 1
    assert "Error: " in result.stderr and "not representable in 64 bits" in result.stderr
    assert not (home.base / "daemon" / "brivane.pid").exists()
