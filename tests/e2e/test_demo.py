"""The README's demo command: scripts/demo.sh on an existing build, its printed lines, the daemon it starts."""
import os
import re
import shutil
import signal
import subprocess
from pathlib import Path

import pytest

from conftest import DAEMON_BIN
from gateway_support import wait_for
from rpc_support import RpcClient

ROOT = Path(__file__).resolve().parents[2]
BUILD_DIR = os.environ.get("BRIVANE_BUILD_DIR", str(ROOT / "build" / "dev"))


def status(socket_path):
    try:
        client = RpcClient(socket_path, timeout=10)
    except OSError:
        return None
    try:
        return client.call("guardian.status", {})
    finally:
        client.close()


@pytest.fixture
def demo():
    env = {k: v for k, v in os.environ.items() if not k.startswith("BRIVANE_")}
    env["BRIVANE_DEMO_BUILD_DIR"] = BUILD_DIR
    proc = subprocess.Popen([str(ROOT / "scripts" / "demo.sh")], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    printed = []
    for line in proc.stdout:
        printed.append(line.rstrip("\n"))
        if line.startswith("Starting the daemon"):
            break
    home = next((Path(line.split(": ", 1)[1]) for line in printed if line.startswith("Demo home: ")), None)
    try:
        yield proc, printed, home
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.communicate()
        if home is not None:
            shutil.rmtree(home, ignore_errors=True)


def test_demo_starts_the_daemon_against_the_stand_in_and_stops_on_sigint(demo):
    proc, printed, home = demo
    assert home is not None and home.is_dir(), (printed, proc.stderr.read() if proc.poll() is not None else "")

    # The lines it prints name the executable the build made and the demo home.
    commands = [re.fullmatch(r"\s+(status|restart):\s+HOME='([^']*)' '([^']*)' (\S+)", line) for line in printed]
    commands = [m for m in commands if m]
    assert [m.group(1) for m in commands] == ["status", "restart"], printed
    for m in commands:
        assert m.group(2) == str(home)
        assert Path(m.group(3)).samefile(DAEMON_BIN)
    runtime = home / "Library" / "Application Support" / "Brivane" / "runtime" / "1.0.0"
    assert any(str(runtime / "standin-control.json") in line for line in printed), printed

    socket_path = home / "Library" / "Application Support" / "Brivane" / "guardian.sock"
    answer = wait_for(lambda: (lambda s: s if s and s["ws_connected"] else None)(status(socket_path)), timeout=60)
    assert answer and answer["ws_connected"] is True, (answer, proc.poll())

    # The printed status command works while the demo runs.
    done = subprocess.run(["env", f"HOME={home}", commands[0].group(3), "status"], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr

    proc.send_signal(signal.SIGINT)
    _, stderr = proc.communicate(timeout=60)
    assert proc.returncode == 0, stderr
    assert "Daemon stopped cleanly" in stderr
