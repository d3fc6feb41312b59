"""Results on disk: run_many's two tables and the metadata that says where
they came from, kept together in one folder of plain files.

    folder/periods.csv    the period table
    folder/runs.csv       the run table
    folder/results.json   the metadata (kit and program versions, conditions
                          with their setups and scenarios, participants, base
                          seed, seed scheme) and each table's columns with
                          their kinds and its number of rows
"""

from __future__ import annotations

import csv
import datetime
import json
import math
import os

from .errors import WendrickError
from .files import replaced_in_one_step
from .runner import Table, pandas_for, plain

FORMAT = "wendrick results 1"
SIDECAR = "results.json"
_FILES = {"periods": "periods.csv", "runs": "runs.csv"}


def _is_frame(table) -> bool:
    return hasattr(table, "to_csv") and hasattr(table, "dtypes")


def _kind_of_values(values) -> str:
    kinds = set()
    for v in values:
        if v is None or (isinstance(v, float) and math.isnan(v)):
            kinds.add("missing")
        elif isinstance(v, bool) or type(v).__name__ == "bool_":
            kinds.add("bool")
        elif isinstance(v, int) or type(v).__name__.startswith("int"):
            kinds.add("int")
        elif isinstance(v, float) or type(v).__name__.startswith("float"):
            kinds.add("float")
        else:
            kinds.add("str")
    kinds.discard("missing")
    if kinds <= {"bool"}:
        return "bool" if kinds else "float"
    if kinds <= {"int"}:
        return "int"
    if kinds <= {"int", "float"}:
        return "float"
    return "str"


def _columns_of(table):
    """[(name, kind)] of a DataFrame or a list of dicts (kind: int, float,
    bool or str)."""
    if _is_frame(table):
        out = []
        for name, dtype in table.dtypes.items():
            if dtype.kind == "b":
                kind = "bool"
            elif dtype.kind in "iu":
                kind = "int"
            elif dtype.kind == "f":
                kind = "float"
            else:
                kind = _kind_of_values(table[name].tolist())
            out.append((str(name), kind))
        return out
    names = list(getattr(table, "columns", []) or [])
    for row in table:
        names += [k for k in row if k not in names]
    return [(n, _kind_of_values(row.get(n) for row in table)) for n in names]


def _text(value, kind) -> str:
    if value is None or (isinstance(value, float) and math.isnan(value)):
        return ""
    if kind == "float":
        return repr(float(value))
    if kind == "int":
        return str(int(value))
    if kind == "bool":
        return "True" if value else "False"
    return str(value)


def _write_csv(path, table, columns):
    with replaced_in_one_step(path, prefix=".results.", newline="", encoding="utf-8") as f:
        if _is_frame(table):
            table.to_csv(f, index=False)
        else:
            w = csv.writer(f)
            w.writerow([n for n, _ in columns])
            for row in table:
                w.writerow([_text(row.get(n), k) for n, k in columns])


def save_results(path, periods, runs, metadata=None) -> str:
    """Writes the two tables of run_many (DataFrames or lists of dicts) and
    their metadata into the folder `path` (made when missing; files of an
    earlier save there are replaced): periods.csv, runs.csv and results.json.
    The metadata is `metadata` when given, else the tables' attrs["wendrick"]
    (which run_many sets). Returns the folder's path. load_results reads it
    back with the same columns, kinds and metadata."""
    folder = os.path.abspath(os.fspath(path))
    os.makedirs(folder, exist_ok=True)
    if metadata is None:
        for table in (runs, periods):
            metadata = (getattr(table, "attrs", None) or {}).get("wendrick")
            if metadata is not None:
                break
    tables = {}
    for name, table in (("periods", periods), ("runs", runs)):
        if table is None:
            raise WendrickError("save_results needs both tables; %s is None" % name)
        columns = _columns_of(table)
        _write_csv(os.path.join(folder, _FILES[name]), table, columns)
        tables[name] = {"file": _FILES[name], "rows": len(table), "columns": [list(c) for c in columns]}
    sidecar = {"format": FORMAT,
               "saved": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
               "metadata": plain(metadata or {}), "tables": tables}
    with replaced_in_one_step(os.path.join(folder, SIDECAR), prefix=".results.", encoding="utf-8") as f:
        json.dump(sidecar, f, indent=1, sort_keys=False)
        f.write("\n")
    return folder


def _value(text, kind, where):
    if kind == "str":
        return text
    if text == "":
        return math.nan if kind == "float" else None
    try:
        if kind == "float":
            return float(text)
        if kind == "int":
            return int(text)
        if kind == "bool":
            return {"True": True, "False": False}[text]
    except (ValueError, KeyError):
        raise WendrickError("%s holds %r, not a %s" % (where, text, kind)) from None
    return text


def _read_frame(pd, file, columns):
    """A table read by pandas: every cell as text first, then each column
    made its kind (so that ids such as "007" stay texts)."""
    names = [n for n, _ in columns]
    try:
        frame = pd.read_csv(file, dtype=str, keep_default_na=False, na_filter=False, encoding="utf-8")
    except OSError as e:
        raise WendrickError("cannot read %s: %s" % (file, e.strerror or e)) from None
    except (ValueError, pd.errors.ParserError) as e:
        raise WendrickError("cannot read %s: %s" % (file, e)) from None
    if list(frame.columns) != names:
        raise WendrickError("%s has the columns %s, the sidecar says %s" % (file, list(frame.columns), names))
    for n, k in columns:
        try:
            if k == "float":
                # Python's own reading: every float back as the very same double.
                frame[n] = frame[n].map(lambda t: float(t) if t else math.nan).astype("float64")
            elif k == "int":
                frame[n] = frame[n].astype("int64")
            elif k == "bool":
                if not frame[n].isin(["True", "False"]).all():
                    raise ValueError("not True or False")
                frame[n] = frame[n] == "True"
        except (ValueError, TypeError) as e:
            raise WendrickError("%s column %s is not all %s: %s" % (file, n, k, e)) from None
    return frame


def load_results(path, as_frame=None):
    """The (periods, runs) a save_results folder holds, as DataFrames when
    pandas is installed (as_frame=None or True), else Tables (lists of dicts);
    each carries the metadata in attrs["wendrick"]. Raises WendrickError
    naming the file when a file is missing, cut short or not what the sidecar
    says."""
    folder = os.path.abspath(os.fspath(path))
    sidecar_path = os.path.join(folder, SIDECAR)
    try:
        with open(sidecar_path, encoding="utf-8") as f:
            sidecar = json.load(f)
    except OSError as e:
        raise WendrickError("cannot read %s: %s (is %s a folder written by save_results?)"
                            % (sidecar_path, e.strerror or e, folder)) from None
    except ValueError as e:
        raise WendrickError("%s is not valid JSON: %s" % (sidecar_path, e)) from None
    if not isinstance(sidecar, dict) or sidecar.get("format") != FORMAT:
        raise WendrickError("%s is not a results sidecar of this kit (format %r)"
                            % (sidecar_path, sidecar.get("format") if isinstance(sidecar, dict) else None))
    attrs = {"wendrick": sidecar.get("metadata") or {}}
    pd = pandas_for(as_frame)
    out = []
    for name in ("periods", "runs"):
        entry = sidecar["tables"][name]
        file = os.path.join(folder, entry["file"])
        columns = [(c[0], c[1]) for c in entry["columns"]]
        names = [n for n, _ in columns]
        if pd is not None:
            frame = _read_frame(pd, file, columns)
            if len(frame) != entry["rows"]:
                raise WendrickError("%s has %d rows, the sidecar says %d (cut short?)"
                                    % (file, len(frame), entry["rows"]))
            frame.attrs.update(plain(attrs))
            out.append(frame)
            continue
        rows = []
        try:
            with open(file, newline="", encoding="utf-8") as f:
                reader = csv.reader(f)
                header = next(reader, None)
                if header != names:
                    raise WendrickError("%s has the columns %s, the sidecar says %s" % (file, header, names))
                for line, cells in enumerate(reader, start=2):
                    if len(cells) != len(columns):
                        raise WendrickError("%s line %d has %d fields, not %d" % (file, line, len(cells), len(columns)))
                    rows.append({n: _value(t, k, "%s line %d column %s" % (file, line, n))
                                 for (n, k), t in zip(columns, cells)})
        except OSError as e:
            raise WendrickError("cannot read %s: %s" % (file, e.strerror or e)) from None
        if len(rows) != entry["rows"]:
            raise WendrickError("%s has %d rows, the sidecar says %d (cut short?)" % (file, len(rows), entry["rows"]))
        out.append(Table(rows, names, plain(attrs)))
    return out[0], out[1]
