"""Fixtures of the engine module's tests: the module itself (from the build
tree, found through PYTHONPATH) and a real wendrick4 on a free loopback port
with a data folder of its own (WENDRICK_PROGRAM names the binary)."""

import os
import signal
import socket
import subprocess
import time

import pytest


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Program:
    """A headless wendrick4 and one lock-step connection to its model link."""

    def __init__(self, binary, data_dir):
        self.data_dir = data_dir
        self.port = free_port()
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen", WENDRICK_LINK_PORT=str(self.port),
                   WENDRICK_DATA_DIR=data_dir)
        for name in ("DISPLAY", "WAYLAND_DISPLAY", "LD_PRELOAD"):
            env.pop(name, None)
        env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
        self.stderr = open(os.path.join(data_dir, "program-stderr.txt"), "wb")
        self.proc = subprocess.Popen([binary], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=self.stderr)
        self.sock = None
        self.buffer = b""
        deadline = time.monotonic() + 60
        while self.sock is None:
            if self.proc.poll() is not None:
                raise RuntimeError("wendrick4 ended at start with status %s: %s" % (self.proc.returncode, self.errors()))
            try:
                self.sock = socket.create_connection(("127.0.0.1", self.port), timeout=60)
            except OSError:
                if time.monotonic() > deadline:
                    raise RuntimeError("wendrick4 does not listen on port %d" % self.port) from None
                time.sleep(0.05)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def errors(self):
        with open(os.path.join(self.data_dir, "program-stderr.txt"), "rb") as f:
            return f.read().decode("latin-1")

    def send(self, line):
        self.sock.sendall(line.encode("ascii") + b"\n")

    def reply(self):
        while b"\r\n" not in self.buffer:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise RuntimeError("wendrick4 closed the connection: %s" % self.errors())
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\r\n", 1)
        return line.decode("ascii")

    def ask(self, line):
        self.send(line)
        return self.reply()

    def quit(self):
        """QUIT, then wait until the program has ended: every log line is then on disk."""
        self.send("QUIT")
        try:
            self.proc.wait(60)
        finally:
            self.close()

    def close(self):
        if self.sock is not None:
            self.sock.close()
            self.sock = None
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait(30)
        self.stderr.close()


@pytest.fixture(scope="session")
def engine():
    import wendrick_engine
    return wendrick_engine


@pytest.fixture
def program(tmp_path):
    binary = os.environ.get("WENDRICK_PROGRAM")
    if not binary:
        pytest.skip("WENDRICK_PROGRAM does not name a wendrick4 binary")
    data_dir = tmp_path / "data"
    data_dir.mkdir()
    p = Program(binary, str(data_dir))
    try:
        yield p
    finally:
        p.close()
