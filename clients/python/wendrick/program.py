"""Program: one headless wendrick4 (or wendrick3) of the kit's own, on a
loopback port with a data folder of its own."""

from __future__ import annotations

import json
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import weakref

from .errors import PortInUse, ProgramExited, ProgramNotFound
from .setupfile import DEFAULT_SETUP, write_setup, written_by_kit

EDITIONS = ("wendrick4", "wendrick3")
# The build trees a checkout may hold, in the order they are tried: ./run's,
# a Release tree for speed figures, ./test's sanitized one.
BUILD_TREES = ("build", "build-rel", "build-test")
# Written into the installed package by `pip install ./clients/python`: the
# checkout it was installed from, whose build trees the kit then searches.
INSTALL_RECORD = "_install.json"


def free_port() -> int:
    """A TCP port on 127.0.0.1 that is free at the moment of asking."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _port_is_free(port: int) -> bool:
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
    return True


def check_ports(ports, what: str = "ports"):
    """A port range (lo, hi), both ends included, checked; None stays None."""
    if ports is None:
        return None
    if isinstance(ports, (str, bytes)) or not hasattr(ports, "__len__") or len(ports) != 2:
        raise ValueError("%s must be a pair (lo, hi) of TCP ports, got %r" % (what, ports))
    lo, hi = (_port_number(p, what) for p in ports)
    if lo > hi:
        raise ValueError("%s must be (lo, hi) with lo <= hi, got %r" % (what, tuple(ports)))
    return lo, hi


def _port_number(value, what: str) -> int:
    try:
        port = int(value)
        ok = port == value or (isinstance(value, str) and value.strip().isdigit())
    except (TypeError, ValueError):
        ok = False
    if isinstance(value, bool) or not ok or not 1 <= port <= 65535:
        raise ValueError("%s must be a TCP port 1 .. 65535, got %r" % (what, value))
    return port


def env_port():
    """The port in $WENDRICK_LINK_PORT, or None when it is not set."""
    text = os.environ.get("WENDRICK_LINK_PORT", "").strip()
    return _port_number(text, "$WENDRICK_LINK_PORT") if text else None


def installed_checkout():
    """The checkout the installed kit was installed from (recorded at
    install), or None."""
    here = os.path.dirname(os.path.abspath(__file__))
    try:
        with open(os.path.join(here, INSTALL_RECORD)) as f:
            checkout = json.load(f).get("checkout")
    except (OSError, ValueError, AttributeError):
        return None
    return checkout if isinstance(checkout, str) and os.path.isdir(checkout) else None


def _repo_roots():
    """Folders that may hold the build trees: the repository this package
    lies in (when used from the checkout or installed in editable form), the
    checkout it was installed from, and the current folder and those above
    it."""
    here = os.path.dirname(os.path.abspath(__file__))
    checkout = os.path.normpath(os.path.join(here, "..", "..", ".."))
    roots = [checkout] if os.path.isdir(os.path.join(checkout, "clients", "python")) else []
    recorded = installed_checkout()
    if recorded:
        roots.append(os.path.normpath(recorded))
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
    file, or a folder holding it), $WENDRICK_BIN (likewise), then build/bin,
    build-rel/bin and build-test/bin of the repository the kit lies in or was
    installed from, and of the current folder and those above it. Raises
    ProgramNotFound listing every path tried, or naming a file found that is
    not executable."""
    if edition not in EDITIONS:
        raise ValueError("edition must be one of %s, got %r" % (", ".join(EDITIONS), edition))
    tried, not_executable = [], []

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
        places = [os.path.join(root, tree, "bin", edition) for root in _repo_roots() for tree in BUILD_TREES]
        where = "the build trees"
    for path in places:
        tried.append(path)
        if os.path.isfile(path):
            if os.access(path, os.X_OK):
                return os.path.abspath(path)
            not_executable.append(path)
    if not_executable:
        raise ProgramNotFound("%s is not executable (its permissions do not let this user run it; chmod +x it, or "
                              "rebuild)" % not_executable[0])
    raise ProgramNotFound("no %s found from %s; tried: %s (pass binary=, or set WENDRICK_BIN to the folder "
                          "holding it)" % (edition, where, ", ".join(tried)))


def _prctl():
    """libc's prctl, looked up in this process (never in a forked child,
    where loading a library could wait for a lock another thread held)."""
    try:
        import ctypes

        return ctypes.CDLL(None, use_errno=True).prctl
    except Exception:  # noqa: BLE001 - not available: the watcher alone ends programs
        return None


_PRCTL = _prctl() if sys.platform.startswith("linux") else None


def _die_with_parent():
    # Linux: the program gets SIGTERM when the thread that started it ends.
    # Used from the main thread only, whose end is the process's end.
    _PRCTL(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


# -- the watcher: ends a program, and removes its temporary folder, when the
# process that started it ends, whichever thread started it --

# It reads its standard input, a pipe whose only writer is the kit's process,
# until the pipe closes. "stopped" first means the kit stopped the program
# itself; a pipe closed without it means the kit's process ended: the
# program (held by a pidfd, so a reused pid is never hit) gets SIGTERM, then
# SIGKILL after 5 s, and the folder, when given, is removed.
_WATCHER = r"""
import os, select, shutil, signal, sys
for s in (signal.SIGINT, signal.SIGHUP, signal.SIGTERM, signal.SIGPIPE):
    signal.signal(s, signal.SIG_IGN)
pidfd, folder = int(sys.argv[1]), sys.argv[2]
data = b""
while True:
    try:
        chunk = os.read(0, 64)
    except InterruptedError:
        continue
    except OSError:
        break
    if not chunk:
        break
    data += chunk
if b"stopped" in data:
    sys.exit(0)
try:
    poll = select.poll()
    poll.register(pidfd, select.POLLIN)
    signal.pidfd_send_signal(pidfd, signal.SIGTERM)
    if not poll.poll(5000):
        signal.pidfd_send_signal(pidfd, signal.SIGKILL)
        poll.poll(5000)
except OSError:
    pass
if folder:
    shutil.rmtree(folder, ignore_errors=True)
"""

_WATCHERS = weakref.WeakSet()  # the watchers of this process's programs


def _forget_watchers_in_child():
    # A forked child must not hold the pipes open (the watchers would not see
    # this process end), nor act on its parent's programs.
    for watcher in list(_WATCHERS):
        watcher.detach()
    _WATCHERS.clear()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_forget_watchers_in_child)


class _Watcher:
    """The watcher process of one program process."""

    def __init__(self, process, folder):
        self.fd = None
        self.process = None
        if not hasattr(os, "pidfd_open") or not sys.executable:
            return
        try:
            pidfd = os.pidfd_open(process.pid)
        except OSError:
            return
        try:
            read_end, write_end = os.pipe()
            try:
                self.process = subprocess.Popen(
                    [sys.executable, "-I", "-S", "-c", _WATCHER, str(pidfd), folder or ""], stdin=read_end,
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, pass_fds=(pidfd,), close_fds=True)
            except OSError:
                os.close(write_end)
                return
            finally:
                os.close(read_end)
            self.fd = write_end
            _WATCHERS.add(self)
        finally:
            os.close(pidfd)

    def detach(self):
        if self.fd is not None:
            try:
                os.close(self.fd)
            except OSError:
                pass
        self.fd = None
        self.process = None

    def release(self):
        """Tells the watcher that the kit stopped the program itself."""
        _WATCHERS.discard(self)
        if self.fd is not None:
            try:
                os.write(self.fd, b"stopped")
            except OSError:
                pass
            os.close(self.fd)
            self.fd = None
        if self.process is not None:
            try:
                self.process.wait(5.0)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
            self.process = None


# -- who listens on a port: the kernel's socket tables --

def _listening_inodes(port: int):
    """The inodes of the sockets listening on TCP `port` (IPv4 and IPv6), or
    None when the kernel's tables cannot be read."""
    hexport = ":%04X" % port
    inodes, readable = set(), False
    for name in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(name) as f:
                table = f.read()
        except OSError:
            continue
        readable = True
        for line in table.splitlines()[1:]:
            fields = line.split()
            if len(fields) > 9 and fields[1].endswith(hexport) and fields[3] == "0A":  # LISTEN
                inodes.add(fields[9])
    return inodes if readable else None


def _socket_inodes(pid: int) -> set:
    out = set()
    folder = "/proc/%d/fd" % pid
    try:
        names = os.listdir(folder)
    except OSError:
        return out
    for name in names:
        try:
            target = os.readlink(os.path.join(folder, name))
        except OSError:
            continue
        if target.startswith("socket:["):
            out.add(target[8:-1])
    return out


def _holder_of(inodes):
    """(pid, name) of a process holding one of the socket inodes, as far as
    this user may look; (None, None) when none is found."""
    try:
        pids = [int(n) for n in os.listdir("/proc") if n.isdigit()]
    except OSError:
        return None, None
    for pid in pids:
        if _socket_inodes(pid) & inodes:
            try:
                with open("/proc/%d/comm" % pid) as f:
                    return pid, f.read().strip()
            except OSError:
                return pid, None
    return None, None


def exit_description(code) -> str:
    """How a process ended, from its exit code as subprocess and
    multiprocessing give it (negative: the signal; None: still running)."""
    if code is None:
        return "still running"
    if code < 0:
        try:
            return "killed by signal %d (%s)" % (-code, signal.Signals(-code).name)
        except ValueError:
            return "killed by signal %d" % -code
    return "exit status %d" % code


class Program:
    """A program of the kit's own, started headless.

    binary       path of the program (or a folder holding it); default: see find_program()
    edition      "wendrick4" or "wendrick3"
    data_dir     its data folder; default a temporary folder, removed by stop()
                 unless keep_data=True
    setup        the Setup.txt to write when the folder has none (default:
                 DEFAULT_SETUP); an existing Setup.txt is left as it is
    port         TCP port on 127.0.0.1 (default: see below)
    ports        (lo, hi): listen on a free port of this range, both ends included
    start_timeout  seconds to wait until it listens

    The port is `port` when given, else a free one of `ports`, else
    $WENDRICK_LINK_PORT when set, else any free port. A port held by another
    process raises PortInUse (with a range or any free port, the next one is
    tried). start() is called by the constructor unless start=False; use it as
    a context manager or call stop(). The program also ends, and its temporary
    folder is removed, when the process that started it ends. `stderr_text()`
    is what it wrote to its standard error so far.

    `owns_setup` is True when the folder's Setup.txt is the kit's (written by
    this Program, or by the kit before): environments then write each run's
    setup to it. Any other Setup.txt is the experimenter's and is played as it
    stands (see WendrickEnv's write_setup).
    """

    def __init__(self, binary=None, edition: str = "wendrick4", data_dir=None, setup=None, port=None,
                 start_timeout: float = 30.0, keep_data: bool = False, start: bool = True, ports=None):
        self.binary = find_program(binary, edition)
        self.edition = edition
        self._own_dir = data_dir is None
        self.keep_data = keep_data
        self.data_dir = os.path.abspath(data_dir) if data_dir is not None else None
        self._initial_setup = setup
        self._fixed_port = _port_number(port, "port") if port is not None else None
        self._ports = check_ports(ports)
        self._port_source = "port"
        if self._fixed_port is None and self._ports is None:
            self._fixed_port = env_port()
            self._port_source = "$WENDRICK_LINK_PORT"
        self.port = None
        self.start_timeout = float(start_timeout)
        self.process = None
        self.owns_setup = False
        self._stderr = None
        self._watcher = None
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

    def _port_choices(self):
        """The ports to try, in order, and whether a taken one is an error."""
        if self._fixed_port is not None:
            return [self._fixed_port], True
        if self._ports is not None:
            lo, hi = self._ports
            ports = list(range(lo, hi + 1))
            # Programs started at once by several workers begin at different places.
            start = random.randrange(len(ports))
            return ports[start:] + ports[:start], False
        return [None, None, None], False

    def start(self):
        """Starts the program and returns once it listens. A program that ends
        or does not listen in time raises ProgramExited with its message; a
        port held by another process raises PortInUse. A temporary folder of
        a start that failed is removed."""
        if self.alive:
            return self
        made_dir = False
        if self.data_dir is None:
            self.data_dir = tempfile.mkdtemp(prefix="wendrick-data-")
            made_dir = True
        try:
            self._start()
        except BaseException:
            self.stop(remove_data=made_dir or (self._own_dir and not self.keep_data))
            raise
        return self

    def _start(self):
        os.makedirs(self.data_dir, exist_ok=True)
        if not os.path.exists(self.setup_path):
            write_setup(self.setup_path, self._initial_setup or DEFAULT_SETUP)
            self.owns_setup = True
        elif not self.owns_setup:
            self.owns_setup = written_by_kit(self.setup_path)
        choices, fixed = self._port_choices()
        taken = []
        for port in choices:
            if port is None:
                port = free_port()
            elif not fixed and not _port_is_free(port):
                taken.append(port)
                continue
            self.port = port
            self._launch()
            outcome = self._wait_listening()
            if outcome == "listening":
                return
            text = self.stderr_text()
            self.stop(remove_data=False)
            if outcome == "taken":
                if fixed:
                    raise self._port_in_use(port, text)
                taken.append(port)
                continue
            if outcome == "timeout":
                raise ProgramExited("%s did not listen on port %d within %g s; it said: %s"
                                    % (self.binary, port, self.start_timeout, text.strip() or "(nothing)"), None, text)
            raise ProgramExited("%s ended before it listened on port %d (%s); it said: %s"
                                % (self.binary, port, outcome, text.strip() or "(nothing)"),
                                self.process.returncode if self.process else None, text)
        if self._ports is not None:
            raise PortInUse("no port of %d .. %d on 127.0.0.1 could be listened on: every one is held by another "
                            "process (ports=(lo, hi) chooses the range)" % self._ports, port=None)
        raise PortInUse("three free ports on 127.0.0.1 were taken by other processes before %s could listen on "
                        "them (%s)" % (self.edition, ", ".join(map(str, taken))), port=None)

    def _port_in_use(self, port, text):
        inodes = _listening_inodes(port) or set()
        pid, name = _holder_of(inodes) if inodes else (None, None)
        holder = "another process" if pid is None else "another process (pid %d%s)" % (
            pid, ", %s" % name if name else "")
        source = self._port_source
        return PortInUse("port %d on 127.0.0.1 (%s) is held by %s, so %s cannot listen on it; choose another port, "
                         "give ports=(lo, hi), or end that process%s"
                         % (port, source, holder, self.edition,
                            "; the program said: %s" % text.strip() if text.strip() else ""), port=port, holder=pid)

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
        try:
            self.process = subprocess.Popen(
                [self.binary], env=env, cwd=self.data_dir, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                stderr=self._stderr, close_fds=True,
                preexec_fn=_die_with_parent if _PRCTL is not None and in_main_thread else None)
        except OSError as e:
            raise ProgramNotFound("%s cannot be run: %s" % (self.binary, e.strerror or e)) from None
        self._watcher = _Watcher(self.process, self.data_dir if self._own_dir and not self.keep_data else None)

    def _wait_listening(self) -> str:
        """"listening" once the program listens on its port; "taken" when
        another process holds the port; "timeout"; or how the program ended."""
        deadline = time.monotonic() + self.start_timeout
        while time.monotonic() < deadline:
            state = self._listener()
            if state == "ours":
                return "listening"
            code = self.process.poll()
            if code is not None:
                if state == "other" or "could not listen" in self.stderr_text():
                    return "taken"
                return self.exit_description()
            time.sleep(0.02)
        return "taken" if self._listener() == "other" else "timeout"

    def _listener(self) -> str:
        """Who listens on the program's port: "ours" (the program), "other"
        (another process), or "none". Looks in the kernel's socket tables
        where it can (a probe connection would be the program's one client for
        a moment); else probes, and takes any listener for the program."""
        inodes = _listening_inodes(self.port)
        if inodes is None:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.5):
                    return "ours"
            except OSError:
                return "none"
        if not inodes:
            return "none"
        return "ours" if inodes & _socket_inodes(self.process.pid) else "other"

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
        return exit_description(None if self.process is None else self.process.poll())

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
        if self._watcher is not None:
            self._watcher.release()
            self._watcher = None

    def restart(self):
        """A new process on the same data folder (after the old one ended)."""
        self.stop(remove_data=False)
        return self.start()

    def version(self) -> str:
        """The program's version as its --version says, or "unknown"."""
        return program_version(self.binary)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        return False


_VERSIONS = {}


def program_version(binary, timeout: float = 10.0) -> str:
    """What `binary --version` prints (its first line, without a leading
    program name), or "unknown" when it prints nothing or starts instead
    (a build without --version), which is ended at once. Asked once per
    binary file and process."""
    path = os.path.abspath(os.fspath(binary))
    try:
        st = os.stat(path)
        key = (path, st.st_mtime_ns, st.st_size)
    except OSError:
        return "unknown"
    if key in _VERSIONS:
        return _VERSIONS[key]
    version = "unknown"
    folder = tempfile.mkdtemp(prefix="wendrick-version-")
    port = free_port()
    env = dict(os.environ)
    for name in ("DISPLAY", "WAYLAND_DISPLAY"):
        env.pop(name, None)
    env.update(QT_QPA_PLATFORM="offscreen", WENDRICK_LINK_PORT=str(port), WENDRICK_DATA_DIR=folder)
    env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
    try:
        with tempfile.TemporaryFile() as out:
            in_main_thread = threading.current_thread() is threading.main_thread()
            process = subprocess.Popen([path, "--version"], env=env, cwd=folder, stdin=subprocess.DEVNULL,
                                       stdout=out, stderr=subprocess.DEVNULL, close_fds=True,
                                       preexec_fn=_die_with_parent if _PRCTL is not None and in_main_thread else None)
            deadline = time.monotonic() + timeout
            while process.poll() is None and time.monotonic() < deadline:
                if _listening_inodes(port):
                    break  # it started as the program: it has no --version
                time.sleep(0.02)
            if process.poll() is None:
                process.kill()
                process.wait()
            elif process.returncode == 0:
                out.seek(0)
                lines = out.read().decode("utf-8", "replace").strip().splitlines()
                if lines:
                    words = lines[0].split()
                    name = os.path.basename(path)
                    if len(words) > 1 and words[0] in (name, name + ":"):
                        words = words[1:]
                    version = " ".join(words) or "unknown"
    except OSError:
        pass
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    _VERSIONS[key] = version
    return version
