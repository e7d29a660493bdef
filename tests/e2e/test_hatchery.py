"""The hatchery.* and children.* methods over guardian.sock, answered by the real daemon against the stand-in
openclaw tool and a real OpenClaw state folder."""
import json
import sqlite3
from types import SimpleNamespace

import pytest

from conftest import FAKES_DIR
from gateway_support import free_port_block, make_runtime, start_daemon, stop_daemon, wait_for
from rpc_support import RpcClient, ping_answers


def Client(path):
    """One connection to guardian.sock, with room for the slower tool runs of the hatchery."""
    return RpcClient(path, timeout=60.0)


@pytest.fixture
def hatchery(home):
    state = home.root / "oc"
    tool = home.root / "tool"
    tool.mkdir()
    home.runtime = make_runtime(home.base, "1.0.0")
    home.config_path.write_text(json.dumps({"gateway_port": free_port_block()}))
    socket_path = home.base / "guardian.sock"
    proc = start_daemon(home, env=home.env(OPENCLAW_STATE_DIR=state, FAKE_OPENCLAW_DIR=tool,
                                           BRIVANE_OPENCLAW_BIN=FAKES_DIR / "openclaw" / "openclaw"))
    ready = wait_for(lambda: ping_answers(socket_path, timeout=60.0) or proc.poll() is not None, timeout=60)
    assert ready and proc.poll() is None, stop_daemon(proc)
    daemon = SimpleNamespace(state=state, tool=tool, stop=lambda: stop_daemon(proc),
                             client=lambda: Client(socket_path))
    db = sqlite3.connect(home.base / "data" / "ledger.db")
    db.execute("INSERT INTO pack (pack_id, name, roles_template, default_params) "
               "VALUES ('ops', 'Ops Crew', '[\"chief_director\",\"writer\"]', '{\"tone\":\"calm\"}')")
    db.commit()
    daemon.db = db
    client = daemon.client()
    yield daemon, client
    client.close()
    db.close()
    daemon.stop()


def tool_calls(daemon):
    path = daemon.tool / "calls.jsonl"
    return [json.loads(line) for line in path.read_text().splitlines()] if path.exists() else []


def test_plan_and_deploy_a_pack(hatchery):
    daemon, client = hatchery
    assert [t["name"] for t in client.call("hatchery.get_tiers")] == ["Economy", "Standard", "Premium"]
    assert "ops" in [p["pack_id"] for p in client.call("hatchery.get_packs")]

    preview = client.call("hatchery.preview", {"pack_id": "ops", "custom_params": {"extra": 1}})
    assert preview["draft"]["custom_params"] == {"extra": 1, "tone": "calm"}
    assert preview["preflight"]["ready"] is False  # no API key yet
    assert client.error("hatchery.deploy", {"pack_id": "ops"})["message"] == "Pre-flight failed: API Keys"
    assert client.error("hatchery.preview", {"pack_id": "ops", "tier": "standard"})["message"] == \
        "Tier not found: standard"

    daemon.db.execute("INSERT INTO api_key_registry (key_id, provider, keychain_ref, status) "
                      "VALUES ('k', 'bailian', 'ref', 'active')")
    daemon.db.commit()
    deployed = client.call("hatchery.deploy", {"pack_id": "ops"})
    assert deployed["ok"] is True and deployed["agents_created"] == 2
    soul = daemon.state / "workspace-ops-chief-director" / "SOUL.md"
    assert soul.read_text() == preview["soul_md_preview"]

    calls = tool_calls(daemon)
    assert [c["args"][1] for c in calls] == ["add", "set-identity", "add", "set-identity"]
    assert all(c["stdin_devnull"] for c in calls)
    assert all(c["env"] == {"OPENCLAW_STATE_DIR": str(daemon.state),
                            "OPENCLAW_CONFIG_PATH": str(daemon.state / "openclaw.json"),
                            "OPENCLAW_HOME": None} for c in calls)

    runs = client.call("hatchery.list_runs")
    assert len(runs) == 1 and runs[0]["chief_agent_id"] == "ops-chief-director"
    assert [c["agent_id"] for c in runs[0]["child_agents"]] == ["ops-chief-director", "ops-writer"]


def test_a_child_from_creation_to_deletion(hatchery):
    daemon, client = hatchery
    created = client.call("children.create", {"role_name": "Writer", "role_slug": "writer"})
    assert created["ok"] is True and created["agent_id"] == "web-writer"
    assert client.error("children.create", {"role_name": "Writer", "role_slug": "writer"})["message"] == \
        "Child agent already exists: web-writer"
    assert client.error("children.create", {"role_slug": "x"})["message"] == \
        "Invalid children.create request payload"

    dialog = client.call("children.begin_init_dialog", {"agent_id": "web-writer"})
    assert dialog["status"] == "pending"
    form = dict(dialog["form"], mission="Write")
    updated = client.call("children.update_identity", {"agent_id": "web-writer", "form": form})
    assert updated["status"] == "ready"
    assert (daemon.state / "workspace-web-writer" / "IDENTITY.md").read_text().startswith("# IDENTITY.md\n")

    attached = client.call("children.attach_channel", {"agent_id": "web-writer", "channel_type": "slack",
                                                       "account_id": "T1"})
    assert attached == {"agent_id": "web-writer", "bind_status": "ready", "channel_type": "slack",
                        "last_error": None, "ok": True}
    assert client.call("children.retry_last_step", {"agent_id": "web-writer"})["step"] == "noop"

    assert client.error("children.delete", {"agent_id": "main"})["message"] == \
        "Default main child cannot be deleted"
    deleted = client.call("children.delete", {"agent_id": "web-writer", "remove_channels": True})
    assert deleted == {"agent_id": "web-writer", "ok": True, "remove_channels": True}
    assert [c["args"][1] for c in tool_calls(daemon)][-2:] == ["unbind", "delete"]
    assert daemon.db.execute("SELECT COUNT(*) FROM agent WHERE agent_id = 'web-writer'").fetchone()[0] == 0
    kinds = [r[0] for r in daemon.db.execute("SELECT trigger_reason FROM runbook ORDER BY rowid")]
    assert kinds == ["children.update_identity", "children.attach_channel", "children.delete"]
