"""Environment scenarios as data: the environment inflow (EI) and outflow (EO)
of every period, sent with each decision, so that models and participants can
be compared on the same series."""

from __future__ import annotations

import csv
import math
import numbers
import os
from collections.abc import Iterable, Mapping

from .errors import WendrickError

_EI_NAMES = ("EI", "EnvInflow", "env_inflow")
_EO_NAMES = ("EO", "EnvOutflow", "env_outflow")


def _series(values, what):
    if values is None:
        return None
    if isinstance(values, (str, bytes, Mapping)) or not isinstance(values, Iterable):
        hint = ""
        if isinstance(values, numbers.Real) and not isinstance(values, bool):
            hint = "; for the same flow in every period give [%r] * periods" % (values,)
        raise WendrickError("%s must be a series of numbers, one per period (period 1 first), not %r%s"
                            % (what, values, hint))
    out = []
    for i, v in enumerate(values, start=1):
        if v is None or (isinstance(v, str) and not v.strip()):
            out.append(None)  # not sent: the program takes 0
            continue
        try:
            x = float(v)
        except (TypeError, ValueError):
            raise WendrickError("%s of period %d is %r, not a number" % (what, i, v)) from None
        if not math.isfinite(x):
            raise WendrickError("%s of period %d is %r, not a finite number" % (what, i, v))
        out.append(x)
    return out


class Scenario:
    """EI and EO per period; period 1 is the first element. A period beyond a
    series (or an empty CSV cell) sends nothing, and the program takes 0."""

    def __init__(self, ei=None, eo=None, source=None):
        self.ei = _series(ei, "EI")
        self.eo = _series(eo, "EO")
        self.source = source

    @classmethod
    def from_csv(cls, path, ei_column=None, eo_column=None):
        """A scenario from a CSV file with a header row. The columns are found
        by the given names, else by EI/EnvInflow/env_inflow and
        EO/EnvOutflow/env_outflow; a missing one sends nothing. A TAB-separated
        file (a Data.txt) works as well: a recorded run's flows replayed."""
        try:
            with open(path, newline="", encoding="latin-1") as f:
                text = f.read()
        except OSError as e:
            raise WendrickError("cannot read the scenario file %s: %s" % (path, e.strerror or e)) from None
        dialect = "excel-tab" if "\t" in text.split("\n", 1)[0] else "excel"
        rows = list(csv.DictReader(text.splitlines(), dialect=dialect))
        header = list(rows[0].keys()) if rows else []

        def column(given, names, what):
            if given is not None:
                if given not in header:
                    raise WendrickError("the scenario file %s has no column %r (it has %s)"
                                        % (path, given, ", ".join(header)))
                return given
            return next((n for n in names if n in header), None)

        ei_col = column(ei_column, _EI_NAMES, "EI")
        eo_col = column(eo_column, _EO_NAMES, "EO")
        if ei_col is None and eo_col is None:
            raise WendrickError("the scenario file %s has neither an EI nor an EO column (it has %s)"
                                % (path, ", ".join(header)))
        try:
            return cls([r[ei_col] for r in rows] if ei_col else None,
                       [r[eo_col] for r in rows] if eo_col else None, source=os.fspath(path))
        except WendrickError as e:
            raise WendrickError("scenario file %s: %s" % (path, e)) from None

    @classmethod
    def of(cls, given):
        """A Scenario from a Scenario, a mapping with EI and/or EO (lists, or
        a CSV path with "column"), a CSV path, or None."""
        if given is None or isinstance(given, Scenario):
            return given
        if isinstance(given, (str, os.PathLike)):
            return cls.from_csv(given)
        if isinstance(given, Mapping):
            unknown = set(given) - {"EI", "EO", "csv", "ei_column", "eo_column"}
            if unknown:
                raise WendrickError("a scenario takes EI, EO (lists) or csv, ei_column, eo_column; not %s"
                                    % ", ".join(sorted(map(str, unknown))))
            if "csv" in given:
                return cls.from_csv(given["csv"], given.get("ei_column"), given.get("eo_column"))
            return cls(given.get("EI"), given.get("EO"))
        raise WendrickError("a scenario is a Scenario, a mapping with EI/EO or a CSV path, not %r" % (given,))

    def flows(self, period: int):
        """(EI, EO) of a period, each None when the scenario has none."""
        def at(series):
            if series is None or not 1 <= period <= len(series):
                return None
            return series[period - 1]
        return at(self.ei), at(self.eo)

    def __len__(self):
        return max(len(self.ei or ()), len(self.eo or ()))

    def __repr__(self):
        return "<Scenario %d periods%s>" % (len(self), " from %s" % self.source if self.source else "")
