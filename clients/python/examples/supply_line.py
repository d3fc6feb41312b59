#!/usr/bin/python3
"""Supply-line controller: plays runs on a headless wendrick4 of its own.

Every period the controller looks at the water in the tank, adds what it has
ordered but not yet received and subtracts what it has ordered out but not
yet carried out, and corrects a share of the remaining gap to the goal; it
also replaces what the environment took in the last period. The environment
flows are a scenario given as data: an outflow that steps to a new level
every 25 periods (or --scenario FILE.csv with EI/EO columns).

    /usr/bin/python3 examples/supply_line.py --quick
    /usr/bin/python3 examples/supply_line.py --in-delay 3 --periods 100 --data-dir /tmp/w1
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))  # the kit, uninstalled

import wendrick  # noqa: E402
from wendrick.models import SupplyLineController  # noqa: E402


def stepping_outflow(periods):
    """No inflow, and an outflow that steps to a new level every 25 periods."""
    return wendrick.Scenario(eo=[(0.3, 0.6, 0.2, 0.5)[(t - 1) // 25 % 4] for t in range(1, periods + 1)])


def play(env, setup, gain, scenario, quiet):
    obs, info = env.reset(options={"setup": setup, "scenario": scenario})
    controller = SupplyLineController(gain=gain)
    if not quiet:
        print("login as %s: goal %.2f, start %.2f, %d periods, delays in %d / out %d"
              % (info["subject"], obs["goal"], obs["amount"], info["max_periods"], info["setup"]["inFlowDelayValue"],
                 info["setup"]["outFlowDelayValue"]))
        print("period  inflow outflow  env_in env_out   amount  bonus   money")
    terminated = truncated = False
    while not (terminated or truncated):
        action = controller(obs, info)
        obs, reward, terminated, truncated, info = env.step(action)
        if not quiet:
            print("%6d %7.3f %7.3f %7.3f %7.3f %8.2f %6.2f %7.2f"
                  % (obs["period"], action["UI"], action["UO"], obs["env_inflow"], obs["env_outflow"],
                     obs["amount"], reward, info["total_money"]))
    return info["total_money"]


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--quick", action="store_true", help="short runs (20 periods)")
    ap.add_argument("--periods", type=int, help="periods of a run (default 100, 20 with --quick)")
    ap.add_argument("--in-delay", type=int, default=2)
    ap.add_argument("--out-delay", type=int, default=2)
    ap.add_argument("--gain", type=float, default=0.7)
    ap.add_argument("--runs", type=int, default=1)
    ap.add_argument("--name", default="supplyline", help="login name (Subject in Data.txt)")
    ap.add_argument("--scenario", help="CSV file with EI and/or EO per period")
    ap.add_argument("--binary", help="wendrick4, or the folder holding it (default: $WENDRICK_BIN or build/bin)")
    ap.add_argument("--data-dir", help="the program's data folder, kept afterwards (default: a temporary one)")
    ap.add_argument("--quiet", action="store_true", help="only the money of each run")
    args = ap.parse_args(argv)
    periods = args.periods or (20 if args.quick else 100)
    setup = {"max_trial": periods, "in_delay": args.in_delay, "out_delay": args.out_delay}
    try:
        scenario = wendrick.Scenario.from_csv(args.scenario) if args.scenario else stepping_outflow(periods)
        with wendrick.WendrickEnv(binary=args.binary, data_dir=args.data_dir, name=args.name) as env:
            for run in range(1, args.runs + 1):
                money = play(env, setup, args.gain, scenario, args.quiet)
                print("run %d: money to be paid %.2f (standard payment %.2f + bonus %.2f)"
                      % (run, money, wendrick.STANDARD_PAYMENT, money - wendrick.STANDARD_PAYMENT))
            if args.data_dir:
                print("period log: %s" % os.path.join(os.path.abspath(args.data_dir), "Data.txt"))
    except (wendrick.WendrickError, ValueError) as e:
        print("supply_line: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
