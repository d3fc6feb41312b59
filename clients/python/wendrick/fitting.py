"""Fitting a model to observed runs: the observed data in run_many's columns,
a loss over conditions, and two searches (a grid, and scipy.optimize).

    observed = wendrick.read_export_periods("export/periods.csv",
                                            conditions={"delay 1": {"in_delay": 1}, "delay 3": {"in_delay": 3}})
    loss = wendrick.Loss(anchoring, task_conditions, observed, participants=20, backend="engine")
    best, table = wendrick.grid_search(loss, {"alpha": [0.1, 0.3, 0.5], "beta": [0, 0.5, 1]})
    result = wendrick.minimize(loss, start=best, bounds={"alpha": (0, 1), "beta": (0, 1)})

Every evaluation plays the same participants (seeds from the participant's
index and the base seed, run_many's default), so two parameter sets differ
by the parameters alone: the loss is a deterministic function of them.
Needs pandas; minimize needs scipy.
"""

from __future__ import annotations

import inspect
import itertools
import math
import numbers
import warnings
from collections.abc import Mapping

from .errors import WendrickError
from .periodlog import INT_COLUMNS, LOG_COLUMNS, TEXT_COLUMNS
from .runner import _conditions, _play_runs, _tables, run_many
from .setupfile import REQUIRED_KEYS, canonical

# The columns wendrick-export's periods.csv has before and after the 22
# columns of the period log.
EXPORT_LEAD_COLUMNS = ("Folder", "Host", "RunId", "Derived", "Line")
EXPORT_SETUP_COLUMNS = REQUIRED_KEYS


def _pandas():
    try:
        import pandas as pd
    except ImportError:
        raise WendrickError("the fitting helpers need pandas (Debian: python3-pandas)") from None
    return pd


def net_order(periods):
    """A derived column for mean_courses and Loss: the net order of a period,
    UserInflow - UserOutflow."""
    return periods["UserInflow"] - periods["UserOutflow"]


def _matcher(conditions):
    """A function (row dict) -> condition name or None, from the
    `conditions` argument of read_export_periods."""
    if conditions is None:
        return lambda row: "observed"
    if isinstance(conditions, str):
        return lambda row: row.get(conditions) or None
    if callable(conditions):
        return conditions
    if isinstance(conditions, Mapping):
        wanted = {name: canonical(setup) for name, setup in conditions.items()}

        def same(text, value):
            try:
                return math.isclose(float(text), float(value), rel_tol=0, abs_tol=1e-9)
            except (TypeError, ValueError):
                return False

        def match(row):
            names = [name for name, setup in wanted.items()
                     if all(same(row.get(key), value) for key, value in setup.items())]
            if len(names) > 1:
                raise WendrickError("run %s matches the conditions %s alike; make their setups differ"
                                    % (row.get("RunId"), ", ".join(map(repr, names))))
            return names[0] if names else None

        return match
    raise ValueError("conditions must be None, a column name, a function of a row or a dict name -> setup, not %r"
                     % (conditions,))


def read_export_periods(path, conditions=None):
    """The periods.csv of wendrick-export (real participants' runs) as a
    DataFrame with run_many's period columns: run_id (folder and RunId),
    condition, participant (the Subject), seed (empty), the 22 period log
    columns as numbers (as read_log gives them), and the export's own
    columns (Folder, Host, RunId, Derived, Line and the ten setup keys of the
    run, as text) after them.

    conditions says which condition each run belongs to:
      None             every row is condition "observed"
      "ColumnName"     the value of that export column (e.g. "inFlowDelayValue")
      function(row)    a name (or None: left out) from the row, a dict of the
                       export's columns as text
      {name: setup}    the condition whose setup keys (names or aliases) all
                       equal the run's setup columns; rows of no condition are
                       left out
    Raises WendrickError naming the file when it is not such a table."""
    pd = _pandas()
    try:
        table = pd.read_csv(path, dtype=str, keep_default_na=False, na_filter=False, encoding="utf-8")
    except OSError as e:
        raise WendrickError("cannot read %s: %s" % (path, e.strerror or e)) from None
    except (ValueError, pd.errors.ParserError) as e:
        raise WendrickError("cannot read %s: %s" % (path, e)) from None
    missing = [c for c in EXPORT_LEAD_COLUMNS + LOG_COLUMNS if c not in table.columns]
    if missing:
        raise WendrickError("%s is not a periods.csv of wendrick-export: it lacks the columns %s"
                            % (path, ", ".join(missing)))
    match = _matcher(conditions)
    names = [match(row) for row in table.to_dict("records")]
    out = pd.DataFrame({
        "run_id": (table["Folder"] + ":" + table["RunId"]).where(table["RunId"] != "", ""),
        "condition": names,
        "participant": table["Subject"],
        "seed": None,
    })
    for column in LOG_COLUMNS:
        if column in TEXT_COLUMNS:
            out[column] = table[column]
            continue
        values = []
        for line, text in enumerate(table[column], start=2):
            try:
                values.append(float(text) if text.strip() else math.nan)
            except ValueError:
                raise WendrickError("%s line %d: column %s holds %r, not a number"
                                    % (path, line, column, text)) from None
        values = pd.Series(values, index=table.index, dtype="float64")
        out[column] = values.astype("int64") if column in INT_COLUMNS and not values.isna().any() else values
    for column in EXPORT_LEAD_COLUMNS + tuple(c for c in EXPORT_SETUP_COLUMNS if c in table.columns):
        if column not in out.columns:
            out[column] = table[column]
    out = out[out["condition"].notna()].reset_index(drop=True)
    return out


def _column_of(periods, column):
    if callable(column):
        return getattr(column, "__name__", "derived"), column(periods)
    if column not in periods.columns:
        raise WendrickError("no column %r in the period table (it has %s)" % (column, ", ".join(periods.columns)))
    return column, periods[column]


def mean_courses(periods, columns=("Amount",), by="Trial"):
    """The mean of each column per condition and period over the runs: a
    DataFrame indexed by (condition, Trial). A column is a column name or a
    function of the period table (e.g. net_order)."""
    pd = _pandas()
    if "condition" not in periods.columns or by not in periods.columns:
        raise WendrickError("a period table with the columns condition and %s is needed" % by)
    data = {"condition": periods["condition"], by: periods[by]}
    for column in columns:
        name, values = _column_of(periods, column)
        data[name] = pd.to_numeric(values, errors="coerce")
    return pd.DataFrame(data).groupby(["condition", by]).mean()


class Loss:
    """The distance between a model and observed runs, as a function of the
    model's parameters: loss(params) -> float.

    policy_factory  as for run_many
    conditions      the task's conditions as for run_many (name, setup,
                    scenario or EI/EO; their params are fixed parameters of
                    that condition); their names are those in `observed`
    observed        a period table with condition, Trial and the columns:
                    run_many's, or read_export_periods'
    participants    simulated participants per condition and evaluation
    columns         what is compared: column names or functions of the period
                    table (e.g. net_order); default the stock, Amount
    weights         a weight per column (default 1 each)
    params          fixed parameters of every run (e.g. {"noise": 0.05})
    run_options     the rest goes to run_many (backend, workers, base_seed,
                    binary, engine, ...); progress is off unless given, and
                    backend="engine" plays in this process (workers=1)
                    unless workers is given

    The loss is, summed over conditions and columns, the weighted mean over
    the periods both have of the squared difference between the simulated
    and the observed mean course. `history` lists every (params, loss)
    evaluated; `last` holds, for each parameter set of the last evaluation,
    (params, periods, runs): run_many's tables of its runs, with the task's
    condition names.
    """

    def __init__(self, policy_factory, conditions, observed, *, participants=10, columns=("Amount",), weights=None,
                 params=None, **run_options):
        self.policy_factory = policy_factory
        self.conditions = _conditions(conditions)
        self.raw_conditions = conditions
        self.participants = participants
        self.columns = tuple(columns)
        if not self.columns:
            raise ValueError("columns must name at least one column")
        names = [_column_of(observed, c)[0] for c in self.columns]
        self.weights = dict.fromkeys(names, 1.0)
        if weights is not None:
            unknown = set(weights) - set(names)
            if unknown:
                raise ValueError("weights name columns not compared: %s" % ", ".join(sorted(map(str, unknown))))
            self.weights.update({k: float(v) for k, v in weights.items()})
        self.params = dict(params or {})
        self.run_options = dict(run_options)
        self.run_options.setdefault("progress", False)
        if self.run_options.get("backend") == "engine":
            self.run_options.setdefault("workers", 1)
        self.target = mean_courses(observed, self.columns)
        observed_names = set(self.target.index.get_level_values(0))
        absent = [c["name"] for c in self.conditions if c["name"] not in observed_names]
        if absent:
            raise WendrickError("the observed data has no condition %s (it has %s)"
                                % (", ".join(map(repr, absent)), ", ".join(map(repr, sorted(observed_names)))))
        self.history = []
        self._played = None
        self._last = None
        self._quick = self._quick_target()

    @property
    def last(self):
        """For each parameter set of the last evaluation, (params, periods,
        runs): run_many's tables of its runs, with the task's condition names
        (made when first read)."""
        if self._last is None and self._played is not None:
            param_sets, played, set_of = self._played
            periods, runs = _tables(played.results, None, played.param_names, False, played.meta)
            period_set = periods["condition"].map(lambda n: set_of[n][0])
            run_set = runs["condition"].map(lambda n: set_of[n][0])
            self._last = []
            for i, params in enumerate(param_sets):
                mine = periods[period_set == i].assign(condition=lambda t: t["condition"].map(lambda n: set_of[n][1]))
                my_runs = runs[run_set == i].assign(condition=lambda t: t["condition"].map(lambda n: set_of[n][1]))
                self._last.append((dict(params), mine, my_runs))
        return self._last

    def _quick_target(self):
        """The observed courses as numpy arrays, when every column compared is
        a number of the period log or net_order: the runs of the engine are
        then compared from their numbers, without tables. None otherwise."""
        import numpy as np

        from .engine_backend import LOG_NUMBER_COLUMNS

        picks = []
        for column in self.columns:
            if column is net_order:
                picks.append(("UserInflow", "UserOutflow"))
            elif isinstance(column, str) and column in LOG_NUMBER_COLUMNS:
                picks.append((column, None))
            else:
                return None
        at = {name: i for i, name in enumerate(LOG_NUMBER_COLUMNS)}
        picks = [(at[a], None if b is None else at[b]) for a, b in picks]
        target = {}
        for c in self.conditions:
            course = self.target.loc[c["name"]]
            target[c["name"]] = (np.asarray(course.index, dtype=np.int64), course.to_numpy(dtype=np.float64))
        weights = np.array([self.weights[name] for name in self.target.columns])
        return picks, target, weights

    def _task_conditions(self, param_sets):
        out = []
        for i, params in enumerate(param_sets):
            for c in self.conditions:
                merged = dict(self.params)
                merged.update(c["params"])
                merged.update(params)
                out.append({"name": "%d|%s" % (i, c["name"]), "params": merged, "setup": c["setup"],
                            "scenario": c["scenario"]})
        return out

    def evaluate(self, param_sets) -> list:
        """The loss of each parameter set (dicts), all played in one run_many
        call (so worker processes and programs start once)."""
        param_sets = [dict(p) for p in param_sets]
        for p in param_sets:
            for k, v in p.items():
                if isinstance(v, bool) or not isinstance(v, numbers.Real) or not math.isfinite(float(v)):
                    raise ValueError("parameter %s must be a finite number, got %r" % (k, v))
        if not param_sets:
            return []
        arguments = self._arguments(self._task_conditions(param_sets))
        played = _play_runs(**arguments)
        runs = [r["run"] for r in played.results]
        failed = [r for r in runs if not r["completed"]]
        if failed:
            warnings.warn("%d of %d runs failed and are left out of the loss, e.g. %s"
                          % (len(failed), len(runs), failed[0]["ended"]), RuntimeWarning, stacklevel=3)
        set_of = {}  # the parameter set of each condition name played
        for i in range(len(param_sets)):
            for c in self.conditions:
                set_of["%d|%s" % (i, c["name"])] = (i, c["name"])
        self._played = (param_sets, played, set_of)
        self._last = None
        done = [r for r in played.results if r["run"]["completed"]]
        if self._quick is not None and not arguments["partial"] and all(isinstance(r["periods"], dict) for r in done):
            losses = self._distances_of_numbers(done, set_of, len(param_sets))
        else:
            losses = [self._distance(periods) for _, periods, _ in self.last]
        for params, value in zip(param_sets, losses):
            self.history.append((dict(params), value))
        return losses

    def _arguments(self, conditions) -> dict:
        """The arguments of run_many for the conditions, with its defaults."""
        bound = inspect.signature(run_many).bind(self.policy_factory, conditions, self.participants,
                                                 **self.run_options)
        bound.apply_defaults()
        return dict(bound.arguments)

    def _distances_of_numbers(self, done, set_of, sets) -> list:
        """_distance from the runs' numbers: the same mean courses and the
        same distance, with numpy on the log's numbers."""
        import numpy as np

        picks, target, weights = self._quick
        blocks = {}
        for r in done:
            blocks.setdefault(set_of[r["run"]["condition"]], []).append(r["periods"]["numbers"])
        losses = []
        for i in range(sets):
            total = 0.0
            for c in self.conditions:
                name = c["name"]
                if (i, name) not in blocks:
                    total = math.nan  # every run of a condition failed
                    break
                runs = np.stack(blocks[(i, name)])  # runs x periods x numbers
                course = np.stack([runs[:, :, a] if b is None else runs[:, :, a] - runs[:, :, b] for a, b in picks],
                                  axis=2).mean(axis=0)  # periods x columns
                trials, observed = target[name]
                both = (trials >= 1) & (trials <= len(course))
                diff = course[trials[both] - 1] - observed[both]
                diff = diff[~np.isnan(diff).all(axis=1)]
                if not len(diff):
                    raise WendrickError("condition %r: the simulated and the observed runs share no period" % name)
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore", RuntimeWarning)  # a column without any pair: NaN, as pandas
                    total += float((weights * np.nanmean(diff ** 2, axis=0)).sum())
            losses.append(total)
        return losses

    def _distance(self, simulated) -> float:
        if not len(simulated):
            return math.nan
        sim = mean_courses(simulated, self.columns)
        total = 0.0
        for c in self.conditions:
            name = c["name"]
            if name not in sim.index.get_level_values(0):
                return math.nan  # every run of a condition failed
            diff = (sim.loc[name] - self.target.loc[name]).dropna(how="all")
            if not len(diff):
                raise WendrickError("condition %r: the simulated and the observed runs share no period" % name)
            for column, weight in self.weights.items():
                total += weight * float((diff[column] ** 2).mean())
        return total

    def __call__(self, params) -> float:
        return self.evaluate([params])[0]


def grid_search(loss, grid):
    """Evaluates `loss` at every point of the grid (a dict name -> values),
    all in one run_many call. Returns (best, table): the parameters of the
    smallest loss as a dict, and a DataFrame with a row per point (the
    parameters and its loss)."""
    pd = _pandas()
    if not isinstance(grid, Mapping) or not grid:
        raise ValueError("grid must be a dict parameter name -> values, got %r" % (grid,))
    names = list(grid)
    for name in names:
        if isinstance(grid[name], (str, bytes)) or not hasattr(grid[name], "__iter__"):
            raise ValueError("the grid's %s must be a list of values, not %r" % (name, grid[name]))
    points = [dict(zip(names, (float(v) for v in values))) for values in itertools.product(*(grid[n] for n in names))]
    losses = loss.evaluate(points) if hasattr(loss, "evaluate") else [loss(p) for p in points]
    table = pd.DataFrame(points, columns=names)
    table["loss"] = losses
    if table["loss"].isna().all():
        raise WendrickError("no grid point has a loss (every run failed?)")
    best = table.loc[table["loss"].idxmin(), names].to_dict()
    return {k: float(v) for k, v in best.items()}, table


def minimize(loss, start, bounds=None, method="Nelder-Mead", **options):
    """Hands the loss to scipy.optimize.minimize. start: a dict name ->
    starting value (its names are the parameters fitted); bounds: a dict
    name -> (low, high) (None for no bound on that side); method and options
    go to scipy (e.g. options={"xatol": 0.01, "fatol": 1e-4}). Returns scipy's
    OptimizeResult with `params`, the best parameters as a dict. Needs scipy
    (Debian: python3-scipy)."""
    try:
        import numpy as np
        from scipy import optimize
    except ImportError:
        raise WendrickError("minimize needs scipy (Debian: python3-scipy); grid_search needs only pandas") from None
    if not isinstance(start, Mapping) or not start:
        raise ValueError("start must be a dict parameter name -> starting value, got %r" % (start,))
    names = list(start)
    if bounds is not None:
        unknown = set(bounds) - set(names)
        if unknown:
            raise ValueError("bounds name parameters not in start: %s" % ", ".join(sorted(map(str, unknown))))
        bounds = [tuple(bounds.get(n, (None, None))) for n in names]

    def f(x):
        value = loss(dict(zip(names, (float(v) for v in x))))
        return value if math.isfinite(value) else 1e300

    result = optimize.minimize(f, np.array([float(start[n]) for n in names]), method=method, bounds=bounds, **options)
    result.params = dict(zip(names, (float(v) for v in result.x)))
    return result
