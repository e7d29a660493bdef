"""Shared body of the stand-ins for the tools `setup` asks about the machine: xcode-select, pkgutil, scutil, lsof,
df and pgrep (each a three-line script in this folder).

With FAKE_SETUP_TOOLS_DIR set, everything lives in that folder:
  calls.jsonl    one {"tool": name, "args": [...], "env": {"HTTP_PROXY": ..., "HTTPS_PROXY": ..., "NO_PROXY": ...}}
                 line per run (a variable that is not set is null), appended before answering
  answers.json   {tool: {"exit": 0, "stdout": "...", "stderr": "..."}} ("stdout_hex" gives raw bytes instead);
                 a tool without an answer behaves as not installed (status 127)
A run with other arguments than setup passes gets status 64 and a usage line, so a test sees the mistake.

Without FAKE_SETUP_TOOLS_DIR the stand-in gets out of the way: it runs the real tool of that name found later on
PATH (or, like a missing tool, ends with status 127), so tests that put this folder first on PATH for another
stand-in keep the machine's own df, lsof and pgrep.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "..", "support"))
from fake_tool import canned_answer, record, reply, reply_canned  # noqa: E402

EXPECTED_ARGS = {
    "xcode-select": ["-p"],
    "pkgutil": ["--pkg-info", "com.apple.pkg.CLTools_Executables"],
    "scutil": ["--proxy"],
    "lsof": ["-ti", ":18789"],
    "df": ["-g", "/"],
    "pgrep": ["-fl", "openclaw"],
}
PROXY_VARIABLES = ("HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY")


def pass_through(tool, args):
    here = os.path.dirname(os.path.realpath(__file__))
    for folder in os.environ.get("PATH", "").split(os.pathsep):
        candidate = os.path.join(folder or ".", tool)
        if os.path.realpath(folder or ".") == here:
            continue
        if os.path.isfile(candidate) and os.access(candidate, os.X_OK):
            os.execv(candidate, [tool, *args])
    reply(127, stderr=f"{tool}: command not found\n".encode())


def main(tool):
    args = sys.argv[1:]
    folder = os.environ.get("FAKE_SETUP_TOOLS_DIR")
    if not folder:
        pass_through(tool, args)
    record(folder, {"tool": tool, "args": args, "env": {name: os.environ.get(name) for name in PROXY_VARIABLES}})
    if args != EXPECTED_ARGS[tool]:
        reply(64, stderr=f"usage: {tool} {' '.join(EXPECTED_ARGS[tool])}\n".encode())
    answer = canned_answer(folder, "answers.json", tool)
    if answer is None:
        reply(127, stderr=f"{tool}: command not found\n".encode())
    reply_canned(answer)
