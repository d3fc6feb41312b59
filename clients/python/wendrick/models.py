"""Two models of a decision maker for the examples and for run_many: the
supply-line controller and Sterman's anchoring-and-adjustment heuristic.

Both are policies in run_many's sense: made by a factory from the
condition's parameters and a seed, called once per period with the
observation and info, returning an action. They read the run's delays and
initial orders from info["setup"] (there whenever the kit wrote the run's
setup); `setup=` gives them otherwise.
"""

from __future__ import annotations

import random


class SupplyLineController:
    """Looks at the water in the tank, adds what it has ordered but not yet
    received (user inflow still in the pipe), subtracts what it has ordered out
    but not yet carried out, and corrects a share `gain` of the remaining gap
    to the goal. Counting the orders in the pipe keeps it from ordering again
    while earlier orders are on their way. It also replaces the water the
    environment took in the last period, and keeps as much in the pipe as that
    drain needs over the delay.

    `supply_line_weight` (1: the whole pipe is counted) and `noise` (standard
    deviation of a seeded normal error added to every order) turn it into the
    anchoring-and-adjustment heuristic below."""

    def __init__(self, gain: float = 0.7, supply_line_weight: float = 1.0, noise: float = 0.0, seed=None,
                 setup=None):
        self.gain = float(gain)
        self.weight = float(supply_line_weight)
        self.noise = float(noise)
        self.rng = random.Random(seed)
        self.setup = setup
        self.ready = False

    def _start(self, info):
        setup = self.setup or info.get("setup") or {}
        # Periods an order spends in the pipe before the period it acts in
        # (a delay of 1 acts in the period it is decided).
        self.in_lead = max(int(setup.get("inFlowDelayValue", 2)) - 1, 0)
        self.out_lead = max(int(setup.get("outFlowDelayValue", 2)) - 1, 0)
        self.ordered_in = float(setup.get("InitialBackOrder", 0.0))
        self.ordered_out = float(setup.get("InitialForwardDischarge", 0.0))
        self.env_net = 0.0  # environment inflow - outflow of the last period: the forecast of the next
        self.ready = True

    def __call__(self, obs, info):
        if not self.ready or obs["period"] == 0:
            self._start(info)
        if obs["period"] > 0:
            self.ordered_in -= obs["user_inflow"]
            self.ordered_out -= obs["user_outflow"]
            self.env_net = obs["env_inflow"] - obs["env_outflow"]
        wanted_pipeline = self.in_lead * max(-self.env_net, 0.0) - self.out_lead * max(self.env_net, 0.0)
        pipeline = self.ordered_in - self.ordered_out
        flow = -self.env_net + self.gain * (obs["goal"] - obs["amount"] + self.weight * (wanted_pipeline - pipeline))
        if self.noise:
            flow += self.rng.gauss(0.0, self.noise)
        inflow, outflow = (round(flow, 3), 0.0) if flow > 0 else (0.0, round(-flow, 3))
        self.ordered_in += inflow
        self.ordered_out += outflow
        return {"UI": inflow, "UO": outflow}


class AnchoringAdjustment(SupplyLineController):
    """Sterman's anchoring-and-adjustment heuristic: anchor on replacing the
    expected loss, adjust by a share `alpha` of the gap between the goal and
    the stock plus a share `beta` of the supply line's gap (beta < 1: the
    orders in the pipe are partly forgotten, the common cause of overshoot
    with delays), plus a seeded normal error of standard deviation `noise`."""

    def __init__(self, alpha: float, beta: float, noise: float = 0.05, seed=None, setup=None):
        super().__init__(gain=alpha, supply_line_weight=beta, noise=noise, seed=seed, setup=setup)


def supply_line(params, seed):
    """run_many factory: params gain (default 0.7)."""
    return SupplyLineController(gain=params.get("gain", 0.7), seed=seed)


def anchoring(params, seed):
    """run_many factory: params alpha, beta and optionally noise."""
    return AnchoringAdjustment(params["alpha"], params["beta"], params.get("noise", 0.05), seed=seed)
