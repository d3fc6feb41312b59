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
