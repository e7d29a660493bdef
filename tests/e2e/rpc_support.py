"""A JSON-RPC client for guardian.sock, and a running daemon to talk to."""
import json
import socket
from pathlib import Path

from daemon_support import log_records
from gateway_support import free_port_block, make_runtime, start_daemon, stop_daemon, wait_for


class RpcClient:
    """One connection to guardian.sock; requests are answered in order, one line each."""

    def __init__(self, path: Path, timeout=30.0):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        self.sock.connect(str(path))
        self.reader = self.sock.makefile("rb")
        self.next_id = 0

    def raw(self, method, params=None) -> str:
        """Sends one request and returns the response line as the daemon wrote it."""
        self.next_id += 1
        request = {"jsonrpc": "2.0", "id": self.next_id, "method": method}
        if params is not None:
            request["params"] = params
        self.sock.sendall(json.dumps(request).encode() + b"\n")
        line = self.reader.readline()
        assert line.endswith(b"\n"), f"connection closed while waiting for {method}"
        return line.decode()

    def response(self, method, params=None) -> dict:
        return json.loads(self.raw(method, params))

    def call(self, method, params=None):
        """The result; fails the test on an error answer."""
        response = self.response(method, params)
        assert "error" not in response, f"{method}: {response['error']}"
        return response["result"]

    def error(self, method, params=None) -> dict:
        response = self.response(method, params)
        assert "error" in response, f"{method} answered {response.get('result')!r}"
        return response["error"]

    def close(self):
        self.reader.close()
        self.sock.close()


daily_log_records = log_records


def log_message_seen(home, message):
    return any(r.get("fields", {}).get("message") == message for r in daily_log_records(home))


def ping_answers(socket_path, timeout=5.0):
    """Whether a daemon listens on `socket_path` and answers guardian.ping."""
    if not socket_path.exists():
        return False
    try:
        client = RpcClient(socket_path, timeout=timeout)
    except OSError:
        return False
    try:
        return client.call("guardian.ping")["pong"] is True
    finally:
        client.close()


class RunningDaemon:
    """`brivane-daemon run` in `home` with a stand-in gateway, up to the point where guardian.sock answers."""

    def __init__(self, home, **env):
        home.runtime = make_runtime(home.base, "1.0.0")
        home.base.mkdir(parents=True, exist_ok=True)
        home.config_path.write_text(json.dumps({"gateway_port": free_port_block()}))
        self.home = home
        self.socket_path = home.base / "guardian.sock"
        self.proc = start_daemon(home, env=home.env(**env))
        ready = wait_for(lambda: self._answers() or self.proc.poll() is not None, timeout=60)
        assert ready and self.proc.poll() is None, stop_daemon(self.proc)

    def _answers(self):
        return ping_answers(self.socket_path)

    def client(self) -> RpcClient:
        return RpcClient(self.socket_path)

    def stop(self):
        return stop_daemon(self.proc)
