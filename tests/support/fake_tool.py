"""The one recorder behind every stand-in for an outside tool (launchctl, scutil, xcode-select, pkgutil, lsof,
df, pgrep, openclaw): a folder in which the stand-in appends one JSON line per run to `calls.jsonl` and finds its
canned answers in a JSON file keyed by subcommand or tool.

Two sides use this module: the stand-ins themselves (record, canned_answer, reply) and the tests
(FakeToolFolder), so that both agree on the files without repeating them.
"""
import json
import os
import sys
from pathlib import Path

CALLS_FILE = "calls.jsonl"


# ---- stand-in side -----------------------------------------------------------------------------------------

def record(folder, entry):
    """Appends one run's record before the stand-in answers, so a test sees a call even when it fails."""
    with open(os.path.join(folder, CALLS_FILE), "a", encoding="utf-8") as f:
        f.write(json.dumps(entry) + "\n")


def load_json(path, default):
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except FileNotFoundError:
        return default


def canned_answer(folder, answers_file, key):
    """The answer a test set for `key`, or None."""
    return load_json(os.path.join(folder, answers_file), {}).get(key)


def raw(answer, name):
    """An answer's stdout or stderr as bytes; "<name>_hex" gives raw bytes instead of text."""
    if name + "_hex" in answer:
        return bytes.fromhex(answer[name + "_hex"])
    return answer.get(name, "").encode()


def reply(exit_code=0, stdout=b"", stderr=b""):
    """Writes the answer and ends the stand-in with `exit_code`."""
    for stream, data in ((sys.stdout, stdout), (sys.stderr, stderr)):
        stream.flush()
        stream.buffer.write(data if isinstance(data, bytes) else data.encode())
        stream.flush()
    sys.exit(exit_code)


def reply_canned(answer):
    reply(answer.get("exit", 0), raw(answer, "stdout"), raw(answer, "stderr"))


# ---- test side -------------------------------------------------------------------------------------------------

class FakeToolFolder:
    """A stand-in's folder as a test sees it: canned answers to set, and the record of every run."""

    def __init__(self, folder: Path, answers_file: str):
        self.dir = Path(folder)
        self.dir.mkdir(parents=True, exist_ok=True)
        self._answers_file = answers_file
        self._answers = {}

    def answer(self, key, exit_code=0, stdout="", stderr="", **extra):
        """From now on the stand-in answers `key` with this instead of its own behaviour."""
        self._answers[key] = {"exit": exit_code, "stdout": stdout, "stderr": stderr, **extra}
        (self.dir / self._answers_file).write_text(json.dumps(self._answers))

    def records(self):
        """Every run's record, oldest first."""
        path = self.dir / CALLS_FILE
        if not path.exists():
            return []
        return [json.loads(line) for line in path.read_text().splitlines() if line.strip()]
