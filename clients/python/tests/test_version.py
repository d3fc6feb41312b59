"""The kit's version is the project's one version: the file CMake's project()
and pyproject.toml read, and the version the programs print."""

import re
import subprocess
from pathlib import Path

import wendrick

KIT = Path(__file__).resolve().parent.parent


def test_the_kit_and_the_programs_name_one_version(binary):
    assert wendrick.__version__ == (KIT / "wendrick" / "VERSION").read_text(encoding="ascii").strip()
    assert re.fullmatch(r"\d+\.\d+\.\d+", wendrick.__version__)
    out = subprocess.run([binary, "--version"], capture_output=True, text=True, timeout=60, check=True).stdout
    # "wendrick4 1.0.0" or, built from a git checkout, "wendrick4 1.0.0+abc1234-dirty".
    assert re.fullmatch(r"wendrick4 " + re.escape(wendrick.__version__) + r"(\+[A-Za-z0-9._-]+)?\n", out), out


def test_pyproject_takes_its_version_from_the_same_file():
    text = (KIT / "pyproject.toml").read_text(encoding="utf-8")
    assert 'dynamic = ["version"]' in text
    assert 'version = {file = "wendrick/VERSION"}' in text
    assert not re.search(r'^version\s*=\s*"', text, re.MULTILINE), "a version stated by hand"
