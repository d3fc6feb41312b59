#!/usr/bin/python3
"""Periods per second of the three ways a model can play the task: the real
wendrick4 over loopback TCP (BATCH, lock-step), the wendrick_engine module step
by step from Python, and its batch entry point on one thread (and on more,
for reference). Build with -DCMAKE_BUILD_TYPE=Release first; then

    cmake --build build-rel --target engine_bench
or
    PYTHONPATH=build-rel/python /usr/bin/python3 bench/engine_bench.py --program build-rel/bin/wendrick4

Targets: step by step at least 50 x the TCP program; batched at least 10^6
periods per second on one core.
"""

import argparse
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

import numpy as np

SETUP = {
    "MaxTrial": 100,
    "InitialAmountInTank": 2,
    "GoalLinePoisition": 4,
    "InitialBackOrder": 0,
    "InitialForwardDischarge": 0,
    "MaxNumberOfAScenarioType": 100,
    "inFlowDelayValue": 3,
    "inFlowDelayLength": 0,
    "outFlowDelayValue": 2,
    "outFlowDelayLength": 0,
}
PERIODS = SETUP["MaxTrial"]


def decisions(runs, seed=1):
    rng = np.random.default_rng(seed)
    d = rng.uniform(0, 2, (runs, PERIODS, 4)).round(3)
    d[:, :, 2:] *= 0.5
    return d


def best_of(repeats, fn):
    """The fastest of `repeats` timings of fn(), which returns the periods it played."""
    best = None
    for _ in range(repeats):
        start = time.perf_counter()
        periods = fn()
        rate = periods / (time.perf_counter() - start)
        best = rate if best is None else max(best, rate)
    return best


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def tcp_rate(program, runs):
    """BATCH runs of 100 periods against a real wendrick4, lock-step, as a client
    plays them: DECISION sent, state report read."""
    data_dir = tempfile.mkdtemp(prefix="wendrick-bench-")
    try:
        with open(os.path.join(data_dir, "Setup.txt"), "w", newline="") as f:
            f.write("".join("%s = %s\r\n" % kv for kv in SETUP.items()))
        port = free_port()
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen", WENDRICK_LINK_PORT=str(port), WENDRICK_DATA_DIR=data_dir)
        proc = subprocess.Popen([program], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 30
            while True:
                try:
                    sock = socket.create_connection(("127.0.0.1", port), timeout=30)
                    break
                except OSError:
                    if time.monotonic() > deadline or proc.poll() is not None:
                        raise RuntimeError("wendrick4 did not start listening") from None
                    time.sleep(0.05)
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            reader = sock.makefile("rb")
            d = decisions(runs)

            def play():
                for r in range(runs):
                    sock.sendall(b"ENTRY-ID bench VERSION BATCH\n")
                    reader.readline()
                    for ui, uo, ei, eo in d[r]:
                        sock.sendall(("DECISION UI %r UO %r EI %r EO %r\n" % (ui, uo, ei, eo)).encode())
                        reader.readline()
                    sock.sendall(b"SIMULATION RESET\n")
                    reader.readline()
                return runs * PERIODS

            rate = best_of(2, play)
            sock.sendall(b"QUIT\n")
            proc.wait(30)
            return rate
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
    finally:
        shutil.rmtree(data_dir, ignore_errors=True)


def step_rate(engine, runs, **texts):
    setup = engine.Setup(SETUP)
    d = decisions(runs).tolist()

    def play():
        for r in range(runs):
            run = engine.Run(setup, **texts)
            step = run.step
            for ui, uo, ei, eo in d[r]:
                step(ui, uo, ei, eo)
        return runs * PERIODS

    return best_of(3, play)


def batch_rate(engine, runs, threads):
    setup = engine.Setup(SETUP)
    d = decisions(runs)
    return best_of(3, lambda: int(engine.run_batch(setup, d, threads=threads)["periods"].sum()))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--program", help="path of a Release wendrick4 (the TCP figure is left out without it)")
    ap.add_argument("--tcp-runs", type=int, default=20)
    ap.add_argument("--step-runs", type=int, default=2000)
    ap.add_argument("--batch-runs", type=int, default=20000)
    args = ap.parse_args()
    import wendrick_engine as engine

    print("periods per second (runs of %d periods; best of repeated timings)" % PERIODS)
    tcp = tcp_rate(args.program, args.tcp_runs) if args.program else None
    if tcp:
        print("  wendrick4 over loopback TCP (BATCH)    %12.0f" % tcp)
    step = step_rate(engine, args.step_runs)
    bare = step_rate(engine, args.step_runs, state_text=False, log_fields=False)
    print("  module step by step, with texts        %12.0f%s" % (step, "   %5.0f x TCP" % (step / tcp) if tcp else ""))
    print("  module step by step, numbers only      %12.0f%s" % (bare, "   %5.0f x TCP" % (bare / tcp) if tcp else ""))
    batch = batch_rate(engine, args.batch_runs, 1)
    print("  run_batch, one thread                  %12.0f%s" % (batch, "   %5.0f x TCP" % (batch / tcp) if tcp else ""))
    cores = os.cpu_count() or 1
    if cores > 1:
        print("  run_batch, %d threads                   %12.0f" % (cores, batch_rate(engine, args.batch_runs, cores)))
    print("targets: step by step >= 50 x TCP: %s; run_batch on one thread >= 1e6/s: %s"
          % ("yes" if tcp and step >= 50 * tcp else ("no" if tcp else "n/a"), "yes" if batch >= 1e6 else "no"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
