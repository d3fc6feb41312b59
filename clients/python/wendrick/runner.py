"""run_many: every condition x participant, each participant one whole run,
on worker processes of this machine or on a Dask cluster."""

from __future__ import annotations

import hashlib
import json
import math
import os
import re
import socket
import sys
import time
from collections.abc import Mapping

from .env import WendrickEnv
from .errors import WendrickError
from .periodlog import LOG_COLUMNS
from .program import Program
from .scenario import Scenario
from .setupfile import run_setup

RUN_KEYS = ("run_id", "condition", "participant", "seed")
_CONDITION_KEYS = ("name", "params", "setup", "scenario", "EI", "EO")


def run_seed(condition, participant, base_seed: int = 0) -> int:
    """The seed of one run: a stable hash (SHA-256) of the base seed, the
    condition's name and the participant, as a number in 0 .. 2**32 - 1. It
    depends on nothing else (not the worker, the order or Python's hash
    randomisation)."""
    text = json.dumps([int(base_seed), str(condition), str(participant)])
    return int.from_bytes(hashlib.sha256(text.encode("utf-8")).digest()[:4], "big")


def _subject(condition, participant) -> str:
    # The login name is one word of printable ASCII.
    return re.sub(r"[^A-Za-z0-9_.\-]", "_", "%s-%s" % (condition, participant))


def _conditions(conditions) -> list:
    if isinstance(conditions, Mapping):
        items = []
        for name, c in conditions.items():
            c = dict(c or {})
            if "name" in c and c["name"] != name:
                raise ValueError("condition %r carries the name %r" % (name, c["name"]))
            c["name"] = name
            items.append(c)
    else:
        items = [dict(c) for c in conditions]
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
        clash = set(params) & (set(RUN_KEYS) | set(LOG_COLUMNS))
        if clash:
            raise ValueError("condition %r: parameter names %s are column names of the tables"
                             % (name, ", ".join(sorted(clash))))
        setup = run_setup(c.get("setup") or {})  # a bad setup is refused before any run
        if "scenario" in c and ("EI" in c or "EO" in c):
            raise ValueError("condition %r: give a scenario or EI/EO, not both" % name)
        scenario = Scenario.of(c["scenario"]) if "scenario" in c else (
            Scenario(c.get("EI"), c.get("EO")) if ("EI" in c or "EO" in c) else None)
        out.append({"name": name, "params": params, "setup": setup, "scenario": scenario})
    if not out:
        raise ValueError("no conditions given")
    return out


def _participants(participants) -> list:
    if isinstance(participants, int):
        if participants < 1:
            raise ValueError("participants must be at least 1, got %d" % participants)
        return list(range(1, participants + 1))
    out = list(participants)
    if len(set(map(str, out))) != len(out):
        raise ValueError("participant ids must be distinct")
    if not out:
        raise ValueError("no participants given")
    return out


def _act(policy, obs, info):
    if hasattr(policy, "act"):
        return policy.act(obs, info)
    return policy(obs, info)


class _Runner:
    """Plays runs on one program of its own, started at the first run and
    reused; a failed run is played once more on a fresh program."""

    def __init__(self, policy_factory, program_options: dict, mode: str):
        self.policy_factory = policy_factory
        self.program_options = dict(program_options)
        # "engine": the runs are played in process, with no program.
        self.backend = self.program_options.pop("backend", "program")
        self.mode = mode
        self.program = None
        self.env = None
        self.where = "%s:%d" % (socket.gethostname(), os.getpid())

    def _ready_env(self):
        if self.backend == "engine":
            if self.env is None:
                from .engine_backend import EngineEnv

                self.env = EngineEnv(mode=self.mode, name="run")
            return self.env
        if self.program is None:
            self.program = Program(**self.program_options)
        elif not self.program.alive:
            self.program.restart()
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
            self.program.restart()

    def play(self, job: dict) -> dict:
        errors = []
        for attempt in (1, 2):
            rows = []
            try:
                rows = self._play_once(job, rows)
                return self._result(job, rows, attempt, None, errors)
            except Exception as e:  # noqa: BLE001 - every failure is reported in the run table
                errors.append("%s: %s" % (type(e).__name__, e))
                if attempt == 2:
                    return self._result(job, rows, attempt, errors[-1], errors)
                try:
                    self._fresh()
                except Exception as e2:  # noqa: BLE001
                    errors.append("%s: %s" % (type(e2).__name__, e2))
                    return self._result(job, rows, attempt, errors[-1], errors)
        raise AssertionError("unreachable")

    def _play_once(self, job, rows):
        env = self._ready_env()
        policy = self.policy_factory(dict(job["params"]), job["seed"])
        obs, info = env.reset(seed=job["seed"], options={"setup": job["setup"], "subject": job["subject"],
                                                          "scenario": job["scenario"]})
        periods = job["setup"]["MaxTrial"]
        for _ in range(periods):
            action = _act(policy, obs, info)
            obs, reward, terminated, truncated, info = env.step(action)
            if truncated:
                raise WendrickError("the run was cut off in period %d: %s" % (obs["period"] + 1,
                                                                              info.get("reason", "")))
            log = info["log"]
            row = {"run_id": job["run_id"], "condition": job["condition"], "participant": job["participant"],
                   "seed": job["seed"]}
            row.update(job["params"])
            row.update(log)
            rows.append(row)
            if hasattr(policy, "observe"):
                policy.observe(obs, reward, info)
            if terminated:
                break
        return rows

    def _result(self, job, rows, attempts, error, errors):
        run = {"run_id": job["run_id"], "condition": job["condition"], "participant": job["participant"],
               "seed": job["seed"]}
        run.update(job["params"])
        completed = error is None and len(rows) == job["setup"]["MaxTrial"]
        if error is None and not completed:
            error = "the run ended after %d of %d periods" % (len(rows), job["setup"]["MaxTrial"])
        run.update({"completed": completed, "ended": "completed" if completed else error,
                    "periods": len(rows), "final_total": rows[-1]["TotalBonus"] if rows else math.nan,
                    "attempts": attempts, "first_error": errors[0] if errors else "", "worker": self.where})
        return {"run": run, "periods": rows}

    def close(self):
        if self.env is not None:
            self.env.close()
            self.env = None
        if self.program is not None:
            self.program.stop()
            self.program = None


# -- local worker processes: one runner (one program) per process --

_WORKER_RUNNER = None


def _init_worker(policy_factory, program_options, mode):
    global _WORKER_RUNNER
    _WORKER_RUNNER = _Runner(policy_factory, program_options, mode)
    try:
        from multiprocessing import util

        # Worker processes leave without atexit; this stops the program when
        # the pool shuts its workers down.
        util.Finalize(None, _WORKER_RUNNER.close, exitpriority=10)
    except ImportError:
        pass


def _play_in_worker(job):
    return _WORKER_RUNNER.play(job)


# -- Dask: each task plays a chunk of runs on a program it starts and stops --

def _play_chunk(jobs, policy_factory, program_options, mode):
    runner = _Runner(policy_factory, program_options, mode)
    try:
        return [runner.play(job) for job in jobs]
    finally:
        runner.close()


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


def _lost(job, error):
    """The result of a run whose worker was lost before it reported."""
    run = {"run_id": job["run_id"], "condition": job["condition"], "participant": job["participant"],
           "seed": job["seed"]}
    run.update(job["params"])
    run.update({"completed": False, "ended": error, "periods": 0, "final_total": math.nan, "attempts": 0,
                "first_error": error, "worker": ""})
    return {"run": run, "periods": []}


def run_many(policy_factory, conditions, participants=10, workers=None, scheduler=None, progress=True, *,
             base_seed: int = 0, binary=None, edition: str = "wendrick4", mode: str = "BATCH", as_frame=None,
             chunk_size=None, backend: str = "program"):
    """Plays every condition x participant, each participant one whole run.

    policy_factory(params, seed) -> policy: builds the model of one run from
        the condition's parameters (a dict) and the run's seed. The policy is
        called policy(observation, info) -> action (or policy.act(...)) once
        per period; policy.observe(observation, reward, info), when it exists,
        after each period. It must be picklable (a module-level function or
        class) for worker processes and Dask.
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
    base_seed: mixed into every run's seed (run_seed()).
    binary, edition: the program to start (default: found on each worker, see
        find_program()).
    backend: "program" plays every run on a real program over the model link;
        "engine" plays it in process on the programs' own engine
        (engine_backend.EngineEnv; the module is found on each worker, see
        find_engine()), giving the same rows apart from the clock columns
        (Date, StartTime, EndTime), which stay empty.

    Returns (periods, runs): one row per period (run_id, condition,
    participant, seed, the parameters, the 22 Data.txt columns) and one row
    per run (run_id, condition, participant, seed, the parameters, completed,
    ended, periods, final_total, attempts, first_error, worker), both sorted by
    run_id, as pandas DataFrames when pandas is installed (as_frame=None or
    True), else lists of dicts. A run that fails is played once more; when it
    fails again the run table says how it ended. Seeds, and therefore the
    tables apart from times and the worker column, do not depend on the
    number of workers or the order in which runs finish."""
    conds = _conditions(conditions)
    people = _participants(participants)
    jobs = []
    for c in conds:
        for p in people:
            jobs.append({"run_id": len(jobs), "condition": c["name"], "participant": p,
                          "seed": run_seed(c["name"], p, base_seed), "params": c["params"], "setup": c["setup"],
                          "scenario": c["scenario"], "subject": _subject(c["name"], p)})
    if backend not in ("program", "engine"):
        raise ValueError('backend must be "program" or "engine", got %r' % (backend,))
    program_options = {"binary": binary, "edition": edition, "backend": backend}
    if binary is not None:
        program_options["binary"] = os.path.abspath(os.fspath(binary))
    if mode not in ("BATCH", "NONBATCH"):
        raise ValueError('mode must be "BATCH" or "NONBATCH", got %r' % (mode,))

    if scheduler is not None or (workers or os.cpu_count() or 1) > 1:
        import pickle

        try:
            pickle.dumps(policy_factory)
        except Exception as e:  # noqa: BLE001 - any pickling failure means the same
            raise TypeError("policy_factory must be picklable to reach worker processes (a function or class "
                            "defined at module level, not a lambda or a local function): %s" % e) from None

    bar = _Progress(len(jobs), progress)
    results = []
    try:
        if scheduler is not None:
            results = _run_dask(scheduler, jobs, policy_factory, program_options, mode, bar, chunk_size)
        else:
            n = workers if workers is not None else (os.cpu_count() or 1)
            if n < 1:
                raise ValueError("workers must be at least 1, got %r" % (workers,))
            n = min(n, len(jobs))
            if n == 1:
                runner = _Runner(policy_factory, program_options, mode)
                try:
                    for job in jobs:
                        r = runner.play(job)
                        results.append(r)
                        bar.update([r])
                finally:
                    runner.close()
            else:
                results = _run_local(n, jobs, policy_factory, program_options, mode, bar)
    finally:
        bar.close()
    return _tables(results, as_frame)


def _run_local(n, jobs, policy_factory, program_options, mode, bar):
    from concurrent.futures import ProcessPoolExecutor, as_completed
    from concurrent.futures.process import BrokenProcessPool

    results = []
    with ProcessPoolExecutor(max_workers=n, initializer=_init_worker,
                             initargs=(policy_factory, program_options, mode)) as pool:
        futures = {pool.submit(_play_in_worker, job): job for job in jobs}
        try:
            for f in as_completed(futures):
                try:
                    r = f.result()
                except BrokenProcessPool as e:
                    r = _lost(futures[f], "the worker process ended: %s" % e)
                except Exception as e:  # noqa: BLE001
                    r = _lost(futures[f], "%s: %s" % (type(e).__name__, e))
                results.append(r)
                bar.update([r])
        except BaseException:
            for f in futures:
                f.cancel()
            raise
    return results


def _run_dask(scheduler, jobs, policy_factory, program_options, mode, bar, chunk_size):
    try:
        import distributed
    except ImportError:
        raise WendrickError("scheduler= needs the distributed package (Debian: python3-distributed)") from None
    own_client = not isinstance(scheduler, distributed.Client)
    client = distributed.Client(scheduler) if own_client else scheduler
    try:
        threads = max(1, sum(client.nthreads().values()))
        size = chunk_size or max(1, math.ceil(len(jobs) / (threads * 2)))
        chunks = [jobs[i:i + size] for i in range(0, len(jobs), size)]
        futures = {}
        for chunk in chunks:
            f = client.submit(_play_chunk, chunk, policy_factory, program_options, mode, pure=False)
            futures[f] = chunk
        results = []
        for f in distributed.as_completed(list(futures)):
            try:
                rs = f.result()
            except Exception as e:  # noqa: BLE001 - a lost task is reported, never dropped
                rs = [_lost(job, "the Dask task failed: %s: %s" % (type(e).__name__, e)) for job in futures[f]]
            results.extend(rs)
            bar.update(rs)
        return results
    finally:
        if own_client:
            client.close()


def _tables(results, as_frame):
    results = sorted(results, key=lambda r: r["run"]["run_id"])
    periods = [row for r in results for row in r["periods"]]
    runs = [r["run"] for r in results]
    if as_frame is False:
        return periods, runs
    try:
        import pandas as pd
    except ImportError:
        if as_frame:
            raise WendrickError("as_frame=True needs pandas (Debian: python3-pandas)") from None
        return periods, runs
    run_columns = list(runs[0].keys()) if runs else []
    period_columns = list(periods[0].keys()) if periods else []
    return pd.DataFrame(periods, columns=period_columns or None), pd.DataFrame(runs, columns=run_columns or None)
