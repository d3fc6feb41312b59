#!/usr/bin/python3
"""Benchmark of the Python kit (clients/python): the time of one period
through WendrickEnv, with the reward read from the period log and computed
from the report, and run_many's throughput over worker counts and on a Dask
LocalCluster. Prints its figures; ./test does not run it.

    /usr/bin/python3 bench/kit_runs.py [--binary build/bin] [--runs 100] [--periods 100]
"""

import argparse
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "clients", "python"))

import wendrick  # noqa: E402
from wendrick.models import supply_line  # noqa: E402


def period_times(program, periods):
    """Seconds per period with the reward from the log, then from the report."""
    out = []
    for env in (wendrick.WendrickEnv(program=program, setup={"periods": periods}),
                wendrick.WendrickEnv(port=program.port)):
        if env.data_dir is None:
            wendrick.write_setup(program.setup_path, wendrick.check_setup(
                dict(wendrick.DEFAULT_SETUP, MaxTrial=periods)))
        env.max_periods = periods
        obs, info = env.reset()
        start = time.perf_counter()
        for _ in range(periods):
            obs, *_ = env.step((0.1, 0.1))
        out.append((time.perf_counter() - start) / periods)
        env.close()
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--binary")
    ap.add_argument("--runs", type=int, default=100)
    ap.add_argument("--periods", type=int, default=100)
    args = ap.parse_args()
    binary = wendrick.find_program(args.binary)
    os.environ["WENDRICK_BIN"] = os.path.dirname(binary)
    print("program: %s" % binary)
    with wendrick.Program(binary) as program:
        log_s, report_s = period_times(program, 200)
    print("one period: %.2f ms with the reward from the log, %.2f ms from the report" % (log_s * 1e3, report_s * 1e3))

    conditions = [{"name": "gain %.1f" % g, "params": {"gain": g}, "setup": {"periods": args.periods}}
                  for g in (0.3, 0.7)]
    participants = max(1, args.runs // len(conditions))
    total = participants * len(conditions)
    for workers in (1, 2, 4):
        start = time.perf_counter()
        _, runs = wendrick.run_many(supply_line, conditions, participants=participants, workers=workers,
                                    progress=False)
        s = time.perf_counter() - start
        print("run_many, %d local worker(s): %d runs of %d periods in %.2f s (%.1f runs/s), %d completed"
              % (workers, total, args.periods, s, total / s, runs["completed"].sum()))
    try:
        import distributed
    except ImportError:
        return 0
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as client:
        start = time.perf_counter()
        _, runs = wendrick.run_many(supply_line, conditions, participants=participants, scheduler=client,
                                    progress=False)
        s = time.perf_counter() - start
        print("run_many, Dask LocalCluster of 2 workers: %d runs in %.2f s (%.1f runs/s), %d completed"
              % (total, s, total / s, runs["completed"].sum()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
