"""The kit installed into a venv as the README says finds the program and the
engine of the checkout it was installed from, from any folder."""

import json
import os
import subprocess
import sys

import pytest

KIT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CHECKOUT = os.path.dirname(os.path.dirname(KIT))

PROBE = """
import json, wendrick
out = {"kit": wendrick.__file__, "program": wendrick.find_program()}
try:
    out["engine"] = wendrick.find_engine().__file__
except wendrick.EngineNotFound as e:
    out["engine_error"] = str(e)
print(json.dumps(out))
"""


def test_an_installed_kit_finds_the_program_and_the_engine_from_any_folder(binary, tmp_path):
    venv = tmp_path / "venv"
    python = str(venv / "bin" / "python")
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", "--system-site-packages", str(venv)], check=True)
    # The venv's pip would be the same pip; --python spares the venv a copy of it.
    install = subprocess.run([sys.executable, "-m", "pip", "--python", python, "install", "-q", "--no-index",
                              "--no-build-isolation", KIT], capture_output=True, text=True)
    if install.returncode != 0 and "no such option: --python" in install.stderr:
        pytest.skip("this pip has no --python option")
    assert install.returncode == 0, install.stderr
    env = {k: v for k, v in os.environ.items() if k not in ("WENDRICK_BIN", "WENDRICK_ENGINE", "PYTHONPATH")}
    away = tmp_path / "elsewhere"
    away.mkdir()
    probe = subprocess.run([python, "-c", PROBE], cwd=str(away), env=env, capture_output=True, text=True)
    assert probe.returncode == 0, probe.stderr
    found = json.loads(probe.stdout)
    assert found["kit"].startswith(str(venv))
    assert found["program"].startswith(os.path.join(CHECKOUT, "build"))
    # The module of a sanitized test build is found but not imported without
    # the sanitizers' runtime; the message then names it in the checkout.
    assert os.path.join(CHECKOUT, "build") in found.get("engine", found.get("engine_error", "")), found
