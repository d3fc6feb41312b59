"""Fixtures of the kit's tests: the real program, given by --program (the
wendrick4 binary) or found as the kit finds it ($WENDRICK_BIN, build trees)."""

import os
import sys
import time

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


def _programs_in(folder):
    """Pids of live processes whose working folder lies in `folder` (the
    kit starts each program in its data folder)."""
    folder = os.path.realpath(str(folder))
    out = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            cwd = os.readlink("/proc/%s/cwd" % name)
            with open("/proc/%s/stat" % name) as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if state != "Z" and (cwd == folder or cwd.startswith(folder + os.sep)):
            out.append(int(name))
    return out


def alive(pid) -> bool:
    """True while the process runs (a zombie counts as ended)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def leftovers(folder, wait=30.0):
    """(program pids, wendrick-data-* folders) left in `folder`, waiting up
    to `wait` s for them to go (the programs of a killed process are ended by
    their watchers a moment later)."""
    deadline = time.monotonic() + wait
    while True:
        pids = _programs_in(folder)
        dirs = sorted(n for n in os.listdir(str(folder)) if n.startswith("wendrick-data-"))
        if (not pids and not dirs) or time.monotonic() > deadline:
            return pids, dirs
        time.sleep(0.1)


@pytest.fixture
def own_tmp(tmp_path, monkeypatch):
    """A temporary folder of the test as the folder of the kit's temporary
    data folders, in this process, its forked workers and spawned ones."""
    folder = tmp_path / "tmp"
    folder.mkdir()
    monkeypatch.setenv("TMPDIR", str(folder))
    import tempfile

    monkeypatch.setattr(tempfile, "tempdir", str(folder))
    return folder
