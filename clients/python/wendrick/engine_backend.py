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
from .link import STANDARD_PAYMENT, check_word, number_text, parse_state
from .periodlog import CLOCK_COLUMNS, LOG_COLUMNS, parse_line
from .program import BUILD_TREES, _repo_roots
from .scenario import Scenario
from .setupfile import canonical, run_setup, setup_text

MODULE = "wendrick_engine"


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


def _log_row(fields) -> dict:
    """A log row as the kit reads it from Data.txt: the engine's 19 fields with
    empty clock columns (a run in process has no time of day)."""
    names = [c for c in LOG_COLUMNS if c not in CLOCK_COLUMNS]
    by_name = dict(zip(names, fields))
    return parse_line("\t".join(by_name.get(c, "") for c in LOG_COLUMNS))


def _period_outcome(p):
    """What the kit takes from one period the engine played: the report's
    text, the observation and the log row (None for both when the period was
    not played). The one place where the engine's period becomes the kit's
    numbers."""
    raw = p.state_text
    if not p.played:
        return raw, None, None
    return raw, parse_state(raw), _log_row(p.log_text)


def _engine_setup(engine, checked, subject, mode):
    """The engine's Setup from a checked setup: the very text the kit writes to
    Setup.txt, read by the programs' own reader."""
    try:
        return engine.Setup(setup_text(checked), subject=subject, version=mode)
    except engine.SetupError as e:
        raise SetupError("setup", dict(checked), str(e)) from None


class EngineEnv(_EnvironmentBasics):
    """The environment on the in-process engine; the API of WendrickEnv.

    name, mode, setup, scenario: as for WendrickEnv (mode only goes into the
    period log; the engine never waits). engine: the module, or the path of
    its file or folder (default: find_engine()). close() has nothing to stop.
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
        self.engine = engine if hasattr(engine, "Run") else find_engine(engine)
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
        self._obs = None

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

    def reset(self, seed=None, options=None):
        """Starts a new run; `options` as for WendrickEnv.reset (setup keys or
        aliases, subject, scenario or EI/EO). Returns (observation, info) of period 0."""
        run_layer, subject, scenario = parse_reset_options(options, self.name, self.scenario)
        checked = run_setup(self.setup, run_layer)
        self._run = self.engine.Run(_engine_setup(self.engine, checked, subject, self.mode))
        self._run_setup = checked
        self.max_periods = checked["MaxTrial"]
        self._run_scenario = scenario
        self._subject = subject
        self.seed = seed
        self.total_money = STANDARD_PAYMENT
        raw = self._run.state_text
        self._obs = parse_state(raw)
        return dict(self._obs), self._info(raw)

    def step(self, action):
        """Plays one period; returns (observation, reward, terminated,
        truncated, info) as WendrickEnv does, with the period's log row in
        info["log"] (its clock columns empty)."""
        if self._run is None:
            raise WendrickError("no run in progress: call reset() first")
        act = parse_action(action)
        period = self._obs["period"] + 1
        if self._run_scenario is not None:
            ei, eo = self._run_scenario.flows(period)
            if act["EI"] is None:
                act["EI"] = ei
            if act["EO"] is None:
                act["EO"] = eo
        # The numbers as the program reads them from the decision's text; a
        # flow not given is 0, as the program's series holds it.
        values = [float(number_text(act[k], k)) if act[k] is not None else 0.0 for k in ("UI", "UO", "EI", "EO")]
        try:
            p = self._run.step(*values)
        except ValueError as e:
            # The program answers such a decision with its bad-decision reply.
            raise WendrickProtocolError("the engine refused the decision %s: %s"
                                        % (dict(zip(("UI", "UO", "EI", "EO"), values)), e)) from None
        raw, obs, row = _period_outcome(p)
        if not p.played:
            info = self._info(raw)
            info["end_program"] = True
            return dict(self._obs), 0.0, True, False, info
        self._obs = obs
        info = self._info(raw)
        info["log"] = row
        self.total_money = row["TotalBonus"]
        info["total_money"] = self.total_money
        return dict(self._obs), row["CurrentBonus"], p.done, False, info

    def close(self):
        self._run = None

    def _info(self, raw: str) -> dict:
        return {"raw": raw, "total_money": self.total_money, "max_periods": self.max_periods,
                "reward_source": self.reward_source, "subject": self._subject, "seed": self.seed,
                "setup": dict(self._run_setup), "backend": self.backend}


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


__all__ = ["EngineEnv", "EngineNotFound", "batch", "find_engine"]
