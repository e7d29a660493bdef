"""Shared fixtures: the built binary and a throwaway HOME per test."""
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

# The helpers shared with the stand-ins (fake_tool.py) live in tests/support.
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))

DAEMON_BIN = os.environ.get("BRIVANE_DAEMON_BIN", str(Path(__file__).resolve().parents[2] / "build/dev/src/brivane-daemon"))
FAKES_DIR = Path(os.environ.get("BRIVANE_FAKES_DIR", str(Path(__file__).resolve().parents[1] / "fakes")))


class Home:
    """A per-test HOME with the daemon's folder layout helpers."""

    def __init__(self, root: Path):
        self.root = root
        self.base = root / "Library" / "Application Support" / "Brivane"
        self.logs = root / "Library" / "Logs" / "Brivane"

    @property
    def config_path(self) -> Path:
        return self.base / "brivane.json"

    def env(self, **extra):
        env = {k: v for k, v in os.environ.items() if not k.startswith("BRIVANE_") or k in ("BRIVANE_DAEMON_BIN",)}
        env.pop("BRIVANE_LOG", None)
        env["HOME"] = str(self.root)
        env.update({k: str(v) for k, v in extra.items()})
        return env

    def run(self, *args, env=None, timeout=60, input=None):
        """Runs the daemon binary to completion and returns the CompletedProcess (text mode)."""
        return subprocess.run([DAEMON_BIN, *args], env=env or self.env(), capture_output=True, text=True,
                              timeout=timeout, input=input)

    def daily_log_lines(self):
        """Whole lines only: a record being written right now (perhaps cut inside a character) waits for later."""
        lines = []
        for f in sorted(self.logs.glob("daemon.*")):
            lines.extend(line.decode(errors="replace") for line in f.read_bytes().split(b"\n")[:-1])
        return lines


@pytest.fixture
def home():
    # A short path of its own: guardian.sock lives below HOME, and a Unix socket path may hold at most 107 bytes.
    root = Path(tempfile.mkdtemp(prefix="bh-", dir="/tmp"))
    yield Home(root)
    shutil.rmtree(root, ignore_errors=True)
