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
import json
import os
import sys

EXPECTED_ARGS = {
    "xcode-select": ["-p"],
    "pkgutil": ["--pkg-info", "com.apple.pkg.CLTools_Executables"],
    "scutil": ["--proxy"],
    "lsof": ["-ti", ":18789"],
    "df": ["-g", "/"],
    "pgrep": ["-fl", "openclaw"],
}
PROXY_VARIABLES = ("HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY")


def answer(exit_code, stdout=b"", stderr=b""):
    sys.stdout.buffer.write(stdout)
    sys.stdout.flush()
    sys.stderr.buffer.write(stderr)
    sys.stderr.flush()
    sys.exit(exit_code)


def pass_through(tool, args):
    here = os.path.dirname(os.path.realpath(__file__))
    for folder in os.environ.get("PATH", "").split(os.pathsep):
        candidate = os.path.join(folder or ".", tool)
        if os.path.realpath(folder or ".") == here:
            continue
        if os.path.isfile(candidate) and os.access(candidate, os.X_OK):
            os.execv(candidate, [tool, *args])
    answer(127, stderr=f"{tool}: command not found\n".encode())


def main(tool):
    args = sys.argv[1:]
    folder = os.environ.get("FAKE_SETUP_TOOLS_DIR")
    if not folder:
        pass_through(tool, args)
    with open(os.path.join(folder, "calls.jsonl"), "a", encoding="utf-8") as f:
        env = {name: os.environ.get(name) for name in PROXY_VARIABLES}
        f.write(json.dumps({"tool": tool, "args": args, "env": env}) + "\n")
    if args != EXPECTED_ARGS[tool]:
        answer(64, stderr=f"usage: {tool} {' '.join(EXPECTED_ARGS[tool])}\n".encode())
    try:
        with open(os.path.join(folder, "answers.json"), encoding="utf-8") as f:
            reply = json.load(f).get(tool)
    except FileNotFoundError:
        reply = None
    if reply is None:
        answer(127, stderr=f"{tool}: command not found\n".encode())
    stdout = bytes.fromhex(reply["stdout_hex"]) if "stdout_hex" in reply else reply.get("stdout", "").encode()
    answer(reply.get("exit", 0), stdout, reply.get("stderr", "").encode())
