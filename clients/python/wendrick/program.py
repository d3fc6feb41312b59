"""Program: one headless wendrick4 (or wendrick3) of the kit's own, on a free
loopback port with a data folder of its own."""

from __future__ import annotations

import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

from .errors import ProgramExited, ProgramNotFound
from .setupfile import DEFAULT_SETUP, write_setup

EDITIONS = ("wendrick4", "wendrick3")


def free_port() -> int:
    """A TCP port on 127.0.0.1 that is free at the moment of asking."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _repo_roots():
    """Folders that may hold the build trees: the repository this package
    lies in (when used from the checkout or installed in editable form) and
    the current folder and those above it."""
    here = os.path.dirname(os.path.abspath(__file__))
    checkout = os.path.normpath(os.path.join(here, "..", "..", ".."))
    roots = [checkout] if os.path.isdir(os.path.join(checkout, "clients", "python")) else []
    d = os.getcwd()
    while True:
        roots.append(d)
        parent = os.path.dirname(d)
        if parent == d:
            break
        d = parent
    seen, out = set(), []
    for r in roots:
        if r not in seen:
            seen.add(r)
            out.append(r)
    return out


def find_program(binary=None, edition: str = "wendrick4") -> str:
    """The path of the program binary. Tried in this order: `binary` (the
    file, or a folder holding it), $WENDRICK_BIN (likewise), then build/bin
    and build-test/bin of the repository and of the current folder and those
    above it. Raises ProgramNotFound listing every path tried."""
    if edition not in EDITIONS:
        raise ValueError("edition must be one of %s, got %r" % (", ".join(EDITIONS), edition))
    tried = []

    def candidates(place):
        return [os.path.join(place, edition)] if os.path.isdir(place) else [place]

    if binary is not None:
        places = candidates(os.fspath(binary))
        where = "the argument"
    elif os.environ.get("WENDRICK_BIN"):
        folder = os.environ["WENDRICK_BIN"]
        places = [folder] if os.path.isfile(folder) else [os.path.join(folder, edition)]
        where = "$WENDRICK_BIN"
    else:
        places = [os.path.join(root, tree, "bin", edition) for root in _repo_roots()
                  for tree in ("build", "build-test")]
        where = "the build trees"
    for path in places:
        tried.append(path)
        if os.path.isfile(path) and os.access(path, os.X_OK):
            return os.path.abspath(path)
    raise ProgramNotFound("no %s found from %s; tried: %s (pass binary=, or set WENDRICK_BIN to the folder "
                          "holding it)" % (edition, where, ", ".join(tried)))


def _prctl():
    """libc's prctl, looked up in this process (never in a forked child,
    where loading a library could wait for a lock another thread held)."""
    try:
        import ctypes

        return ctypes.CDLL(None, use_errno=True).prctl
    except Exception:  # noqa: BLE001 - not available: programs just do not follow their parent
        return None


_PRCTL = _prctl() if sys.platform.startswith("linux") else None


def _die_with_parent():
    # Linux: the program gets SIGTERM when the thread that started it ends,
    # so a worker that is killed does not leave its program behind.
    _PRCTL(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


class Program:
    """A program of the kit's own, started headless.

    binary       path of the program (or a folder holding it); default: see find_program()
    edition      "wendrick4" or "wendrick3"
    data_dir     its data folder; default a temporary folder, removed by stop()
                 unless keep_data=True
    setup        the Setup.txt to write when the folder has none (default:
                 DEFAULT_SETUP); an existing Setup.txt is left as it is
    port         TCP port (default: a free one)
    start_timeout  seconds to wait until it listens

    start() is called by the constructor unless start=False; use it as a
    context manager or call stop(). `stderr_text()` is what it wrote to its
    standard error so far.
    """

    def __init__(self, binary=None, edition: str = "wendrick4", data_dir=None, setup=None, port=None,
                 start_timeout: float = 30.0, keep_data: bool = False, start: bool = True):
        self.binary = find_program(binary, edition)
        self.edition = edition
        self._own_dir = data_dir is None
        self.keep_data = keep_data
        self.data_dir = os.path.abspath(data_dir) if data_dir is not None else None
        self._initial_setup = setup
        self._fixed_port = port
        self.port = None
        self.start_timeout = float(start_timeout)
        self.process = None
        self._stderr = None
        self._lock = threading.Lock()
        if start:
            self.start()

    # -- paths --

    @property
    def setup_path(self) -> str:
        return os.path.join(self.data_dir, "Setup.txt")

    @property
    def log_path(self) -> str:
        return os.path.join(self.data_dir, "Data.txt")

    @property
    def pid(self):
        return None if self.process is None else self.process.pid

    # -- life --

    def start(self):
        """Starts the program and returns once it listens. A program that ends
        or does not listen in time raises ProgramExited with its message."""
        if self.alive:
            return self
        if self.data_dir is None:
            self.data_dir = tempfile.mkdtemp(prefix="wendrick-data-")
        os.makedirs(self.data_dir, exist_ok=True)
        if not os.path.exists(self.setup_path):
            write_setup(self.setup_path, self._initial_setup or DEFAULT_SETUP)
        # Another process may take a free port between the asking and the
        # program's listening: try a new port twice more.
        for attempt in range(3):
            self.port = self._fixed_port or free_port()
            self._launch()
            if self._wait_listening():
                return self
            text = self.stderr_text()
            self.stop(remove_data=False)
            if self._fixed_port or "could not listen" not in text:
                raise ProgramExited("%s did not listen on port %d within %g s; it said: %s"
                                    % (self.binary, self.port, self.start_timeout, text.strip() or "(nothing)"),
                                    None, text)
        raise ProgramExited("%s could not listen on three free ports; it said: %s" % (self.binary, text.strip()),
                            None, text)

    def _launch(self):
        env = dict(os.environ)
        for name in ("DISPLAY", "WAYLAND_DISPLAY"):
            env.pop(name, None)
        env.update(QT_QPA_PLATFORM="offscreen", WENDRICK_LINK_PORT=str(self.port), WENDRICK_DATA_DIR=self.data_dir)
        env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
        if self._stderr is not None:
            self._stderr.close()
        self._stderr = tempfile.TemporaryFile(prefix="wendrick-stderr-")
        in_main_thread = threading.current_thread() is threading.main_thread()
        self.process = subprocess.Popen(
            [self.binary], env=env, cwd=self.data_dir, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=self._stderr, close_fds=True,
            preexec_fn=_die_with_parent if _PRCTL is not None and in_main_thread else None)

    def _wait_listening(self) -> bool:
        deadline = time.monotonic() + self.start_timeout
        while time.monotonic() < deadline:
            self.check()
            if self._listens():
                return True
            time.sleep(0.02)
        return False

    def _listens(self) -> bool:
        """True when the program's port takes connections. Looks in the
        kernel's socket table where it can (a probe connection would be the
        program's one client for a moment); else probes."""
        try:
            with open("/proc/net/tcp") as f4:
                table = f4.read()
            try:
                with open("/proc/net/tcp6") as f6:
                    table += f6.read()
            except OSError:
                pass
            hexport = ":%04X" % self.port
            for line in table.splitlines()[1:]:
                fields = line.split()
                if len(fields) > 3 and fields[1].endswith(hexport) and fields[3] == "0A":  # LISTEN
                    return True
            return False
        except OSError:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.5):
                    return True
            except OSError:
                return False

    @property
    def alive(self) -> bool:
        return self.process is not None and self.process.poll() is None

    def stderr_text(self) -> str:
        if self._stderr is None:
            return ""
        with self._lock:
            try:
                pos = self._stderr.tell()
                self._stderr.seek(0)
                data = self._stderr.read()
                self._stderr.seek(pos)
            except (OSError, ValueError):
                return ""
        return data.decode("utf-8", "replace")

    def exit_description(self) -> str:
        code = None if self.process is None else self.process.poll()
        if code is None:
            return "still running"
        if code < 0:
            try:
                return "killed by signal %d (%s)" % (-code, signal.Signals(-code).name)
            except ValueError:
                return "killed by signal %d" % -code
        return "exit status %d" % code

    def check(self):
        """Raises ProgramExited (exit status and standard error) when the
        program has ended."""
        if self.process is None:
            raise ProgramExited("%s was never started" % self.edition)
        code = self.process.poll()
        if code is not None:
            text = self.stderr_text()
            raise ProgramExited("%s (pid %d, port %s) ended: %s; it said: %s"
                                % (self.edition, self.process.pid, self.port, self.exit_description(),
                                   text.strip() or "(nothing)"), code, text)

    def wait_exit(self, timeout: float) -> bool:
        """Waits up to `timeout` s for the program to end; True when it has."""
        if self.process is None:
            return True
        try:
            self.process.wait(timeout)
            return True
        except subprocess.TimeoutExpired:
            return False

    def stop(self, remove_data=None):
        """Ends the program (SIGTERM, then SIGKILL after 5 s) and removes a
        temporary data folder unless keep_data."""
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            if not self.wait_exit(5.0):
                self.process.kill()
                self.process.wait()
        if remove_data is None:
            remove_data = self._own_dir and not self.keep_data
        if remove_data and self.data_dir and os.path.isdir(self.data_dir):
            shutil.rmtree(self.data_dir, ignore_errors=True)
            self.data_dir = None

    def restart(self):
        """A new process on the same data folder (after the old one ended)."""
        self.stop(remove_data=False)
        return self.start()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

    def __repr__(self):
        return "<Program %s pid=%s port=%s data=%s>" % (self.edition, self.pid, self.port, self.data_dir)
