"""Helpers for pack tests: a local HTTP server, Ed25519 signing through the openssl tool, crafted archives."""
import base64
import hashlib
import http.server
import io
import json
import subprocess
import tarfile
import threading
from pathlib import Path


class PackServer:
    """Serves files from a folder on 127.0.0.1 and counts the requests per path."""

    def __init__(self, root: Path):
        self.root = root
        self.hits = {}
        server = self

        class Handler(http.server.SimpleHTTPRequestHandler):
            def __init__(self, *args, **kwargs):
                super().__init__(*args, directory=str(root), **kwargs)

            def do_GET(self):
                server.hits[self.path] = server.hits.get(self.path, 0) + 1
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


def tar_gz(members) -> bytes:
    """A gzip tar of (name, content-bytes) files and (name, "->", target) symbolic links, names as given."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w:gz") as tar:
        for member in members:
            if len(member) == 3:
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
