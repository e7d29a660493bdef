"""`switch-version VERSION` against real runtime folders and brivane.json."""
import json

import pytest

from gateway_support import make_runtime


def test_switch_records_the_version_and_the_previous_one(home):
    make_runtime(home.base, "1.3.0")
    result = home.run("switch-version", "1.3.0")
    assert result.returncode == 0, result.stderr
    assert result.stdout == "✅ Switched from latest to 1.3.0\n"
    config = json.loads(home.config_path.read_text())
    assert config["active_version"] == "1.3.0"
    assert config["previous_version"] == "latest"
    assert config["gateway_port"] == 18789
    logged = [json.loads(l) for l in home.daily_log_lines()]
    switched = [l for l in logged if l["fields"].get("message") == "Switched runtime version"]
    assert switched and switched[0]["fields"]["from"] == "latest" and switched[0]["fields"]["to"] == "1.3.0"
    assert switched[0]["target"] == "brivane_daemon::version"

    # Back again: the previous version is the one just left.
    make_runtime(home.base, "1.2.0")
    result = home.run("switch-version", "1.2.0")
    assert result.stdout == "✅ Switched from 1.3.0 to 1.2.0\n"
    config = json.loads(home.config_path.read_text())
    assert (config["active_version"], config["previous_version"]) == ("1.2.0", "1.3.0")


@pytest.mark.parametrize(
    "version,without,message",
    [
        ("9.9.9", None, "Version 9.9.9 not found at {runtime}/9.9.9"),
        ("latest", None, "Version latest not found at {runtime}/latest"),
        ("1.3.0", ["package.json"], "Version 1.3.0 is missing critical file: package.json"),
        ("1.3.0", ["node", "package.json"], "Version 1.3.0 is missing critical file: node"),
        ("..", None, 'Invalid runtime version "..": a version must be a single folder name inside {runtime}'),
        ("../1.0.0", None, 'Invalid runtime version "../1.0.0": a version must be a single folder name inside {runtime}'),
    ],
)
def test_failed_switch_leaves_brivane_json_byte_identical(home, version, without, message):
    original = '{\n  "active_version": "1.0.0",\n  "gateway_port": 18790, "extra": true\n}'
    home.base.mkdir(parents=True)
    home.config_path.write_text(original)
    make_runtime(home.base, "1.0.0")
    if without is not None:
        make_runtime(home.base, version, without=without)
    result = home.run("switch-version", version)
    assert result.returncode == 1
    assert result.stdout == ""
    expected = "Error: " + message.format(runtime=home.base / "runtime")
    assert expected in result.stderr.splitlines(), result.stderr
    assert home.config_path.read_text() == original
