"""Policies of the run_many tests (a module of their own, so that worker
processes and Dask workers can import them)."""

import os
import random
import signal


class NoisyGap:
    """Orders a share of the gap to the goal plus seeded noise: different
    seeds give different runs, equal seeds equal ones."""

    def __init__(self, params, seed):
        if params.get("fail") == "factory":
            raise RuntimeError("the factory failed")
        self.gain = params["gain"]
        self.rng = random.Random(seed)
        self.seed = seed
        self.kill_at = params.get("kill_at")
        self.kill_worker_at = params.get("kill_worker_at")
        self.marker = params.get("marker")
        self.fail = params.get("fail")
        self.fail_at = params.get("fail_at", 1)

    def __call__(self, obs, info):
        period = obs["period"] + 1
        if self.fail and period == self.fail_at:
            if self.fail == "raise":
                return 1 / 0
            if self.fail == "none":
                return {"UI": None, "UO": 0}
            if self.fail == "nan":
                return (float("nan"), 0)
            if self.fail == "refused":
                return {"UI": 0, "UO": 0, "EI": 1e308}  # the program's bad-decision reply
        if self.kill_worker_at is not None and period == self.kill_worker_at and not os.path.exists(self.marker):
            # The worker process that plays this run dies, once: the marker
            # says which run and which program.
            with open(self.marker, "w") as f:
                f.write("%d %d" % (self.seed, info["program_pid"]))
            os.kill(os.getpid(), signal.SIGKILL)
        if self.kill_at is not None and obs["period"] + 1 == self.kill_at:
            # The first attempt only, when a marker file is given.
            if self.marker is None or not os.path.exists(self.marker):
                if self.marker is not None:
                    open(self.marker, "w").close()
                os.kill(info["program_pid"], signal.SIGKILL)
        flow = self.gain * (obs["goal"] - obs["amount"]) + self.rng.uniform(-0.2, 0.2)
        return {"UI": max(flow, 0.0), "UO": max(-flow, 0.0)}


def noisy_gap(params, seed):
    return NoisyGap(params, seed)


class GapWithOffset:
    """Orders a share of the gap to the goal plus an offset of its own seed:
    a policy of one run, the twin of VectorGap."""

    def __init__(self, params, seed):
        self.gain = params["gain"]
        self.offset = (seed % 97) / 1000

    def __call__(self, obs, info):
        flow = self.gain * (obs["goal"] - obs["amount"]) + self.offset
        return {"UI": max(flow, 0.0), "UO": max(-flow, 0.0)}


def gap_with_offset(params, seed):
    return GapWithOffset(params, seed)


class VectorGap:
    """GapWithOffset for many runs at once, from arrays: the same numbers
    run by run. params "fail" ("raise" or "nan") at period "fail_at" makes it
    raise, or give run "fail_run" a NaN."""

    def __init__(self, params, seeds):
        import numpy as np

        self.np = np
        self.gain = params["gain"]
        self.offset = (seeds % 97) / 1000
        self.fail = params.get("fail")
        self.fail_at = params.get("fail_at", 1)
        self.fail_run = params.get("fail_run", 0)
        self.seen = []

    def __call__(self, obs, info):
        np = self.np
        if self.fail and obs["period"][0] + 1 == self.fail_at:
            if self.fail == "raise":
                raise RuntimeError("the vector policy failed")
            actions = np.zeros((len(self.offset), 2))
            actions[self.fail_run, 1] = np.nan
            return actions
        flow = self.gain * (obs["goal"] - obs["amount"]) + self.offset
        return np.stack([np.maximum(flow, 0.0), np.maximum(-flow, 0.0)], axis=1)

    def observe(self, obs, reward, info):
        self.seen.append(float(reward.sum()))


def vector_gap(params, seeds):
    return VectorGap(params, seeds)


vector_gap.vectorised = True
