"""Helpers for end-to-end tests of `setup`: the stand-ins of the tools it asks (tests/fakes/bin/setup_standin.py)
and a small HTTP server standing on the default gateway port."""
import http.server
import json
import threading
from pathlib import Path

import pytest
from fake_tool import FakeToolFolder

DEFAULT_GATEWAY_PORT = 18789


class SetupTools(FakeToolFolder):
    """The stand-in tools' folder: canned answers per tool and the record of every run. A tool never answered
    behaves as not installed."""

    def __init__(self, folder: Path):
        super().__init__(folder, "answers.json")

    def env(self, home, launchctl):
        """The stand-in launchctl's environment (tests/fakes/bin first on PATH) with these stand-ins answering."""
        return launchctl.env(home, FAKE_SETUP_TOOLS_DIR=self.dir)

    def answer(self, tool, stdout="", exit_code=0, stderr="", **extra):
        """From now on `tool` prints this and exits so."""
        super().answer(tool, exit_code=exit_code, stdout=stdout, stderr=stderr, **extra)

    def calls(self):
        return self.records()


class HealthServer:
    """Answers GET /health on 127.0.0.1:port with a fixed status until closed (use as a context manager). Skips
    the test when the port is taken, since what setup reports would then depend on whoever holds it."""

    def __init__(self, status, port=DEFAULT_GATEWAY_PORT):
        code = status

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(code if self.path == "/health" else 404)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        try:
            self.server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        except OSError as e:
            pytest.skip(f"port {port} is taken on this machine: {e}")
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()
