"""Helpers for end-to-end tests that involve runtime folders and the stand-in gateway (tests/fakes)."""
import fcntl
import json
import os
import signal
import socket
import subprocess
import tempfile
import time
from pathlib import Path

from conftest import DAEMON_BIN, FAKES_DIR

NODE_MODULES_HINT = "run scripts/install-deps.sh (npm ci in tests/fakes)"


def make_runtime(base: Path, version: str, without=()) -> Path:
    """Lays out base/runtime/<version> with the stand-in gateway; returns the folder."""
    args = [str(FAKES_DIR / "make-runtime.sh"), str(base), version]
    for rel in without:
        args += ["--without", rel]
    result = subprocess.run(args, capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, f"make-runtime.sh failed ({NODE_MODULES_HINT}?): {result.stderr}"
    return Path(result.stdout.strip())


def write_control(runtime: Path, **control):
    """Tells a stand-in gateway of that runtime how to behave from now on (see gateway/standin.mjs)."""
    (runtime / "standin-control.json").write_text(json.dumps(control))


def events(runtime: Path, kind=None, pid=None):
    """The stand-in's records, oldest first, optionally of one kind and one process."""
    path = runtime / "standin-events.jsonl"
    if not path.exists():
        return []
    out = []
    # The stand-in may be writing a record right now: a last line without its newline is not complete yet (and
    # may end inside a character).
    for line in path.read_bytes().split(b"\n")[:-1]:
        if not line.strip():
            continue
        e = json.loads(line)
        if (kind is None or e["event"] == kind) and (pid is None or e["pid"] == pid):
            out.append(e)
    return out


def wait_for(predicate, timeout=20.0, interval=0.05):
    """Polls until predicate() is truthy; returns its last value (falsy on timeout)."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


# Ports handed out by free_port and free_port_block are claimed for the life of the test's process: a gateway that
# keeps its port closed for a while leaves it free to the system, and a test running beside it must not take it.
# A claim is a lock on a file of its own, so it goes with the process however that ends.
PORT_CLAIMS_DIR = Path(tempfile.gettempdir()) / "brivane-e2e-port-claims"
_claimed = []


def _claim(ports) -> bool:
    """Claims every one of the ports, or none of them."""
    PORT_CLAIMS_DIR.mkdir(exist_ok=True)
    taken = []
    for p in ports:
        fd = os.open(PORT_CLAIMS_DIR / str(p), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            os.close(fd)
            for t in taken:
                os.close(t)
            return False
        taken.append(fd)
    _claimed.extend(taken)
    return True


def _bound_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def free_port(attempts=50) -> int:
    """A loopback port free right now that no other test has claimed."""
    for _ in range(attempts):
        p = _bound_port()
        if _claim([p]):
            return p
    raise RuntimeError("no free port")


class BusyPorts:
    """Listens on the given loopback ports until closed (use as a context manager)."""

    def __init__(self, ports):
        self.sockets = []
        for p in ports:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.bind(("127.0.0.1", p))
            s.listen()
            self.sockets.append(s)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        for s in self.sockets:
            s.close()


def free_port_block(size=21, attempts=50) -> int:
    """A port P such that P..P+size-1 are all free right now and claimed by no other test."""
    for _ in range(attempts):
        p = _bound_port()
        if p + size > 65535:
            continue
        try:
            with BusyPorts(range(p, p + size)):
                pass
        except OSError:
            continue
        if _claim(range(p, p + size)):
            return p
    raise RuntimeError("no free block of ports")


def http_status(port: int, timeout=3.0, host="127.0.0.1"):
    """Status of GET http://127.0.0.1:port/health (or another host), or None without an answer."""
    try:
        with socket.create_connection((host, port), timeout=timeout) as s:
            s.settimeout(timeout)
            s.sendall(f"GET /health HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n".encode())
            head = s.recv(64).decode("latin-1")
            return int(head.split()[1]) if head.startswith("HTTP/") else None
    except (OSError, ValueError, IndexError):
        return None


def process_gone(pid: int) -> bool:
    """No such process, or only its zombie left."""
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    except PermissionError:
        return False
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
        return stat[stat.rindex(")") + 2] == "Z"
    except (OSError, ValueError):
        return True


def listening_pids(port: int):
    """The processes that hold a socket listening on TCP port `port` of 127.0.0.1 (or of every address)."""
    inodes = set()
    for line in Path("/proc/net/tcp").read_text().splitlines()[1:]:
        fields = line.split()
        address, port_hex = fields[1].split(":")
        if fields[3] == "0A" and int(port_hex, 16) == port and address in ("0100007F", "00000000"):
            inodes.add(f"socket:[{fields[9]}]")
    pids = set()
    for fds in Path("/proc").glob("[0-9]*/fd"):
        try:
            if any(os.readlink(fd) in inodes for fd in fds.iterdir()):
                pids.add(int(fds.parent.name))
        except OSError:
            continue  # gone meanwhile
    return pids


def openclaw_json_path(env) -> Path:
    """Where a gateway or tool started with the environment `env` finds openclaw.json."""
    if env.get("OPENCLAW_CONFIG_PATH"):
        return Path(env["OPENCLAW_CONFIG_PATH"])
    return Path(env.get("OPENCLAW_STATE_DIR") or Path(env["HOME"]) / ".openclaw") / "openclaw.json"


def write_openclaw_json(path: Path, config):
    """Replaces openclaw.json at once, as the tool writes it (a whole new file renamed over the old one)."""
    path.parent.mkdir(parents=True, exist_ok=True)
    tmp = path.with_name(path.name + ".tmp")
    tmp.write_text(json.dumps(config))
    os.replace(tmp, path)


def start_standin(runtime: Path, port: int, entry="openclaw.mjs", env=None, log=None):
    """Starts the stand-in directly, as the daemon would, in its own process group."""
    return subprocess.Popen([str(runtime / "node"), str(runtime / entry), "gateway", "--port", str(port),
                             "--allow-unconfigured", "--bind", "loopback"], cwd=runtime, env=env, start_new_session=True,
                            stdout=log or subprocess.DEVNULL, stderr=subprocess.STDOUT)


def stop_group(proc, sig=signal.SIGKILL):
    try:
        os.killpg(proc.pid, sig)
    except ProcessLookupError:
        pass
    proc.wait(timeout=20)


def start_daemon(home, *args, env=None):
    """Starts `brivane-daemon run` (or other args) in the background; stop it with stop_daemon."""
    return subprocess.Popen([DAEMON_BIN, *(args or ("run",))], env=env or home.env(), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


def stop_daemon(proc, timeout=40):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
    try:
        return proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        return proc.communicate()

