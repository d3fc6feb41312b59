"""VectorEnv: many runs of the task in lock-step on the in-process engine,
with Gymnasium's conventions for vector environments, for closed-loop
models written with numpy over many simulated participants.

    env = wendrick.VectorEnv(10000, setup={"max_trial": 100, "in_delay": 3})
    obs, info = env.reset(seed=1)
    for _ in range(100):
        gap = obs["goal"] - obs["amount"]
        obs, reward, terminated, truncated, info = env.step(np.stack([np.maximum(gap, 0),
                                                                      np.maximum(-gap, 0)], axis=1))

Each run is bit for bit the engine's single run (and the program's) for the
same decisions. The steps hand numpy arrays to the engine's Vector and take
its arrays back; the kit adds little to a step.
"""

from __future__ import annotations

import numbers
from collections.abc import Mapping

from .engine_backend import _engine_setup, check_engine, find_engine
from .env import ACTION_ALIASES, ACTION_SPACE, OBSERVATION_SPACE, parse_reset_options
from .errors import WendrickError
from .link import STANDARD_PAYMENT, check_word
from .scenario import Scenario
from .setupfile import canonical, run_setup, setup_text

OBSERVATION_KEYS = tuple(OBSERVATION_SPACE)
ACTION_COLUMNS = ("UI", "UO", "EI", "EO")
AUTORESET_MODES = {True: "NextStep", "next_step": "NextStep", False: "Disabled", "disabled": "Disabled"}


def _numpy():
    import numpy

    return numpy


def _per_run(value, num_envs, what, is_one):
    """A value given for every run (is_one(value)) or a list of one per run."""
    if is_one(value):
        return [value] * num_envs
    if isinstance(value, (str, bytes)) or not hasattr(value, "__len__"):
        raise ValueError("%s must be one for every run or a list of one per run (%d), not %r"
                         % (what, num_envs, value))
    values = list(value)
    if len(values) != num_envs:
        raise ValueError("%s is a list of %d; give one for every run or one per run (%d)"
                         % (what, len(values), num_envs))
    return values


class VectorEnv:
    """num_envs runs of the task played in lock-step on the engine.

    num_envs    the number of runs
    setup       the setup of every run (setup keys or aliases, merged over
                the kit's default), or a list of one per run
    scenario    EI/EO per period (a Scenario, {"EI": [...], "EO": [...]} or a
                CSV path) for every run, or a list of one per run (None: none)
    name        the login name of every run, or a list of one per run
    mode        "BATCH" or "NONBATCH" (only recorded)
    autoreset   True (Gymnasium's next-step autoreset, the default): a run
                that ended in a step is started again at the next step, which
                ignores its action and returns its period 0 (reward 0, not
                terminated). False: an ended run stays ended until reset();
                its steps play nothing (reward 0, terminated again).
    threads     threads that play a step (1: the calling thread)
    engine      the wendrick_engine module, or the path of its file or folder
    backend     "engine" only: runs on programs are played by WendrickEnv
                and run_many

    reset(seed=None, options=None) -> (obs, info); step(actions) -> (obs,
    reward, terminated, truncated, info). obs is a dict of arrays, one
    element per run, with the keys of WendrickEnv's observation (period,
    goal, amount, env_inflow, env_outflow, user_inflow, user_outflow, as
    the state report gives them).
    """

    metadata = {"autoreset_mode": "NextStep", "render_modes": []}
    render_mode = None
    backend = "engine"
    single_observation_space = OBSERVATION_SPACE
    single_action_space = ACTION_SPACE

    def __init__(self, num_envs, setup=None, *, scenario=None, name="model", mode: str = "BATCH", autoreset=True,
                 threads: int = 1, engine=None, backend: str = "engine"):
        if backend != "engine":
            raise ValueError('VectorEnv plays on the engine only (backend="engine"), got backend=%r; runs on programs '
                             'are played by WendrickEnv and run_many' % (backend,))
        if isinstance(num_envs, bool) or not isinstance(num_envs, numbers.Integral) or num_envs < 1:
            raise ValueError("num_envs must be a whole number of runs, 1 or more, got %r" % (num_envs,))
        if mode not in ("BATCH", "NONBATCH"):
            raise ValueError('mode must be "BATCH" or "NONBATCH", got %r' % (mode,))
        if not isinstance(autoreset, (bool, str)) or autoreset not in AUTORESET_MODES:
            raise ValueError('autoreset must be True (next step), False or "next_step"/"disabled", got %r'
                             % (autoreset,))
        if isinstance(threads, bool) or not isinstance(threads, numbers.Integral) or not 1 <= threads <= 256:
            raise ValueError("threads must be a whole number in 1 .. 256, got %r" % (threads,))
        np = self._np = _numpy()
        self.engine = check_engine(engine if hasattr(engine, "Vector") else find_engine(engine), vector=True)
        self.num_envs = n = int(num_envs)
        self.mode = mode
        self.autoreset = AUTORESET_MODES[autoreset] == "NextStep"
        self.metadata = dict(self.metadata, autoreset_mode=AUTORESET_MODES[autoreset])
        self.observation_space = {k: dict(v, shape=(n,)) for k, v in OBSERVATION_SPACE.items()}
        self.observation_space["period"]["dtype"] = "int32"
        self.action_space = {"shape": [(n, 2), (n, 4)], "columns": ACTION_COLUMNS, "dtype": "float64",
                             "doc": "one row per run: UI, UO (the environment flows the scenario's, else 0) or "
                                    "UI, UO, EI, EO"}
        self._engine_setups = {}  # setup text -> the engine's Setup
        if (setup is None or isinstance(setup, Mapping)) and not isinstance(scenario, (list, tuple)):
            # One setup and scenario for every run: read once.
            layer = canonical(setup) if setup else {}
            checked = run_setup(layer)  # a bad setup is refused here
            text = setup_text(checked)
            self._vector = self.engine.Vector(self._engine_setup(checked, text), num_runs=n, threads=int(threads))
            self._layers = [layer] * n
            self._default_scenarios = [Scenario.of(scenario)] * n
            self._setups = [checked] * n
            self._lane_keys = [text] * n
            self._all_key = text  # the setup text of every run, when one
            self._uniform = True  # one setup and scenario: reset() reads one set of options for all runs
        else:
            self._per_run_setups(setup, scenario, threads)
        self._names = [check_word(s, "name") for s in _per_run(name, n, "name", lambda v: isinstance(v, str))]
        self._subjects = list(self._names)
        self._scenarios = [None] * n
        self._flows = None  # the scenarios' EI and EO per run and period
        self._next_period = None  # the period each run plays next (kept while there are scenarios)
        self._seeds = [None] * n
        self._ended = None  # runs that ended at the last step (started again at the next)
        self._false = np.zeros(n, dtype=bool)
        self._false.flags.writeable = False
        self._started = False

    def _per_run_setups(self, setup, scenario, threads):
        n = self.num_envs
        made = {}  # one layer for a setup given for many runs
        self._layers = []
        for s in _per_run(setup, n, "setup", lambda v: v is None or isinstance(v, Mapping)):
            if id(s) not in made:
                made[id(s)] = canonical(s) if s else {}
            self._layers.append(made[id(s)])
        made = {}  # one Scenario for a scenario given for many runs
        self._default_scenarios = []
        for s in _per_run(scenario, n, "scenario", lambda v: not isinstance(v, (list, tuple))):
            if id(s) not in made:
                made[id(s)] = Scenario.of(s)
            self._default_scenarios.append(made[id(s)])
        self._uniform = all(layer is self._layers[0] for layer in self._layers) and all(
            sc is self._default_scenarios[0] for sc in self._default_scenarios)
        checked = {}
        self._setups, self._lane_keys = [None] * n, [None] * n
        for lane, layer in enumerate(self._layers):
            if id(layer) not in checked:
                c = run_setup(layer)  # a bad setup is refused here
                checked[id(layer)] = (c, setup_text(c))
            self._setups[lane], self._lane_keys[lane] = checked[id(layer)]
        lane_setups = [self._engine_setup(c, text) for c, text in zip(self._setups, self._lane_keys)]
        shared = all(s is lane_setups[0] for s in lane_setups)
        self._all_key = self._lane_keys[0] if shared else None
        self._vector = self.engine.Vector(lane_setups[0] if shared else lane_setups, num_runs=n, threads=int(threads))

    # -- Gymnasium's API --

    def reset(self, seed=None, options=None):
        """Starts runs again: every run, or those options["reset_mask"] (a
        boolean array) names. options: one mapping for every run started or
        a list of one per run (None: none), each as WendrickEnv.reset's
        options (setup keys or aliases, "setup", "subject", "scenario" or
        "EI"/"EO"). seed: None, an int (run i keeps seed + i) or one per
        run; kept in info (the task has no randomness of its own). Returns
        (obs, info): info holds "seed", "subject", "setup" (the checked
        setup of each run) and "max_periods" (an array)."""
        if self._vector is None:
            raise WendrickError("this VectorEnv is closed")
        np = self._np
        n = self.num_envs
        mask = None
        if options is None or isinstance(options, Mapping):
            options = dict(options or {})
            if "reset_mask" in options:
                mask = np.asarray(options.pop("reset_mask"))
                if mask.dtype != bool or mask.shape != (n,):
                    raise ValueError("options[\"reset_mask\"] must be an array of %d truth values, one per run, "
                                     "got %r" % (n, mask))
            per_run = [options] * n
        elif isinstance(options, (str, bytes)) or not hasattr(options, "__len__"):
            raise ValueError("reset() options must be a mapping for every run or a list of one per run, not %r"
                             % (options,))
        else:
            per_run = list(options)
            if len(per_run) != n:
                raise ValueError("reset() options is a list of %d; give one mapping for every run or one per run (%d)"
                                 % (len(per_run), n))
            for i, o in enumerate(per_run):
                if o is not None and not isinstance(o, Mapping):
                    raise ValueError("reset() options of run %d must be a mapping or None, not %r" % (i, o))
        lanes = range(n) if mask is None else np.flatnonzero(mask).tolist()
        seeds = self._seed_list(seed, n)
        if mask is None and per_run[0] is per_run[-1] and self._uniform:
            # One setup, scenario and option for every run: read once.
            opts = per_run[0]
            run_layer, subject, scenario = parse_reset_options(opts, self._names[0], self._default_scenarios[0])
            checked = run_setup(self._layers[0], run_layer)
            text = setup_text(checked)
            setup = self._engine_setup(checked, text)
            if self._all_key != text:
                for lane in range(n):
                    if self._lane_keys[lane] != text:
                        self._vector.set_setup(lane, setup)
                self._lane_keys = [text] * n
                self._all_key = text
            self._setups = [checked] * n
            self._subjects = [subject] * n if "subject" in opts else list(self._names)
            self._scenarios = [scenario] * n
            self._seeds = list(seeds) if seeds is not None else [None] * n
        else:
            self._reset_runs(lanes, per_run, seeds)
        self._build_flows()
        obs = self._vector.reset(None if mask is None else mask)
        if self._flows is not None:
            self._next_period = obs["period"] + 1
        if self._ended is not None and mask is not None:
            self._ended = self._ended & ~mask
            if not self._ended.any():
                self._ended = None
        else:
            self._ended = None
        self._started = True
        return self._observation(obs), self._reset_info()

    def step(self, actions):
        """Plays one period of every run. actions: an array (num_envs, 2) of
        UI, UO (EI and EO then the run's scenario's, else 0) or (num_envs, 4)
        of UI, UO, EI, EO; or a mapping UI, UO[, EI, EO] of arrays. Returns
        (obs, reward, terminated, truncated, info): reward is each run's
        CurrentBonus, terminated marks runs that played their last period,
        truncated is all False; info holds "total_money" (each run's
        TotalBonus) and "refused" (a decision the program would refuse, its
        numbers carrying the stock past a double's range: that run stays
        where it was)."""
        if not self._started:
            raise WendrickError("no runs in progress: call reset() first")
        np = self._np
        a = actions
        if type(a) is not np.ndarray or a.dtype != np.float64 or a.ndim != 2:
            a = self._actions_array(actions)
        if self._flows is not None and a.shape[1] == 2:
            a = self._with_flows(a)
        out = self._vector.step(a)
        ended = self._ended
        done = out["done"]
        reward = out["bonus"]
        total = out["total"]
        if ended is not None:
            # Next-step autoreset: the runs that ended at the last step played
            # nothing now and start again.
            source = self._vector.reset(ended)
            done = done & ~ended
            total = np.where(ended, STANDARD_PAYMENT, total)
        else:
            source = out
        if self.autoreset and done.any():
            self._ended = done.copy()
        else:
            self._ended = None
        if self._flows is not None:
            self._next_period = source["period"] + 1
        info = {"total_money": total, "refused": out["refused"]}
        return self._observation(source), reward, done, self._false, info

    def close(self):
        self._vector = None
        self._started = False

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    # -- more --

    def log_numbers(self, out=None):
        """The numbers of each run's period log line of its last period
        played (columns: the engine's LOG_NUMBER_COLUMNS), as Data.txt's text
        reads back; NaN for a run that has played none. Written into `out`
        (num_envs x columns, float64) when given."""
        return self._vector.log_numbers(out)

    @property
    def subjects(self):
        """The login name of each run."""
        return list(self._subjects)

    @property
    def run_setups(self):
        """The checked setup of each run (None before the first reset)."""
        return [None if s is None else dict(s) for s in self._setups]

    # -- helpers --

    def _engine_setup(self, checked, text=None):
        text = setup_text(checked) if text is None else text
        found = self._engine_setups.get(text)
        if found is None:
            # The runs' login names are the kit's: the engine's setup is shared.
            found = self._engine_setups[text] = _engine_setup(self.engine, checked, "model", self.mode)
        return found

    @staticmethod
    def _seed_list(seed, n):
        if seed is None:
            return None
        if isinstance(seed, numbers.Integral) and not isinstance(seed, bool):
            return [int(seed) + i for i in range(n)]
        if isinstance(seed, (str, bytes)) or not hasattr(seed, "__len__") or len(seed) != n:
            raise ValueError("seed must be None, a whole number or a list of one per run (%d), not %r" % (n, seed))
        out = []
        for s in seed:
            if s is not None and (isinstance(s, bool) or not isinstance(s, numbers.Integral)):
                raise ValueError("seed must hold whole numbers (or None), got %r" % (s,))
            out.append(None if s is None else int(s))
        return out

    @staticmethod
    def _observation(source):
        return {k: source[k] for k in OBSERVATION_KEYS}

    def _reset_runs(self, lanes, per_run, seeds):
        """reset() for runs of their own options, setups or scenarios. Every
        run's options are read before any run is changed: an error leaves
        the runs as they were."""
        parsed = {}
        plan = []
        for lane in lanes:
            opts = per_run[lane]
            key = (id(opts), id(self._layers[lane]), id(self._default_scenarios[lane]))
            if key not in parsed:
                run_layer, subject, scenario = parse_reset_options(opts, self._names[lane],
                                                                   self._default_scenarios[lane])
                checked = run_setup(self._layers[lane], run_layer)
                parsed[key] = (checked, setup_text(checked), "subject" in (opts or {}) and subject, scenario)
            checked, text, subject, scenario = parsed[key]
            self._engine_setup(checked, text)
            plan.append((lane, checked, text, subject or self._names[lane], scenario))
        for lane, checked, text, subject, scenario in plan:
            if self._lane_keys[lane] != text:
                self._vector.set_setup(lane, self._engine_setups[text])
                self._lane_keys[lane] = text
                self._all_key = None
            self._setups[lane] = checked
            self._subjects[lane] = subject
            self._scenarios[lane] = scenario
            self._seeds[lane] = None if seeds is None else seeds[lane]

    def _reset_info(self):
        np = self._np
        copies = {}  # one copy of each setup, shared by the runs that play it
        for s in self._setups:
            if id(s) not in copies:
                copies[id(s)] = dict(s)
        return {"seed": list(self._seeds), "subject": list(self._subjects),
                "setup": [copies[id(s)] for s in self._setups],
                "max_periods": np.array([copies[id(s)]["MaxTrial"] for s in self._setups], dtype=np.int64),
                "backend": self.backend}

    def _build_flows(self):
        """The scenarios as two tables of EI and EO, one row per distinct
        scenario and one column per period (0 where a scenario has none,
        the value a flow left out takes)."""
        np = self._np
        if all(s is None for s in self._scenarios):
            self._flows = None
            return
        rows, row_of = [], {}
        lane_rows = np.empty(self.num_envs, dtype=np.intp)
        for lane, s in enumerate(self._scenarios):
            key = id(s)
            if key not in row_of:
                row_of[key] = len(rows)
                rows.append(s)
            lane_rows[lane] = row_of[key]
        width = max(len(s) if s is not None else 0 for s in rows) + 2
        tables = np.zeros((2, len(rows), width))
        for r, s in enumerate(rows):
            if s is None:
                continue
            for k, series in enumerate((s.ei, s.eo)):
                for t, value in enumerate(series or (), start=1):
                    if value is not None:
                        tables[k, r, t] = value
        self._flows = (tables, lane_rows if len(rows) > 1 else None, width)

    def _with_flows(self, a):
        np = self._np
        tables, lane_rows, width = self._flows
        column = np.minimum(self._next_period, width - 1)
        full = np.empty((self.num_envs, 4))
        full[:, :2] = a
        if lane_rows is None:
            full[:, 2] = tables[0, 0][column]
            full[:, 3] = tables[1, 0][column]
        else:
            full[:, 2] = tables[0][lane_rows, column]
            full[:, 3] = tables[1][lane_rows, column]
        return full

    def _actions_array(self, actions):
        """actions as a float64 array (num_envs, 2 or 4), or ValueError saying
        what is wrong with them."""
        np = self._np
        n = self.num_envs
        if isinstance(actions, Mapping):
            given = {}
            for key, value in actions.items():
                name = ACTION_ALIASES.get(key, key)
                if name not in ACTION_COLUMNS:
                    raise ValueError("actions as a mapping have the keys UI, UO, EI, EO, not %r" % (key,))
                if name in given:
                    raise ValueError("actions give %s twice" % name)
                given[name] = self._column(value, name)
            if "EI" in given or "EO" in given:
                if not ("EI" in given and "EO" in given):
                    raise ValueError("actions as a mapping give EI and EO together, or neither")
                names = ACTION_COLUMNS
            else:
                names = ACTION_COLUMNS[:2]
            zero = np.zeros(n)
            return np.stack([given.get(k, zero) for k in names], axis=1)
        if isinstance(actions, (str, bytes)):
            raise ValueError("actions must be an array of numbers shaped (%d, 2) or (%d, 4), not the text %r"
                             % (n, n, actions))
        try:
            a = np.asarray(actions)
        except (TypeError, ValueError) as e:
            raise ValueError("actions must be an array of numbers shaped (%d, 2) or (%d, 4): %s" % (n, n, e)) from None
        self._check_numbers(a, "actions")
        a = np.ascontiguousarray(a, dtype=np.float64)
        if a.ndim != 2 or a.shape[0] != n or a.shape[1] not in (2, 4):
            raise ValueError("actions must be shaped (%d, 2) for UI, UO or (%d, 4) for UI, UO, EI, EO; got %s"
                             % (n, n, a.shape))
        return a

    def _column(self, value, name):
        np = self._np
        a = np.asarray(value)
        self._check_numbers(a, "actions[%r]" % name)
        if a.ndim == 0:
            raise ValueError("actions[%r] must be an array of %d numbers, one per run, not the single number %r"
                             % (name, self.num_envs, value))
        a = np.ascontiguousarray(a, dtype=np.float64)
        if a.shape != (self.num_envs,):
            raise ValueError("actions[%r] must hold %d numbers, one per run; got shape %s"
                             % (name, self.num_envs, a.shape))
        return a

    @staticmethod
    def _check_numbers(a, what):
        kind = a.dtype.kind
        if kind in "iuf":
            return
        if kind == "O":
            for index, x in zip(_numpy().ndindex(a.shape), a.flat):
                if isinstance(x, (bool, str, bytes)) or x is None or not isinstance(x, numbers.Real):
                    raise ValueError("%s must be numbers; the element at %s is %r" % (what, index, x))
            return
        raise ValueError("%s must be numbers, got an array of %s" % (what, a.dtype))


__all__ = ["VectorEnv", "OBSERVATION_KEYS", "ACTION_COLUMNS"]
