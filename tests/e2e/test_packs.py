"""`brivane-daemon packs …` against real folders and a local pack server."""
import http.server
import io
import json
import os
import shutil
import signal
import stat
import subprocess
import tarfile
import threading
from pathlib import Path

import pytest

from conftest import DAEMON_BIN
from pack_support import PackServer, SigningKey, entry, eventually, member, sha256_hex, tar_gz, write_registry

BUILTIN_LIST = (
    "Optional Packs\n"
    "──────────────\n"
    "  ○  node-llama-cpp-arm64           670MB  Local LLM runtime (llama.cpp) for Apple Silicon\n"
    "  ○  sharp-arm64                    12MB  Image processing (resize, convert, compress)\n"
    "  ○  napi-canvas-arm64              25MB  Canvas rendering for image generation\n"
)


@pytest.fixture
def server(tmp_path):
    root = tmp_path / "served"
    root.mkdir()
    s = PackServer(root)
    yield s
    s.close()


def run(home, *args, **env):
    # Downloads go to 127.0.0.1 even when the machine has a proxy configured.
    return home.run("packs", *args, env=home.env(NO_PROXY="127.0.0.1,localhost", no_proxy="127.0.0.1,localhost", **env))


def packs_dir(home):
    return home.base / "packs"


def packs_content(home):
    return sorted(p.name for p in packs_dir(home).iterdir()) if packs_dir(home).exists() else []


def log_messages(home):
    return [json.loads(line)["fields"]["message"] for line in home.daily_log_lines()]


def test_builtin_registry_list_and_check(home):
    r = run(home, "list")
    assert r.returncode == 0, r.stderr
    assert r.stdout == BUILTIN_LIST
    assert packs_dir(home).is_dir()

    r = run(home, "check", "local_llm", "image_generation")
    assert r.returncode == 0, r.stderr
    assert r.stdout == ("  ❌ local_llm → node-llama-cpp-arm64 (not installed)\n"
                        "  ❌ image_generation → napi-canvas-arm64 (not installed)\n")
    for args in (["check", "no_such_capability"], ["check"]):
        r = run(home, *args)
        assert (r.returncode, r.stdout) == (0, "")


def test_installed_folder_marks_its_entry_and_a_file_does_not(home):
    packs_dir(home).mkdir(parents=True)
    (packs_dir(home) / "sharp-arm64").mkdir()
    (packs_dir(home) / "napi-canvas-arm64").write_text("not a folder")
    r = run(home, "list")
    assert r.stdout.splitlines()[3] == "  ✅ sharp-arm64                    12MB  Image processing (resize, convert, compress)"
    assert r.stdout.splitlines()[4].startswith("  ○  napi-canvas-arm64")
    r = run(home, "check", "image_processing", "image_generation")
    assert r.stdout == ("  ✅ image_processing → sharp-arm64 (installed)\n"
                        "  ❌ image_generation → napi-canvas-arm64 (not installed)\n")


def test_empty_registry_offers_nothing(home):
    write_registry(home.base, [])
    r = run(home, "list")
    assert (r.returncode, r.stdout) == (0, "Optional Packs\n──────────────\n")
    r = run(home, "install", "node-llama-cpp-arm64")
    assert r.returncode == 1
    assert r.stdout == "📦 Installing pack: node-llama-cpp-arm64...\n"
    assert r.stderr.endswith("Error: Pack 'node-llama-cpp-arm64' not found in registry\n")


def test_bad_registry_fails_every_command_that_reads_it(home):
    e = entry("a", "http://127.0.0.1:1/a.tar.gz", extra_key={"ignored": True})
    del e["description"]
    write_registry(home.base, [e])
    for args in (["list"], ["install", "a"], ["check", "cap_a"]):
        r = run(home, *args)
        assert r.returncode == 1, args
        assert "missing field `description`" in r.stderr and "line" in r.stderr
    (packs_dir(home) / "a").mkdir(parents=True)
    r = run(home, "uninstall", "a")
    assert (r.returncode, r.stdout) == (0, "✅ Pack 'a' uninstalled\n")
    assert not (packs_dir(home) / "a").exists()


def test_uninstall_missing_pack_warns_and_unsafe_names_are_refused(home):
    r = run(home, "uninstall", "never-installed")
    assert (r.returncode, r.stdout) == (0, "✅ Pack 'never-installed' uninstalled\n")
    assert "Pack not installed" in log_messages(home)

    (home.base / "data").mkdir(parents=True)
    for name in ("..", ".", "../data", ""):
        r = run(home, "uninstall", name)
        assert r.returncode == 1, name
        assert r.stdout == ""
        assert r.stderr.rstrip().splitlines()[-1].startswith("Error: Invalid pack name")
    assert (home.base / "data").is_dir()


def test_unsigned_legacy_pack_installs_once(home, server):
    archive = tar_gz([("lib/index.js", b"module.exports = 42;\n"), ("package.json", b"{}")])
    write_registry(home.base, [entry("legacy", server.put("legacy.tar.gz", archive))])
    r = run(home, "install", "legacy")
    assert r.returncode == 0, r.stderr
    assert r.stdout == "📦 Installing pack: legacy...\n✅ Pack 'legacy' installed\n"
    assert "Pack signature missing; allowing legacy unsigned pack" in r.stderr
    assert (packs_dir(home) / "legacy" / "lib" / "index.js").read_bytes() == b"module.exports = 42;\n"
    assert packs_content(home) == ["legacy"]
    assert "Pack installed successfully" in log_messages(home)

    r = run(home, "install", "legacy")
    assert (r.returncode, r.stdout) == (0, "📦 Installing pack: legacy...\n✅ Pack 'legacy' installed\n")
    assert "Pack already installed" in log_messages(home)
    assert server.hits == {"/legacy.tar.gz": 1}

    assert run(home, "list").stdout.splitlines()[2].startswith("  ✅ legacy")


def test_signed_pack_with_release_metadata(home, server, tmp_path):
    key = SigningKey(tmp_path / "keys")
    archive = tar_gz([("native.node", b"\x7fELF...")])
    url = server.put("signed.tar.gz", archive)
    write_registry(home.base, [
        entry("signed", url, signature=key.sign_b64(archive), sha256=sha256_hex(archive), channel="stable",
              build_id="b-17", ttl_hours=72),
        entry("forged", url, signature=key.sign_b64(b"something else")),
        entry("unsigned", url, channel="beta"),
    ])
    trust = {"BRIVANE_PACK_SIGNING_PUBLIC_KEY_HEX": key.public_hex}

    r = run(home, "install", "signed", **trust)
    assert r.returncode == 0, r.stderr
    assert (packs_dir(home) / "signed" / "native.node").read_bytes() == b"\x7fELF..."

    # Without the key setting the built-in key does not trust this signer.
    r = run(home, "install", "forged")
    assert r.returncode == 1
    assert "Error: Ed25519 pack signature verify failed for forged" in r.stderr
    r = run(home, "install", "forged", **trust)
    assert "Error: Ed25519 pack signature verify failed for forged" in r.stderr
    r = run(home, "install", "unsigned", **trust)
    assert r.returncode == 1
    assert ("Error: Pack 'unsigned' requires an Ed25519 signature but registry metadata is missing 'signature'"
            in r.stderr)
    r = run(home, "install", "signed", BRIVANE_PACK_SIGNING_PUBLIC_KEY_HEX="a" * 63)
    assert r.returncode == 0  # installed already: nothing is downloaded or checked
    assert packs_content(home) == ["signed"]


def test_failed_downloads_and_archives_leave_nothing(home, server, tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    server.put("garbage.tar.gz", b"not an archive at all")
    cases = {
        "missing": (entry("missing", server.url("missing.tar.gz")), "Error: Download failed: HTTP 404 Not Found"),
        "garbage": (entry("garbage", server.url("garbage.tar.gz")), "Error: Failed to extract pack"),
        "climbing": (entry("climbing", server.put("climbing.tar.gz", tar_gz([("../../escaped", b"x")]))),
                     "Error: Failed to extract pack"),
        "absolute": (entry("absolute", server.put("absolute.tar.gz", tar_gz([(str(outside / "abs"), b"x")]))),
                     "Error: Failed to extract pack"),
        "link-out": (entry("link-out", server.put("link-out.tar.gz", tar_gz([("lib", "->", str(outside))]))),
                     "Error: Failed to extract pack"),
        "through-link": (entry("through-link", server.put("through-link.tar.gz", tar_gz(
            [("lib", "->", "../../../../../../../../" + str(outside)), ("lib/planted", b"x")]))),
                         "Error: Failed to extract pack"),
        "digest": (entry("digest", server.put("digest.tar.gz", tar_gz([("f", b"x")])), sha256="0" * 64),
                   "Error: SHA-256 mismatch for digest: expected " + "0" * 64),
        "refused": (entry("refused", "http://127.0.0.1:1/refused.tar.gz"), "Error: Failed to download pack"),
    }
    write_registry(home.base, [e for e, _ in cases.values()])
    for name, (_, error) in cases.items():
        r = run(home, "install", name)
        assert r.returncode == 1, name
        assert error in r.stderr, (name, r.stderr)
        assert packs_content(home) == [], name
    assert list(outside.iterdir()) == []
    assert not (home.base / "escaped").exists() and not (home.root / "escaped").exists()

    # Nothing was kept of the failed attempt, so the next one downloads again.
    run(home, "install", "garbage")
    assert server.hits["/garbage.tar.gz"] == 2


def test_pack_key_never_reaches_output(home, server, tmp_path):
    key = SigningKey(tmp_path / "keys")
    write_registry(home.base, [entry("enc", server.put("enc.bin", b"\0" * 64), encrypted=True, signature=key.sign_b64(b"x"),
                                     encryption={"algorithm": "aes-256-gcm", "nonce": "bm9ub25jZW5vbmNl",
                                                 "key_source": "env:MY_PACK_KEY", "key_id": "k-1"})])
    r = run(home, "install", "enc", MY_PACK_KEY="s3cret-s3cret-s3cret-s3cret-s3cr")
    assert r.returncode == 1
    assert "Error: Failed to decrypt encrypted pack 'enc'" in r.stderr
    r = run(home, "install", "enc", MY_PACK_KEY="s3cret-too-short")
    assert "Error: Invalid pack encryption key for 'enc' from MY_PACK_KEY" in r.stderr
    assert "MY_PACK_KEY must decode to exactly 32 bytes for AES-256-GCM, got 16" in r.stderr
    logs = "\n".join(home.daily_log_lines())
    for text in (r.stdout, r.stderr, logs):
        assert "s3cret" not in text
    r = run(home, "install", "enc")
    assert "requires an AES-256-GCM key (key_id=k-1)" in r.stderr
    assert packs_content(home) == []


# --- What a hostile pack server can try ---

NOBODY = 65534


def as_users():
    """Root, and an unprivileged user where this machine lets the tests switch to one."""
    users = ["root"] if os.geteuid() == 0 else ["self"]
    if os.geteuid() == 0 and shutil.which("setpriv"):
        users.append("nobody")
    return users


def run_as(home, user, *args, **env):
    """`packs …` as `user`: "nobody" runs through setpriv, with the test's HOME handed over to that user."""
    if user != "nobody":
        return run(home, *args, **env)
    for root, dirs, files in os.walk(home.root):
        for name in dirs + files:
            os.lchown(os.path.join(root, name), NOBODY, NOBODY)
    os.chown(home.root, NOBODY, NOBODY)
    environment = home.env(NO_PROXY="127.0.0.1,localhost", no_proxy="127.0.0.1,localhost", **env)
    return subprocess.run(["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", DAEMON_BIN, "packs",
                           *args], env=environment, capture_output=True, text=True, timeout=120)


def tree(path):
    """Every entry below `path` with its kind, mode and owner: what a pack folder holds as it landed."""
    found = {}
    for root, dirs, files in os.walk(path):
        for name in dirs + files:
            p = os.path.join(root, name)
            st = os.lstat(p)
            found[os.path.relpath(p, path)] = (stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode), st.st_uid)
    return found


REFUSED = {
    "fifo": ([member("pipe", tarfile.FIFOTYPE)], "archive entry 'pipe' is a FIFO"),
    "char-device": ([member("null", tarfile.CHRTYPE, devmajor=1, devminor=3)],
                    "archive entry 'null' is a character device"),
    "block-device": ([member("disk", tarfile.BLKTYPE, devmajor=8, devminor=0)],
                     "archive entry 'disk' is a block device"),
    "hard-link-out": ([member("passwd", tarfile.LNKTYPE, link="../../../../../../../../etc/passwd")],
                      "archive entry 'passwd' is a hard link to '../../../../../../../../etc/passwd'"),
    "hard-link-absolute": ([member("passwd", tarfile.LNKTYPE, link="/etc/passwd")],
                           "archive entry 'passwd' is a hard link to '/etc/passwd'"),
    "hard-link-to-nothing": ([member("a", data=b"x"), member("b", tarfile.LNKTYPE, link="c")],
                             "archive entry 'b' is a hard link to 'c', which is not a file of the pack"),
    "write-through-link": (lambda outside: [("lib", "->", str(outside)), ("lib/planted", b"x")],
                           "archive entry 'lib/planted' is written through the link 'lib'"),
    "write-through-dotted-link": (lambda outside: [("lib", "->", str(outside)), ("./lib/./planted", b"x")],
                                  "archive entry './lib/./planted' is written through the link 'lib'"),
}


def recording_tar(folder: Path) -> Path:
    """A `tar` first on PATH that notes each run in folder/tar-runs, then runs the real one."""
    real = shutil.which("tar")
    folder.mkdir(parents=True, exist_ok=True)
    script = folder / "tar"
    script.write_text(f'#!/bin/sh\necho "$*" >> "{folder / "tar-runs"}"\nexec {real} "$@"\n')
    script.chmod(0o755)
    return folder / "tar-runs"


@pytest.mark.parametrize("user", as_users())
def test_hostile_archives_are_refused_before_tar_runs(home, server, user):
    # Inside the test's HOME, so that the unprivileged user could write there if anything escaped.
    outside = home.root / "outside"
    outside.mkdir(parents=True)
    tar_runs = recording_tar(home.root / "bin")
    write_registry(home.base, [entry(n, server.put(n + ".tar.gz", tar_gz(
        m(outside) if callable(m) else m))) for n, (m, _) in REFUSED.items()])
    path = f"{home.root / 'bin'}:{os.environ['PATH']}"
    for name, (_, cause) in REFUSED.items():
        r = run_as(home, user, "install", name, PATH=path)
        assert r.returncode == 1, (name, r.stderr)
        assert "Error: Failed to extract pack" in r.stderr, (name, r.stderr)
        assert cause in r.stderr, (name, r.stderr)
        assert packs_content(home) == [], name
    assert list(outside.iterdir()) == []
    assert not tar_runs.exists()

    # The same tar does run for an archive that passes.
    write_registry(home.base, [entry("fine", server.put("fine.tar.gz", tar_gz([("f", b"x")])))])
    assert run_as(home, user, "install", "fine", PATH=path).returncode == 0
    assert tar_runs.read_text().startswith("xzf ")


@pytest.mark.parametrize("user", as_users())
def test_archive_owners_and_permission_bits_are_not_taken_over(home, server, user):
    archive = tar_gz([
        member(".", tarfile.DIRTYPE, mode=0o777),
        member("bin", tarfile.DIRTYPE, mode=0o2777, uid=4242, gid=4242),
        member("bin/tool", data=b"#!/bin/sh\n", mode=0o4777, uid=0, gid=0),
        member("shared", tarfile.DIRTYPE, mode=0o1777),
        member("shared/data", data=b"d", mode=0o666, uid=4242, gid=4242),
        member("shared/setgid", data=b"g", mode=0o2755),
        member("link", tarfile.SYMTYPE, link="bin/tool"),
        member("twin", tarfile.LNKTYPE, link="shared/data"),
    ])
    write_registry(home.base, [entry("owned", server.put("owned.tar.gz", archive))])
    r = run_as(home, user, "install", "owned")
    assert r.returncode == 0, r.stderr
    uid = NOBODY if user == "nobody" else os.geteuid()
    pack = packs_dir(home) / "owned"
    st = os.lstat(pack)
    assert (stat.S_IMODE(st.st_mode), st.st_uid) == (0o755, uid)
    assert tree(pack) == {
        "bin": (stat.S_IFDIR, 0o755, uid),
        "bin/tool": (stat.S_IFREG, 0o755, uid),
        "shared": (stat.S_IFDIR, 0o755, uid),
        "shared/data": (stat.S_IFREG, 0o644, uid),
        "shared/setgid": (stat.S_IFREG, 0o755, uid),
        "link": (stat.S_IFLNK, 0o777, uid),
        "twin": (stat.S_IFREG, 0o644, uid),
    }
    assert packs_content(home) == ["owned"]


def test_gzip_bomb_is_refused_before_anything_is_unpacked(home, server):
    class Zeros(io.RawIOBase):
        def __init__(self, size):
            self.left = size

        def readable(self):
            return True

        def readinto(self, buffer):
            n = min(len(buffer), self.left)
            buffer[:n] = bytes(n)
            self.left -= n
            return n

    size = 300 << 20
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w:gz", compresslevel=1) as tar:
        info = tarfile.TarInfo("zeros.bin")
        info.size = size
        tar.addfile(info, io.BufferedReader(Zeros(size)))
    archive = out.getvalue()
    assert len(archive) * 20 < 256 << 20  # the archive itself is small enough to be downloaded
    write_registry(home.base, [entry("bomb", server.put("bomb.tar.gz", archive))])
    r = run(home, "install", "bomb")
    assert r.returncode == 1
    assert "Error: Failed to extract pack" in r.stderr
    assert f"the archive unpacks to more than {256 << 20} bytes" in r.stderr
    assert packs_content(home) == []


# Peak memory of a `packs install` whose download is stopped at 32 MiB: the body and its growth, the runtime,
# and room for the sanitizer build's own bookkeeping.
MEMORY_CEILING = 512 << 20


class EndlessServer:
    """Answers every GET with 200 and a body without end (no length: it ends when the client goes), counting what
    it sent."""

    def __init__(self):
        self.sent = 0
        self.done = threading.Event()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.0"

            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "application/gzip")
                self.end_headers()
                chunk = b"\0" * 65536
                try:
                    while True:
                        self.wfile.write(chunk)
                        outer.sent += len(chunk)
                except OSError:
                    pass
                finally:
                    outer.done.set()

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def url(self, path):
        return f"http://127.0.0.1:{self.httpd.server_address[1]}{path}"

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def test_endless_download_is_stopped_at_its_bound_with_memory_held_flat(home):
    endless = EndlessServer()
    try:
        write_registry(home.base, [entry("endless", endless.url("/endless.tar.gz"), size_mb=1)])
        bound = 32 << 20  # twice 1 MB is below the floor
        process = subprocess.Popen([DAEMON_BIN, "packs", "install", "endless"], stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE, env=home.env(NO_PROXY="127.0.0.1", no_proxy="127.0.0.1"))
        # Reaped here rather than by subprocess, to read the peak memory of this one process.
        watchdog = threading.Timer(120, process.kill)
        watchdog.start()
        stderr = process.stderr.read().decode()
        _, status, usage = os.wait4(process.pid, 0)
        watchdog.cancel()
        process.returncode = os.waitstatus_to_exitcode(status)
        assert process.returncode == 1, stderr
        assert "Error: Failed to download pack" in stderr
        assert "Cannot read the body of pack 'endless'" in stderr
        assert f"the response body passes the limit of {bound} bytes" in stderr
        assert endless.done.wait(30)
        assert bound <= endless.sent < bound + (16 << 20)
        # Held: the body up to its bound (with the string's growth), not what the server kept sending.
        assert usage.ru_maxrss * 1024 < MEMORY_CEILING, usage.ru_maxrss
        assert packs_content(home) == []
    finally:
        endless.close()


def test_concurrent_installs_leave_one_complete_pack(home, server):
    files = [(f"lib/{i}.js", bytes([65 + i % 26]) * 4096) for i in range(40)]
    write_registry(home.base, [entry("busy", server.put("busy.tar.gz", tar_gz(files)))])
    server.gate = threading.Event()
    env = home.env(NO_PROXY="127.0.0.1", no_proxy="127.0.0.1")
    installs = [subprocess.Popen([DAEMON_BIN, "packs", "install", "busy"], env=env, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True) for _ in range(4)]
    try:
        # One holds the pack's lock and is downloading; the others wait for it, and only then is it answered.
        waiting = "Pack is being installed by another process; waiting for it"
        eventually(lambda: server.hits.get("/busy.tar.gz") == 1 and log_messages(home).count(waiting) == 3,
                   what="one download and three waiting installs")
        server.gate.set()
        results = [p.communicate(timeout=120) + (p.returncode,) for p in installs]
    finally:
        server.gate.set()
        for p in installs:
            p.kill()
    for stdout, stderr, code in results:
        assert code == 0, stderr
        assert stdout == "📦 Installing pack: busy...\n✅ Pack 'busy' installed\n"
        assert "Error" not in stderr
    assert server.hits == {"/busy.tar.gz": 1}
    assert log_messages(home).count("Pack already installed") == 3
    assert packs_content(home) == ["busy"]  # no lock, no staging folder, no archive
    for name, data in files:
        assert (packs_dir(home) / "busy" / name).read_bytes() == data


def test_interrupted_install_is_cleaned_up_by_the_next(home, server):
    write_registry(home.base, [entry("slow", server.put("slow.tar.gz", tar_gz([("lib/index.js", b"x")])))])
    bin_dir = home.root / "bin"
    bin_dir.mkdir()
    started = home.root / "tar-started"
    (bin_dir / "tar").write_text(f'#!/bin/sh\ntouch "{started}"\nexec sleep 120\n')
    (bin_dir / "tar").chmod(0o755)
    install = subprocess.Popen([DAEMON_BIN, "packs", "install", "slow"], start_new_session=True,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               env=home.env(PATH=f"{bin_dir}:{os.environ['PATH']}", NO_PROXY="127.0.0.1",
                                            no_proxy="127.0.0.1"))
    try:
        eventually(started.exists, what="tar to start")
        os.killpg(install.pid, signal.SIGINT)  # what Ctrl-C in a terminal does to the command and its tar
        assert install.wait(60) == -signal.SIGINT
    finally:
        if install.poll() is None:
            os.killpg(install.pid, signal.SIGKILL)
    work = packs_dir(home) / ".installing"
    assert any(p.name.startswith("slow.") and p.is_dir() for p in work.iterdir())  # what the interruption left
    assert not (packs_dir(home) / "slow").exists()

    r = run(home, "install", "slow")
    assert r.returncode == 0, r.stderr
    assert "Removing what an interrupted installation left" in log_messages(home)
    assert packs_content(home) == ["slow"]
    assert (packs_dir(home) / "slow" / "lib" / "index.js").read_bytes() == b"x"


def test_pack_named_like_its_archive_does_not_block_the_pack(home, server):
    archive = tar_gz([("f", b"x")])
    write_registry(home.base, [entry("x.tar.gz", server.put("a.tar.gz", archive)),
                               entry("x", server.put("b.tar.gz", archive))])
    for name in ("x.tar.gz", "x"):
        r = run(home, "install", name)
        assert r.returncode == 0, (name, r.stderr)
    assert packs_content(home) == ["x", "x.tar.gz"]
    assert (packs_dir(home) / "x" / "f").read_bytes() == b"x"


def test_bare_os_errors_name_what_they_are_about(home, server):
    (home.base / "packs-registry.json").mkdir(parents=True)
    r = run(home, "list")
    assert r.returncode == 1
    assert f"Error: Cannot read the pack registry {home.base / 'packs-registry.json'}" in r.stderr
    assert "Is a directory (os error 21)" in r.stderr
    (home.base / "packs-registry.json").rmdir()

    write_registry(home.base, [entry("needs-tar", server.put("n.tar.gz", tar_gz([("f", b"x")])))])
    empty = home.root / "empty-path"
    empty.mkdir()
    r = run(home, "install", "needs-tar", PATH=str(empty))
    assert r.returncode == 1
    assert "Error: Cannot run tar to unpack pack 'needs-tar'" in r.stderr
    assert "No such file or directory (os error 2)" in r.stderr
    assert packs_content(home) == []
