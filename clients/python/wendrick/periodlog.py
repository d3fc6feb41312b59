"""Data.txt, the period log: one TAB-separated CR LF line per finished
period, appended by the program (opened and closed for every line)."""

from __future__ import annotations

import os
import time

from .errors import WendrickTimeout

LOG_COLUMNS = (
    "Subject", "Version", "Trial", "Date", "StartTime", "EndTime", "CurrentBonus", "TotalBonus",
    "UserInflow", "UserOutflow", "EnvInflow", "EnvOutflow", "Amount", "BackOrder", "TotalBackOrder",
    "ForwardDischarge", "TotalForwardDischarge", "GoalAmount", "DelayUI", "DelayUO", "GoalUpperBound",
    "GoalLowerBound",
)
TEXT_COLUMNS = ("Subject", "Version", "Date", "StartTime", "EndTime")
INT_COLUMNS = ("Trial", "DelayUI", "DelayUO")
# The columns that say when a line was written: they differ between two
# otherwise identical runs.
CLOCK_COLUMNS = ("Date", "StartTime", "EndTime")


def parse_line(line: str) -> dict:
    """One data line as a dict of the 22 columns: numbers as int or float,
    Subject, Version, Date and the two times as text. Raises ValueError for a
    line that is not a data line (the header, a cut line)."""
    fields = line.split("\t")
    if len(fields) != len(LOG_COLUMNS):
        raise ValueError("a period log line has %d fields, not %d: %r" % (len(fields), len(LOG_COLUMNS), line))
    row = {}
    for name, text in zip(LOG_COLUMNS, fields):
        if name in TEXT_COLUMNS:
            row[name] = text
        elif name in INT_COLUMNS:
            row[name] = int(text)
        else:
            row[name] = float(text)
    return row


def decode_line(raw: bytes) -> str:
    """A line of the log as text: UTF-8, as the program writes names, or
    Latin-1 for a line that is not valid UTF-8 (every byte is then one
    character, so no line is lost)."""
    try:
        return raw.decode("utf-8")
    except UnicodeDecodeError:
        return raw.decode("latin-1")


def name_text(name: str) -> str:
    """A login name as a line of the log reads it (decode_line): a name the
    kit sent with escapes for 8-bit bytes reads as Latin-1 text."""
    return decode_line(name.encode("utf-8", "surrogateescape"))


def read_log(path: str) -> list:
    """Every data line of a period log as dicts (the header and cut lines skipped)."""
    with open(path, "rb") as f:
        data = f.read()
    rows = []
    for line in data.split(b"\r\n"):
        try:
            rows.append(parse_line(decode_line(line)))
        except ValueError:
            pass
    return rows


class PeriodLogFollower:
    """Reads the lines a run appends to a period log, from where the file ended
    when the follower was made. The program writes a period's line about when
    it reports the period, so wait_for() polls briefly until the line is there."""

    def __init__(self, path: str):
        self.path = path
        try:
            self.offset = os.path.getsize(path)
        except OSError:
            self.offset = 0
        self._pending = b""
        self.rows = []

    def poll(self) -> int:
        """Reads complete lines appended since the last call; returns how many."""
        try:
            with open(self.path, "rb") as f:
                if os.fstat(f.fileno()).st_size < self.offset:
                    # The file was deleted and made anew: read it from the top.
                    self.offset, self._pending = 0, b""
                f.seek(self.offset)
                data = f.read()
        except FileNotFoundError:
            return 0
        if not data:
            return 0
        self.offset += len(data)
        data = self._pending + data
        *lines, self._pending = data.split(b"\r\n")
        n = 0
        for raw in lines:
            try:
                self.rows.append(parse_line(decode_line(raw)))
                n += 1
            except ValueError:
                pass  # a header (the file was deleted and made anew)
        return n

    def wait_for(self, subject: str, period: int, timeout: float = 10.0) -> dict:
        """The line of `period` of the run logged in as `subject`; raises
        WendrickTimeout naming the file and period when it does not appear."""
        start = time.monotonic()
        logged = name_text(subject)
        while True:
            self.poll()
            for row in reversed(self.rows):
                if row["Trial"] == period and row["Subject"] == logged:
                    return row
            waited = time.monotonic() - start
            if waited >= timeout:
                raise WendrickTimeout("the line of period %d of %s did not appear in the period log %s within %g s"
                                      % (period, subject, self.path, timeout))
            # The line usually follows the report within a few milliseconds:
            # look often at first, then less often.
            time.sleep(0.0002 if waited < 0.01 else 0.005)


def split_runs(rows) -> list:
    """The rows of a period log cut into runs: a new run begins where Trial
    does not follow on (falls back) or Subject or Version changes."""
    runs, current = [], []
    for row in rows:
        if current and (row["Trial"] <= current[-1]["Trial"] or row["Subject"] != current[-1]["Subject"]
                        or row["Version"] != current[-1]["Version"]):
            runs.append(current)
            current = []
        current.append(row)
    if current:
        runs.append(current)
    return runs
