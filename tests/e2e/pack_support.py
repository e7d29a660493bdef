"""Helpers for pack tests: a local HTTP server, Ed25519 signing through the openssl tool, crafted archives."""
import base64
import hashlib
import http.server
import io
import json
import subprocess
import tarfile
import threading
import time
from pathlib import Path


def eventually(condition, timeout=60.0, what="condition"):
    """Waits until `condition()` is true, checking every 50 ms; fails after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, f"timed out waiting for {what}"
        time.sleep(0.05)


class PackServer:
    """Serves files from a folder on 127.0.0.1 and counts the requests per path. While `gate` is an Event that is
    not set, answers wait for it."""

    def __init__(self, root: Path):
        self.root = root
        self.hits = {}
        self.gate = None
        server = self

        class Handler(http.server.SimpleHTTPRequestHandler):
            def __init__(self, *args, **kwargs):
                super().__init__(*args, directory=str(root), **kwargs)

            def do_GET(self):
                server.hits[self.path] = server.hits.get(self.path, 0) + 1
                if server.gate is not None:
                    server.gate.wait(120)
                super().do_GET()

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def url(self, name: str) -> str:
        return f"http://127.0.0.1:{self.httpd.server_address[1]}/{name}"

    def put(self, name: str, data: bytes) -> str:
        (self.root / name).write_bytes(data)
        return self.url(name)

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class SigningKey:
    """A fresh Ed25519 key made by the openssl tool in a test folder; the private key never leaves it."""

    def __init__(self, folder: Path):
        folder.mkdir(parents=True, exist_ok=True)
        self.pem = folder / "signing-key.pem"
        subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", str(self.pem)], check=True,
                       capture_output=True)
        der = subprocess.run(["openssl", "pkey", "-in", str(self.pem), "-pubout", "-outform", "DER"], check=True,
                             capture_output=True).stdout
        self.public_hex = der[-32:].hex()
        self.folder = folder

    def sign_b64(self, data: bytes) -> str:
        message = self.folder / "message.bin"
        signature = self.folder / "signature.bin"
        message.write_bytes(data)
        subprocess.run(["openssl", "pkeyutl", "-sign", "-inkey", str(self.pem), "-rawin", "-in", str(message),
                        "-out", str(signature)], check=True, capture_output=True)
        return base64.b64encode(signature.read_bytes()).decode()


class Member:
    def __init__(self, info: tarfile.TarInfo, data: bytes):
        self.info, self.data = info, data


def member(name: str, kind=tarfile.REGTYPE, data: bytes = b"", mode=0o644, uid=0, gid=0, link="", devmajor=0,
           devminor=0) -> Member:
    """A tar member of any kind, for archives that a hostile pack server could serve."""
    info = tarfile.TarInfo(name)
    info.type = kind
    info.mode = mode
    info.uid, info.gid = uid, gid
    info.linkname = link
    info.devmajor, info.devminor = devmajor, devminor
    info.size = len(data) if kind == tarfile.REGTYPE else 0
    return Member(info, data)


def tar_gz(members) -> bytes:
    """A gzip tar of (name, content-bytes) files, (name, "->", target) symbolic links and member() entries,
    names as given."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w:gz") as tar:
        for member in members:
            if isinstance(member, Member):
                tar.addfile(member.info, io.BytesIO(member.data) if member.info.size else None)
            elif len(member) == 3:
                name, _, target = member
                info = tarfile.TarInfo(name)
                info.type = tarfile.SYMTYPE
                info.linkname = target
                tar.addfile(info)
            else:
                name, content = member
                info = tarfile.TarInfo(name)
                info.size = len(content)
                info.mode = 0o644
                tar.addfile(info, io.BytesIO(content))
    return out.getvalue()


def sha256_hex(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def entry(name: str, url: str, **extra) -> dict:
    e = {"name": name, "version": "1.0.0", "platform": "darwin-arm64", "size_mb": 0.1, "sha256": "",
         "download_url": url, "description": f"{name} pack", "capabilities": [f"cap_{name}"]}
    e.update(extra)
    return e


def write_registry(base: Path, entries):
    base.mkdir(parents=True, exist_ok=True)
    (base / "packs-registry.json").write_text(json.dumps(entries, indent=2))
