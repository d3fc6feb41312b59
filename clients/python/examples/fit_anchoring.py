#!/usr/bin/python3
"""Parameter recovery for the anchoring-and-adjustment model.

Observed runs in two conditions (inflow delay 1 and 3) are fitted with the
model's two parameters: alpha, the share of the stock's gap corrected per
period, and beta, the weight given to the orders still in the pipe. By
default the observed runs are made here by the model itself with known
parameters (on other random numbers than the fit's); --recorded fits runs
saved by wendrick.save_results, a periods.csv of wendrick-export (real
participants, given to the conditions by their inflow delay) or a Data.txt.

The loss (wendrick.Loss) is the squared distance between the simulated and
the observed mean course of the stock and of the net orders, summed over the
conditions; every evaluation plays the same simulated participants. A grid
search (wendrick.grid_search) plays the whole grid in one run_many call;
--refine then hands the loss to scipy's Nelder-Mead (wendrick.minimize). The
plot shows the loss over the grid with the true and the recovered parameters,
and the observed and fitted courses of the stock.

    /usr/bin/python3 examples/fit_anchoring.py --quick
    /usr/bin/python3 examples/fit_anchoring.py --backend engine --refine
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

IN_DELAYS = (1, 3)
# The observed runs play other random numbers than the fit's simulated
# participants (whose seeds come from base seed 0).
RECORD_BASE_SEED = 1000


def task(periods):
    """The conditions of the task: inflow delay 1 and 3, and an outflow that
    steps up and back down."""
    eo = [0.2 if t <= 3 else 0.7 if t <= periods // 2 else 0.3 for t in range(1, periods + 1)]
    return [{"name": "in delay %d" % d, "EO": eo,
             "setup": {"max_trial": periods, "in_delay": d, "out_delay": 2, "initial_amount": 4, "goal": 4}}
            for d in IN_DELAYS]


def grid(points):
    return {"alpha": np.round(np.linspace(0.1, 0.9, points), 3), "beta": np.round(np.linspace(0.0, 1.0, points), 3)}


def load_recorded(path, conditions):
    """Observed runs: a save_results folder, a periods.csv of wendrick-export,
    a CSV of a run_many period table, or a Data.txt; given to the task's
    conditions by their inflow delay where they do not name them."""
    by_delay = {c["name"]: {"in_delay": c["setup"]["in_delay"]} for c in conditions}
    if os.path.isdir(path):
        return wendrick.load_results(path)[0]
    if path.endswith(".txt"):
        names = {c["setup"]["in_delay"]: c["name"] for c in conditions}
        rows = [dict(r, run_id=i, condition=names.get(r["DelayUI"]))
                for i, run in enumerate(wendrick.split_runs(wendrick.read_log(path))) for r in run]
        table = pd.DataFrame(rows)
        return table[table["condition"].notna()]
    header = pd.read_csv(path, nrows=0).columns
    if "RunId" in header and "Folder" in header:
        return wendrick.read_export_periods(path, conditions=by_delay)
    return pd.read_csv(path)


def record(truth, conditions, participants, noise, **run_options):
    params = {"alpha": truth[0], "beta": truth[1], "noise": noise}
    return wendrick.run_many(anchoring, [dict(c, params=params) for c in conditions], participants=participants,
                             base_seed=RECORD_BASE_SEED, **run_options)


def plot(path, table, recorded, fitted, best, truth=None):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    loss = table.pivot(index="alpha", columns="beta", values="loss")
    alphas, betas = loss.index.to_numpy(), loss.columns.to_numpy()
    fig, (left, right) = plt.subplots(1, 2, figsize=(11, 4.2))
    image = left.imshow(np.log10(loss.to_numpy()), origin="lower", aspect="auto", cmap="viridis",
                        extent=(betas[0] - 0.5 * (betas[1] - betas[0]), betas[-1] + 0.5 * (betas[1] - betas[0]),
                                alphas[0] - 0.5 * (alphas[1] - alphas[0]), alphas[-1] + 0.5 * (alphas[1] - alphas[0])))
    fig.colorbar(image, ax=left, label="log10 loss")
    if truth is not None:
        left.plot(truth[1], truth[0], "w*", markersize=16, label="true (%.2f, %.2f)" % truth)
    left.plot(best[1], best[0], "ro", markerfacecolor="none", markersize=14, markeredgewidth=2,
              label="recovered (%.2f, %.2f)" % best)
    left.set_xlabel("beta: weight of the supply line")
    left.set_ylabel("alpha: stock adjustment")
    left.set_title("loss over the grid")
    left.legend(loc="upper right", fontsize=8)
    observed = wendrick.mean_courses(recorded, ["Amount"])
    model = wendrick.mean_courses(fitted, ["Amount"])
    for name, colour in zip(observed.index.get_level_values(0).unique(), ("k", "b", "g", "m")):
        right.plot(observed.loc[name].index, observed.loc[name]["Amount"], colour + "-", label="%s observed" % name)
        if name in model.index.get_level_values(0):
            right.plot(model.loc[name].index, model.loc[name]["Amount"], colour + "--", label="%s fitted" % name)
    right.axhline(float(recorded["GoalAmount"].iloc[0]), color="grey", linewidth=0.8, label="goal")
    right.set_xlabel("period")
    right.set_ylabel("water in the tank, gallons (mean)")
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
    ap.add_argument("--recorded", help="fit these runs instead: a save_results folder, an export's periods.csv, "
                                       "a run_many CSV or a Data.txt")
    ap.add_argument("--save-recorded", help="save the recorded runs into this folder (wendrick.save_results)")
    ap.add_argument("--grid", type=int, help="grid points per parameter (default 9, 5 with --quick)")
    ap.add_argument("--participants", type=int, help="simulated participants per condition (default 8, 3 quick)")
    ap.add_argument("--periods", type=int, help="periods per run (default 40, 24 with --quick)")
    ap.add_argument("--noise", type=float, default=0.05, help="standard deviation of the model's order error")
    ap.add_argument("--refine", action="store_true", help="refine the grid's best with Nelder-Mead (needs scipy)")
    ap.add_argument("--backend", choices=("program", "engine"), default="program",
                    help="play the runs on real programs (default) or on the engine in process")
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
    run_options.update(progress=not args.no_progress, backend=args.backend)
    if args.backend == "program":
        run_options["binary"] = args.binary
    start = time.monotonic()
    conditions = task(args.periods)
    truth = None
    if args.recorded:
        recorded = load_recorded(args.recorded, conditions)
    else:
        truth = (args.alpha, args.beta)
        recorded, recorded_runs = record(truth, conditions, args.participants, args.noise, **run_options)
        if args.save_recorded:
            print("recorded runs: %s" % wendrick.save_results(args.save_recorded, recorded, recorded_runs))
    loss = wendrick.Loss(anchoring, conditions, recorded, participants=args.participants,
                         columns=("Amount", wendrick.net_order), params={"noise": args.noise}, **run_options)
    best, table = wendrick.grid_search(loss, grid(args.grid))
    fitted = loss.last[table["loss"].idxmin()][1]  # the period table of the best grid point
    runs = sum(len(r) for _, _, r in loss.last)
    print("grid %d x %d over %d conditions: %d runs of %d periods in %.1f s (backend %s)"
          % (args.grid, args.grid, len(conditions), runs, args.periods, time.monotonic() - start, args.backend))
    if truth:
        print("true      alpha %.2f  beta %.2f" % truth)
    steps = grid(args.grid)
    print("recovered alpha %.2f  beta %.2f  (grid steps %.2f, %.2f; loss %.4g)"
          % (best["alpha"], best["beta"], steps["alpha"][1] - steps["alpha"][0], steps["beta"][1] - steps["beta"][0],
             table["loss"].min()))
    if args.refine:
        t = time.monotonic()
        before = len(loss.history)
        result = wendrick.minimize(loss, best, bounds={"alpha": (0.0, 1.0), "beta": (0.0, 1.5)},
                                   options={"xatol": 0.005, "fatol": 1e-6, "maxfev": 120})
        print("refined   alpha %.3f  beta %.3f  (Nelder-Mead: %d evaluations in %.1f s, %.1f ms each; loss %.4g)"
              % (result.params["alpha"], result.params["beta"], len(loss.history) - before, time.monotonic() - t,
                 1000 * (time.monotonic() - t) / max(1, len(loss.history) - before), result.fun))
        best = result.params
    plot(args.plot, table, recorded, fitted, (best["alpha"], best["beta"]), truth)
    print("plot: %s" % os.path.abspath(args.plot))
    return best


def main(argv=None):
    args = options(__doc__.split("\n\n")[0], argv,
                   lambda ap: ap.add_argument("--workers", type=int, help="local worker processes (default: cores; "
                                                                          "1 with --backend engine)"))
    try:
        recover(args, **({"workers": args.workers} if args.workers else {}))
    except (wendrick.WendrickError, ValueError, OSError) as e:
        print("fit_anchoring: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
