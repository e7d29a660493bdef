"""The command line as a user meets it: exit statuses, help, usage errors, logging and a broken brivane.json."""
import json
import os

import pytest

ANSI_INFO = "\x1b[32m INFO"


@pytest.mark.parametrize(
    "args,status",
    [
        ([], 2),
        (["status", "--log-level", "debug"], 2),
        (["switch-version"], 2),
        (["service"], 2),
        (["packs"], 2),
        (["packs", "install"], 2),
        (["no-such-command"], 2),
        (["--help"], 0),
        (["-h"], 0),
        (["help"], 0),
        (["help", "packs"], 0),
        (["-V"], 0),
        (["--version"], 0),
        (["run", "--help"], 0),
    ],
)
def test_exit_statuses(home, args, status):
    result = home.run(*args)
    assert result.returncode == status, result
    if status == 2:
        assert result.stderr and not result.stdout
        # A usage error ends before logging starts: no daily file.
        assert not home.logs.exists()
    else:
        assert result.stdout


COMMAND_LIST = [("run", "Run the daemon (guardian mode)"),
                ("setup", "Installer mode — setup runtime and register service"),
                ("service", "Manage launchd service registration"), ("status", "Check daemon and gateway status"),
                ("verify", "Verify runtime integrity"), ("restart-gateway", "Restart the gateway"),
                ("switch-version", "Switch runtime version"), ("packs", "Manage optional packs")]


@pytest.mark.parametrize("args", [["--help"], ["help"]])
def test_help_lists_every_command(home, args):
    result = home.run(*args)
    assert result.returncode == 0
    out = result.stdout
    assert out.startswith("Brivane Daemon — Managed runtime guardian for OpenClaw\n")
    assert "Usage: brivane-daemon [OPTIONS] SUBCOMMAND" in out
    assert "Log level override" in out
    listed = [line.split(None, 1) for line in out.split("Subcommands:\n", 1)[1].splitlines() if line.strip()]
    assert [(name, about.strip()) for name, about in listed if name != "help"] == COMMAND_LIST


def test_help_texts(home):
    assert home.run("--version").stdout.strip().endswith("0.1.0")
    packs = home.run("packs", "--help").stdout
    assert "Check which packs are needed for capabilities" in packs
    service = home.run("help", "service").stdout
    assert "Register with launchd for auto-start" in service


def test_root_option_before_subcommand_is_accepted_and_logs(home):
    result = home.run("--log-level", "debug", "packs", "check")
    # The command itself may not be available yet, but parsing and logging happened.
    assert result.returncode in (0, 1)
    lines = [json.loads(l) for l in home.daily_log_lines()]
    assert lines[0]["fields"] == {"message": "Brivane Daemon starting", "version": "0.1.0"}
    assert lines[0]["target"] == "brivane_daemon"
    assert lines[0]["threadId"].startswith("ThreadId(")
    assert list(lines[0].keys()) == ["timestamp", "level", "fields", "target", "threadId"]
    assert lines[1]["fields"]["message"] == "No config found, using defaults"


def test_config_loaded_line_has_the_path(home):
    home.base.mkdir(parents=True)
    home.config_path.write_text('{"gateway_port": 18800}')
    home.run("verify")
    loaded = [json.loads(l) for l in home.daily_log_lines() if "Config loaded" in l]
    assert loaded and loaded[0]["fields"] == {"message": "Config loaded", "path": str(home.config_path)}
    assert loaded[0]["target"] == "brivane_daemon::config"


@pytest.mark.parametrize("command", [["status"], ["verify"], ["run"], ["switch-version", "1.0.0"],
                                     ["packs", "list"], ["service", "status"], ["restart-gateway"]])
def test_unparseable_config_fails_every_command(home, command):
    home.base.mkdir(parents=True)
    home.config_path.write_text('{"gateway_port": 70000}')
    before = home.config_path.read_bytes()
    result = home.run(*command)
    assert result.returncode == 1
    assert f"Error: Failed to parse {home.config_path}\n\nCaused by:\n    " in result.stderr
    assert "70000" in result.stderr and "line" in result.stderr
    assert home.config_path.read_bytes() == before


def test_log_filter_environment_replaces_log_level(home):
    env = home.env(BRIVANE_LOG="warn")
    result = home.run("--log-level", "debug", "status", env=env)
    assert "Brivane Daemon starting" not in result.stderr
    assert all('"level":"INFO"' not in l for l in home.daily_log_lines())


def test_invalid_log_filter_environment_falls_back(home):
    env = home.env(BRIVANE_LOG="brivane_daemon=shouty")
    result = home.run("--log-level", "info", "status", env=env)
    assert "Brivane Daemon starting" in result.stderr


def test_colour_codes_ignore_no_color(home):
    result = home.run("status", env=home.env(NO_COLOR="1"))
    assert ANSI_INFO in result.stderr
    assert all("\x1b" not in l for l in home.daily_log_lines())


def test_log_dir_does_not_move_the_daily_file(home, tmp_path):
    home.base.mkdir(parents=True)
    elsewhere = tmp_path / "elsewhere"
    home.config_path.write_text(json.dumps({"log_dir": str(elsewhere)}))
    home.run("status")
    assert home.daily_log_lines()
    assert not elsewhere.exists()


def test_same_day_commands_append_to_one_file(home):
    home.run("status")
    home.run("status")
    files = list(home.logs.glob("daemon.*"))
    assert len(files) == 1
    assert sum("Brivane Daemon starting" in l for l in home.daily_log_lines()) == 2
