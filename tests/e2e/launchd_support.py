"""Helpers for end-to-end tests of the LaunchAgent: the stand-in launchctl (tests/fakes/bin) and the files that
registration writes."""
import json
import os
import stat
from pathlib import Path

from conftest import FAKES_DIR
from fake_tool import FakeToolFolder

LABEL = "dev.brivane.daemon"


class Launchctl(FakeToolFolder):
    """The stand-in launchctl's folder: what it was asked, what it holds loaded, and canned answers."""

    def __init__(self, folder: Path):
        super().__init__(folder, "control.json")

    def env(self, home, **extra):
        """home.env() with the stand-in first on PATH."""
        return home.env(PATH=f"{FAKES_DIR / 'bin'}:{os.environ.get('PATH', '/usr/bin:/bin')}",
                        FAKE_LAUNCHCTL_DIR=self.dir, **extra)

    def calls(self):
        return [entry["args"] for entry in self.records()]

    def loaded(self):
        path = self.dir / "state.json"
        return json.loads(path.read_text())["services"] if path.exists() else {}


def domain() -> str:
    return f"gui/{os.geteuid()}"


def target() -> str:
    return f"{domain()}/{LABEL}"


def plist_path(home) -> Path:
    return home.root / "Library" / "LaunchAgents" / f"{LABEL}.plist"


def copy_path(home) -> Path:
    return home.base / "daemon" / "brivane-daemon"


def mode(path: Path) -> int:
    return stat.S_IMODE(path.stat().st_mode)


def expected_plist(program: str, log_dir: str, run_at_load: bool = True) -> str:
    """The property list text registration must write, byte for byte."""

    def esc(text):
        return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")

    entries = [
        ("Label", [f"<string>{LABEL}</string>"]),
        ("ProgramArguments", ["<array>", f"    <string>{esc(program)}</string>", "    <string>run</string>",
                              "    <string>--foreground</string>", "</array>"]),
        ("RunAtLoad", ["<true/>" if run_at_load else "<false/>"]),
        ("KeepAlive", ["<true/>"]),
        ("ThrottleInterval", ["<integer>10</integer>"]),
        ("StandardOutPath", [f"<string>{esc(log_dir)}/daemon-launchd-stdout.log</string>"]),
        ("StandardErrorPath", [f"<string>{esc(log_dir)}/daemon-launchd-stderr.log</string>"]),
        ("EnvironmentVariables", ["<dict>", "    <key>PATH</key>",
                                  "    <string>/usr/local/bin:/usr/bin:/bin:/opt/homebrew/bin</string>", "</dict>"]),
        ("ProcessType", ["<string>Background</string>"]),
        ("SoftResourceLimits", ["<dict>", "    <key>NumberOfFiles</key>", "    <integer>8192</integer>",
                                "</dict>"]),
    ]
    blocks = ["\n".join([f"    <key>{key}</key>"] + [f"    {line}" for line in value]) for key, value in entries]
    return ('<?xml version="1.0" encoding="UTF-8"?>\n'
            '<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">\n'
            '<plist version="1.0">\n<dict>\n' + "\n\n".join(blocks) + "\n</dict>\n</plist>")


def log_messages(home, target_name=None):
    """Messages of the daily JSON-lines log, optionally of one target."""
    out = []
    for line in home.daily_log_lines():
        try:
            record = json.loads(line)
        except ValueError:
            continue
        if target_name is None or record.get("target") == target_name:
            out.append(record["fields"].get("message"))
    return out


def log_record(home, message):
    """The first daily-log record with that message, or None."""
    for line in home.daily_log_lines():
        try:
            record = json.loads(line)
        except ValueError:
            continue
        if record["fields"].get("message") == message:
            return record
    return None
