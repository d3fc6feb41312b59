"""Setup.txt: the ten keys of a run, friendly aliases for them, the limits
the program applies, and the file in the form the program reads.

The program reads Setup.txt at every login, so writing the file before a
login sets up that run. check_setup() refuses, before any login, every value
the program would refuse (or take differently from what was meant), naming the
key and the value.
"""

from __future__ import annotations

import decimal
import math
import numbers
import os
import re

from .errors import SetupError, WendrickError
from .files import replaced_in_one_step

# The keys in the order the program reads them, with their kind:
# "count" MaxTrial, "real" any finite number, "int16" a 16-bit whole number,
# "delay" a 16-bit whole number in 0 .. MaxTrial + 2, "text" an optional line.
SETUP_KEYS = (
    ("MaxTrial", "count"),
    ("InitialAmountInTank", "amount"),
    ("GoalLinePoisition", "amount"),
    ("InitialBackOrder", "real"),
    ("InitialForwardDischarge", "real"),
    ("MaxNumberOfAScenarioType", "int16"),
    ("inFlowDelayValue", "delay"),
    ("inFlowDelayLength", "int16"),
    ("outFlowDelayValue", "delay"),
    ("outFlowDelayLength", "int16"),
)
OPTIONAL_KEYS = ("ExitUserName", "ExitPassword")
REQUIRED_KEYS = tuple(k for k, _ in SETUP_KEYS)
_KIND = dict(SETUP_KEYS)

MAX_TRIAL_LIMIT = 32767
INT16_MIN, INT16_MAX = -32768, 32767
# Amounts are held internally in units of 1/358.5 gallon.
UNIT_SCALE = 358.5

ALIASES = {
    "max_trial": "MaxTrial", "max_trials": "MaxTrial", "periods": "MaxTrial", "n_periods": "MaxTrial",
    "initial_amount": "InitialAmountInTank", "start": "InitialAmountInTank",
    "goal": "GoalLinePoisition", "GoalLinePosition": "GoalLinePoisition",
    "initial_back_order": "InitialBackOrder", "back_order": "InitialBackOrder",
    "initial_forward_discharge": "InitialForwardDischarge", "forward_discharge": "InitialForwardDischarge",
    "scenario_length": "MaxNumberOfAScenarioType",
    "in_delay": "inFlowDelayValue", "in_delay_length": "inFlowDelayLength",
    "out_delay": "outFlowDelayValue", "out_delay_length": "outFlowDelayLength",
    "exit_user": "ExitUserName", "exit_password": "ExitPassword",
}

# The setup the kit uses for whatever a run does not set: the program's
# shipped default.
DEFAULT_SETUP = {
    "MaxTrial": 100,
    "InitialAmountInTank": 2,
    "GoalLinePoisition": 4,
    "InitialBackOrder": 0,
    "InitialForwardDischarge": 0,
    "MaxNumberOfAScenarioType": 100,
    "inFlowDelayValue": 2,
    "inFlowDelayLength": 0,
    "outFlowDelayValue": 2,
    "outFlowDelayLength": 0,
}


def given_name(key, value=None) -> str:
    """The program's name of a key given by that name or by an alias."""
    if key in _KIND or key in OPTIONAL_KEYS:
        return key
    if key in ALIASES:
        return ALIASES[key]
    raise SetupError(key, value, "no such setup key; the keys are %s (or the aliases %s)"
                     % (", ".join(REQUIRED_KEYS + OPTIONAL_KEYS), ", ".join(sorted(ALIASES))))


def canonical(setup) -> dict:
    """The setup with every key under its given name (aliases resolved); a key
    given twice (by name and alias) is an error."""
    out = {}
    for key, value in dict(setup or {}).items():
        name = given_name(key, value)
        if name in out:
            raise SetupError(key, value, "%s is given twice (by its name and an alias)" % name)
        out[name] = value
    return out


def _number(key, value) -> float:
    if isinstance(value, bool) or value is None:
        raise SetupError(key, value, "not a number")
    if isinstance(value, numbers.Real):
        x = float(value)
    else:
        try:
            x = float(str(value).strip())
        except ValueError:
            raise SetupError(key, value, "not a number") from None
    if not math.isfinite(x):
        raise SetupError(key, value, "not a finite number")
    return x


def _whole(key, value, low, high) -> int:
    x = round(_number(key, value))  # halves to the even neighbour, as the program converts
    if not low <= x <= high:
        raise SetupError(key, value, "must be a whole number in %d .. %d (after rounding halves to even)"
                         % (low, high))
    return x


def check_setup(setup, complete: bool = True) -> dict:
    """The setup checked against the program's limits and normalised: given
    names, whole-number keys rounded as the program rounds them (halves to
    even), real keys as float. Raises SetupError naming key and value.

    With complete=True every one of the ten keys must be there (merge with
    DEFAULT_SETUP first for a partial setup)."""
    s = canonical(setup)
    if complete:
        missing = [k for k in REQUIRED_KEYS if k not in s]
        if missing:
            raise SetupError(missing[0], None, "missing (the ten keys %s are all required)" % ", ".join(REQUIRED_KEYS))
    out = {}
    if "MaxTrial" in s:
        out["MaxTrial"] = _whole("MaxTrial", s["MaxTrial"], 1, MAX_TRIAL_LIMIT)
    for key, kind in SETUP_KEYS:
        if key not in s or key == "MaxTrial":
            continue
        value = s[key]
        if kind == "real":
            out[key] = _number(key, value)
        elif kind == "amount":
            x = _number(key, value)
            if not math.isfinite(x * UNIT_SCALE):
                raise SetupError(key, value, "too large: the program holds it as %g times the value" % UNIT_SCALE)
            out[key] = x
        elif kind == "int16":
            out[key] = _whole(key, value, INT16_MIN, INT16_MAX)
        else:  # delay
            high = out["MaxTrial"] + 2 if "MaxTrial" in out else INT16_MAX
            out[key] = _whole(key, value, 0, min(high, INT16_MAX))
    for key in OPTIONAL_KEYS:
        if key in s:
            text = str(s[key])
            if any(c in text for c in "\r\n") or not text.isprintable():
                raise SetupError(key, s[key], "must be one line of printable text")
            out[key] = text
    for order, delay, name in (("InitialBackOrder", "inFlowDelayValue", "inflow"),
                               ("InitialForwardDischarge", "outFlowDelayValue", "outflow")):
        if out.get(order, 0) != 0 and out.get(delay) == 1:
            raise SetupError(order, s[order], "must be 0 when %s (the %s delay) is 1" % (delay, name))
    return out


def run_setup(*layers) -> dict:
    """DEFAULT_SETUP overlaid with each given setup in turn, checked."""
    merged = dict(DEFAULT_SETUP)
    for layer in layers:
        merged.update(canonical(layer))
    return check_setup(merged)


def format_value(value) -> str:
    """A value as Setup.txt holds it: whole numbers without a decimal point,
    other numbers in plain decimal notation (no exponent) with '.'."""
    if isinstance(value, str):
        return value
    if isinstance(value, int):
        return str(value)
    x = float(value)
    if x.is_integer() and abs(x) < 1e15:
        return str(int(x))
    return format(decimal.Decimal(repr(x)), "f")


# The first line of every Setup.txt the kit writes: a file that starts with it
# is the kit's own, any other is the experimenter's.
KIT_MARKER = "' written by the wendrick Python kit for one run"


def setup_text(setup) -> str:
    """The text of a Setup.txt holding the given (checked) setup, CR LF lines."""
    s = check_setup(setup)
    lines = [KIT_MARKER]
    for key in REQUIRED_KEYS + OPTIONAL_KEYS:
        if key in s:
            lines.append("%s = %s" % (key, format_value(s[key])))
    return "\r\n".join(lines) + "\r\n"


def _new_file_mode() -> int:
    """The mode a new file gets from open(): 0666 less this process's umask."""
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("Umask:"):
                    return 0o666 & ~int(line.split()[1], 8)
    except (OSError, ValueError, IndexError):
        pass
    return 0o644


def _replace_file(path: str, data: bytes, mode: int):
    """Writes `data` to `path` in one step (a temporary file in the same
    folder renamed over it, so the program never reads half a file), with
    the given permission bits."""
    with replaced_in_one_step(path, binary=True, prefix=".Setup.") as f:
        f.write(data)
        os.fchmod(f.fileno(), mode)


def _mode_of(path: str):
    try:
        return os.stat(path).st_mode & 0o7777
    except OSError:
        return None


def write_setup(path: str, setup) -> dict:
    """Checks the setup and writes it to `path` as a whole (replacing the file
    in one step, so the program never reads half a file; an existing file
    keeps its permission bits). Returns the checked setup."""
    s = check_setup(setup)
    mode = _mode_of(path)
    _replace_file(path, setup_text(s).encode("latin-1"), _new_file_mode() if mode is None else mode)
    return s


def written_by_kit(path: str) -> bool:
    """True when the Setup.txt at `path` is one the kit wrote (its first line
    is the kit's marker)."""
    try:
        with open(path, "rb") as f:
            first = f.readline()
    except OSError:
        return False
    return first.rstrip(b"\r\n").decode("latin-1") == KIT_MARKER


def _entry_parts(line: str):
    """(key, start of the value) of a Setup.txt line as the program reads it,
    or None for a comment or a line without an entry."""
    if line.startswith("'"):
        return None
    p = line.find("=")
    if p <= 0:
        return None
    return line[: p - 1], p + 2


def update_setup(path: str, changes) -> dict:
    """Changes the keys named in `changes` (given names or aliases) in an
    existing Setup.txt and leaves everything else as it is: comments, the keys
    not named, their order, the line ends and the file's permission bits. A
    key the file lacks is added at its end; so is a required key the file
    lacks (with the kit's default), since the program needs all ten. The file
    with the changes must pass check_setup() (SetupError naming the key and
    the file otherwise; the file is then not touched). Returns the checked
    setup of the file as changed."""
    changes = canonical(changes)
    try:
        with open(path, "rb") as f:
            text = f.read().decode("latin-1")
    except OSError as e:
        raise WendrickError("cannot read the setup file %s: %s" % (path, e.strerror or e)) from None
    entries = read_setup(path)
    merged = {k: v for k, v in DEFAULT_SETUP.items() if k not in entries}
    merged.update({k: v for k, v in entries.items() if k in _KIND or k in OPTIONAL_KEYS})
    merged.update(changes)
    try:
        checked = check_setup(merged)
    except SetupError as e:
        raise SetupError(e.key, e.value, "%s (in %s)" % (e.why, path)) from None
    wanted = dict(changes)
    wanted.update({k: checked[k] for k in REQUIRED_KEYS if k not in entries})
    pieces = re.split(r"(\r\n|\r|\n)", text)  # lines and their ends, alternately
    ends = pieces[1::2]
    newline = max(set(ends), key=ends.count) if ends else "\r\n"
    done = set()
    for i in range(0, len(pieces), 2):
        parts = _entry_parts(pieces[i])
        if parts is None or parts[0] not in wanted or parts[0] in done:
            continue  # the program reads the first entry of a key only
        key, start = parts
        done.add(key)
        line = pieces[i]
        gap = line[start - 1] if len(line) >= start else " "
        pieces[i] = line[: start - 1] + gap + format_value(checked[key])
    text = "".join(pieces)
    added = ["%s = %s" % (k, format_value(checked[k])) for k in REQUIRED_KEYS + OPTIONAL_KEYS
             if k in wanted and k not in done]
    if added:
        if text and not text.endswith(("\r", "\n")):
            text += newline
        text += newline.join(added) + newline
    mode = _mode_of(path)
    _replace_file(path, text.encode("latin-1"), _new_file_mode() if mode is None else mode)
    return checked


def read_checked_setup(path: str) -> dict:
    """The setup of a Setup.txt as check_setup() gives it (all ten keys
    required). Raises SetupError (naming the file) or WendrickError."""
    entries = {k: v for k, v in read_setup(path).items() if k in _KIND or k in OPTIONAL_KEYS}
    try:
        return check_setup(entries)
    except SetupError as e:
        raise SetupError(e.key, e.value, "%s (in %s)" % (e.why, path)) from None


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


def setup_int(entries: dict, key: str, path: str) -> int:
    """A whole-number entry of a read Setup.txt, rounded as the program rounds."""
    if key not in entries:
        raise WendrickError("the setup file %s has no key %s" % (path, key))
    try:
        return round(float(entries[key].strip()))
    except ValueError:
        raise WendrickError("the setup file %s has %s = %r, which is not a number"
                            % (path, key, entries[key])) from None
