"""The hatchery.* and children.* methods over guardian.sock, answered by the real daemon against the stand-in
openclaw tool and a real OpenClaw state folder."""
import json
import os
import sqlite3
import subprocess
from types import SimpleNamespace

import pytest

from conftest import FAKES_DIR
from gateway_support import events, free_port_block, make_runtime, start_daemon, stop_daemon, wait_for, write_control
from rpc_support import RpcClient, ping_answers
from session_support import command, lines


def Client(path):
    """One connection to guardian.sock, with room for the slower tool runs of the hatchery."""
    return RpcClient(path, timeout=60.0)


@pytest.fixture
def hatchery(home):
    state = home.root / "oc"
    tool = home.root / "tool"
    tool.mkdir()
    state.mkdir()
    # The channels the tool binds are those openclaw.json enables.
    (state / "openclaw.json").write_text(json.dumps(
        {"plugins": {"entries": {"feishu": {"enabled": True}, "slack": {"enabled": True}}}}))
    home.runtime = make_runtime(home.base, "1.0.0")
    home.config_path.write_text(json.dumps({"gateway_port": free_port_block()}))
    socket_path = home.base / "guardian.sock"
    env = home.env(OPENCLAW_STATE_DIR=state, OPENCLAW_HOME=home.root / "oc-home", FAKE_OPENCLAW_DIR=tool,
                   BRIVANE_OPENCLAW_BIN=FAKES_DIR / "openclaw" / "openclaw")
    env.pop("OPENCLAW_CONFIG_PATH", None)
    proc = start_daemon(home, env=env)
    ready = wait_for(lambda: ping_answers(socket_path, timeout=60.0) or proc.poll() is not None, timeout=60)
    assert ready and proc.poll() is None, stop_daemon(proc)
    daemon = SimpleNamespace(state=state, tool=tool, openclaw_home=home.root / "oc-home", stop=lambda: stop_daemon(proc),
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
    # The daemon's OPENCLAW_HOME goes on beside the state folder it names.
    assert all(c["env"] == {"OPENCLAW_STATE_DIR": str(daemon.state),
                            "OPENCLAW_CONFIG_PATH": str(daemon.state / "openclaw.json"),
                            "OPENCLAW_HOME": str(daemon.openclaw_home)} for c in calls)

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

    attached = client.call("children.attach_channel", {"agent_id": "web-writer", "channel_type": "Slack",
                                                       "account_id": "T1"})
    assert attached == {"agent_id": "web-writer", "bind_status": "ready", "channel_type": "Slack",
                        "last_error": None, "ok": True}
    assert client.call("children.attach_channel", {"agent_id": "web-writer"})["ok"] is True
    assert [c["args"][5] for c in tool_calls(daemon) if c["args"][1] == "bind"] == ["Slack:T1", "feishu:web-writer"]
    bindings = json.loads((daemon.state / "openclaw.json").read_text())["bindings"]
    assert [b["match"] for b in bindings] == [{"channel": "slack", "accountId": "T1"},
                                              {"channel": "feishu", "accountId": "web-writer"}]
    assert client.call("children.retry_last_step", {"agent_id": "web-writer"})["step"] == "noop"

    assert client.error("children.delete", {"agent_id": "main"})["message"] == \
        "Default main child cannot be deleted"
    deleted = client.call("children.delete", {"agent_id": "web-writer", "remove_channels": True})
    assert deleted == {"agent_id": "web-writer", "ok": True, "remove_channels": True}
    assert [c["args"][1] for c in tool_calls(daemon)][-2:] == ["unbind", "delete"]
    assert daemon.db.execute("SELECT COUNT(*) FROM agent WHERE agent_id = 'web-writer'").fetchone()[0] == 0
    kinds = [r[0] for r in daemon.db.execute("SELECT trigger_reason FROM runbook ORDER BY rowid")]
    assert kinds == ["children.update_identity", "children.attach_channel", "children.attach_channel",
                     "children.delete"]


def test_a_child_where_the_tool_keeps_agents_as_keyed_entries(hatchery):
    """The tool since 2026.5 keeps agents in `agents.entries` (keyed by id, no `agents.list`): the daemon finds
    them there, so the already-exists check, the identity update and the delete all reach the tool."""
    daemon, client = hatchery
    (daemon.tool / "outcomes.json").write_text(json.dumps({"agents_layout": "entries"}))
    config_path = daemon.state / "openclaw.json"
    config = json.loads(config_path.read_text())
    config["agents"] = {"entries": {"main": {"workspace": str(daemon.state / "main-ws"),
                                             "model": {"primary": "bailian/glm-5", "fallbacks": []}}}}
    config_path.write_text(json.dumps(config))

    def entries():
        agents = json.loads(config_path.read_text())["agents"]
        assert "list" not in agents
        return agents["entries"]

    def runs():
        return [c["args"][1] for c in tool_calls(daemon)]

    created = client.call("children.create", {"role_name": "Writer", "role_slug": "writer"})
    assert created["ok"] is True and created["agent_id"] == "web-writer"
    assert entries()["web-writer"]["model"] == {"primary": "bailian/qwen3-coder-plus", "fallbacks": []}
    assert client.error("children.create", {"role_name": "Writer", "role_slug": "writer"})["message"] == \
        "Child agent already exists: web-writer"
    assert runs() == ["add", "set-identity"]  # the refused create ran nothing

    main = client.call("children.begin_init_dialog", {"agent_id": "main"})
    assert main["workspace_path"] == str(daemon.state / "main-ws")
    row = daemon.db.execute("SELECT model, model_tier FROM agent WHERE agent_id = 'main'").fetchone()
    assert row == ("bailian/glm-5", "Premium")

    form = dict(client.call("children.begin_init_dialog", {"agent_id": "web-writer"})["form"],
                identity_name="Wren", mission="Write")
    assert client.call("children.update_identity", {"agent_id": "web-writer", "form": form})["status"] == "ready"
    assert entries()["web-writer"]["identity"] == {"name": "Wren", "emoji": form["emoji"]}
    assert client.call("children.attach_channel", {"agent_id": "web-writer"})["ok"] is True

    deleted = client.call("children.delete", {"agent_id": "web-writer", "remove_channels": True})
    assert deleted == {"agent_id": "web-writer", "ok": True, "remove_channels": True}
    assert runs()[-2:] == ["unbind", "delete"]
    assert "web-writer" not in entries() and "main" in entries()
    assert json.loads(config_path.read_text())["bindings"] == []

    again = client.call("children.create", {"role_name": "Writer", "role_slug": "writer"})
    assert again["ok"] is True and runs()[-2:] == ["add", "set-identity"]
    assert "web-writer" in entries()


def test_a_child_keeps_its_role_name_then_its_identity_name_through_a_resync(hatchery, home):
    """The gateway lists a child by its id, with the display name the tool was given under `identity.name`: the
    periodic resync after the child is created leaves it its role name and the workspace the hatchery stored,
    and the sync after its identity is set leaves it the identity's name."""
    daemon, client = hatchery
    write_control(home.runtime, ws_agents_from_config=True)
    assert wait_for(lambda: lines(home, "Initial data sync complete"), timeout=60)
    assert client.call("children.create", {"role_name": "Writer", "role_slug": "writer"})["ok"] is True

    def row():
        return daemon.db.execute(
            "SELECT name, workspace_path, status FROM agent WHERE agent_id = 'web-writer'").fetchone()

    def fleet_name():
        return [a["name"] for a in client.call("fleet.list") if a["agent_id"] == "web-writer"]

    name, workspace, _ = row()
    assert name == "Writer" and workspace == str(daemon.state / "workspace-web-writer")
    # The first resync follows the sync by 30 s; the stand-in answers it with main and the child as the gateway
    # does: the child's `name` is its id, its role name is at `identity.name`.
    assert wait_for(lambda: len(lines(home, "Syncing agents from gateway")) >= 2, timeout=120)
    assert [e["method"] for e in events(home.runtime, "ws_request") if e["id"] == "resync-agents-1"] == \
        ["agents.list"]
    assert lines(home, "Syncing agents from gateway")[1]["fields"]["count"] == 2
    # The line is written as the answer arrives, before its agents are stored.
    assert wait_for(lambda: row()[2] == "online", timeout=10)
    assert row() == ("Writer", workspace, "online")
    assert fleet_name() == ["Writer"]

    dialog = client.call("children.begin_init_dialog", {"agent_id": "web-writer"})
    updated = client.call("children.update_identity", {"agent_id": "web-writer",
                                                       "form": dict(dialog["form"], identity_name="Crawly",
                                                                    mission="Write")})
    assert updated["status"] == "ready"
    assert row()[:2] == ("Crawly", workspace)
    # The next sync without waiting out another 30 s: the stand-in ends the link, and the sync at the next
    # sign-in stores what agents.list answers before "Initial data sync complete".
    command(home.runtime, close=[1000, "bye"])
    assert wait_for(lambda: len(lines(home, "Initial data sync complete")) >= 2, timeout=60)
    assert lines(home, "Syncing agents from gateway")[-1]["fields"]["count"] == 2
    assert row() == ("Crawly", workspace, "online")
    assert fleet_name() == ["Crawly"]


def run_standin(home, *args, **env):
    tool = home.root / "tool"
    tool.mkdir(exist_ok=True)
    return subprocess.run([str(FAKES_DIR / "openclaw" / "openclaw"), *args], capture_output=True, text=True,
                          timeout=30, stdin=subprocess.DEVNULL,
                          env=dict(home.env(FAKE_OPENCLAW_DIR=tool), **{k: str(v) for k, v in env.items()}))


def test_the_openclaw_stand_in_answers_as_the_tool_was_seen_to(home):
    state = home.root / "oc"
    layout = {"OPENCLAW_STATE_DIR": state}
    long_id = "Web-" + "w" * 70
    added = run_standin(home, "agents", "add", long_id, "--workspace", str(state / "ws"), "--agent-dir",
                        str(state / "agents" / "x" / "agent"), "--model", "m", "--non-interactive", "--json",
                        **layout)
    assert added.returncode == 0, added.stderr
    agent_id = ("web-" + "w" * 70)[:64]
    assert json.loads(added.stdout)["agentId"] == agent_id
    assert not (state / "agents" / "x" / "agent").exists()  # the agent folder is not made

    unknown = run_standin(home, "agents", "bind", "--agent", agent_id, "--bind", "Slack:T1", "--json", **layout)
    assert (unknown.returncode, unknown.stderr.strip()) == (1, 'Unknown channel "slack"')

    unbound = run_standin(home, "agents", "unbind", "--agent", agent_id, "--all", "--json", **layout)
    assert (unbound.returncode, unbound.stdout) == (0, "")
    assert unbound.stderr.strip() == f'No bindings to remove for agent "{agent_id}".'

    listed = run_standin(home, "agents", "list", "--json", **layout)
    assert listed.returncode == 0, listed.stderr
    workspaces = {a["id"]: a["workspace"] for a in json.loads(listed.stdout)}
    assert workspaces == {"main": os.path.join(str(home.root), ".openclaw", "workspace"),
                          agent_id: str(state / "ws")}
