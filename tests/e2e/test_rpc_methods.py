"""The record, cost, approval, API-key and resource methods over guardian.sock, answered by the real daemon."""
import ctypes
import ctypes.util
import json
import os
import sqlite3

import pytest

from rpc_support import RunningDaemon, daily_log_records

KEY_SPEC_PROCESS_KEYRING = -2


class PersistentKeyring:
    """The user's persistent kernel keyring, read through libkeyutils to see what the daemon stored there."""

    def __init__(self):
        name = ctypes.util.find_library("keyutils") or "libkeyutils.so.1"
        self.lib = ctypes.CDLL(name, use_errno=True)
        self.ring = self.lib.keyctl_get_persistent(os.getuid(), KEY_SPEC_PROCESS_KEYRING)
        self.reason = None if self.ring >= 0 else os.strerror(ctypes.get_errno())

    def find(self, description):
        key = self.lib.keyctl_search(self.ring, b"user", description.encode(), 0)
        return key if key >= 0 else None

    def read(self, key):
        buffer = ctypes.c_void_p()
        size = self.lib.keyctl_read_alloc(key, ctypes.byref(buffer))
        assert size >= 0, os.strerror(ctypes.get_errno())
        data = ctypes.string_at(buffer, size)
        ctypes.CDLL(None).free(buffer)
        return data

    def remove(self, key):
        if self.lib.keyctl_invalidate(key) != 0:
            self.lib.keyctl_unlink(key, self.ring)


@pytest.fixture
def daemon(home):
    running = RunningDaemon(home, BRIVANE_LOG="debug")
    yield running
    running.stop()


@pytest.fixture
def keyring():
    ring = PersistentKeyring()
    stored = []
    ring.stored = stored
    yield ring
    # Whatever a test made the daemon store is removed again, so no key of these tests outlives them.
    for description in stored:
        key = ring.find(description) if ring.ring >= 0 else None
        if key is not None:
            ring.remove(key)


def sql(home, query, *args):
    with sqlite3.connect(home.base / "data" / "ledger.db") as db:
        return db.execute(query, args).fetchall()


def test_incidents_costs_and_approvals(daemon, home):
    client = daemon.client()
    # Dated ahead of anything the daemon's own health checks record meanwhile, so they list first.
    sql(home, "INSERT INTO incident (incident_id, type, severity, status, guardian_mode, detected_at) VALUES "
              "('i-old', 'gateway_down', 'high', 'awaiting_approval', 'Repair', '2999-01-01T00:00:01.000Z'),"
              "('i-new', 'gateway_down', 'high', 'detected', 'Repair', '2999-01-01T00:00:02.000Z')")
    assert [r["incident_id"] for r in client.call("incident.list", {})][:2] == ["i-new", "i-old"]
    assert [r["incident_id"] for r in client.call("incident.list", {"limit": 1})] == ["i-new"]
    assert [r["incident_id"] for r in client.call("incident.list", {"limit": 2.5})][:2] == ["i-new", "i-old"]
    assert [r["incident_id"] for r in client.call("incident.list", {"filter": {"status": "awaiting_approval"}})] \
        == ["i-old"]

    assert client.call("incident.resolve", {"incident_id": "i-new", "resolution": "false_positive"}) == {
        "ok": True, "incident_id": "i-new", "resolution": "false_positive"}
    [(status, closed_at)] = sql(home, "SELECT status, closed_at FROM incident WHERE incident_id = 'i-new'")
    assert status == "dismissed" and closed_at
    assert client.error("incident.resolve", {})["message"] == "Missing 'incident_id'"

    # The exact text: an empty window costs 0.0 (not -0.0), and the period is echoed as given.
    assert client.raw("cost.summary", {"period": "year"}).endswith(
        '"result":{"by_agent":[],"period":"year","total_cost_usd":0.0,"total_input_tokens":0,'
        '"total_output_tokens":0}}\n')

    sql(home, "INSERT INTO approval (approval_id, action_class, action_desc) VALUES ('ap-1', 'exec', 'ls')")
    assert client.error("approval.respond", {"approval_id": "ap-1", "decision": "approved"})["message"] == \
        "Invalid decision: approved"
    assert client.call("approval.respond", {"approval_id": "ap-1", "decision": "approve"}) == {"ok": True}
    assert client.call("approval.respond", {"approval_id": "unknown", "decision": "reject"}) == {"ok": True}
    [(status, responded_at)] = sql(home, "SELECT status, responded_at FROM approval")
    assert status == "approved" and responded_at.endswith("+00:00")
    client.close()


def test_resource_methods(daemon, home):
    client = daemon.client()
    hardware = client.call("resource.hardware")
    assert sorted(hardware) == ["cpu_brand", "cpu_cores", "disk_free_gb", "free_ram_mb", "is_apple_silicon",
                                "total_ram_mb"]
    assert hardware["cpu_cores"] == os.cpu_count()
    assert hardware["disk_free_gb"] == 0.0 and 0 < hardware["free_ram_mb"] <= hardware["total_ram_mb"]

    sql(home, "INSERT INTO agent (agent_id, name, workspace_path, token_budget, token_used) "
              "VALUES ('busy', 'busy', '/w', 100, 500)")
    assert client.raw("resource.estimate", {"description": " ".join(["word"] * 25)}).endswith(
        '"result":{"budget_remaining":0,"estimated_cost_usd":0.007500000000000001,"estimated_tokens":2500,'
        '"over_budget":false,"suggestion":null}}\n')
    assert client.call("resource.estimate", {"agent_id": "busy"}) == {
        "budget_remaining": -400, "estimated_cost_usd": 0.003, "estimated_tokens": 1000, "over_budget": True,
        "suggestion": "Consider using a smaller model tier"}
    client.close()


def test_api_keys_reach_the_keyring_and_nothing_else(daemon, home, keyring):
    client = daemon.client()
    key = "sk-e2e-9d41c7a2b5f83e6d0a1c"
    added = [client.call("apikey.add", {"provider": "openai", "key_value": key + str(i)}) for i in range(2)]
    for result in added:
        keyring.stored.append("com.brivane:" + result["keychain_ref"])
        assert result["keychain_ref"] == "com.brivane.apikey.openai." + result["key_id"]
    assert added[0]["keychain_ref"] != added[1]["keychain_ref"]

    assert client.error("apikey.add", {"provider": "open\u0000ai", "key_value": key})["message"] == \
        "Invalid 'provider'"
    assert client.error("apikey.add", {"provider": "openai"})["message"] == "Missing 'key_value'"

    listed = client.call("apikey.list")
    assert sorted(r["key_id"] for r in listed) == sorted(r["key_id"] for r in added)
    assert all(r["status"] == "unknown" for r in listed)
    client.close()

    # The secret stays out of the answers, the database and its write-ahead log, and the debug log (which
    # records every request, masked).
    assert key not in json.dumps(listed)
    for name in ("ledger.db", "ledger.db-wal"):
        path = home.base / "data" / name
        if path.exists():
            assert key.encode() not in path.read_bytes(), name
    log_lines = home.daily_log_lines()
    assert any("RPC request received" in line for line in log_lines)
    assert not any(key in line for line in log_lines)

    if keyring.ring < 0:
        # Without a persistent keyring the key is registered all the same, with a warning naming the cause.
        warnings = [r for r in daily_log_records(home)
                    if r["fields"].get("message") == "Failed to store key in Keychain, falling back to registry only"]
        assert len(warnings) == 2
        pytest.skip(f"the kernel's persistent keyring is not available here: {keyring.reason}")
    for i, result in enumerate(added):
        stored = keyring.find("com.brivane:" + result["keychain_ref"])
        assert stored is not None, result["keychain_ref"]
        assert keyring.read(stored) == (key + str(i)).encode()


def test_fleet_and_agents_show_openclaws_main_agent(home):
    state = home.root / "openclaw-state"
    state.mkdir()
    (state / "openclaw.json").write_text(json.dumps({"agents": {"list": [{"id": "main", "name": "Chief"}]}}))
    running = RunningDaemon(home, OPENCLAW_STATE_DIR=state)
    try:
        client = running.client()
        fleet = client.call("fleet.list")
        assert [(r["agent_id"], r["name"]) for r in fleet] == [("main", "Chief")]
        assert fleet[0]["active_incidents"] == 0
        agents = client.call("session.tree", {})
        assert [(r["agent_id"], r["name"]) for r in agents] == [("main", "Chief")]

        (state / "openclaw.json").write_text("{broken")
        assert client.error("fleet.list")["message"] == f"Failed to parse {state / 'openclaw.json'}"

        for method in ("fleet.list", "session.tree", "incident.list", "incident.resolve", "cost.summary",
                       "apikey.list", "apikey.add", "resource.hardware", "resource.estimate", "approval.respond"):
            answer = client.response(method, {})
            assert "Method not available yet" not in json.dumps(answer), method
        client.close()
    finally:
        running.stop()
