#!/usr/bin/python3
"""The kit on the engine, before and after, side by side in one run: each
figure is measured in a process of its own for each tree, the trees taking
turns (the quickest figures three times in that process), and the best of
the rounds is kept (wall clock and the process's CPU
time; on a machine shared with other work the CPU time says what one core
does when it is not taken away).

    /usr/bin/python3 bench/kit_bench.py [--before ../other-checkout] [--rounds 5]

A tree is a checkout with a Release build (build-rel/ unless
--after-build/--before-build say otherwise; its module in python/ there):
this one, and --before, an older checkout to compare with. Figures a tree cannot give (VectorEnv before it existed) are left out.

  WendrickEnv on a program   the program's road: a 400-period run over
                             loopback TCP, the reward from Data.txt
  EngineEnv step by step     the same, in process (100-period runs)
  run_batch, one thread      open-loop decisions, 10 000 runs of 100 periods
  run_many, per-run policy   run_many(backend="engine", workers=1) with the
                             kit's supply-line model (a Python policy per run)
  Loss, one evaluation       one evaluation of examples/fit_anchoring.py's
                             loss (2 conditions x 8 participants x 40 periods)
  hand loop on Run           the same loss written by hand on
                             wendrick_engine.Run (this tree's module)
  VectorEnv, numpy policy    10 000 runs of 100 periods in lock-step, a
                             policy of a few numpy operations (one core)
  module Vector, same policy the engine's Vector without the kit
  run_many, vectorised       run_many with a vectorised policy (one vector per
                             condition)

Targets: VectorEnv >= 1e7 periods/s on one core; run_many with a per-run
policy >= 5 x the before tree; one Loss evaluation <= 2 x the hand loop.
"""

import argparse
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))

# -- measurements, each in a process of its own --


def _tree_paths(tree, build):
    kit = os.path.join(tree, "clients", "python")
    sys.path.insert(0, kit)
    sys.path.insert(0, os.path.join(kit, "examples"))
    os.environ["WENDRICK_ENGINE"] = os.path.join(build, "python")


def _timed(fn):
    start, start_cpu = time.perf_counter(), time.process_time()
    amount = fn()
    return {"wall": time.perf_counter() - start, "cpu": time.process_time() - start_cpu, "amount": amount}


def _best_of(fn, times=3):
    """The quickest of a few timings in this process (for figures of a tenth
    of a second, which one busy moment of the machine spoils)."""
    figures = [_timed(fn) for _ in range(times)]
    return {clock: min(f[clock] for f in figures) for clock in ("wall", "cpu")} | {"amount": figures[0]["amount"]}


def measure_run_many(participants):
    import wendrick
    from wendrick.models import supply_line

    conditions = [{"name": "gain %.1f" % g, "params": {"gain": g}, "setup": {"max_trial": 100, "in_delay": 3}}
                  for g in (0.3, 0.7)]

    def play():
        periods, _ = wendrick.run_many(supply_line, conditions, participants=participants, workers=1,
                                       progress=False, backend="engine")
        return len(periods)

    play()  # imports and the first tables once
    return _timed(play)


def _fit_task():
    import fit_anchoring
    import wendrick
    from wendrick.models import anchoring

    conditions = fit_anchoring.task(40)
    observed, _ = wendrick.run_many(anchoring, [dict(c, params={"alpha": 0.3, "beta": 0.5, "noise": 0.05})
                                                for c in conditions], participants=8, base_seed=1000, workers=1,
                                    progress=False, backend="engine")
    return conditions, observed


def measure_loss():
    import wendrick
    from wendrick.models import anchoring

    conditions, observed = _fit_task()
    loss = wendrick.Loss(anchoring, conditions, observed, participants=8, columns=("Amount", wendrick.net_order),
                         params={"noise": 0.05}, backend="engine")
    loss({"alpha": 0.5, "beta": 0.5})
    return _per_evaluation(loss)


def _per_evaluation(loss, evaluations=10):
    """The time of one evaluation, from `evaluations` of them in a row."""
    figure = _timed(lambda: [loss({"alpha": 0.35, "beta": 0.55}) for _ in range(evaluations)])
    return {"wall": figure["wall"] / evaluations, "cpu": figure["cpu"] / evaluations, "amount": 1}


def measure_hand_loop():
    """The loss of measure_loss written directly on wendrick_engine.Run: the
    model, the runs, the mean courses per condition and period and their
    squared distance to the observed ones, with numpy."""
    import numpy as np

    import wendrick
    from wendrick.models import anchoring
    from wendrick.setupfile import run_setup, setup_text

    conditions, observed = _fit_task()
    engine = wendrick.find_engine()
    target = {}
    for name, rows in observed.groupby("condition"):
        net = (rows["UserInflow"] - rows["UserOutflow"]).groupby(rows["Trial"]).mean().to_numpy()
        target[name] = (rows.groupby("Trial")["Amount"].mean().to_numpy(), net)
    tasks = []
    for c in conditions:
        checked = run_setup(c["setup"])
        tasks.append((c["name"], checked, engine.Setup(setup_text(checked)), c["EO"]))
    keys = ("period", "goal", "amount", "env_inflow", "env_outflow", "user_inflow", "user_outflow")

    def loss(params):
        total = 0.0
        for name, checked, setup, eo in tasks:
            periods = checked["MaxTrial"]
            amounts = np.empty((8, periods))
            nets = np.empty((8, periods))
            for i in range(8):
                policy = anchoring(dict(params, noise=0.05), wendrick.participant_seed(i + 1))
                run = engine.Run(setup)
                info = {"setup": checked}
                obs = dict(zip(keys, (0, checked["GoalLinePoisition"], checked["InitialAmountInTank"],
                                      -1.0, -1.0, -1.0, -1.0)))
                for t in range(periods):
                    action = policy(obs, info)
                    p = run.step(action["UI"], action["UO"], 0.0, eo[t])
                    obs = dict(zip(keys, p.observation.values()))
                    amounts[i, t] = p.amount
                    nets[i, t] = action["UI"] - action["UO"]
            amount, net = target[name]
            total += float(((amounts.mean(axis=0) - amount) ** 2).mean() + ((nets.mean(axis=0) - net) ** 2).mean())
        return total

    loss({"alpha": 0.5, "beta": 0.5})
    return _per_evaluation(loss)


def _numpy_policy(np, obs):
    gap = obs["goal"] - obs["amount"]
    return np.stack([np.clip(gap, 0, None), np.clip(-gap, 0, None)], axis=1)


def measure_vector_env(runs):
    import numpy as np

    import wendrick

    if not hasattr(wendrick, "VectorEnv"):
        return None
    env = wendrick.VectorEnv(runs, setup={"max_trial": 100, "in_delay": 3}, autoreset=False)

    def play():
        obs, _ = env.reset()
        for _ in range(100):
            obs, *_ = env.step(_numpy_policy(np, obs))
        return runs * 100

    play()
    return _best_of(play)


def measure_module_vector(runs):
    import numpy as np

    import wendrick
    from wendrick.setupfile import run_setup, setup_text

    engine = wendrick.find_engine()
    if not hasattr(engine, "Vector"):
        return None
    vector = engine.Vector(engine.Setup(setup_text(run_setup({"max_trial": 100, "in_delay": 3}))), runs)

    def play():
        obs = vector.reset()
        for _ in range(100):
            obs = vector.step(_numpy_policy(np, obs))
        return runs * 100

    play()
    return _best_of(play)


def measure_vectorised_run_many(participants):
    import numpy as np

    import wendrick

    if not hasattr(wendrick, "vectorised"):
        return None

    @wendrick.vectorised
    def make_policy(params, seeds):
        gain = params["gain"]

        def policy(obs, info):
            flow = gain * (obs["goal"] - obs["amount"])
            return np.stack([np.maximum(flow, 0), np.maximum(-flow, 0)], axis=1)

        return policy

    conditions = [{"name": "gain %.1f" % g, "params": {"gain": g}, "setup": {"max_trial": 100, "in_delay": 3}}
                  for g in (0.3, 0.7)]

    def play():
        periods, _ = wendrick.run_many(make_policy, conditions, participants=participants, workers=1,
                                       progress=False, backend="engine")
        return len(periods)

    play()
    return _timed(play)


def measure_program_env(periods=400):
    """WendrickEnv on a program of its own (this tree's Release wendrick4),
    the reward read from its period log: the program's road."""
    import wendrick

    binary = os.path.join(os.path.dirname(os.environ["WENDRICK_ENGINE"]), "bin", "wendrick4")
    if not os.path.exists(binary):
        return None
    with wendrick.WendrickEnv(binary=binary, setup={"max_trial": periods}) as env:

        def play():
            env.reset()
            for _ in range(periods):
                env.step({"UI": 0.1, "UO": 0.1})
            return periods

        play()
        return _timed(play)


def measure_engine_env(periods=100, runs=200):
    """EngineEnv step by step, a constant action: the kit's cost of a period."""
    import wendrick

    env = wendrick.WendrickEnv(backend="engine", setup={"max_trial": periods})

    def play():
        for _ in range(runs):
            env.reset()
            for _ in range(periods):
                env.step({"UI": 0.1, "UO": 0.1})
        return runs * periods

    play()
    return _timed(play)


def measure_run_batch(runs):
    import numpy as np

    import wendrick
    from wendrick.setupfile import run_setup, setup_text

    engine = wendrick.find_engine()
    setup = engine.Setup(setup_text(run_setup({"max_trial": 100, "in_delay": 3})))
    decisions = np.random.default_rng(1).uniform(0, 2, (runs, 100, 4)).round(3)
    decisions[:, :, 2:] *= 0.5
    engine.run_batch(setup, decisions)  # the first call also pays for its fresh memory
    return _best_of(lambda: int(engine.run_batch(setup, decisions)["periods"].sum()))


MEASURES = {
    "program_env": ("WendrickEnv on a program", "rate", lambda a: measure_program_env()),
    "engine_env": ("EngineEnv step by step", "rate", lambda a: measure_engine_env()),
    "run_batch": ("run_batch, one thread", "rate", lambda a: measure_run_batch(a.vector_runs)),
    "run_many": ("run_many, per-run policy", "rate", lambda a: measure_run_many(a.participants)),
    "loss": ("Loss, one evaluation", "time", lambda a: measure_loss()),
    "hand": ("hand loop on Run", "time", lambda a: measure_hand_loop()),
    "vector_env": ("VectorEnv, numpy policy", "rate", lambda a: measure_vector_env(a.vector_runs)),
    "module_vector": ("module Vector, same policy", "rate", lambda a: measure_module_vector(a.vector_runs)),
    "vector_run_many": ("run_many, vectorised", "rate", lambda a: measure_vectorised_run_many(a.vector_runs // 2)),
}

# Figures of this tree only: the targets' yardsticks and what the older tree lacks.
AFTER_ONLY = ("program_env", "hand", "vector_env", "module_vector", "vector_run_many")

# -- the orchestra --


def run_child(tree, build, measure, args):
    command = [sys.executable, os.path.abspath(__file__), "--child", measure, "--tree", tree, "--build", build,
               "--participants", str(args.participants), "--vector-runs", str(args.vector_runs)]
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    env.pop("WENDRICK_ENGINE", None)
    out = subprocess.run(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if out.returncode != 0:
        raise RuntimeError("%s on %s failed:\n%s" % (measure, tree, out.stderr))
    return json.loads(out.stdout.strip().splitlines()[-1])


def better(best, got):
    if got is None:
        return best
    if best is None:
        return dict(got)
    keep = dict(best)
    for clock in ("wall", "cpu"):
        keep[clock] = min(best[clock], got[clock])  # the quickest round, for a rate and a time alike
    return keep


def show(label, kind, figure):
    if figure is None:
        return "%-28s %14s %14s" % (label, "-", "-")
    if kind == "rate":
        return "%-28s %14.0f %14.0f" % (label, figure["amount"] / figure["wall"], figure["amount"] / figure["cpu"])
    return "%-28s %12.1f ms %11.1f ms" % (label, 1e3 * figure["wall"], 1e3 * figure["cpu"])


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--before", help="an older checkout with a Release build in build-rel/")
    ap.add_argument("--after", default=os.path.dirname(HERE), help="this checkout (default)")
    ap.add_argument("--before-build", help="the older checkout's Release build (default: BEFORE/build-rel)")
    ap.add_argument("--after-build", help="this checkout's Release build (default: AFTER/build-rel)")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--participants", type=int, default=200, help="per condition, run_many per-run (2 conditions)")
    ap.add_argument("--vector-runs", type=int, default=10000)
    ap.add_argument("--only", help="comma-separated measures: " + ", ".join(MEASURES))
    ap.add_argument("--child", help=argparse.SUPPRESS)
    ap.add_argument("--tree", help=argparse.SUPPRESS)
    ap.add_argument("--build", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        _tree_paths(args.tree, args.build)
        print(json.dumps(MEASURES[args.child][2](args)))
        return 0

    def build_of(tree, given):
        return os.path.abspath(given or os.path.join(tree, "build-rel"))

    after = os.path.abspath(args.after)
    trees = [("after", after, build_of(after, args.after_build))]
    if args.before:
        before = os.path.abspath(args.before)
        trees.insert(0, ("before", before, build_of(before, args.before_build)))
    measures = args.only.split(",") if args.only else list(MEASURES)
    best = {(m, name): None for m in measures for name, _, _ in trees}
    loads = [os.getloadavg()[0]]
    for _ in range(args.rounds):
        for m in measures:
            for name, tree, build in trees:
                if m in AFTER_ONLY and name == "before":
                    continue  # figures of this tree's kit and module only
                best[(m, name)] = better(best[(m, name)], run_child(tree, build, m, args))
        loads.append(os.getloadavg()[0])

    print("best of %d rounds, trees taking turns; rates in periods per second, times per evaluation" % args.rounds)
    for name, tree, _ in trees:
        print("%-7s %s (%s)" % (name, tree, subprocess.run(["git", "-C", tree, "log", "-1", "--format=%h %s"],
                                                           stdout=subprocess.PIPE, text=True).stdout.strip()))
    for name, _, _ in trees:
        print("\n%s" % name)
        print("%-28s %14s %14s" % ("", "wall clock", "CPU time"))
        for m in measures:
            label, kind, _ = MEASURES[m]
            if (m, name) in best and (best[(m, name)] is not None or name == "after"):
                print(show(label, kind, best[(m, name)]))
    after = {m: best.get((m, "after")) for m in measures}
    print("\ntargets")
    if after.get("vector_env"):
        v = after["vector_env"]
        print("VectorEnv on one core: %.2e periods/s (CPU time) >= 1e7: %s"
              % (v["amount"] / v["cpu"], "yes" if v["amount"] / v["cpu"] >= 1e7 else "no"))
    if args.before and after.get("run_many") and best.get(("run_many", "before")):
        a, b = after["run_many"], best[("run_many", "before")]
        for clock in ("cpu", "wall"):
            ratio = (a["amount"] / a[clock]) / (b["amount"] / b[clock])
            print("run_many per-run policy, after / before (%s): %.1f x >= 5: %s"
                  % (clock, ratio, "yes" if ratio >= 5 else "no"))
    if after.get("loss") and after.get("hand"):
        for clock in ("cpu", "wall"):
            ratio = after["loss"][clock] / after["hand"][clock]
            print("Loss / hand loop (%s): %.2f x <= 2: %s" % (clock, ratio, "yes" if ratio <= 2 else "no"))
    print("load average (1 min) while measuring: %s on %d cores"
          % (", ".join("%.1f" % x for x in loads), os.cpu_count() or 1))
    return 0


if __name__ == "__main__":
    sys.exit(main())
