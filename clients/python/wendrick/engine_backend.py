"""The in-process engine as a backend of the kit: the programs' own period
cycle, setup reader and checks, built as the Python module wendrick_engine
(engine/ in the repository), played without a program or a socket.

EngineEnv has the environment's API (reset/step/close, the same observation,
reward, info and log rows as WendrickEnv on a program); WendrickEnv(backend=
"engine") and run_many(..., backend="engine") use it. batch() plays open-loop
decisions at full speed. A run of a few hundred periods takes milliseconds
instead of seconds, so policies, not the task, set the pace.

The module is looked for in this order: the `path` argument, $WENDRICK_ENGINE
(the .so file or the folder holding it), the folder of this package and the
one above it (where an installed kit may carry a copy), then build/python,
build-rel/python and build-test/python of the repository the kit lies in or
was installed from (pip install records it), and of the current folder and
those above it. It belongs to the interpreter it was built for
(/usr/bin/python3 with Debian's packages).
"""

from __future__ import annotations

import glob
import importlib.machinery
import importlib.util
import os
import sys

from .env import ACTION_SPACE, OBSERVATION_SPACE, _EnvironmentBasics, parse_action, parse_reset_options
from .errors import SetupError, WendrickError, WendrickProtocolError
from .link import STANDARD_PAYMENT, check_word, name_bytes
from .periodlog import INT_COLUMNS, LOG_COLUMNS, name_text
from .program import BUILD_TREES, _repo_roots
from .scenario import Scenario
from .setupfile import canonical, run_setup, setup_text

MODULE = "wendrick_engine"
# The numeric columns of a period log line in the order the engine gives
# them (its LOG_NUMBER_COLUMNS).
LOG_NUMBER_COLUMNS = ("Trial", "CurrentBonus", "TotalBonus", "UserInflow", "UserOutflow", "EnvInflow", "EnvOutflow",
                      "Amount", "BackOrder", "TotalBackOrder", "ForwardDischarge", "TotalForwardDischarge",
                      "GoalAmount", "DelayUI", "DelayUO", "GoalUpperBound", "GoalLowerBound")


class EngineNotFound(WendrickError):
    """The wendrick_engine module was not found; the message lists where the kit looked."""


def _candidates(path=None):
    def in_folder(folder):
        return sorted(glob.glob(os.path.join(folder, MODULE + "*.so")))

    if path is not None:
        path = os.fspath(path)
        return "the argument", [path] if os.path.isfile(path) else in_folder(path) or [path]
    if os.environ.get("WENDRICK_ENGINE"):
        path = os.environ["WENDRICK_ENGINE"]
        return "$WENDRICK_ENGINE", [path] if os.path.isfile(path) else in_folder(path) or [path]
    here = os.path.dirname(os.path.abspath(__file__))
    folders = [here, os.path.dirname(here)]
    folders += [os.path.join(root, tree, "python") for root in _repo_roots() for tree in BUILD_TREES]
    found = []
    for folder in folders:
        found += in_folder(folder) or [os.path.join(folder, MODULE + "*.so")]
    return "the package folder and the build trees", found


_LOADED = {}


def _needs_sanitizer_runtime(path) -> bool:
    """True for a module linked against AddressSanitizer while this process
    runs without it: importing it would abort the interpreter."""
    try:
        with open(path, "rb") as f:
            linked = b"libasan.so" in f.read()
        with open("/proc/self/maps", "rb") as f:
            loaded = b"libasan.so" in f.read()
    except OSError:
        return False
    return linked and not loaded


def find_engine(path=None):
    """The wendrick_engine module (imported once per file). Raises
    EngineNotFound naming every place tried, or saying why a module found
    cannot be imported here (another interpreter's, or a sanitized test build)."""
    if path is None and not os.environ.get("WENDRICK_ENGINE") and MODULE in sys.modules:
        return sys.modules[MODULE]
    where, places = _candidates(path)
    suffixes = tuple(importlib.machinery.EXTENSION_SUFFIXES)
    refused = []
    for place in places:
        if not os.path.isfile(place):
            continue
        place = os.path.abspath(place)
        if place in _LOADED:
            return _LOADED[place]  # imported before: no need to look into the file again
        if not place.endswith(suffixes):
            refused.append("%s is not a module for this interpreter (%s takes %s); build it with "
                           "-DPython3_EXECUTABLE=%s" % (place, sys.executable, ", ".join(suffixes), sys.executable))
            continue
        if _needs_sanitizer_runtime(place):
            refused.append("%s was built with the sanitizers (a test build) and imports only with their runtime "
                           "loaded first: LD_PRELOAD=\"$(gcc -print-file-name=libasan.so) "
                           "$(gcc -print-file-name=libstdc++.so)\"; or build a Release tree (cmake -S . -B build "
                           "-DCMAKE_BUILD_TYPE=Release -DPython3_EXECUTABLE=/usr/bin/python3)" % place)
            continue
        if place not in _LOADED:
            found = importlib.util.spec_from_file_location(MODULE, place)
            module = importlib.util.module_from_spec(found)
            found.loader.exec_module(module)
            sys.modules.setdefault(MODULE, module)
            _LOADED[place] = module
        return _LOADED[place]
    if refused:
        raise EngineNotFound("; ".join(refused))
    raise EngineNotFound("no %s module found from %s; tried: %s (build the repository with Python's development "
                         "files, numpy and pybind11 installed and -DPython3_EXECUTABLE=/usr/bin/python3, or set "
                         "WENDRICK_ENGINE to the module or its folder)" % (MODULE, where, ", ".join(places)))


# The numbers of an action that step() takes as they are, without checks of
# their own: the engine checks that they are finite.
_PLAIN_NUMBERS = (float, int)
_LAZY_INFO_KEYS = ("raw", "log")


def check_engine(engine, vector: bool = False):
    """Raises EngineNotFound when the module is older than the kit: it lacks
    what the kit's runs use (Run.play; with vector, Vector.log_numbers)."""
    wanted = [("Run", "play")] + ([("Vector", "log_numbers")] if vector else [])
    for owner, name in wanted:
        if not hasattr(getattr(engine, owner, None), name):
            raise EngineNotFound("the wendrick_engine module %s is older than this kit (it has no %s.%s); build the "
                                 "repository again" % (getattr(engine, "__file__", engine), owner, name))
    return engine


def log_row(numbers, subject: str, mode: str) -> dict:
    """A period's row of the period log as the kit reads it from Data.txt,
    from the engine's numbers of the line (LOG_NUMBER_COLUMNS, as Data.txt's
    text reads back): Subject and Version given, the clock columns empty (a
    run in process has no time of day)."""
    row = dict.fromkeys(LOG_COLUMNS, "")
    row["Subject"] = name_text(subject)
    row["Version"] = mode
    for name, value in zip(LOG_NUMBER_COLUMNS, numbers):
        row[name] = int(value) if name in INT_COLUMNS else float(value)
    return row


class PeriodInfo(dict):
    """The info of a period played on the engine: a dict whose "raw" (the
    state report's text) and "log" (the period's row of the period log) are
    made from the period's numbers when first read, since a model seldom
    reads them. Copied, compared or pickled, it is a plain dict with both."""

    __slots__ = ("_source",)

    def _fill(self):
        source = self._source
        if source is not None:
            self._source = None
            run, period, subject = source
            p = run.period_at(period)
            row = dict.fromkeys(LOG_COLUMNS, "")
            row.update(p.log)
            row["Subject"] = name_text(subject)  # the engine's setups are shared by runs of any name
            dict.__setitem__(self, "raw", p.state_text)
            dict.__setitem__(self, "log", row)

    def __missing__(self, key):
        if key in _LAZY_INFO_KEYS and self._source is not None:
            self._fill()
            return dict.__getitem__(self, key)
        raise KeyError(key)

    def get(self, key, default=None):
        if key in _LAZY_INFO_KEYS:
            self._fill()
        return dict.get(self, key, default)

    def __contains__(self, key):
        if key in _LAZY_INFO_KEYS:
            self._fill()
        return dict.__contains__(self, key)

    def __setitem__(self, key, value):
        if key in _LAZY_INFO_KEYS:
            self._fill()
        dict.__setitem__(self, key, value)

    def __delitem__(self, key):
        self._fill()
        dict.__delitem__(self, key)

    def pop(self, *args):
        self._fill()
        return dict.pop(self, *args)

    def setdefault(self, key, default=None):
        self._fill()
        return dict.setdefault(self, key, default)

    def __iter__(self):
        self._fill()
        return dict.__iter__(self)

    def __len__(self):
        self._fill()
        return dict.__len__(self)

    def keys(self):
        self._fill()
        return dict.keys(self)

    def values(self):
        self._fill()
        return dict.values(self)

    def items(self):
        self._fill()
        return dict.items(self)

    def copy(self):
        self._fill()
        return dict(dict.items(self))

    def __eq__(self, other):
        self._fill()
        if isinstance(other, PeriodInfo):
            other._fill()
        return dict.__eq__(self, other)

    def __ne__(self, other):
        result = self.__eq__(other)
        return result if result is NotImplemented else not result

    __hash__ = None

    def __repr__(self):
        self._fill()
        return dict.__repr__(self)

    def __reduce__(self):
        return dict, (self.copy(),)


def _engine_setup(engine, checked, subject, mode):
    """The engine's Setup from a checked setup: the very text the kit writes to
    Setup.txt, read by the programs' own reader."""
    try:
        return engine.Setup(setup_text(checked), subject=name_bytes(subject), version=mode)
    except engine.SetupError as e:
        raise SetupError("setup", dict(checked), str(e)) from None


class EngineEnv(_EnvironmentBasics):
    """The environment on the in-process engine; the API of WendrickEnv.

    name, mode, setup, scenario: as for WendrickEnv (mode only goes into the
    period log; the engine never waits). engine: the module, or the path of
    its file or folder (default: find_engine()). close() has nothing to stop.

    A step's info holds what WendrickEnv's does; its "raw" (the state
    report's text) and "log" (the period's row) are made when first read.
    """

    metadata = {"render_modes": []}
    render_mode = None
    observation_space = OBSERVATION_SPACE
    action_space = ACTION_SPACE
    reward_source = "log"
    backend = "engine"

    def __init__(self, *, name: str = "model", mode: str = "BATCH", setup=None, scenario=None, engine=None):
        if mode not in ("BATCH", "NONBATCH"):
            raise ValueError('mode must be "BATCH" or "NONBATCH", got %r' % (mode,))
        self.engine = check_engine(engine if hasattr(engine, "Run") else find_engine(engine))
        self.name = check_word(name, "name")
        self.mode = mode
        self.setup = canonical(setup) if setup else {}
        run_setup(self.setup)  # a bad setup is refused here
        self.scenario = Scenario.of(scenario)
        self.max_periods = None
        self.seed = None
        self.total_money = STANDARD_PAYMENT
        self._run = None
        self._run_setup = None
        self._run_scenario = self.scenario
        self._subject = self.name
        self._period = 0
        self._base_info = None
        self._setups = {}  # a run's setup layer -> (checked setup, the engine's Setup)

    @classmethod
    def from_env_arguments(cls, program=None, **kwargs):
        """WendrickEnv(backend="engine", ...): the arguments that mean something
        without a program are taken; one that belongs to a program is an error."""
        taken = {k: kwargs.pop(k) for k in ("name", "mode", "setup", "scenario", "engine") if k in kwargs}
        if program is not None:
            kwargs["program"] = program
        if kwargs:
            raise ValueError("the engine backend plays in process and takes name, mode, setup, scenario and engine; "
                             "%s belong to a program" % ", ".join(sorted(kwargs)))
        return cls(**taken)

    @property
    def _obs(self):
        # The observation as the run stands (the last one WendrickEnv keeps).
        return None if self._run is None else self._run.observe()

    def reset(self, seed=None, options=None):
        """Starts a new run; `options` as for WendrickEnv.reset (setup keys or
        aliases, subject, scenario or EI/EO). Returns (observation, info) of period 0."""
        run_layer, subject, scenario = parse_reset_options(options, self.name, self.scenario)
        checked, setup = self._setup_of(run_layer)
        self._run = self.engine.Run(setup, record=True)
        self._run_setup = checked
        self.max_periods = checked["MaxTrial"]
        self._run_scenario = scenario
        self._subject = subject
        self._period = 0
        self.seed = seed
        self.total_money = STANDARD_PAYMENT
        # What every info of the run holds; the run's setup is one copy for
        # all of them.
        self._base_info = {"total_money": STANDARD_PAYMENT, "max_periods": self.max_periods,
                           "reward_source": self.reward_source, "subject": subject, "seed": seed,
                           "setup": dict(checked), "backend": self.backend}
        info = dict(self._base_info, raw=self._run.state_text)
        return self._run.observe(), info

    def step(self, action):
        """Plays one period; returns (observation, reward, terminated,
        truncated, info) as WendrickEnv does, with the period's log row in
        info["log"] (its clock columns empty)."""
        run = self._run
        if run is None:
            raise WendrickError("no run in progress: call reset() first")
        # The common action, {"UI": x, "UO": y} of plain numbers, goes straight
        # to the engine; any other form is read by parse_action.
        ei = eo = None
        if type(action) is dict and len(action) == 2:
            ui = action.get("UI")
            uo = action.get("UO")
            if type(ui) not in _PLAIN_NUMBERS or type(uo) not in _PLAIN_NUMBERS:
                act = parse_action(action)
                ui, uo, ei, eo = act["UI"], act["UO"], act["EI"], act["EO"]
        else:
            act = parse_action(action)
            ui, uo, ei, eo = act["UI"], act["UO"], act["EI"], act["EO"]
        period = self._period + 1
        if self._run_scenario is not None and (ei is None or eo is None):
            scenario_ei, scenario_eo = self._run_scenario.flows(period)
            if ei is None:
                ei = scenario_ei
            if eo is None:
                eo = scenario_eo
        # A flow not given is 0, as the program's series holds it. The engine
        # takes plain numbers as they are, others (numpy's) as float() gives them.
        if type(ui) not in _PLAIN_NUMBERS:
            ui = float(ui)
        if type(uo) not in _PLAIN_NUMBERS:
            uo = float(uo)
        try:
            obs, reward, total, done = run.play(ui, uo, 0.0 if ei is None else float(ei),
                                                0.0 if eo is None else float(eo))
        except ValueError as e:
            parse_action(action)  # a number that is not finite: the kit's own message
            # The program answers such a decision with its bad-decision reply.
            raise WendrickProtocolError("the engine refused the decision %s: %s"
                                        % (dict(zip(("UI", "UO", "EI", "EO"), (ui, uo, ei, eo))), e)) from None
        if obs is None:
            info = dict(self._base_info, raw="END_PROGRAM", total_money=self.total_money, end_program=True)
            return run.observe(), 0.0, True, False, info
        self._period = period
        self.total_money = total
        info = PeriodInfo(self._base_info, total_money=total)
        info._source = (run, period, self._subject)
        return obs, reward, done, False, info

    def _setup_of(self, run_layer):
        """The checked setup of a run and the engine's Setup of it, read once
        for each setup the environment plays (the runs of a fit play a few
        setups over and over). The login name is checked by the kit, with
        the engine's rule: the engine's Setup is shared by runs of any name."""
        try:
            key = (tuple(self.setup.items()), tuple(run_layer.items()))
            hash(key)
        except TypeError:
            key = None
        found = self._setups.get(key) if key is not None else None
        if found is None:
            checked = run_setup(self.setup, run_layer)
            found = (checked, _engine_setup(self.engine, checked, "model", self.mode))
            if key is not None:
                if len(self._setups) >= 256:
                    self._setups.clear()
                self._setups[key] = found
        return found

    def run_log(self):
        """The numbers of the period log's lines of the run so far, one row
        per period played (the engine's LOG_NUMBER_COLUMNS), as Data.txt's
        text reads back; None before the first reset."""
        return None if self._run is None else self._run.log_numbers()

    def close(self):
        self._run = None


def batch(setup, decisions, *, subject: str = "model", mode: str = "BATCH", threads: int = 1, engine=None):
    """Open-loop runs at full speed: decisions shaped runs x periods x 4 (UI,
    UO, EI, EO) played by the engine's batch entry point with the interpreter's
    lock released. setup: one setup (keys or aliases, merged over the kit's
    default) for every run, or a list of one per run. Returns a dict of numpy
    arrays shaped runs x periods: amount (gallons, unrounded), bonus, total
    (NaN after a run's last period), and periods per run."""
    engine = engine if hasattr(engine, "run_batch") else find_engine(engine)
    check_word(subject, "subject")

    def one(s):
        return _engine_setup(engine, run_setup(s), subject, mode)

    if isinstance(setup, (list, tuple)):
        setups = [one(s) for s in setup]
    else:
        setups = one(setup)
    return engine.run_batch(setups, decisions, threads=threads)


__all__ = ["EngineEnv", "EngineNotFound", "LOG_NUMBER_COLUMNS", "PeriodInfo", "batch", "check_engine", "find_engine",
           "log_row"]
