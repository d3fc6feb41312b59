"""run_many: every condition x participant, each participant one whole run,
on worker processes of this machine or on a Dask cluster.

Errors come in two kinds. One that would recur on every run (a policy that
raises or returns no number, a program or engine that cannot be found or
run, a setup refused, a decision the program refuses) stops run_many at once
with RunFailed, saying where it happened. One that may pass (the program or a
worker process died, a time-out, a lost connection) is played again: the run
once more on a fresh program, every run of a dead local worker on a new one.
"""

from __future__ import annotations

import collections
import datetime
import hashlib
import json
import math
import numbers
import os
import platform
import re
import signal
import socket
import sys
import time
import traceback
from collections.abc import Mapping

from .engine_backend import LOG_NUMBER_COLUMNS
from .env import WendrickEnv, parse_action
from .errors import (ProgramExited, RunFailed, WendrickConnectionLost, WendrickError,
                     WendrickProtocolError, WendrickTimeout)
from .link import MAX_LOGIN_NAME_BYTES, STANDARD_PAYMENT
from .periodlog import CLOCK_COLUMNS, INT_COLUMNS, LOG_COLUMNS
from .program import Program, check_ports, env_port, exit_description, find_program, program_version
from .scenario import Scenario
from .setupfile import run_setup

RUN_KEYS = ("run_id", "condition", "participant", "seed")
# The columns of the run table after the run's keys and the parameters.
RUN_COLUMNS = ("completed", "ended", "periods", "final_total", "attempts", "first_error", "worker",
               "program_version")
_CONDITION_KEYS = ("name", "params", "setup", "scenario", "EI", "EO")
# A run is played at most this often (a first try and one more).
MAX_ATTEMPTS = 2
_PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__))


# -- seeds --

def run_seed(condition, participant, base_seed: int = 0) -> int:
    """The seed of one run in the "condition" scheme: a stable hash
    (SHA-256) of the base seed, the condition's name and the participant, as a
    number in 0 .. 2**32 - 1. Every condition has noise of its own; renaming
    a condition changes it."""
    text = json.dumps([int(base_seed), str(condition), str(participant)])
    return int.from_bytes(hashlib.sha256(text.encode("utf-8")).digest()[:4], "big")


def participant_seed(index: int, base_seed: int = 0) -> int:
    """The seed of one run in the "participant" scheme (run_many's default):
    a stable hash (SHA-256) of the base seed and the participant's index (its
    place in `participants`, from 1), as a number in 0 .. 2**32 - 1. It does
    not depend on the condition, so every condition (every parameter set of a
    fit) plays its participants on the same random numbers."""
    text = json.dumps(["participant", int(base_seed), int(index)])
    return int.from_bytes(hashlib.sha256(text.encode("utf-8")).digest()[:4], "big")


def _seed_function(seeds):
    if seeds == "participant":
        return lambda condition, participant, index, base: participant_seed(index, base)
    if seeds == "condition":
        return lambda condition, participant, index, base: run_seed(condition, participant, base)
    if callable(seeds):
        return seeds
    raise ValueError('seeds must be "participant", "condition" or a function (condition, participant, index, '
                     'base_seed) -> int, got %r' % (seeds,))


def _subject(condition, participant) -> str:
    # The login name: one word of printable ASCII, at most the 255 bytes a
    # login name may have.
    return re.sub(r"[^A-Za-z0-9_.\-]", "_", "%s-%s" % (condition, participant))[:MAX_LOGIN_NAME_BYTES]


# -- the arguments --

def _whole(value, what: str) -> int:
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise ValueError("%s must be a whole number, got %r" % (what, value))
    return int(value)


def _conditions(conditions) -> list:
    if isinstance(conditions, (str, bytes)):
        raise ValueError("conditions must be a list of dicts or a dict name -> dict, not the text %r" % (conditions,))
    if isinstance(conditions, Mapping):
        items = []
        for name, c in conditions.items():
            c = dict(c or {})
            if "name" in c and c["name"] != name:
                raise ValueError("condition %r carries the name %r" % (name, c["name"]))
            c["name"] = name
            items.append(c)
    else:
        items = []
        for i, c in enumerate(conditions):
            if not isinstance(c, Mapping):
                raise ValueError("condition %d must be a dict with %s, not %r" % (i, ", ".join(_CONDITION_KEYS), c))
            items.append(dict(c))
    out, names = [], set()
    for i, c in enumerate(items):
        unknown = set(c) - set(_CONDITION_KEYS)
        if unknown:
            raise ValueError("condition %d has the keys %s; a condition takes %s"
                             % (i, ", ".join(sorted(map(str, unknown))), ", ".join(_CONDITION_KEYS)))
        name = str(c.get("name", "c%d" % i))
        if name in names:
            raise ValueError("two conditions are named %r" % name)
        names.add(name)
        params = dict(c.get("params") or {})
        clash = set(params) & (set(RUN_KEYS) | set(RUN_COLUMNS) | set(LOG_COLUMNS))
        if clash:
            raise ValueError("condition %r: parameter names %s are column names of the tables"
                             % (name, ", ".join(sorted(clash))))
        setup = run_setup(c.get("setup") or {})  # a bad setup is refused before any run
        if "scenario" in c and ("EI" in c or "EO" in c):
            raise ValueError("condition %r: give a scenario or EI/EO, not both" % name)
        try:
            scenario = Scenario.of(c["scenario"]) if "scenario" in c else (
                Scenario(c.get("EI"), c.get("EO")) if ("EI" in c or "EO" in c) else None)
        except WendrickError as e:
            raise WendrickError("condition %r: %s" % (name, e)) from None
        out.append({"name": name, "params": params, "setup": setup, "scenario": scenario})
    if not out:
        raise ValueError("no conditions given")
    return out


def _participants(participants) -> list:
    if isinstance(participants, (str, bytes)):
        raise ValueError("participants must be their number or a list of ids, not the text %r (for one participant "
                         "with that id give [%r])" % (participants, participants))
    if isinstance(participants, numbers.Number):
        n = _whole(participants, "participants")
        if n < 1:
            raise ValueError("participants must be at least 1, got %d" % n)
        return list(range(1, n + 1))
    try:
        given = list(participants)
    except TypeError:
        raise ValueError("participants must be their number or a list of ids, not %r" % (participants,)) from None
    out = []
    for p in given:
        if isinstance(p, numbers.Integral) and not isinstance(p, bool):
            p = int(p)  # numpy's integers too
        elif not isinstance(p, str):
            raise ValueError("participant ids must be whole numbers or texts, got %r" % (p,))
        out.append(p)
    if len(set(map(str, out))) != len(out):
        raise ValueError("participant ids must be distinct")
    if not out:
        raise ValueError("no participants given")
    return out


def vectorised(policy_factory):
    """Marks a policy factory as vectorised: run_many(..., backend="engine")
    then plays each condition's participants as the runs of one VectorEnv.

        @wendrick.vectorised
        def make_policy(params, seeds):       # seeds: a numpy array, one per run
            def policy(obs, info):            # obs: a dict of arrays, one element per run
                gap = obs["goal"] - obs["amount"]
                return np.stack([np.maximum(gap, 0), np.maximum(-gap, 0)], axis=1)
            return policy

    The policy returns an array (runs, 2) of UI, UO or (runs, 4) of UI, UO,
    EI, EO (or a mapping UI, UO[, EI, EO] of arrays); policy.act(obs, info)
    is called instead when it exists, and policy.observe(obs, reward, info)
    after each period. Returns the factory (a class may set `vectorised =
    True` instead)."""
    if not callable(policy_factory):
        raise TypeError("vectorised() marks a policy factory, a callable, not %r" % (policy_factory,))
    policy_factory.vectorised = True
    return policy_factory


def is_vectorised(policy_factory) -> bool:
    return getattr(policy_factory, "vectorised", False) is True


def _act(policy, obs, info):
    if hasattr(policy, "act"):
        return policy.act(obs, info)
    return policy(obs, info)


# -- errors: which recur and which may pass --

class _Fatal(Exception):
    """An error that would recur on every run: run_many stops. `lane`: the
    run of a vector it belongs to (None: the vector's first)."""

    def __init__(self, error: Exception, period=None, trace: str = "", lane=None):
        super().__init__(str(error))
        self.text = "%s: %s" % (type(error).__name__, error)
        self.error_type = type(error).__name__
        self.period = period
        self.trace = trace
        self.lane = lane


def _lane_named(message: str, lanes: int):
    """The run of a vector an error message of the engine or of VectorEnv
    names ("... of run 3 ...", "the element at (3, 0) ..."), or None."""
    found = re.search(r"of run (\d+)|element at \((\d+)", message)
    if found is None:
        return None
    lane = int(found.group(1) or found.group(2))
    return lane if lane < lanes else None


def _policy_trace(error) -> str:
    """The traceback of an error raised in a policy, without the kit's frames."""
    frames = [f for f in traceback.extract_tb(error.__traceback__)
              if not os.path.abspath(f.filename).startswith(_PACKAGE_DIR + os.sep)]
    lines = traceback.format_list(frames) + traceback.format_exception_only(type(error), error)
    return "Traceback (the policy's frames):\n" + "".join(lines)


def _passes(error) -> bool:
    """True for an error that may not recur on the next try."""
    if isinstance(error, ProgramExited):
        # The program refuses a setup at the login with "Configuration failed".
        return "Configuration failed" not in (error.stderr or "") and "Configuration failed" not in str(error)
    if isinstance(error, WendrickProtocolError):
        return "refused the decision" not in str(error) and "refused the login" not in str(error)
    return isinstance(error, (WendrickConnectionLost, WendrickTimeout))


# -- the periods of a run --

# The place of TotalBonus among the engine's numbers of a log line.
_TOTAL_AT = LOG_NUMBER_COLUMNS.index("TotalBonus")


class _Periods:
    """The periods of one attempt at a run, as it goes: the rows read from a
    program's period log, or the engine's run, whose numbers are taken when
    the attempt ends."""

    def __init__(self):
        self.rows = []
        self.env = None
        self.subject = ""
        self.version = ""

    def table(self):
        """The rows (a list of dicts), or the engine's numbers as a block
        {"numbers": array periods x LOG_NUMBER_COLUMNS, "subject", "version"}."""
        if self.env is None:
            return self.rows
        return {"numbers": self.env.run_log(), "subject": self.subject, "version": self.version}


def _count(periods) -> int:
    return len(periods["numbers"]) if isinstance(periods, dict) else len(periods)


def _final_total(periods):
    if not _count(periods):
        return math.nan
    if isinstance(periods, dict):
        return float(periods["numbers"][-1, _TOTAL_AT])
    return periods[-1]["TotalBonus"]


# -- one runner: plays runs, one after the other, in one process --

class _Runner:
    """Plays runs on one program of its own (or the engine), started at the
    first run and reused; a run whose error may pass is played once more on a
    fresh program."""

    def __init__(self, policy_factory, program_options: dict, mode: str):
        self.policy_factory = policy_factory
        self.vectorised = is_vectorised(policy_factory)
        self.program_options = dict(program_options)
        # "engine": the runs are played in process, with no program.
        self.backend = self.program_options.pop("backend", "program")
        self.engine = self.program_options.pop("engine", None)
        self.mode = mode
        self.program = None
        self.env = None
        self.version = ""
        self.where = "%s:%d" % (socket.gethostname(), os.getpid())
        self.period = 0

    def _start_program(self, restart: bool):
        try:
            if restart:
                self.program.restart()
            else:
                self.program = Program(**self.program_options)
        except ProgramExited as e:
            if e.returncode is None:
                raise  # did not listen in time: may pass
            raise _Fatal(e) from None  # it cannot start here

    def _ready_env(self):
        if self.backend == "engine":
            if self.env is None:
                from .engine_backend import EngineEnv

                self.env = EngineEnv(mode=self.mode, name="run", engine=self.engine)
                self.version = str(getattr(self.env.engine, "__version__", "unknown"))
            return self.env
        if self.program is None:
            self._start_program(restart=False)
            self.version = program_version(self.program.binary)
        elif not self.program.alive:
            self._start_program(restart=True)
            if self.env is not None:
                self.env.close()
                self.env = None
        if self.env is None:
            self.env = WendrickEnv(program=self.program, mode=self.mode, name="run")
        return self.env

    def _fresh(self):
        if self.env is not None:
            self.env.close()
            self.env = None
        if self.program is not None:
            self._start_program(restart=True)

    def play(self, job: dict) -> dict:
        """One run: its result (run row, period rows, and "fatal" when an
        error that recurs stopped it). A job may carry the attempts and errors
        of earlier tries (a worker that died)."""
        errors = list(job.get("errors", ()))
        attempt = job.get("attempts", 0)
        while True:
            attempt += 1
            record = _Periods()
            self.period = 0
            try:
                if self.backend == "engine":
                    self._play_on_engine(job, record)
                else:
                    self._play_once(job, record)
                return self._result(job, record, attempt, None, errors)
            except _Fatal as f:
                return self._fatal(job, record, attempt, errors, f)
            except Exception as e:  # noqa: BLE001 - every failure is reported, or stops run_many
                if not _passes(e):
                    return self._fatal(job, record, attempt, errors, _Fatal(e, self.period))
                errors.append("%s: %s" % (type(e).__name__, e))
                if attempt >= MAX_ATTEMPTS:
                    return self._result(job, record, attempt, errors[-1], errors)
                try:
                    self._fresh()
                except _Fatal as f:
                    return self._fatal(job, record, attempt, errors, f)
                except Exception as e2:  # noqa: BLE001
                    errors.append("%s: %s" % (type(e2).__name__, e2))
                    if not _passes(e2):
                        return self._fatal(job, record, attempt, errors, _Fatal(e2, self.period))
                    return self._result(job, record, attempt, errors[-1], errors)

    def play_unit(self, unit) -> list:
        """The results of a unit of work: one run, or the runs of a vector."""
        if self.vectorised:
            return self.play_vector(unit)
        return [self.play(job) for job in unit]

    def _start_run(self, env, job):
        """The run's policy, made from its parameters and seed, and the
        environment reset for the run: (policy, obs, info)."""
        try:
            policy = self.policy_factory(dict(job["params"]), job["seed"])
        except Exception as e:  # noqa: BLE001 - the policy's own error
            raise _Fatal(e, 0, _policy_trace(e)) from None
        obs, info = env.reset(seed=job["seed"], options={"setup": job["setup"], "subject": job["subject"],
                                                          "scenario": job["scenario"]})
        return policy, obs, info

    def _play_on_engine(self, job, record):
        """One run on the engine: the policy's actions go straight to the
        engine; the period rows are made from its numbers at the end."""
        env = self._ready_env()
        policy, obs, info = self._start_run(env, job)
        record.env, record.subject, record.version = env, job["subject"], self.mode
        act = policy.act if hasattr(policy, "act") else policy
        observe = getattr(policy, "observe", None)
        step = env.step
        for period in range(1, job["setup"]["MaxTrial"] + 1):
            self.period = period
            try:
                action = act(obs, info)
            except Exception as e:  # noqa: BLE001 - the policy's own error
                raise _Fatal(e, period, _policy_trace(e)) from None
            try:
                obs, reward, terminated, truncated, info = step(action)
            except ValueError as e:
                raise _Fatal(ValueError("the policy returned %r: %s" % (action, e)), period) from None
            if observe is not None:
                try:
                    observe(obs, reward, info)
                except Exception as e:  # noqa: BLE001 - the policy's own error
                    raise _Fatal(e, period, _policy_trace(e)) from None
            if terminated:
                break

    def play_vector(self, jobs) -> list:
        """The runs of one condition as the runs of one VectorEnv: a result
        per run, or only the result of the run at fault when an error stops
        run_many."""
        import numpy as np

        from .vector import VectorEnv

        first = jobs[0]
        attempt = max(job.get("attempts", 0) for job in jobs) + 1
        errors = [list(job.get("errors", ())) for job in jobs]
        periods = first["setup"]["MaxTrial"]
        numbers = np.full((periods, len(jobs), len(LOG_NUMBER_COLUMNS)), np.nan)
        played = 0
        self.period = 0

        def block(lane):
            return {"numbers": np.ascontiguousarray(numbers[:played, lane, :]), "subject": jobs[lane]["subject"],
                    "version": self.mode}

        try:
            try:
                env = VectorEnv(len(jobs), setup=first["setup"], scenario=first["scenario"],
                                name=[job["subject"] for job in jobs], mode=self.mode, autoreset=False,
                                engine=self.engine)
            except Exception as e:  # noqa: BLE001 - no engine, a setup refused: the same on every try
                raise _Fatal(e, 0) from None
            self.version = str(getattr(env.engine, "__version__", "unknown"))
            seeds = np.array([job["seed"] for job in jobs], dtype=np.int64)
            try:
                policy = self.policy_factory(dict(first["params"]), seeds)
            except Exception as e:  # noqa: BLE001 - the policy's own error
                raise _Fatal(e, 0, _policy_trace(e)) from None
            obs, _ = env.reset(seed=[job["seed"] for job in jobs])
            base = {"condition": first["condition"], "params": dict(first["params"]), "seeds": seeds,
                    "participants": [job["participant"] for job in jobs],
                    "subjects": [job["subject"] for job in jobs], "setup": dict(first["setup"]),
                    "max_periods": periods, "backend": "engine"}
            info = dict(base, total_money=np.full(len(jobs), STANDARD_PAYMENT))
            act = policy.act if hasattr(policy, "act") else policy
            observe = getattr(policy, "observe", None)
            for t in range(periods):
                self.period = t + 1
                try:
                    actions = act(obs, info)
                except Exception as e:  # noqa: BLE001 - the policy's own error
                    raise _Fatal(e, t + 1, _policy_trace(e)) from None
                try:
                    obs, reward, terminated, _, step_info = env.step(actions)
                except ValueError as e:
                    lane = _lane_named(str(e), len(jobs))
                    who = " (participant %r)" % (jobs[lane]["participant"],) if lane is not None else ""
                    raise _Fatal(ValueError("the policy's actions%s: %s" % (who, e)), t + 1, lane=lane) from None
                if step_info["refused"].any():
                    lane = int(np.flatnonzero(step_info["refused"])[0])
                    raise _Fatal(WendrickProtocolError(
                        "the engine refused the decision %s of run %d (participant %r): its numbers would carry "
                        "the stock or a total past the range of a double (the program's bad-decision reply)"
                        % (np.asarray(actions)[lane].tolist() if np.ndim(actions) == 2 else "", lane,
                           jobs[lane]["participant"])), t + 1, lane=lane)
                env.log_numbers(out=numbers[t])
                played = t + 1
                info = dict(base, total_money=step_info["total_money"])
                if observe is not None:
                    try:
                        observe(obs, reward, info)
                    except Exception as e:  # noqa: BLE001 - the policy's own error
                        raise _Fatal(e, t + 1, _policy_trace(e)) from None
                if terminated.all():
                    break
        except _Fatal as f:
            lane = f.lane or 0
            return [self._fatal(jobs[lane], block(lane), attempt, errors[lane], f)]
        except Exception as e:  # noqa: BLE001 - in process nothing passes by itself: it would recur
            return [self._fatal(jobs[0], block(0), attempt, errors[0], _Fatal(e, self.period))]
        return [self._result(job, block(lane), attempt, None, errors[lane]) for lane, job in enumerate(jobs)]

    def _play_once(self, job, record):
        rows = record.rows
        env = self._ready_env()
        policy, obs, info = self._start_run(env, job)
        periods = job["setup"]["MaxTrial"]
        for _ in range(periods):
            self.period = obs["period"] + 1
            try:
                action = _act(policy, obs, info)
            except Exception as e:  # noqa: BLE001 - the policy's own error
                raise _Fatal(e, self.period, _policy_trace(e)) from None
            try:
                action = parse_action(action)
            except ValueError as e:
                raise _Fatal(ValueError("the policy returned %r: %s" % (action, e)), self.period) from None
            obs, reward, terminated, truncated, info = env.step(action)
            if truncated:
                raise WendrickConnectionLost("the run was cut off in period %d: %s"
                                             % (self.period, info.get("reason", "")))
            row = {"run_id": job["run_id"], "condition": job["condition"], "participant": job["participant"],
                   "seed": job["seed"]}
            row.update(job["params"])
            row.update(info["log"])
            rows.append(row)
            if hasattr(policy, "observe"):
                try:
                    policy.observe(obs, reward, info)
                except Exception as e:  # noqa: BLE001 - the policy's own error
                    raise _Fatal(e, self.period, _policy_trace(e)) from None
            if terminated:
                break

    def _result(self, job, periods, attempts, error, errors):
        if isinstance(periods, _Periods):
            periods = periods.table()
        count = _count(periods)
        run = {"run_id": job["run_id"], "condition": job["condition"], "participant": job["participant"],
               "seed": job["seed"]}
        run.update(job["params"])
        completed = error is None and count == job["setup"]["MaxTrial"]
        if error is None and not completed:
            error = "the run ended after %d of %d periods" % (count, job["setup"]["MaxTrial"])
        run.update({"completed": completed, "ended": "completed" if completed else error,
                    "periods": count, "final_total": _final_total(periods),
                    "attempts": attempts, "first_error": errors[0] if errors else "", "worker": self.where,
                    "program_version": self.version})
        return {"run": run, "periods": periods}

    def _fatal(self, job, periods, attempts, errors, fatal):
        result = self._result(job, periods, attempts, fatal.text, errors + [fatal.text])
        result["fatal"] = {"error": fatal.text, "error_type": fatal.error_type, "traceback": fatal.trace,
                           "period": fatal.period if fatal.period is not None else self.period,
                           "worker": self.where}
        return result

    def close(self):
        if self.env is not None:
            self.env.close()
            self.env = None
        if self.program is not None:
            self.program.stop()
            self.program = None


def _lost(job, error, attempts):
    """The result of a run whose worker died before it reported, too often."""
    run = {"run_id": job["run_id"], "condition": job["condition"], "participant": job["participant"],
           "seed": job["seed"]}
    run.update(job["params"])
    errors = list(job.get("errors", ())) or [error]
    run.update({"completed": False, "ended": error, "periods": 0, "final_total": math.nan, "attempts": attempts,
                "first_error": errors[0], "worker": "", "program_version": ""})
    return {"run": run, "periods": []}


# -- local worker processes: each plays the chunks of runs it is sent --

def _stop_on_term(signum, frame):
    raise SystemExit(128 + signum)  # through the finally below: the program is stopped


def _worker_main(conn, policy_factory, program_options, mode):
    signal.signal(signal.SIGTERM, _stop_on_term)
    signal.signal(signal.SIGINT, signal.SIG_IGN)  # Ctrl-C is the parent's to handle
    runner = _Runner(policy_factory, program_options, mode)
    try:
        while True:
            chunk = conn.recv()
            if chunk is None:
                break
            for unit in chunk:
                results = runner.play_unit(unit)
                conn.send(("results", results))
                if any("fatal" in r for r in results):
                    break
            conn.send(("idle", None))
    except (EOFError, OSError):
        pass  # the parent is gone
    finally:
        runner.close()


class _Worker:
    def __init__(self, context, policy_factory, program_options, mode):
        self.conn, child = context.Pipe()
        self.process = context.Process(target=_worker_main, args=(child, policy_factory, program_options, mode),
                                       daemon=True)
        self.process.start()
        child.close()
        self.chunk = collections.deque()  # units sent and not yet reported, in the order played
        self.busy = False


def _run_local(n, units, policy_factory, program_options, mode, sink, chunk_size):
    """Plays the units (lists of runs: one run, or the runs of a vector) on n
    worker processes. sink(result) takes each result and raises to stop. A
    worker that dies is replaced: the unit it was playing is played again (it
    counts as an attempt of each of its runs), the units it had not begun are
    given to another worker."""
    import multiprocessing
    from multiprocessing.connection import wait

    context = multiprocessing.get_context()
    size = chunk_size or max(1, min(16, len(units) // (n * 4)))
    pending = collections.deque(units)
    workers = []

    def dispatch(w):
        chunk = [pending.popleft() for _ in range(min(size, len(pending)))]
        w.chunk.extend(chunk)
        w.busy = True
        try:
            w.conn.send(chunk)
        except OSError:
            pass  # it died: its sentinel says so below, and the chunk is played again

    try:
        while True:
            for w in workers:
                if not w.busy and pending:
                    dispatch(w)
            while pending and len(workers) < n:
                w = _Worker(context, policy_factory, program_options, mode)
                workers.append(w)
                dispatch(w)
            busy = [w for w in workers if w.busy]
            if not busy:
                return
            ready = wait([w.conn for w in busy] + [w.process.sentinel for w in busy])
            for w in busy:
                if w.conn in ready or w.process.sentinel in ready:
                    if _serve(w, sink):
                        continue
                    # The worker died: replay what it had not reported.
                    workers.remove(w)
                    w.conn.close()
                    w.process.join()
                    why = "the worker process %d ended (%s)" % (w.process.pid, exit_description(w.process.exitcode))
                    if w.chunk:
                        unit = [dict(job, attempts=job.get("attempts", 0) + 1,
                                     errors=list(job.get("errors", ())) + [why]) for job in w.chunk.popleft()]
                        pending.extendleft(reversed(w.chunk))  # not begun: played as if new
                        w.chunk.clear()
                        if unit[0]["attempts"] >= MAX_ATTEMPTS:
                            for job in unit:
                                sink(_lost(job, why, job["attempts"]))
                        else:
                            pending.appendleft(unit)
    finally:
        _stop_workers(workers)


def _serve(w, sink) -> bool:
    """Takes every message the worker has sent; False when it has died."""
    try:
        while w.conn.poll():
            kind, results = w.conn.recv()
            if kind == "idle":
                w.busy = False
                w.chunk.clear()
            else:
                w.chunk.popleft()
                for result in results:
                    sink(result)
    except (EOFError, OSError):
        return False
    return w.process.is_alive()


def _stop_workers(workers):
    """Ends the workers: idle ones leave when told, busy ones on SIGTERM,
    each stopping its program; one that does not within 10 s is killed."""
    for w in workers:
        try:
            if w.busy:
                w.process.terminate()
            else:
                w.conn.send(None)
        except (OSError, ValueError):
            pass
    deadline = time.monotonic() + 10.0
    for w in workers:
        w.process.join(max(0.0, deadline - time.monotonic()))
        if w.process.is_alive():
            w.process.kill()
            w.process.join()
        w.conn.close()


# -- Dask: each task plays a chunk of runs on a program it starts and stops --

def _play_chunk(units, policy_factory, program_options, mode):
    runner = _Runner(policy_factory, program_options, mode)
    results = []
    try:
        for unit in units:
            results += runner.play_unit(unit)
            if any("fatal" in r for r in results):
                break
        return results
    finally:
        runner.close()


def _run_dask(client, units, policy_factory, program_options, mode, sink, chunk_size):
    import distributed

    threads = max(1, sum(client.nthreads().values()))
    size = chunk_size or max(1, math.ceil(len(units) / (threads * 2)))
    chunks = [units[i:i + size] for i in range(0, len(units), size)]
    futures = {}
    for chunk in chunks:
        f = client.submit(_play_chunk, chunk, policy_factory, program_options, mode, pure=False)
        futures[f] = chunk
    try:
        for f in distributed.as_completed(list(futures)):
            try:
                results = f.result()
            except distributed.KilledWorker as e:
                # Dask played the chunk on other workers already and they died too.
                results = [_lost(job, "the Dask workers playing it died: %s" % e, MAX_ATTEMPTS)
                           for unit in futures[f] for job in unit]
            except Exception as e:  # noqa: BLE001 - the task could not run at all (e.g. no kit on the worker)
                text = "%s: %s" % (type(e).__name__, e)
                result = _lost(futures[f][0][0], text, 1)
                result["fatal"] = {"error": text, "error_type": type(e).__name__, "traceback": "", "period": 0,
                                   "worker": "a Dask worker"}
                results = [result]
            for r in results:
                sink(r)
    finally:
        for f in futures:
            f.cancel()


class _Progress:
    def __init__(self, total, enabled):
        self.total, self.done, self.failed = total, 0, 0
        self.bar = None
        self.enabled = enabled
        self._last = 0.0
        if enabled:
            try:
                from tqdm import tqdm

                self.bar = tqdm(total=total, unit="run", desc="runs", file=sys.stderr)
            except ImportError:
                self.bar = None

    def update(self, results):
        for r in results:
            self.done += 1
            self.failed += 0 if r["run"]["completed"] else 1
        if not self.enabled:
            return
        if self.bar is not None:
            self.bar.update(len(results))
            if self.failed:
                self.bar.set_postfix(failed=self.failed)
        elif time.monotonic() - self._last > 0.5 or self.done == self.total:
            self._last = time.monotonic()
            sys.stderr.write("\rruns %d/%d%s" % (self.done, self.total,
                                                 ", %d failed" % self.failed if self.failed else ""))
            sys.stderr.flush()

    def close(self):
        if not self.enabled:
            return
        if self.bar is not None:
            self.bar.close()
        else:
            sys.stderr.write("\n")


def _json_default(value):
    if hasattr(value, "item"):
        return value.item()  # numpy's numbers
    if hasattr(value, "tolist"):
        return value.tolist()
    return str(value)


def plain(value):
    """A copy of metadata made of JSON's types only (numpy's numbers made
    plain, anything else unknown as text)."""
    return json.loads(json.dumps(value, default=_json_default))


class Table(list):
    """A table as a list of dicts (run_many(..., as_frame=False)), with
    `columns` and the run's metadata in `attrs`, as a DataFrame has them."""

    def __init__(self, rows=(), columns=(), attrs=None):
        super().__init__(rows)
        self.columns = list(columns)
        self.attrs = dict(attrs or {})


def _scenario_record(scenario):
    if scenario is None:
        return None
    return {"EI": scenario.ei, "EO": scenario.eo, "source": scenario.source}


def run_many(policy_factory, conditions, participants=10, workers=None, scheduler=None, progress=True, *,
             base_seed: int = 0, seeds="participant", binary=None, edition: str = "wendrick4", mode: str = "BATCH",
             as_frame=None, chunk_size=None, backend: str = "program", partial: bool = False, ports=None,
             engine=None):
    """Plays every condition x participant, each participant one whole run.

    policy_factory(params, seed) -> policy: builds the model of one run from
        the condition's parameters (a dict) and the run's seed. The policy is
        called policy(observation, info) -> action (or policy.act(...)) once
        per period; policy.observe(observation, reward, info), when it exists,
        after each period. It must be picklable (a module-level function or
        class) for worker processes and Dask.
        A factory marked vectorised (see vectorised(); backend="engine" only)
        is called factory(params, seeds) once per condition, seeds a numpy
        array of its runs' seeds, and its policy plays all of them in
        lock-step as the runs of one VectorEnv: policy(obs, info) -> actions,
        obs a dict of arrays (one element per run), actions an array (runs,
        2) of UI, UO or (runs, 4) of UI, UO, EI, EO; info holds condition,
        params, seeds, participants, subjects, setup, max_periods and
        total_money (an array). A run's noise drawn from a generator of its
        own seed (e.g. [numpy.random.default_rng(s) for s in seeds]) does not
        depend on how the runs are grouped (chunk_size).
    conditions: a list of dicts (or a dict name -> dict) with the keys
        name, params (the model's parameters), setup (setup keys or aliases of
        every run of the condition), and the environment flows per period as
        scenario (Scenario, CSV path, {"EI": [...], "EO": [...]}) or EI/EO lists.
    participants: their number (ids 1..n) or a list of ids.
    workers: local worker processes (default: the number of cores); each starts
        one program and plays its runs on it. 1 plays in this process.
    scheduler: "tcp://host:port" or a distributed.Client: the runs go to that
        Dask cluster in chunks; each task starts a program on its worker.
    progress: a progress bar over runs on stderr (tqdm when installed).
    base_seed: mixed into every run's seed.
    seeds: "participant" (the default): a run's seed depends on the base seed
        and the participant's place in `participants` only (participant_seed),
        so all conditions share their random numbers; "condition": on the
        condition's name too (run_seed); or a function (condition, participant,
        index, base_seed) -> int.
    binary, edition: the program to start (default: found on each worker, see
        find_program()).
    backend: "program" plays every run on a real program over the model link;
        "engine" plays it in process on the programs' own engine
        (engine_backend.EngineEnv), giving the same rows apart from the clock
        columns (Date, StartTime, EndTime), which stay empty.
    engine: the wendrick_engine module's file or folder for backend="engine"
        (default: found on each worker, see find_engine()).
    ports: (lo, hi): the programs listen on free ports of this range. Without
        it, $WENDRICK_LINK_PORT, when set, is the first port of the range.
    partial: False (the default): the period table holds the runs that
        completed only; True: also the periods of runs that failed.
    chunk_size: runs sent to a worker at a time; with a vectorised policy,
        the most runs of one vector (default: a condition's runs).

    Returns (periods, runs): one row per period (run_id, condition,
    participant, seed, the parameters, the 22 Data.txt columns) and one row
    per run (run_id, condition, participant, seed, the parameters, completed,
    ended, periods, final_total, attempts, first_error, worker,
    program_version), both sorted by run_id, as pandas DataFrames when pandas
    is installed (as_frame=None or True), else Tables (lists of dicts). Both
    carry attrs["wendrick"]: the kit's and the program's or engine's version,
    the conditions (parameters, setups, scenarios), participants, base seed
    and seed scheme (save_results keeps them).

    An error that would recur on every run (a policy that raises or returns
    no number, a program or engine that cannot be found or run, a setup or
    decision refused) stops run_many at once with RunFailed, which says where
    (condition, participant, period) and carries the tables of the runs done.
    An error that may pass (the program or a worker died, a time-out) is
    played again: a run at most twice; when it fails again the run table says
    how it ended. Seeds, and therefore the tables apart from times and the
    worker column, do not depend on the number of workers or the order in
    which runs finish."""
    played = _play_runs(policy_factory, conditions, participants, workers, scheduler, progress, base_seed=base_seed,
                        seeds=seeds, binary=binary, edition=edition, mode=mode, as_frame=as_frame,
                        chunk_size=chunk_size, backend=backend, partial=partial, ports=ports, engine=engine)
    return _tables(played.results, as_frame, played.param_names, partial, played.meta)


class _Played:
    """What _play_runs leaves: every run's result, the parameters' names and
    the tables' metadata."""

    def __init__(self, results, param_names, meta):
        self.results = results
        self.param_names = param_names
        self.meta = meta


def _play_runs(policy_factory, conditions, participants, workers, scheduler, progress, *, base_seed, seeds, binary,
               edition, mode, as_frame, chunk_size, backend, partial, ports, engine) -> _Played:
    """run_many without its tables: the runs' results (a RunFailed, with the
    tables of the runs done, when an error stops them)."""
    if backend not in ("program", "engine"):
        raise ValueError('backend must be "program" or "engine", got %r' % (backend,))
    if mode not in ("BATCH", "NONBATCH"):
        raise ValueError('mode must be "BATCH" or "NONBATCH", got %r' % (mode,))
    base_seed = _whole(base_seed, "base_seed")
    seed_of = _seed_function(seeds)
    ports = check_ports(ports)
    if workers is not None:
        workers = _whole(workers, "workers")
        if workers < 1:
            raise ValueError("workers must be at least 1, got %r" % (workers,))
    if chunk_size is not None and _whole(chunk_size, "chunk_size") < 1:
        raise ValueError("chunk_size must be at least 1, got %r" % (chunk_size,))
    vector = is_vectorised(policy_factory)
    if vector and backend != "engine":
        raise ValueError('a vectorised policy factory plays its runs as one VectorEnv on the engine: give '
                         'backend="engine" (or a factory of one run\'s policy for backend="program")')
    conds = _conditions(conditions)
    people = _participants(participants)
    jobs = []
    for c in conds:
        for index, p in enumerate(people, start=1):
            seed = seed_of(c["name"], p, index, base_seed)
            jobs.append({"run_id": len(jobs), "condition": c["name"], "participant": p,
                         "seed": _whole(seed, "a run's seed"), "params": c["params"], "setup": c["setup"],
                         "scenario": c["scenario"], "subject": _subject(c["name"], p)})
    # The units of work: one run each, or with a vectorised policy a
    # condition's runs (chunk_size of them at most) as one vector.
    if vector:
        units = []
        for c in conds:
            runs = [job for job in jobs if job["condition"] == c["name"]]
            size = chunk_size or len(runs)
            units += [runs[i:i + size] for i in range(0, len(runs), size)]
    else:
        units = [[job] for job in jobs]

    local = scheduler is None
    n = min(workers if workers is not None else (os.cpu_count() or 1), len(units)) if local else 0
    if not local or n > 1:
        import pickle

        try:
            pickle.dumps(policy_factory)
        except Exception as e:  # noqa: BLE001 - any pickling failure means the same
            raise TypeError("policy_factory must be picklable to reach worker processes (a function or class "
                            "defined at module level, not a lambda or a local function): %s" % e) from None

    program_options = {"binary": binary, "edition": edition, "backend": backend}
    version = ""
    if backend == "engine":
        if engine is not None:
            program_options["engine"] = engine if isinstance(engine, str) else (
                getattr(engine, "__file__", None) or os.fspath(engine))
        if local:
            # Not found, or not for this interpreter: said once, before any run.
            from .engine_backend import check_engine, find_engine

            module = find_engine(program_options.get("engine"))
            check_engine(module, vector)
            program_options["engine"] = module.__file__
            version = str(getattr(module, "__version__", "unknown"))
    elif local:
        program_options["binary"] = find_program(binary, edition)
        version = program_version(program_options["binary"])  # workers made by fork inherit the answer
    elif binary is not None:
        program_options["binary"] = os.path.abspath(os.fspath(binary))
    if backend == "program":
        if ports is None and env_port() is not None:
            first = env_port()
            ports = (first, min(65535, first + max(n, 1) - 1))
        if ports is not None:
            program_options["ports"] = ports

    from . import __version__

    meta = {"kit_version": __version__, "backend": backend, "program_versions": [version] if version else [],
            "mode": mode, "base_seed": base_seed, "seeds": seeds if isinstance(seeds, str) else repr(seeds),
            "participants": people, "partial": bool(partial),
            "conditions": [{"name": c["name"], "params": c["params"], "setup": c["setup"],
                            "scenario": _scenario_record(c["scenario"])} for c in conds],
            "created": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
            "host": socket.gethostname(), "python": platform.python_version()}
    param_names = []
    for c in conds:
        param_names += [k for k in c["params"] if k not in param_names]

    bar = _Progress(len(jobs), progress)
    results = {}

    def sink(result):
        run_id = result["run"]["run_id"]
        if run_id in results:
            return  # never twice
        results[run_id] = result
        bar.update([result])
        if "fatal" in result:
            raise _Stop(result)

    try:
        # With a vectorised policy, chunk_size is the number of runs of a
        # vector; the units then go out one at a time.
        unit_chunk = 1 if vector else chunk_size
        if not local:
            _with_dask(scheduler, units, policy_factory, program_options, mode, sink, unit_chunk, ports)
        elif n == 1:
            runner = _Runner(policy_factory, program_options, mode)
            try:
                for unit in units:
                    for result in runner.play_unit(unit):
                        sink(result)
            finally:
                runner.close()
        else:
            _run_local(n, units, policy_factory, program_options, mode, sink, unit_chunk)
    except _Stop as stop:
        bar.close()
        bar = None
        raise _run_failed(stop.result, results, as_frame, param_names, partial, meta) from None
    finally:
        if bar is not None:
            bar.close()
    return _Played(list(results.values()), param_names, meta)


class _Stop(Exception):
    def __init__(self, result):
        super().__init__("stop")
        self.result = result


def _with_dask(scheduler, units, policy_factory, program_options, mode, sink, chunk_size, ports):
    try:
        import distributed
    except ImportError:
        raise WendrickError("scheduler= needs the distributed package (Debian: python3-distributed)") from None
    own_client = not isinstance(scheduler, distributed.Client)
    client = distributed.Client(scheduler) if own_client else scheduler
    try:
        if program_options.get("backend") == "program" and ports is None and env_port() is not None:
            first = env_port()
            threads = max(1, sum(client.nthreads().values()))
            program_options = dict(program_options, ports=(first, min(65535, first + threads - 1)))
        _run_dask(client, units, policy_factory, program_options, mode, sink, chunk_size)
    finally:
        if own_client:
            client.close()


def _run_failed(result, results, as_frame, param_names, partial, meta):
    run, fatal = result["run"], result["fatal"]
    done = [r for r in results.values() if "fatal" not in r]
    periods, runs = _tables(done, as_frame, param_names, partial, meta)
    where = "condition %r, participant %r" % (run["condition"], run["participant"])
    if fatal["period"]:
        where += ", period %d" % fatal["period"]
    message = "run %d (%s) failed on %s: %s" % (run["run_id"], where, fatal["worker"] or "a worker", fatal["error"])
    if fatal["traceback"]:
        message += "\n" + fatal["traceback"].rstrip()
    return RunFailed(message, run_id=run["run_id"], condition=run["condition"], participant=run["participant"],
                     period=fatal["period"], worker=fatal["worker"], error=fatal["error"],
                     error_type=fatal["error_type"], traceback=fatal["traceback"], periods=periods, runs=runs)


def _tables(results, as_frame, param_names, partial, meta):
    results = sorted(results, key=lambda r: r["run"]["run_id"])
    included = [r for r in results if (partial or r["run"]["completed"]) and _count(r["periods"])]
    runs = [r["run"] for r in results]
    meta = dict(meta)
    versions = sorted({r["program_version"] for r in runs if r["program_version"]})
    meta["program_versions"] = versions or meta["program_versions"]
    period_columns = list(RUN_KEYS) + param_names + list(LOG_COLUMNS)
    run_columns = list(RUN_KEYS) + param_names + list(RUN_COLUMNS)
    attrs = plain({"wendrick": meta})
    # The engine's runs carry their periods as numbers; a program's as rows.
    from_numbers = any(isinstance(r["periods"], dict) for r in included)
    pd = pandas_for(as_frame)
    if pd is None:
        periods = _rows_of_numbers(included) if from_numbers else [row for r in included for row in r["periods"]]
        return Table(periods, period_columns, attrs), Table(runs, run_columns, attrs)
    if from_numbers:
        periods = _frame_of_numbers(pd, included, period_columns, param_names)
    else:
        periods = pd.DataFrame([row for r in included for row in r["periods"]], columns=period_columns)
    frames = []
    for table, columns in ((periods, None), (runs, run_columns)):
        frame = table if columns is None else pd.DataFrame(table, columns=columns)
        frame.attrs.update(plain(attrs))  # a copy of its own
        frames.append(frame)
    return frames[0], frames[1]


def pandas_for(as_frame):
    """pandas when the tables are to be DataFrames: `as_frame` True (pandas
    needed), None (when it is installed) or False (never)."""
    if as_frame is False:
        return None
    try:
        import pandas as pd
    except ImportError:
        if as_frame:
            raise WendrickError("as_frame=True needs pandas (Debian: python3-pandas)") from None
        return None
    return pd


def _run_head(run) -> dict:
    """What each period row of a run begins with: its keys and parameters."""
    head = {k: run[k] for k in RUN_KEYS}
    head.update((k, v) for k, v in run.items() if k not in head and k not in RUN_COLUMNS)
    return head


def _rows_of_numbers(included) -> list:
    """Period rows (dicts) of runs played on the engine, as a program's rows
    are read from its period log."""
    from .engine_backend import log_row

    rows = []
    for r in included:
        head = _run_head(r["run"])
        block = r["periods"]
        for values in block["numbers"].tolist():
            row = dict(head)
            row.update(log_row(values, block["subject"], block["version"]))
            rows.append(row)
    return rows


def _frame_of_numbers(pd, included, columns, param_names):
    """The period table of runs played on the engine, built from their
    numbers: the columns and types that a table made from the same runs'
    rows has. The log's real numbers go into one block that pandas takes as
    it is, the other columns are put in beside it: fresh memory is what such
    a table costs most."""
    import numpy as np

    counts = np.array([len(r["periods"]["numbers"]) for r in included], dtype=np.int64)
    numbers = np.concatenate([r["periods"]["numbers"] for r in included])
    position = {name: i for i, name in enumerate(LOG_NUMBER_COLUMNS)}
    reals = [name for name in LOG_NUMBER_COLUMNS if name not in INT_COLUMNS]
    block = np.empty((len(reals), len(numbers)))
    for i, name in enumerate(reals):
        block[i] = numbers[:, position[name]]
    frame = pd.DataFrame(block.T, columns=reals, copy=False)
    for at, name in enumerate(columns):
        if name in reals:
            continue
        if name in INT_COLUMNS:
            values = numbers[:, position[name]].astype(np.int64)
        elif name == "Subject" or name == "Version":
            field = "subject" if name == "Subject" else "version"
            values = np.array([r["periods"][field] for r in included], dtype=object).repeat(counts)
        elif name in CLOCK_COLUMNS:
            values = np.full(len(numbers), "", dtype=object)
        else:
            # A run's key or parameter: a value per run, typed as pandas
            # types a column of them, repeated for each of its periods.
            values = pd.Series([r["run"].get(name, np.nan) for r in included]).to_numpy().repeat(counts)
        frame.insert(at, name, values)
    return frame
