"""Policies of the run_many tests (a module of their own, so that worker
processes and Dask workers can import them)."""

import os
import random
import signal


class NoisyGap:
    """Orders a share of the gap to the goal plus seeded noise: different
    seeds give different runs, equal seeds equal ones."""

    def __init__(self, params, seed):
        self.gain = params["gain"]
        self.rng = random.Random(seed)
        self.kill_at = params.get("kill_at")
        self.marker = params.get("marker")

    def __call__(self, obs, info):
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
