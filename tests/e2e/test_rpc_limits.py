"""The JSON-RPC server of the real daemon at the edge of its descriptors: the accept loop pauses instead of
spinning, logs a repeated failure at most once a second, and serves again once descriptors are free."""
import json
import os
import resource
import socket
import subprocess
import time

import pytest

from conftest import DAEMON_BIN
from daemon_support import records
from gateway_support import free_port_block, make_runtime, stop_daemon, wait_for


def accept_failures(home):
    return records(home, "Failed to accept connection")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def soft_descriptor_limit(pid):
    with open(f"/proc/{pid}/limits") as f:
        for line in f:
            if line.startswith("Max open files"):
                return int(line.split()[3])
    raise AssertionError("no descriptor limit")


def ping(path):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(20)
        s.connect(str(path))
        s.sendall(b'{"jsonrpc":"2.0","id":1,"method":"guardian.ping"}\n')
        data = b""
        while not data.endswith(b"\n"):
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
    return json.loads(data)


def sanitizer_build():
    out = subprocess.run(["ldd", DAEMON_BIN], capture_output=True, text=True).stdout
    return "libasan" in out or "libubsan" in out


def start_with_limit(home, soft, hard):
    def limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))

    return subprocess.Popen([DAEMON_BIN, "run"], env=home.env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, preexec_fn=limit)


@pytest.fixture
def daemon_home(home):
    home.runtime = make_runtime(home.base, "1.0.0")
    home.base.mkdir(parents=True, exist_ok=True)
    home.config_path.write_text(json.dumps({"gateway_port": free_port_block()}))
    return home


def serving(home, proc):
    def ready():
        if proc.poll() is not None:
            return True
        return bool(records(home, "JSON-RPC server listening on guardian.sock"))

    assert wait_for(ready, timeout=60) and proc.poll() is None, stop_daemon(proc)


def test_soft_descriptor_limit_is_raised_to_the_hard_one(daemon_home):
    proc = start_with_limit(daemon_home, 128, 512)
    try:
        serving(daemon_home, proc)
        assert soft_descriptor_limit(proc.pid) == 512
    finally:
        stop_daemon(proc)


# The sanitizer runtime opens a pipe for its own type checks; with no descriptor left it reports a fault that is
# not there and ends the process.
@pytest.mark.skipif(sanitizer_build(), reason="the sanitizer runtime itself needs free descriptors")
def test_out_of_descriptors_the_accept_loop_pauses_and_logs_once_a_second(daemon_home):
    home = daemon_home
    proc = start_with_limit(home, 128, 128)
    clients = []
    try:
        serving(home, proc)
        sock = home.base / "guardian.sock"
        # More idle connections than the daemon has descriptors: the rest wait in the listen queue.
        for _ in range(300):
            c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            c.connect(str(sock))
            clients.append(c)
        assert wait_for(lambda: accept_failures(home), timeout=30)

        before_cpu, before_lines, start = cpu_seconds(proc.pid), len(accept_failures(home)), time.monotonic()
        time.sleep(3)
        used, wall = cpu_seconds(proc.pid) - before_cpu, time.monotonic() - start
        lines = len(accept_failures(home)) - before_lines
        # Spinning on the failure burns a whole core and writes thousands of lines a second.
        assert used < 0.5 * wall, f"{used:.2f} s of CPU in {wall:.2f} s"
        assert lines <= wall + 2, f"{lines} lines in {wall:.2f} s"
        failures = accept_failures(home)
        assert all("Too many open files" in r["fields"]["error"] for r in failures)
        assert any(int(r["fields"]["suppressed"]) > 0 for r in failures)

        for c in clients:
            c.close()
        clients = []
        # Descriptors free again: the daemon serves.
        assert ping(sock)["result"]["pong"] is True
    finally:
        for c in clients:
            c.close()
        stop_daemon(proc)
