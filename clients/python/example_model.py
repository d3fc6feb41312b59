#!/usr/bin/env python3
"""Example model: plays whole Wendrick runs with a supply-line controller.

Every period it looks at the water in the tank, adds what it has ordered but
not yet received (user inflow still in the pipe) and subtracts what it has
ordered out but not yet carried out, and corrects a fraction of the remaining
gap to the goal. Counting the orders in the pipe is what makes it aware of the
delays: without that it would keep ordering while its earlier orders are still
on their way, and overshoot. It also replaces the water the environment took
in the last period.

The environment flows of each period are supplied by the model (the program
has no flows of its own): an outflow that steps to a new level every 25
periods, so there is something to control.

    python3 example_model.py --port 9548 --setup ../../build/bin/data/Setup.txt
"""

import argparse
import sys

from wendrick_client import WendrickEnv, WendrickError, port_from_env, read_setup, STANDARD_PAYMENT


class SupplyLineController:
    def __init__(self, gain=0.7, in_delay=2, out_delay=2, initial_back_order=0.0, initial_forward_discharge=0.0):
        self.gain = gain
        # Periods an order spends in the pipe before the period it acts in
        # (a delay of 1 acts in the period it is decided).
        self.in_lead = max(in_delay - 1, 0)
        self.out_lead = max(out_delay - 1, 0)
        self.ordered_in = initial_back_order  # ordered (or initially owed), not yet arrived
        self.ordered_out = initial_forward_discharge  # ordered out, not yet carried out
        self.env_net = 0.0  # environment inflow - outflow of the last period, the forecast of the next

    def observe(self, obs):
        if obs["period"] > 0:
            self.ordered_in -= obs["user_inflow"]
            self.ordered_out -= obs["user_outflow"]
            self.env_net = obs["env_inflow"] - obs["env_outflow"]

    def decide(self, obs):
        # Replace what the environment takes (or remove what it brings), and
        # correct part of the gap between the goal and the stock plus the
        # pipeline, measured against the pipeline the forecast needs: while
        # the environment drains e per period, e per period of lead time has
        # to be on its way.
        wanted_pipeline = self.in_lead * max(-self.env_net, 0.0) - self.out_lead * max(self.env_net, 0.0)
        pipeline = self.ordered_in - self.ordered_out
        flow = -self.env_net + self.gain * (obs["goal"] - obs["amount"] + wanted_pipeline - pipeline)
        inflow, outflow = (round(flow, 3), 0.0) if flow > 0 else (0.0, round(-flow, 3))
        self.ordered_in += inflow
        self.ordered_out += outflow
        return inflow, outflow


def environment(period):
    """Environment inflow and outflow of a period: no inflow, and an outflow
    that steps to a new level every 25 periods."""
    return 0.0, (0.3, 0.6, 0.2, 0.5)[(period - 1) // 25 % 4]


def play_run(env, controller_args, run):
    obs, info = env.reset()
    controller = SupplyLineController(**controller_args)
    print("run %d: login as %s, goal %.2f, start %.2f, %s periods"
          % (run, env.name, obs["goal"], obs["amount"], env.max_periods or "unknown"))
    print("period  inflow outflow  env_in env_out   amount  in band  money")
    terminated = truncated = False
    while not (terminated or truncated):
        inflow, outflow = controller.decide(obs)
        env_in, env_out = environment(obs["period"] + 1)
        obs, reward, terminated, truncated, info = env.step(inflow, outflow, env_in, env_out)
        if truncated:
            print("connection lost: %s" % info["reason"])
            break
        if info.get("end_program"):
            break  # the run had ended with the previous period
        controller.observe(obs)
        print("%6d %7.3f %7.3f %7.3f %7.3f %8.2f  %-7s %6.3f"
              % (obs["period"], inflow, outflow, env_in, env_out, obs["amount"],
                 "yes" if reward > 0 else "no", info["total_money"]))
    print("run %d: total money to be paid %.3f (standard payment %.3f + bonus %.3f)"
          % (run, env.total_money, STANDARD_PAYMENT, env.total_money - STANDARD_PAYMENT))
    return not truncated


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=port_from_env(), help="default: $WENDRICK_LINK_PORT or 9548")
    ap.add_argument("--name", default="example", help="login name (Subject in Data.txt)")
    ap.add_argument("--mode", choices=("BATCH", "NONBATCH"), default="BATCH")
    ap.add_argument("--runs", type=int, default=1)
    ap.add_argument("--setup", help="the program's Setup.txt (number of periods and initial orders)")
    ap.add_argument("--periods", type=int, help="number of periods of a run when --setup is not given")
    ap.add_argument("--gain", type=float, default=0.7)
    ap.add_argument("--in-delay", type=int, default=2, help="user inflow delay when --setup is not given")
    ap.add_argument("--out-delay", type=int, default=2, help="user outflow delay when --setup is not given")
    ap.add_argument("--timeout", type=float, default=30.0)
    ap.add_argument("--keep-running", action="store_true", help="disconnect at the end instead of sending QUIT")
    args = ap.parse_args(argv)

    controller_args = {"gain": args.gain, "in_delay": args.in_delay, "out_delay": args.out_delay}
    try:
        if args.setup:
            setup = read_setup(args.setup)
            controller_args["in_delay"] = round(float(setup.get("inFlowDelayValue", "2").strip() or 2))
            controller_args["out_delay"] = round(float(setup.get("outFlowDelayValue", "2").strip() or 2))
            controller_args["initial_back_order"] = float(setup.get("InitialBackOrder", "0").strip() or 0)
            controller_args["initial_forward_discharge"] = float(setup.get("InitialForwardDischarge", "0").strip() or 0)
        env = WendrickEnv(name=args.name, host=args.host, port=args.port, mode=args.mode, timeout=args.timeout,
                          max_periods=args.periods, setup_path=args.setup)
        try:
            for run in range(1, args.runs + 1):
                if not play_run(env, controller_args, run):
                    return 1
        finally:
            env.close(quit_program=not args.keep_running)
    except (WendrickError, ValueError) as e:
        print("example_model: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
