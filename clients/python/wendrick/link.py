"""The model link at the level of messages: scoring of a reported period,
reading a state report, and one TCP connection to a program that sends one
LF-ended message and reads one CR LF-ended reply at a time."""

from __future__ import annotations

import math
import socket
import time

from .errors import WendrickConnectionLost, WendrickProtocolError, WendrickTimeout

DEFAULT_PORT = 9548
PERIOD_BONUS = 0.05
STANDARD_PAYMENT = 5.0
GOAL_BAND_BELOW = 0.1
GOAL_BAND_ABOVE = 0.1

STATE_KEYS = (
    ("TIME", "period"),
    ("GOAL", "goal"),
    ("AMOUNT", "amount"),
    ("EI", "env_inflow"),
    ("EO", "env_outflow"),
    ("UI", "user_inflow"),
    ("UO", "user_outflow"),
)


def round_half_up(x: float, b: float = 1000) -> float:
    """x rounded to the nearest multiple of 1/b, halves upwards: floor(x*b + 0.5) / b."""
    return math.floor(x * b + 0.5) / b


def in_goal_band(amount: float, goal: float) -> bool:
    """True when amount lies in goal - 0.1 .. goal + 0.1, edges included, after
    rounding all three values half up to 3 decimals."""
    lower = round_half_up(goal - GOAL_BAND_BELOW, 1000)
    upper = round_half_up(goal + GOAL_BAND_ABOVE, 1000)
    a = round_half_up(amount, 1000)
    return lower <= a <= upper


def period_reward(amount: float, goal: float) -> float:
    """The bonus of one period as a client can compute it from a report: 0.05 or 0."""
    return PERIOD_BONUS if in_goal_band(amount, goal) else 0.0


def unwrap(line: str) -> str:
    """A reply without its parentheses (replies are wrapped in "(" ... ")" in
    NONBATCH mode and with the KELO login word)."""
    if len(line) >= 2 and line[0] == "(" and line[-1] == ")":
        return line[1:-1]
    return line


def parse_state(line: str) -> dict:
    """The observation dict of a state report
    "STATE TIME t GOAL g AMOUNT a EI ei EO eo UI ui UO uo" (plain or wrapped).
    Raises WendrickProtocolError for any other text."""
    words = unwrap(line).split(" ")
    if len(words) != 15 or words[0] != "STATE":
        raise WendrickProtocolError("not a state report: %r" % line)
    obs = {}
    for i, (key, name) in enumerate(STATE_KEYS):
        if words[1 + 2 * i] != key:
            raise WendrickProtocolError("state report without %s in its place: %r" % (key, line))
        value = words[2 + 2 * i]
        try:
            obs[name] = int(value) if name == "period" else float(value)
        except ValueError:
            raise WendrickProtocolError("state report with %s = %r, not a number: %r" % (key, value, line)) from None
    return obs


def number_text(value, what: str) -> str:
    """A decision number as the program reads it ('.' as decimal point)."""
    if isinstance(value, bool):
        raise ValueError("%s must be a number, got %r" % (what, value))
    try:
        x = float(value)
    except (TypeError, ValueError):
        raise ValueError("%s must be a number, got %r" % (what, value)) from None
    if not math.isfinite(x):
        raise ValueError("%s must be a finite number, got %r" % (what, value))
    return repr(x)  # shortest text that reads back as the same double


# The longest login name the program takes, in bytes.
MAX_LOGIN_NAME_BYTES = 255


def name_bytes(text: str) -> bytes:
    """The bytes the kit sends for a login word: UTF-8, except that Python's
    escapes for bytes that are not UTF-8 (U+DC80..U+DCFF, as os.fsdecode()
    gives them for a name in 8-bit text) are sent as those bytes."""
    return text.encode("utf-8", "surrogateescape")


def check_word(text, what: str) -> str:
    """A login word as the program takes one: 1 to 255 bytes (UTF-8, as the
    kit sends it), none of them a control character (below 32) or a blank.
    The program, the engine and the kit apply this one rule. A word given as
    bytes is sent as those bytes (a name in 8-bit text, which the program
    logs as it came); it is returned as text with escapes for the bytes that
    are not UTF-8. Raises ValueError naming `what` and the text."""
    if isinstance(text, (bytes, bytearray)):
        text = bytes(text).decode("utf-8", "surrogateescape")
    text = str(text)
    try:
        data = name_bytes(text)
    except UnicodeEncodeError:
        raise ValueError("%s must be text that can be written in UTF-8, got %r" % (what, text)) from None
    if not data:
        raise ValueError("%s must not be empty" % what)
    if len(data) > MAX_LOGIN_NAME_BYTES:
        raise ValueError("%s must be at most %d bytes long (UTF-8), got %d bytes: %r"
                         % (what, MAX_LOGIN_NAME_BYTES, len(data), text))
    if any(b <= 32 for b in data):
        raise ValueError("%s must be one word without blanks or control characters, got %r" % (what, text))
    return text


class Link:
    """One connection to a program's link. Every read waits at most `timeout`
    seconds; a late reply would be taken for the answer to the next message,
    so a time-out closes the connection."""

    def __init__(self, host: str, port: int, timeout: float):
        self.host = host
        self.port = int(port)
        self.timeout = float(timeout)
        self._sock = None
        self._buffer = b""

    @property
    def connected(self) -> bool:
        return self._sock is not None

    def where(self) -> str:
        return "%s:%d" % (self.host, self.port)

    def connect(self, alive=None):
        """Connects, retrying until the time-out: the program serves one client
        at a time and listens again only when the previous one is gone.
        `alive`, when given, is called between tries and may raise (the
        program it belongs to has ended)."""
        deadline = time.monotonic() + self.timeout
        while True:
            try:
                sock = socket.create_connection((self.host, self.port),
                                                timeout=max(0.1, deadline - time.monotonic()))
                break
            except OSError as e:
                if alive is not None:
                    alive()
                if time.monotonic() >= deadline:
                    raise WendrickConnectionLost("cannot connect to the program at %s within %g s: %s"
                                                 % (self.where(), self.timeout, e)) from None
                time.sleep(0.05)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self._sock = sock
        self._buffer = b""

    def drop(self):
        if self._sock is not None:
            try:
                self._sock.close()
            except OSError:
                pass
        self._sock = None
        self._buffer = b""

    def send_quit(self):
        """Sends QUIT (the program ends without a reply) and waits briefly for
        the connection to close."""
        if self._sock is None:
            return
        try:
            self._sock.sendall(b"QUIT\n")
            self._sock.settimeout(min(self.timeout, 5.0))
            while self._sock.recv(4096):
                pass
        except OSError:
            pass
        self.drop()

    def exchange(self, message: str) -> str:
        """Sends one message (ended by LF) and returns the reply line without
        its CR LF (wrapping parentheses are kept)."""
        try:
            self._sock.sendall(name_bytes(message) + b"\n")
        except OSError as e:
            self.drop()
            raise WendrickConnectionLost("the connection to %s failed while sending %r: %s"
                                         % (self.where(), message, e)) from None
        return self._read_line(message)

    def _read_line(self, after: str) -> str:
        deadline = time.monotonic() + self.timeout
        while b"\r\n" not in self._buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                partial = self._buffer.decode("latin-1")
                where = self.where()
                self.drop()
                raise WendrickTimeout("no reply from the program at %s within %g s after %r%s; "
                                      "the connection was closed, call reset() to start again"
                                      % (where, self.timeout, after,
                                         " (partial reply %r)" % partial if partial else ""))
            self._sock.settimeout(left)
            try:
                chunk = self._sock.recv(4096)
            except socket.timeout:
                continue
            except OSError as e:
                where = self.where()
                self.drop()
                raise WendrickConnectionLost("the connection to %s failed while waiting for the reply to %r: %s"
                                             % (where, after, e)) from None
            if not chunk:
                where = self.where()
                self.drop()
                raise WendrickConnectionLost("the program at %s closed the connection instead of answering %r"
                                             % (where, after))
            self._buffer += chunk
        line, _, self._buffer = self._buffer.partition(b"\r\n")
        return line.decode("latin-1")
