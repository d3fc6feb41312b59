#!/usr/bin/python3
"""Periods per second of the three ways a model can play the task: the real
wendrick4 over loopback TCP (BATCH, lock-step), the wendrick_engine module step
by step from Python, and its batch entry point on one thread (and on more,
for reference), and a Vector of runs in lock-step driven by a numpy policy.
Build with -DCMAKE_BUILD_TYPE=Release first; then

    cmake --build build-rel --target engine_bench
or
    PYTHONPATH=build-rel/python /usr/bin/python3 bench/engine_bench.py --program build-rel/bin/wendrick4

Targets: step by step at least 50 x the TCP program; run_batch and a Vector
of 10 000 runs driven by a numpy policy at least 10^7 periods per second on
one core.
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
    """The fastest of `repeats` timings of fn(), which returns the periods it
    played: (periods per second of wall-clock time, periods per second of this
    process's CPU time). On a shared machine the second says what one core
    does when it is not taken away."""
    wall = cpu = 0.0
    for _ in range(repeats):
        start, start_cpu = time.perf_counter(), time.process_time()
        periods = fn()
        wall = max(wall, periods / (time.perf_counter() - start))
        cpu = max(cpu, periods / max(time.process_time() - start_cpu, 1e-9))
    return wall, cpu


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

            rate, _ = best_of(2, play)
            sock.sendall(b"QUIT\n")
            proc.wait(30)
            return rate
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
    finally:
        shutil.rmtree(data_dir, ignore_errors=True)


def step_rate(engine, runs, texts):
    """Runs played step by step; with texts, each period's state report and
    log fields are read as well (what an environment built on it does)."""
    setup = engine.Setup(SETUP)
    d = decisions(runs).tolist()

    def play():
        for r in range(runs):
            step = engine.Run(setup).step
            for ui, uo, ei, eo in d[r]:
                p = step(ui, uo, ei, eo)
                if texts:
                    p.state_text
                    p.log_text
        return runs * PERIODS

    return best_of(3, play)


def batch_rate(engine, runs, threads):
    setup = engine.Setup(SETUP)
    d = decisions(runs)
    return best_of(3, lambda: int(engine.run_batch(setup, d, threads=threads)["periods"].sum()))


def vector_rate(engine, runs):
    """A closed-loop policy written with numpy over `runs` simulated
    participants in lock-step: each period every run orders the gap to its
    goal, from the observation the step returned."""
    vector = engine.Vector(engine.Setup(SETUP), runs)

    def play():
        obs = vector.reset()
        for _ in range(PERIODS):
            gap = obs["goal"] - obs["amount"]
            obs = vector.step(np.stack([np.clip(gap, 0, None), np.clip(-gap, 0, None)], axis=1))
        return runs * PERIODS

    return best_of(5, play)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--program", help="path of a Release wendrick4 (the TCP figure is left out without it)")
    ap.add_argument("--tcp-runs", type=int, default=20)
    ap.add_argument("--step-runs", type=int, default=2000)
    ap.add_argument("--batch-runs", type=int, default=20000)
    ap.add_argument("--vector-runs", type=int, default=10000)
    args = ap.parse_args()
    import wendrick_engine as engine

    print("periods per second (runs of %d periods; best of repeated timings)" % PERIODS)
    print("%-40s %12s %12s %10s" % ("", "wall clock", "CPU time", "wall/TCP"))
    tcp = tcp_rate(args.program, args.tcp_runs) if args.program else None

    def line(what, wall, cpu=None):
        ratio = "%9.0fx" % (wall / tcp) if tcp and wall != tcp else ""
        print("%-40s %12.0f %12s %10s" % (what, wall, "%.0f" % cpu if cpu else "", ratio))

    if tcp:
        line("wendrick4 over loopback TCP (BATCH)", tcp)
    step = step_rate(engine, args.step_runs, False)
    line("module step by step", *step)
    line("module step by step, texts read", *step_rate(engine, args.step_runs, True))
    batch = batch_rate(engine, args.batch_runs, 1)
    line("run_batch, one thread", *batch)
    cores = os.cpu_count() or 1
    if cores > 1:
        line("run_batch, %d threads" % cores, *batch_rate(engine, args.batch_runs, cores))
    vector = vector_rate(engine, args.vector_runs)
    line("Vector of %d runs, numpy policy" % args.vector_runs, *vector)
    print("targets: step by step >= 50 x TCP (wall clock): %s; on one core (CPU time) run_batch >= 1e7/s: %s, "
          "Vector >= 1e7/s: %s" % ("yes" if tcp and step[0] >= 50 * tcp else ("no" if tcp else "n/a"),
                                   "yes" if batch[1] >= 1e7 else "no", "yes" if vector[1] >= 1e7 else "no"))
    try:
        print("load average while measuring: %.1f on %d cores" % (os.getloadavg()[0], cores))
    except OSError:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
