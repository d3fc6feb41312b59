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

from .env import WendrickEnv, parse_action
from .errors import (ProgramExited, RunFailed, WendrickConnectionLost, WendrickError,
                     WendrickProtocolError, WendrickTimeout)
from .link import MAX_LOGIN_NAME_BYTES
from .periodlog import LOG_COLUMNS
from .program import Program, check_ports, env_port, find_program, program_version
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


def _act(policy, obs, info):
    if hasattr(policy, "act"):
        return policy.act(obs, info)
    return policy(obs, info)


# -- errors: which recur and which may pass --

class _Fatal(Exception):
    """An error that would recur on every run: run_many stops."""

    def __init__(self, error: Exception, period=None, trace: str = ""):
        super().__init__(str(error))
        self.text = "%s: %s" % (type(error).__name__, error)
        self.error_type = type(error).__name__
        self.period = period
        self.trace = trace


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


# -- one runner: plays runs, one after the other, in one process --

class _Runner:
    """Plays runs on one program of its own (or the engine), started at the
    first run and reused; a run whose error may pass is played once more on a
    fresh program."""

    def __init__(self, policy_factory, program_options: dict, mode: str):
        self.policy_factory = policy_factory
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
            rows = []
            self.period = 0
            try:
                self._play_once(job, rows)
                return self._result(job, rows, attempt, None, errors)
            except _Fatal as f:
                return self._fatal(job, rows, attempt, errors, f)
            except Exception as e:  # noqa: BLE001 - every failure is reported, or stops run_many
                if not _passes(e):
                    return self._fatal(job, rows, attempt, errors, _Fatal(e, self.period))
                errors.append("%s: %s" % (type(e).__name__, e))
                if attempt >= MAX_ATTEMPTS:
                    return self._result(job, rows, attempt, errors[-1], errors)
                try:
                    self._fresh()
                except _Fatal as f:
                    return self._fatal(job, rows, attempt, errors, f)
                except Exception as e2:  # noqa: BLE001
                    errors.append("%s: %s" % (type(e2).__name__, e2))
                    if not _passes(e2):
                        return self._fatal(job, rows, attempt, errors, _Fatal(e2, self.period))
                    return self._result(job, rows, attempt, errors[-1], errors)

    def _play_once(self, job, rows):
        env = self._ready_env()
        try:
            policy = self.policy_factory(dict(job["params"]), job["seed"])
        except Exception as e:  # noqa: BLE001 - the policy's own error
            raise _Fatal(e, 0, _policy_trace(e)) from None
        obs, info = env.reset(seed=job["seed"], options={"setup": job["setup"], "subject": job["subject"],
                                                          "scenario": job["scenario"]})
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

    def _result(self, job, rows, attempts, error, errors):
        run = {"run_id": job["run_id"], "condition": job["condition"], "participant": job["participant"],
               "seed": job["seed"]}
        run.update(job["params"])
        completed = error is None and len(rows) == job["setup"]["MaxTrial"]
        if error is None and not completed:
            error = "the run ended after %d of %d periods" % (len(rows), job["setup"]["MaxTrial"])
        run.update({"completed": completed, "ended": "completed" if completed else error,
                    "periods": len(rows), "final_total": rows[-1]["TotalBonus"] if rows else math.nan,
                    "attempts": attempts, "first_error": errors[0] if errors else "", "worker": self.where,
                    "program_version": self.version})
        return {"run": run, "periods": rows}

    def _fatal(self, job, rows, attempts, errors, fatal):
        result = self._result(job, rows, attempts, fatal.text, errors + [fatal.text])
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
            for job in chunk:
                result = runner.play(job)
                conn.send(("result", result))
                if "fatal" in result:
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
        self.chunk = collections.deque()  # jobs sent and not yet reported, in the order played
        self.busy = False


def _exit_text(process) -> str:
    code = process.exitcode
    if code is None:
        return "still running"
    if code < 0:
        try:
            return "killed by signal %d (%s)" % (-code, signal.Signals(-code).name)
        except ValueError:
            return "killed by signal %d" % -code
    return "exit status %d" % code


def _run_local(n, jobs, policy_factory, program_options, mode, sink, chunk_size):
    """Plays the jobs on n worker processes. sink(result) takes each result
    and raises to stop. A worker that dies is replaced: the run it was playing
    is played again (it counts as an attempt), the runs it had not begun are
    given to another worker."""
    import multiprocessing
    from multiprocessing.connection import wait

    context = multiprocessing.get_context()
    size = chunk_size or max(1, min(16, len(jobs) // (n * 4)))
    pending = collections.deque(jobs)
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
                    why = "the worker process %d ended (%s)" % (w.process.pid, _exit_text(w.process))
                    if w.chunk:
                        job = dict(w.chunk.popleft())
                        job["attempts"] = job.get("attempts", 0) + 1
                        job["errors"] = list(job.get("errors", ())) + [why]
                        pending.extendleft(reversed(w.chunk))  # not begun: played as if new
                        w.chunk.clear()
                        if job["attempts"] >= MAX_ATTEMPTS:
                            sink(_lost(job, why, job["attempts"]))
                        else:
                            pending.appendleft(job)
    finally:
        _stop_workers(workers)


def _serve(w, sink) -> bool:
    """Takes every message the worker has sent; False when it has died."""
    try:
        while w.conn.poll():
            kind, result = w.conn.recv()
            if kind == "idle":
                w.busy = False
                w.chunk.clear()
            else:
                w.chunk.popleft()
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

def _play_chunk(jobs, policy_factory, program_options, mode):
    runner = _Runner(policy_factory, program_options, mode)
    results = []
    try:
        for job in jobs:
            results.append(runner.play(job))
            if "fatal" in results[-1]:
                break
        return results
    finally:
        runner.close()


def _run_dask(client, jobs, policy_factory, program_options, mode, sink, chunk_size):
    import distributed

    threads = max(1, sum(client.nthreads().values()))
    size = chunk_size or max(1, math.ceil(len(jobs) / (threads * 2)))
    chunks = [jobs[i:i + size] for i in range(0, len(jobs), size)]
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
                           for job in futures[f]]
            except Exception as e:  # noqa: BLE001 - the task could not run at all (e.g. no kit on the worker)
                text = "%s: %s" % (type(e).__name__, e)
                result = _lost(futures[f][0], text, 1)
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
    conds = _conditions(conditions)
    people = _participants(participants)
    jobs = []
    for c in conds:
        for index, p in enumerate(people, start=1):
            seed = seed_of(c["name"], p, index, base_seed)
            jobs.append({"run_id": len(jobs), "condition": c["name"], "participant": p,
                         "seed": _whole(seed, "a run's seed"), "params": c["params"], "setup": c["setup"],
                         "scenario": c["scenario"], "subject": _subject(c["name"], p)})

    local = scheduler is None
    n = min(workers if workers is not None else (os.cpu_count() or 1), len(jobs)) if local else 0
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
            from .engine_backend import find_engine

            module = find_engine(program_options.get("engine"))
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
        if not local:
            _with_dask(scheduler, jobs, policy_factory, program_options, mode, sink, chunk_size, ports)
        elif n == 1:
            runner = _Runner(policy_factory, program_options, mode)
            try:
                for job in jobs:
                    sink(runner.play(job))
            finally:
                runner.close()
        else:
            _run_local(n, jobs, policy_factory, program_options, mode, sink, chunk_size)
    except _Stop as stop:
        bar.close()
        bar = None
        raise _run_failed(stop.result, results, as_frame, param_names, partial, meta) from None
    finally:
        if bar is not None:
            bar.close()
    return _tables(list(results.values()), as_frame, param_names, partial, meta)


class _Stop(Exception):
    def __init__(self, result):
        super().__init__("stop")
        self.result = result


def _with_dask(scheduler, jobs, policy_factory, program_options, mode, sink, chunk_size, ports):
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
        _run_dask(client, jobs, policy_factory, program_options, mode, sink, chunk_size)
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
    periods = [row for r in results if partial or r["run"]["completed"] for row in r["periods"]]
    runs = [r["run"] for r in results]
    meta = dict(meta)
    versions = sorted({r["program_version"] for r in runs if r["program_version"]})
    meta["program_versions"] = versions or meta["program_versions"]
    period_columns = list(RUN_KEYS) + param_names + list(LOG_COLUMNS)
    run_columns = list(RUN_KEYS) + param_names + list(RUN_COLUMNS)
    attrs = plain({"wendrick": meta})
    if as_frame is False:
        return Table(periods, period_columns, attrs), Table(runs, run_columns, attrs)
    try:
        import pandas as pd
    except ImportError:
        if as_frame:
            raise WendrickError("as_frame=True needs pandas (Debian: python3-pandas)") from None
        return Table(periods, period_columns, attrs), Table(runs, run_columns, attrs)
    frames = []
    for rows, columns in ((periods, period_columns), (runs, run_columns)):
        frame = pd.DataFrame(rows, columns=columns)
        frame.attrs.update(plain(attrs))  # a copy of its own
        frames.append(frame)
    return frames[0], frames[1]
