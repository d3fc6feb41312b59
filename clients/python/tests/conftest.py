"""Fixtures of the kit's tests: the real program, given by --program (the
wendrick4 binary) or found as the kit finds it ($WENDRICK_BIN, build trees)."""

import os
import sys

import pytest

KIT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, KIT)
# Worker processes and Dask workers import the kit and the tests' policies.
os.environ["PYTHONPATH"] = os.pathsep.join(p for p in (KIT, os.path.dirname(os.path.abspath(__file__)),
                                                       os.environ.get("PYTHONPATH")) if p)
os.environ.setdefault("ASAN_OPTIONS", "detect_leaks=0")

import wendrick  # noqa: E402


def pytest_addoption(parser):
    parser.addoption("--program", help="path of the wendrick4 binary (default: $WENDRICK_BIN or the build tree)")


@pytest.fixture(scope="session")
def binary(request):
    given = request.config.getoption("--program")
    path = wendrick.find_program(given)
    # Programs started by worker processes and Dask workers find it too.
    os.environ["WENDRICK_BIN"] = os.path.dirname(path)
    return path


@pytest.fixture
def program(binary, tmp_path):
    with wendrick.Program(binary, data_dir=str(tmp_path / "data")) as p:
        yield p
