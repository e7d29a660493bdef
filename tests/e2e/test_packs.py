"""`brivane-daemon packs …` against real folders and a local pack server."""
import json
import os

import pytest

from pack_support import PackServer, SigningKey, entry, sha256_hex, tar_gz, write_registry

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
