"""`brivane-daemon service enable|disable|status` against the stand-in launchctl."""
import json
import plistlib
import subprocess
from pathlib import Path

import pytest

from conftest import DAEMON_BIN
from launchd_support import (Launchctl, copy_path, domain, expected_plist, log_messages, mode, plist_path,
                             target)

ENABLED = "✅ Service enabled — daemon will auto-start on login\n"
DISABLED = "✅ Service disabled — daemon will not auto-start\n"


@pytest.fixture
def launchctl(home, tmp_path):
    return Launchctl(tmp_path / "launchctl")


def service(home, launchctl, *args, program=DAEMON_BIN):
    return subprocess.run([str(program), "service", *args], env=launchctl.env(home), capture_output=True,
                          text=True, timeout=60)


def write_config(home, **values):
    home.base.mkdir(parents=True, exist_ok=True)
    home.config_path.write_text(json.dumps(values))


def test_enable_copies_the_executable_writes_the_plist_and_starts_the_service(home, launchctl):
    result = service(home, launchctl, "enable")
    assert result.returncode == 0, result.stderr
    assert result.stdout == ENABLED

    copy = copy_path(home)
    assert copy.read_bytes() == Path(DAEMON_BIN).read_bytes()
    assert mode(copy) == 0o755
    plist = plist_path(home)
    assert plist.read_text() == expected_plist(str(copy), str(home.logs))
    assert plistlib.loads(plist.read_bytes())["ProgramArguments"] == [str(copy), "run", "--foreground"]
    assert home.logs.is_dir()
    assert launchctl.calls() == [
        ["bootout", domain(), str(plist)],
        ["bootstrap", domain(), str(plist)],
        ["enable", target()],
        ["kickstart", "-k", target()],
    ]
    assert list(launchctl.loaded()) == [target()]
    assert log_messages(home, "brivane_daemon::launchd") == ["Plist written", "Service registered with launchd"]

    status = service(home, launchctl, "status")
    assert (status.returncode, status.stdout) == (0, "registered, running\n")


def test_enable_twice_replaces_the_first_registration(home, launchctl):
    assert service(home, launchctl, "enable").returncode == 0
    copy_path(home).write_bytes(b"an older build")
    again = service(home, launchctl, "enable")
    assert again.returncode == 0, again.stderr
    assert again.stdout == ENABLED
    assert copy_path(home).read_bytes() == Path(DAEMON_BIN).read_bytes()
    # The stand-in refuses to bootstrap what is loaded: the second bootout must have unloaded it.
    assert [c[0] for c in launchctl.calls()] == ["bootout", "bootstrap", "enable", "kickstart"] * 2
    assert list(launchctl.loaded()) == [target()]


def test_enable_from_the_copy_itself_only_resets_its_mode(home, launchctl):
    assert service(home, launchctl, "enable").returncode == 0
    copy = copy_path(home)
    copy.chmod(0o700)
    before = copy.stat()
    result = service(home, launchctl, "enable", program=copy)
    assert result.returncode == 0, result.stderr
    after = copy.stat()
    assert (after.st_ino, after.st_mtime_ns) == (before.st_ino, before.st_mtime_ns)  # not copied again
    assert mode(copy) == 0o755
    assert plist_path(home).read_text() == expected_plist(str(copy), str(home.logs))


def test_config_sets_run_at_load_and_the_log_folder(home, launchctl):
    log_dir = home.root / "my logs & <more>"
    write_config(home, auto_start=False, log_dir=str(log_dir))
    result = service(home, launchctl, "enable")
    assert result.returncode == 0, result.stderr
    text = plist_path(home).read_text()
    assert text == expected_plist(str(copy_path(home)), str(log_dir), run_at_load=False)
    parsed = plistlib.loads(text.encode())
    assert parsed["RunAtLoad"] is False
    assert parsed["StandardOutPath"] == f"{log_dir}/daemon-launchd-stdout.log"
    assert parsed["StandardErrorPath"] == f"{log_dir}/daemon-launchd-stderr.log"
    assert log_dir.is_dir()


def test_a_failed_bootstrap_fails_the_command_and_keeps_the_plist(home, launchctl):
    launchctl.answer("bootstrap", 5, stderr="Bootstrap failed: 5: Input/output error\n")
    result = service(home, launchctl, "enable")
    assert result.returncode == 1
    assert result.stdout == ""
    assert "Error: launchctl bootstrap failed: Bootstrap failed: 5: Input/output error\n" in result.stderr
    assert plist_path(home).exists()
    assert copy_path(home).exists()
    assert [c[0] for c in launchctl.calls()] == ["bootout", "bootstrap"]


def test_enable_without_launchctl_on_path(home, launchctl):
    env = launchctl.env(home)
    env["PATH"] = str(home.root)  # nothing to run there
    result = subprocess.run([DAEMON_BIN, "service", "enable"], env=env, capture_output=True, text=True, timeout=60)
    assert result.returncode == 1
    assert result.stderr.endswith("Error: Failed to run launchctl bootstrap\n\nCaused by:\n"
                                  "    No such file or directory (os error 2)\n")


def test_disable_unregisters_and_leaves_the_copy(home, launchctl):
    assert service(home, launchctl, "enable").returncode == 0
    result = service(home, launchctl, "disable")
    assert (result.returncode, result.stdout) == (0, DISABLED), result.stderr
    assert not plist_path(home).exists()
    assert copy_path(home).exists()
    assert launchctl.calls()[-2:] == [["disable", target()], ["bootout", domain(), str(plist_path(home))]]
    assert launchctl.loaded() == {}
    assert "Service unregistered from launchd" in log_messages(home, "brivane_daemon::launchd")
    assert service(home, launchctl, "status").stdout == "not registered\n"


def test_disable_without_a_plist_says_so_and_succeeds(home, launchctl):
    result = service(home, launchctl, "disable")
    assert (result.returncode, result.stdout) == (0, DISABLED), result.stderr
    assert launchctl.calls() == []
    assert log_messages(home, "brivane_daemon::launchd") == ["No plist found — service was not registered"]


@pytest.mark.parametrize("print_answer, state", [
    (None, "registered, running"),                                  # the stand-in's model after enable
    ((0, "\tstate = not running\n"), "registered, not running"),
    ((0, "\tstate = spawn scheduled\n\tpid = 31\n"), "registered, running"),
    ((113, "Could not find service"), "registered but launchctl cannot find it"),
])
def test_status_reads_launchctl_print(home, launchctl, print_answer, state):
    assert service(home, launchctl, "status").stdout == "not registered\n"
    assert launchctl.calls() == []  # no plist: launchctl is not asked
    assert service(home, launchctl, "enable").returncode == 0
    if print_answer:
        launchctl.answer("print", print_answer[0], stdout=print_answer[1])
    result = service(home, launchctl, "status")
    assert (result.returncode, result.stdout) == (0, state + "\n")
    assert launchctl.calls()[-1] == ["print", target()]


def test_enable_keeps_the_base_folder_private_and_a_chosen_log_folder_as_it_is(home, launchctl):
    chosen = home.root / "chosen logs"
    chosen.mkdir()
    chosen.chmod(0o755)
    write_config(home, log_dir=str(chosen))
    home.base.chmod(0o755)  # as an earlier version created it
    result = service(home, launchctl, "enable")
    assert result.returncode == 0, result.stderr
    assert mode(home.base) == 0o700
    assert mode(copy_path(home)) == 0o755  # launchd runs it
    assert mode(chosen) == 0o755


@pytest.mark.parametrize("log_dir,message", [
    ("", "Error: Invalid log_dir in {config}: an empty path names no folder\n"),
    ("{root}/logs\nmore", "Error: Cannot write a control character into the LaunchAgent property list: "
                          "{root}/logs\\x0amore/daemon-launchd-stdout.log\n"),
])
def test_enable_refuses_a_log_folder_that_cannot_work_before_writing_anything(home, launchctl, log_dir, message):
    write_config(home, log_dir=log_dir.format(root=home.root))
    before = sorted(p.relative_to(home.root) for p in home.root.rglob("*"))
    result = service(home, launchctl, "enable")
    assert result.returncode == 1
    assert result.stderr.endswith(message.format(config=home.config_path, root=home.root)), result.stderr
    assert sorted(p.relative_to(home.root) for p in home.root.rglob("*")
                  if "Logs" not in p.parts) == [p for p in before if "Logs" not in p.parts]
    assert launchctl.calls() == []
