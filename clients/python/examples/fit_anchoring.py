#!/usr/bin/python3
"""Parameter recovery for the anchoring-and-adjustment model.

A recorded set of runs (by default made here by the model itself with known
parameters, or --recorded: a period table saved by run_many as CSV, or a
Data.txt of real participants) is fitted by a grid search over the model's
two parameters: alpha, the share of the stock's gap corrected per period,
and beta, the weight given to the orders still in the pipe. Every grid point
is a condition of run_many, played by as many simulated participants; the fit
compares the mean course of the stock and of the net orders with the
recorded one. The plot shows the loss over the grid with the true and the
recovered parameters, and the recorded and fitted courses of the stock.

    /usr/bin/python3 examples/fit_anchoring.py --quick
    /usr/bin/python3 examples/fit_anchoring.py --workers 2 --plot recovery.png
"""

import argparse
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))  # the kit, uninstalled

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

import wendrick  # noqa: E402
from wendrick.models import anchoring  # noqa: E402


def task(periods):
    """The setup and the environment flows of every run: inflow delay 3 (so
    the pipe matters), and an outflow that steps up and back down."""
    setup = {"max_trial": periods, "in_delay": 3, "out_delay": 2, "initial_amount": 4, "goal": 4}
    eo = [0.2 if t <= 3 else 0.7 if t <= periods // 2 else 0.3 for t in range(1, periods + 1)]
    return setup, {"EO": eo}


def grid(points):
    return np.round(np.linspace(0.1, 0.9, points), 3), np.round(np.linspace(0.0, 1.0, points), 3)


def courses(periods):
    """Mean stock and mean net order (inflow - outflow) per period over the runs."""
    p = periods.assign(net=periods["UserInflow"] - periods["UserOutflow"])
    return p.groupby("Trial")[["Amount", "net"]].mean()


def load_recorded(path):
    """A recorded period table: a CSV saved from run_many, or a Data.txt."""
    if path.endswith(".txt"):
        rows = [dict(r, run_id=i) for i, run in enumerate(wendrick.split_runs(wendrick.read_log(path)))
                for r in run]
        return pd.DataFrame(rows)
    return pd.read_csv(path)


def fit(recorded, alphas, betas, periods, participants, noise, **run_options):
    """The loss of every grid point: squared distance between the simulated
    and the recorded mean courses of the stock and of the net orders."""
    setup, scenario = task(periods)
    conditions = [{"name": "a%.3f-b%.3f" % (a, b), "params": {"alpha": float(a), "beta": float(b), "noise": noise},
                   "setup": setup, **scenario} for a in alphas for b in betas]
    simulated, runs = wendrick.run_many(anchoring, conditions, participants=participants, **run_options)
    failed = runs[~runs["completed"]]
    if len(failed):
        print("%d runs failed, e.g. %s" % (len(failed), failed.iloc[0]["ended"]), file=sys.stderr)
    target = courses(recorded)
    loss = np.full((len(alphas), len(betas)), np.nan)
    for i, a in enumerate(alphas):
        for j, b in enumerate(betas):
            sim = courses(simulated[(simulated["alpha"] == a) & (simulated["beta"] == b)])
            diff = (sim - target).dropna()
            loss[i, j] = float((diff["Amount"] ** 2).mean() + (diff["net"] ** 2).mean())
    return loss, simulated


def record(alpha, beta, periods, participants, noise, **run_options):
    setup, scenario = task(periods)
    recorded, _ = wendrick.run_many(anchoring, [{"name": "recorded", "params": {"alpha": alpha, "beta": beta,
                                                                              "noise": noise},
                                                 "setup": setup, **scenario}], participants=participants,
                                    **run_options)
    return recorded


def plot(path, loss, alphas, betas, recorded, simulated, best, truth=None):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, (left, right) = plt.subplots(1, 2, figsize=(11, 4.2))
    image = left.imshow(np.log10(loss), origin="lower", aspect="auto", cmap="viridis",
                        extent=(betas[0] - 0.5 * (betas[1] - betas[0]), betas[-1] + 0.5 * (betas[1] - betas[0]),
                                alphas[0] - 0.5 * (alphas[1] - alphas[0]), alphas[-1] + 0.5 * (alphas[1] - alphas[0])))
    fig.colorbar(image, ax=left, label="log10 loss")
    if truth is not None:
        left.plot(truth[1], truth[0], "w*", markersize=16, label="true (%.2f, %.2f)" % truth)
    left.plot(best[1], best[0], "ro", markerfacecolor="none", markersize=14, markeredgewidth=2,
              label="recovered (%.2f, %.2f)" % best)
    left.set_xlabel("beta: weight of the supply line")
    left.set_ylabel("alpha: stock adjustment")
    left.set_title("grid search")
    left.legend(loc="upper right", fontsize=8)
    rec = courses(recorded)
    fitted = courses(simulated[(simulated["alpha"] == best[0]) & (simulated["beta"] == best[1])])
    right.plot(rec.index, rec["Amount"], "k-", label="recorded (mean)")
    right.plot(fitted.index, fitted["Amount"], "r--", label="recovered model (mean)")
    right.axhline(float(recorded["GoalAmount"].iloc[0]), color="grey", linewidth=0.8, label="goal")
    right.set_xlabel("period")
    right.set_ylabel("water in the tank, gallons")
    right.set_title("stock")
    right.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=90)
    plt.close(fig)


def options(description, argv=None, extra=None):
    ap = argparse.ArgumentParser(description=description)
    ap.add_argument("--quick", action="store_true", help="a coarse grid, few participants, short runs (< 1 min)")
    ap.add_argument("--alpha", type=float, default=0.3, help="true alpha of the recorded runs")
    ap.add_argument("--beta", type=float, default=0.5, help="true beta of the recorded runs")
    ap.add_argument("--recorded", help="fit these runs instead (CSV from run_many, or a Data.txt)")
    ap.add_argument("--save-recorded", help="write the recorded period table to this CSV")
    ap.add_argument("--grid", type=int, help="grid points per parameter (default 9, 5 with --quick)")
    ap.add_argument("--participants", type=int, help="simulated participants per grid point (default 8, 3 quick)")
    ap.add_argument("--periods", type=int, help="periods per run (default 40, 24 with --quick)")
    ap.add_argument("--noise", type=float, default=0.05, help="standard deviation of the model's order error")
    ap.add_argument("--plot", default="recovery.png", help="where to write the plot (PNG)")
    ap.add_argument("--binary", help="wendrick4, or the folder holding it")
    ap.add_argument("--no-progress", action="store_true")
    if extra:
        extra(ap)
    args = ap.parse_args(argv)
    args.grid = args.grid or (5 if args.quick else 9)
    args.participants = args.participants or (3 if args.quick else 8)
    args.periods = args.periods or (24 if args.quick else 40)
    return args


def recover(args, **run_options):
    run_options.update(progress=not args.no_progress, binary=args.binary)
    start = time.monotonic()
    alphas, betas = grid(args.grid)
    truth = None
    if args.recorded:
        recorded = load_recorded(args.recorded)
    else:
        truth = (args.alpha, args.beta)
        recorded = record(args.alpha, args.beta, args.periods, args.participants, args.noise, **run_options)
        if args.save_recorded:
            recorded.to_csv(args.save_recorded, index=False)
    loss, simulated = fit(recorded, alphas, betas, args.periods, args.participants, args.noise, **run_options)
    i, j = np.unravel_index(np.nanargmin(loss), loss.shape)
    best = (float(alphas[i]), float(betas[j]))
    plot(args.plot, loss, alphas, betas, recorded, simulated, best, truth)
    runs = simulated["run_id"].nunique()
    print("grid %d x %d, %d runs of %d periods in %.1f s" % (len(alphas), len(betas), runs, args.periods,
                                                              time.monotonic() - start))
    if truth:
        print("true      alpha %.2f  beta %.2f" % truth)
    print("recovered alpha %.2f  beta %.2f  (grid steps %.2f, %.2f)" % (best + (alphas[1] - alphas[0],
                                                                             betas[1] - betas[0])))
    print("plot: %s" % os.path.abspath(args.plot))
    return best


def main(argv=None):
    args = options(__doc__.split("\n\n")[0], argv,
                   lambda ap: ap.add_argument("--workers", type=int, help="local worker processes (default: cores)"))
    try:
        recover(args, workers=args.workers)
    except (wendrick.WendrickError, ValueError, OSError) as e:
        print("fit_anchoring: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
