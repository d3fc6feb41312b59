"""Model-client kit for Wendrick: drive the water-tank task over its TCP link.

Plain Python 3, standard library only. The client is shaped like the
environment API that modelling and reinforcement-learning users know:

    from wendrick_client import WendrickEnv

    env = WendrickEnv(name="m01", port=9548, setup_path="build/bin/data/Setup.txt")
    obs, info = env.reset()
    terminated = truncated = False
    while not (terminated or truncated):
        gap = obs["goal"] - obs["amount"]
        obs, reward, terminated, truncated, info = env.step(max(gap, 0), max(-gap, 0))
    env.close()

Observation (a dict, all numbers as reported by the program):
    period        the period just completed (0 after reset)
    goal          the goal in gallons (reported with 2 decimals)
    amount        the water in the tank in gallons (reported with 2 decimals)
    env_inflow    environment inflow of the period   (-1 after reset)
    env_outflow   environment outflow of the period  (-1 after reset)
    user_inflow   user inflow that arrived in the period (-1 after reset)
    user_outflow  user outflow carried out in the period (-1 after reset)

Reward: 0.05 when the reported amount lies inside the goal band (goal - 0.1 to
goal + 0.1, both edges included, each value rounded half up to 3 decimals the
way the program scores a period), else 0. The program reports the amount with
2 decimals only, so the reward is computed from the reported values: it can
differ from the bonus the program books (column CurrentBonus of Data.txt) when
the true amount lies within 0.005 gallon of a band edge.

End of a run: the link does not send the number of periods. When the client
knows it (the max_periods argument, or MaxTrial read from setup_path at every
reset, as the program reads Setup.txt at every login), `terminated` is True
on the step that reports the last period. Without it, `terminated` becomes
True on the step after the last period, which the program answers with
"END_PROGRAM" (that step changes nothing: the observation stays that of the
last period and the reward is 0).

`truncated` is True when the connection is lost during a step (the program
ended or dropped the client); call reset() to connect again.

info (a dict): "raw" the reply line as received (in parentheses when replies
are wrapped), "total_money" the standard payment of 5 plus the rewards so far,
"max_periods" as known to the client; "end_program" True when the step was
answered "END_PROGRAM"; after a lost connection only "reason" and
"total_money".

Errors: every read waits at most `timeout` seconds; WendrickTimeout says which
message went unanswered (the connection is then closed: call reset()).
WendrickConnectionLost when the program cannot be reached or drops the client
during reset(); WendrickProtocolError when the program refuses the login or
a decision, or answers something else.
"""

from __future__ import annotations

import math
import os
import socket
import time

__all__ = [
    "WendrickEnv",
    "WendrickError",
    "WendrickTimeout",
    "WendrickConnectionLost",
    "WendrickProtocolError",
    "round_half_up",
    "in_goal_band",
    "period_reward",
    "parse_state",
    "read_setup",
    "port_from_env",
    "DEFAULT_PORT",
    "PERIOD_BONUS",
    "STANDARD_PAYMENT",
]

DEFAULT_PORT = 9548
PERIOD_BONUS = 0.05
STANDARD_PAYMENT = 5.0
GOAL_BAND_BELOW = 0.1
GOAL_BAND_ABOVE = 0.1

_STATE_KEYS = (
    ("TIME", "period"),
    ("GOAL", "goal"),
    ("AMOUNT", "amount"),
    ("EI", "env_inflow"),
    ("EO", "env_outflow"),
    ("UI", "user_inflow"),
    ("UO", "user_outflow"),
)


class WendrickError(Exception):
    """Base class of the client's errors."""


class WendrickTimeout(WendrickError):
    """No (complete) reply arrived within the time-out."""


class WendrickConnectionLost(WendrickError):
    """The connection closed or failed while the client needed it."""


class WendrickProtocolError(WendrickError):
    """The program answered with something the client did not expect."""


# --- scoring ------------------------------------------------------------------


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
    """The bonus of one period as the client can compute it: 0.05 or 0."""
    return PERIOD_BONUS if in_goal_band(amount, goal) else 0.0


# --- messages -----------------------------------------------------------------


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
    for i, (key, name) in enumerate(_STATE_KEYS):
        if words[1 + 2 * i] != key:
            raise WendrickProtocolError("state report without %s in its place: %r" % (key, line))
        value = words[2 + 2 * i]
        try:
            obs[name] = int(value) if name == "period" else float(value)
        except ValueError:
            raise WendrickProtocolError("state report with %s = %r, not a number: %r" % (key, value, line)) from None
    return obs


def _number_text(value, what: str) -> str:
    """A decision number as the program reads it ('.' as decimal point)."""
    try:
        x = float(value)
    except (TypeError, ValueError):
        raise ValueError("%s must be a number, got %r" % (what, value)) from None
    if not math.isfinite(x):
        raise ValueError("%s must be a finite number, got %r" % (what, value))
    return repr(x)  # shortest text that reads back as the same double


def _check_word(text: str, what: str) -> str:
    text = str(text)
    if not text or any(c == " " or c == '"' or ord(c) <= 13 or ord(c) > 126 for c in text):
        raise ValueError("%s must be a non-empty word of printable ASCII without blanks or quotes, got %r"
                         % (what, text))
    return text


# --- Setup.txt ----------------------------------------------------------------


def read_setup(path: str) -> dict:
    """The entries of a Setup.txt file read the way the program reads them:
    lines starting with an apostrophe are comments; the key is everything before
    "=" except the one character in front of it, the value everything after it
    except the one character behind it; the first entry of a key wins. Values
    stay text. Raises WendrickError naming the file when it cannot be read."""
    try:
        with open(path, "rb") as f:
            data = f.read().decode("latin-1")
    except OSError as e:
        raise WendrickError("cannot read the setup file %s: %s" % (path, e.strerror or e)) from None
    entries = {}
    for line in data.replace("\r\n", "\n").replace("\r", "\n").split("\n"):
        if line.startswith("'"):
            continue
        p = line.find("=")
        if p <= 0:
            continue
        key, value = line[: p - 1], line[p + 2:]
        entries.setdefault(key, value)
    return entries


def _setup_int(entries: dict, key: str, path: str) -> int:
    if key not in entries:
        raise WendrickError("the setup file %s has no key %s" % (path, key))
    try:
        return round(float(entries[key].strip()))  # halves to even, as the program converts
    except ValueError:
        raise WendrickError("the setup file %s has %s = %r, which is not a number"
                            % (path, key, entries[key])) from None


# --- the environment ----------------------------------------------------------


class WendrickEnv:
    """One model client on the program's TCP link.

    name          login name (one word); becomes Subject in Data.txt
    host, port    where the program listens (default 127.0.0.1:9548)
    mode          "BATCH" (hidden task window, periods run at once) or
                  "NONBATCH" (the window shows each period, about 4 s each)
    wrapped       None: the program's default (plain replies in BATCH, wrapped
                  in NONBATCH); True: ask for wrapped replies (login word KELO);
                  False: ask for plain replies. Both forms are read either way.
    timeout       seconds to wait for each reply (and for the connection)
    max_periods   number of periods of a run, if known
    setup_path    path of the program's Setup.txt: MaxTrial is read from it at
                  every reset (overrides max_periods)
    entry_id      first word of the login message
    """

    def __init__(self, name: str = "model", host: str = "127.0.0.1", port: int = DEFAULT_PORT,
                 mode: str = "BATCH", wrapped=None, timeout: float = 30.0, max_periods=None,
                 setup_path=None, entry_id: str = "ENTRY-ID"):
        if mode not in ("BATCH", "NONBATCH"):
            raise ValueError('mode must be "BATCH" or "NONBATCH", got %r' % (mode,))
        if timeout is None or timeout <= 0:
            raise ValueError("timeout must be a positive number of seconds, got %r" % (timeout,))
        if max_periods is not None and int(max_periods) < 1:
            raise ValueError("max_periods must be at least 1, got %r" % (max_periods,))
        self.name = _check_word(name, "name")
        self.entry_id = _check_word(entry_id, "entry_id")
        self.host = host
        self.port = int(port)
        self.mode = mode
        self.wrapped = wrapped
        self.timeout = float(timeout)
        self.max_periods = int(max_periods) if max_periods is not None else None
        self.setup_path = setup_path
        self._sock = None
        self._buffer = b""
        self._logged_in = False
        self._obs = None
        self.total_money = STANDARD_PAYMENT

    # -- environment API --

    def reset(self, seed=None, options=None):
        """Starts a new run: connects if needed, resets a run in progress
        ("SIMULATION RESET", answered "SIMULATION_RESETED"), logs in and returns
        (observation, info) of period 0. `seed` and `options` are accepted for
        API compatibility and not used (the program has no random flows)."""
        del seed, options
        if self.setup_path is not None:
            self.max_periods = _setup_int(read_setup(self.setup_path), "MaxTrial", self.setup_path)
        if self._sock is None:
            self._connect()
        elif self._logged_in:
            reply = unwrap(self._exchange("SIMULATION RESET"))
            if reply != "SIMULATION_RESETED":
                raise WendrickProtocolError('expected "SIMULATION_RESETED" after "SIMULATION RESET", got %r' % reply)
            self._logged_in = False
        login = self._login_message()
        try:
            raw = self._exchange(login)
        except WendrickConnectionLost as e:
            raise WendrickConnectionLost("%s; a Setup.txt the program cannot use ends it after the login with "
                                         "\"Configuration failed\" (see its message)" % e) from None
        reply = unwrap(raw)
        if reply.startswith("Bad login."):
            raise WendrickProtocolError("the program refused the login %r: %s" % (login, reply))
        self._obs = parse_state(reply)
        self._logged_in = True
        self.total_money = STANDARD_PAYMENT
        return dict(self._obs), self._info(raw)

    def step(self, inflow, outflow, env_inflow=None, env_outflow=None):
        """Sends the decision of the next period: user inflow and outflow, and
        optionally the environment inflow and outflow of that period (omitted:
        the program keeps them at 0; both negative: no environment action).
        Returns (observation, reward, terminated, truncated, info)."""
        if self._sock is None or not self._logged_in:
            raise WendrickError("no run in progress: call reset() first")
        parts = ["DECISION", "UI", _number_text(inflow, "inflow"), "UO", _number_text(outflow, "outflow")]
        if env_inflow is not None:
            parts += ["EI", _number_text(env_inflow, "env_inflow")]
        if env_outflow is not None:
            parts += ["EO", _number_text(env_outflow, "env_outflow")]
        message = " ".join(parts)
        try:
            raw = self._exchange(message)
        except WendrickConnectionLost as e:
            self._drop()
            info = {"reason": str(e), "total_money": self.total_money}
            return dict(self._obs), 0.0, False, True, info
        reply = unwrap(raw)
        if reply == "END_PROGRAM":
            info = self._info(raw)
            info["end_program"] = True
            return dict(self._obs), 0.0, True, False, info
        if reply.startswith("Bad decision format."):
            raise WendrickProtocolError("the program refused the decision %r: %s" % (message, reply))
        obs = parse_state(reply)
        reward = period_reward(obs["amount"], obs["goal"])
        self.total_money += reward
        self._obs = obs
        terminated = self.max_periods is not None and obs["period"] >= self.max_periods
        return dict(obs), reward, terminated, False, self._info(raw)

    def close(self, quit_program: bool = True):
        """Ends the session. quit_program=True sends "QUIT", which ends the
        program; False only disconnects, and the program waits for the next
        client (its run stays on screen)."""
        if self._sock is None:
            return
        if quit_program:
            try:
                self._sock.sendall(b"QUIT\n")
                # The program answers a quit by closing the connection.
                self._sock.settimeout(min(self.timeout, 5.0))
                while self._sock.recv(4096):
                    pass
            except OSError:
                pass
        self._drop()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    @property
    def observation(self):
        """The last observation, or None before the first reset."""
        return None if self._obs is None else dict(self._obs)

    # -- helpers --

    def _login_message(self) -> str:
        words = [self.entry_id, self.name, "VERSION", self.mode]
        if self.wrapped is True:
            words.append("KELO")
        elif self.wrapped is False and self.mode == "NONBATCH":
            words.append("PLAIN")  # any fifth word other than KELO asks for plain replies
        return " ".join(words)

    def _info(self, raw: str) -> dict:
        return {"raw": raw, "total_money": self.total_money, "max_periods": self.max_periods}

    def _where(self) -> str:
        return "%s:%d" % (self.host, self.port)

    def _connect(self):
        # The program serves one client at a time and listens again only when
        # the previous one is gone, so a refused connection is retried until
        # the time-out.
        deadline = time.monotonic() + self.timeout
        last = None
        while True:
            try:
                sock = socket.create_connection((self.host, self.port),
                                                timeout=max(0.1, deadline - time.monotonic()))
                break
            except OSError as e:
                last = e
                if time.monotonic() >= deadline:
                    raise WendrickConnectionLost("cannot connect to the program at %s within %g s: %s"
                                                 % (self._where(), self.timeout, last)) from None
                time.sleep(0.05)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self._sock = sock
        self._buffer = b""
        self._logged_in = False

    def _drop(self):
        if self._sock is not None:
            try:
                self._sock.close()
            except OSError:
                pass
        self._sock = None
        self._buffer = b""
        self._logged_in = False

    def _exchange(self, message: str) -> str:
        """Sends one message (ended by LF) and returns the program's reply
        without CR LF and without wrapping parentheses."""
        try:
            self._sock.sendall(message.encode("ascii") + b"\n")
        except OSError as e:
            self._drop()
            raise WendrickConnectionLost("the connection to %s failed while sending %r: %s"
                                         % (self._where(), message, e)) from None
        return self._read_line(message)

    def _read_line(self, after: str) -> str:
        deadline = time.monotonic() + self.timeout
        while b"\r\n" not in self._buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                partial = self._buffer.decode("latin-1")
                # A late reply would be taken for the answer to the next
                # message: the connection is given up; reset() connects again.
                self._drop()
                raise WendrickTimeout("no reply from the program at %s within %g s after %r%s; "
                                      "the connection was closed, call reset() to start again"
                                      % (self._where(), self.timeout, after,
                                         " (partial reply %r)" % partial if partial else ""))
            self._sock.settimeout(left)
            try:
                chunk = self._sock.recv(4096)
            except socket.timeout:
                continue
            except OSError as e:
                self._drop()
                raise WendrickConnectionLost("the connection to %s failed while waiting for the reply to %r: %s"
                                             % (self._where(), after, e)) from None
            if not chunk:
                self._drop()
                raise WendrickConnectionLost("the program at %s closed the connection instead of answering %r"
                                             % (self._where(), after))
            self._buffer += chunk
        line, _, self._buffer = self._buffer.partition(b"\r\n")
        return line.decode("latin-1")


def port_from_env(default: int = DEFAULT_PORT) -> int:
    """The port the program listens on when WENDRICK_LINK_PORT is set."""
    try:
        return int(os.environ.get("WENDRICK_LINK_PORT", default))
    except ValueError:
        return default
