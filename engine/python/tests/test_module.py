"""The engine module on its own: setups as text, mappings and Setup objects,
the errors that name key and value, a run step by step, and the batch entry
point against step-by-step runs."""

import math
import threading

import numpy as np
import pytest

SETUP = {
    "MaxTrial": 12,
    "InitialAmountInTank": 2,
    "GoalLinePoisition": 4,
    "InitialBackOrder": 1.5,
    "InitialForwardDischarge": 0,
    "MaxNumberOfAScenarioType": 100,
    "inFlowDelayValue": 3,
    "inFlowDelayLength": 6,
    "outFlowDelayValue": 2,
    "outFlowDelayLength": 0,
}


def setup_text(setup):
    return "".join("%s = %s\r\n" % (k, v) for k, v in setup.items())


def decisions(seed, runs, periods):
    rng = np.random.default_rng(seed)
    d = rng.uniform(-1, 3, (runs, periods, 4)).round(3)
    d[:, :, 2:] = rng.uniform(0, 1, (runs, periods, 2)).round(2)
    d[0, 3, 2:] = -1  # no environment action
    return d


def test_setup_as_text_mapping_or_setup_object_plays_the_same_run(engine):
    forms = [SETUP, setup_text(SETUP), engine.Setup(SETUP, subject="m01"),
             dict(SETUP, MaxTrial=12.0, InitialBackOrder="1.5", inFlowDelayValue=np.int64(3))]
    runs = [engine.Run(form) if isinstance(form, engine.Setup) else engine.Run(form, subject="m01") for form in forms]
    for t, (ui, uo, ei, eo) in enumerate(decisions(1, 1, 12)[0], start=1):
        periods = [run.step(ui, uo, ei, eo) for run in runs]
        for p in periods[1:]:
            assert (p.state_text, p.log_text) == (periods[0].state_text, periods[0].log_text), t


def test_a_run_step_by_step(engine):
    run = engine.Run(SETUP, subject="m07")
    assert (run.period, run.max_trial, run.done, run.total) == (0, 12, False, 5.0)
    assert run.state_text == "STATE TIME 0 GOAL 04.00 AMOUNT 02.00 EI -1 EO -1 UI -1 UO -1"
    assert run.observation == {"TIME": 0, "GOAL": 4.0, "AMOUNT": 2.0, "EI": -1.0, "EO": -1.0, "UI": -1.0, "UO": -1.0}

    p = run.step(UI=1, UO=0.5, EI=0.25, EO=0)
    # The initial back order arrives in halves in periods 1 and 2; the outflow one period later.
    assert p.state_text == "STATE TIME 1 GOAL 04.00 AMOUNT 03.00 EI 00.250 EO 00.000 UI 00.000 UO 00.000"
    assert p.observation == {"TIME": 1, "GOAL": 4.0, "AMOUNT": 3.0, "EI": 0.25, "EO": 0.0, "UI": 0.0, "UO": 0.0}
    assert p.log_text == ["m07", "BATCH", "1", "0", "5", "1", "0.5", "0.25", "0", "3", "0.75", "1.75", "0", "0.5",
                          "4", "3", "2", "0.1", "0.1"]
    assert p.log == dict(zip(engine.LOG_COLUMNS, ["m07", "BATCH", 1, 0.0, 5.0, 1.0, 0.5, 0.25, 0.0, 3.0, 0.75, 1.75,
                                                  0.0, 0.5, 4.0, 3, 2, 0.1, 0.1]))
    assert (p.played, p.period, p.done, p.amount, p.bonus, p.total) == (True, 1, False, 3.0, 0.0, 5.0)

    p = run.step(0, 0, 0.25)  # 3 + 0.25 + 0.75 - 0.5 = 3.5
    assert (p.amount, p.bonus) == (3.5, 0.0)
    p = run.step(0, 0, 0.5, 0)  # + the inflow of period 1
    assert (p.amount, p.bonus, p.total) == (5.0, 0.0, 5.0)
    p = run.step(0, 0, 0, 1)
    assert (p.amount, p.bonus, p.total) == (4.0, 0.05, 5.05)

    for _ in range(8):
        p = run.step()
    assert p.done and run.done and p.period == 12
    # Numbers that would carry the stock past a double: the program's refusal.
    refusing = engine.Run(SETUP)
    with pytest.raises(ValueError, match="Bad decision format"):
        refusing.step(0, 0, 1e308, 0)
    assert refusing.period == 0 and refusing.step(1, 0).period == 1
    for bad in ((float("nan"), 0), (0, float("inf")), (0, 0, 0, -float("inf"))):
        with pytest.raises(ValueError, match="not a finite number"):
            run.step(*bad)
    after = run.step(1, 1, 1, 1)
    assert (after.played, after.state_text, after.period, after.total) == (False, "END_PROGRAM", 12, p.total)
    assert after.observation is None and after.log is None and after.log_text == []


def test_a_period_keeps_its_texts_after_the_run_moved_on(engine):
    run = engine.Run(SETUP, subject="m08")
    first = run.step(1, 0.5, 0.25, 0)
    text, log = first.state_text, first.log_text
    for _ in range(5):
        run.step(2, 1, 1, 1)
    assert (first.state_text, first.log_text, first.period) == (text, log, 1)
    assert run.state_text.startswith("STATE TIME 6 ")


@pytest.mark.parametrize("setup, subject, version, names", [
    (dict(SETUP, MaxTrial="ten"), "m", "BATCH", ["MaxTrial", '"ten"']),
    (dict(SETUP, inFlowDelayValue=15), "m", "BATCH", ["inFlowDelayValue", "15", "0 .. 14"]),
    (dict(SETUP, MaxNumberOfAScenarioType=40000), "m", "BATCH", ["MaxNumberOfAScenarioType", "40000"]),
    ({k: v for k, v in SETUP.items() if k != "GoalLinePoisition"}, "m", "BATCH", ["GoalLinePoisition", "missing"]),
    (dict(SETUP, Goal=4), "m", "BATCH", ["Goal", "no such key"]),
    (dict(SETUP, InitialAmountInTank=float("nan")), "m", "BATCH", ["InitialAmountInTank", "nan"]),
    (dict(SETUP, InitialAmountInTank=True), "m", "BATCH", ["InitialAmountInTank", "truth value"]),
    (dict(SETUP, ExitPassword="a\nb"), "m", "BATCH", ["ExitPassword", "line break"]),
    (dict(SETUP, inFlowDelayValue=1), "m", "BATCH", ["inFlowTPAfter or outFlowTPAfter is 1"]),
    (SETUP, "two words", "BATCH", ["login name", "two words"]),
    (SETUP, "", "BATCH", ["login name"]),
    (SETUP, "m", "batch", ["run mode", "batch"]),
])
def test_refusals_name_the_key_and_value(engine, setup, subject, version, names):
    with pytest.raises(ValueError) as caught:
        engine.Run(setup, subject=subject, version=version)
    for name in names:
        assert name in str(caught.value)


# A name given as bytes is kept as those bytes (the program logs a model's
# name as it came); its texts read it as a reader of Data.txt does: UTF-8
# where it is UTF-8, else 8-bit text (Latin-1).
@pytest.mark.parametrize("subject, shown", [
    (b"Jos\xe9", "Jos\u00e9"),
    (b"Jos\xe8", "Jos\u00e8"),
    ("Jos\u00e9", "Jos\u00e9"),
    (b"Zo\xc3\xab", "Zo\u00eb"),
])
def test_a_name_in_8_bit_text_is_read_as_the_log_is(engine, subject, shown):
    run = engine.Run(SETUP, subject=subject)
    period = run.step(1, 0, 0, 0)
    assert period.log_text[0] == shown
    assert period.log["Subject"] == shown
    assert repr(run).startswith("<Run %s: " % shown)
    with pytest.raises(ValueError) as caught:
        engine.Run(SETUP, subject=subject + (b" x" if isinstance(subject, bytes) else " x"))
    assert shown + " x" in str(caught.value)


def test_setup_errors_are_the_module_s_own_value_errors(engine):
    assert issubclass(engine.SetupError, ValueError)
    with pytest.raises(engine.SetupError):
        engine.Setup(dict(SETUP, MaxTrial=0))
    with pytest.raises(TypeError):
        engine.Run(12)
    with pytest.raises(ValueError, match="give them to Setup"):
        engine.Run(engine.Setup(SETUP), subject="m02")


@pytest.mark.parametrize("threads", [1, 2, 3])
def test_batch_gives_what_runs_step_by_step_give(engine, threads):
    runs, periods = 7, 15  # three periods past the end of a 12-period run
    d = decisions(threads, runs, periods)
    setups = [dict(SETUP, MaxTrial=12 - (r % 3), inFlowDelayValue=(0, 2, 3, 4)[r % 4]) for r in range(runs)]
    for setup_arg, per_run in ((SETUP, [SETUP] * runs), (setups, setups)):
        out = engine.run_batch(setup_arg, d, threads=threads)
        assert set(out) == {"amount", "bonus", "total", "periods"}
        for r in range(runs):
            run = engine.Run(per_run[r])
            assert out["periods"][r] == run.max_trial
            for t in range(periods):
                p = run.step(*d[r, t])
                got = (out["amount"][r, t], out["bonus"][r, t], out["total"][r, t])
                if p.played:
                    assert got == (p.amount, p.bonus, p.total), (r, t)
                else:
                    assert all(math.isnan(x) for x in got), (r, t)


def test_batch_takes_any_array_of_numbers_and_checks_its_shape(engine):
    d = decisions(5, 2, 12)
    as_float32 = engine.run_batch(SETUP, d.astype(np.float32))
    from_lists = engine.run_batch(SETUP, d.astype(np.float32).tolist())
    assert np.array_equal(as_float32["amount"], from_lists["amount"])
    assert engine.run_batch(SETUP, np.zeros((0, 12, 4)))["amount"].shape == (0, 12)
    for bad in (np.zeros((2, 12)), np.zeros((2, 12, 3)), 5.0):
        with pytest.raises(ValueError, match="runs x periods x 4"):
            engine.run_batch(SETUP, bad)
    with pytest.raises(ValueError, match="2 setups for 3 runs"):
        engine.run_batch([SETUP, SETUP], np.zeros((3, 12, 4)))
    with pytest.raises(ValueError, match="threads"):
        engine.run_batch(SETUP, d, threads=0)
    d[1, 4, 2] = np.nan
    with pytest.raises(ValueError, match="EI of run 1, period 5 is nan"):
        engine.run_batch(SETUP, d)
    with pytest.raises(engine.SetupError, match="MaxTrial"):
        engine.run_batch([SETUP, dict(SETUP, MaxTrial=-3)], d)
    d = decisions(5, 3, 12)
    d[2, 6, 2] = 1e308
    with pytest.raises(ValueError, match=r"Bad decision format.*\(run 2, period 7\)"):
        engine.run_batch(SETUP, d, threads=2)


def test_batches_on_python_threads_are_independent(engine):
    d = decisions(9, 40, 12)
    alone = engine.run_batch(SETUP, d)
    results = [None] * 4

    def play(i):
        results[i] = engine.run_batch(SETUP, d)

    threads = [threading.Thread(target=play, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for out in results:
        for key in ("amount", "bonus", "total"):
            assert np.array_equal(out[key], alone[key])


def test_batch_threads_are_bounded_and_a_batch_too_large_to_copy_is_a_memory_error(engine):
    d = decisions(5, 2, 12)
    for threads in (0, 257, -1):
        with pytest.raises(ValueError, match="threads must lie in 1 .. 256"):
            engine.run_batch(SETUP, d, threads=threads)
    huge = np.broadcast_to(np.float32(0), (10**9, 100, 4))  # no memory until copied as doubles
    with pytest.raises(MemoryError):
        engine.run_batch(SETUP, huge)
    with pytest.raises(TypeError, match="decisions must be an array of numbers"):
        engine.run_batch(SETUP, [["a"]])


def test_vector_lanes_play_as_runs_do(engine):
    setups = [dict(SETUP, MaxTrial=12 - (r % 3), inFlowDelayValue=(0, 2, 3, 4)[r % 4]) for r in range(6)]
    vector = engine.Vector(setups)
    assert vector.num_runs == len(vector) == 6
    assert list(vector.max_trial) == [12, 11, 10, 12, 11, 10]
    obs = vector.reset()
    assert set(obs) == {"period", "goal", "amount", "env_inflow", "env_outflow", "user_inflow", "user_outflow"}
    assert list(obs["period"]) == [0] * 6 and list(obs["env_inflow"]) == [-1.0] * 6
    runs = [engine.Run(s) for s in setups]
    d = decisions(2, 6, 13)
    for t in range(13):
        out = vector.step(d[:, t, :])
        for r, run in enumerate(runs):
            p = run.step(*d[r, t])
            assert bool(out["played"][r]) == p.played
            assert bool(out["done"][r]) == run.done
            if p.played:
                report = [float(w) for w in p.state_text.split(" ")[2:16:2]]
                lane = [out[k][r] for k in ("period", "goal", "amount", "env_inflow", "env_outflow",
                                            "user_inflow", "user_outflow")]
                assert lane == report, (r, t)
                assert (out["exact_amount"][r], out["bonus"][r], out["total"][r]) == (p.amount, p.bonus, p.total)
            else:
                assert out["bonus"][r] == 0 and out["total"][r] == run.total
    # Ended runs stay ended and keep their last report, or start again when asked.
    last = vector.observe()
    again = vector.step(np.ones((6, 2)))
    assert not again["played"].any() and again["done"].all()
    assert np.array_equal(again["amount"], last["amount"])
    fresh = vector.step(np.ones((6, 2)), restart_done=True)
    assert fresh["played"].all() and list(fresh["period"]) == [1] * 6


def test_vector_actions_restarts_and_refusals(engine):
    vector = engine.Vector(SETUP, num_runs=3)
    vector.reset()
    # Two columns leave the environment flows out: the series' 0.
    two = vector.step(np.array([[1.0, 0], [0, 1], [2, 2]]))
    four = engine.Vector(SETUP, 3)
    four.reset()
    assert np.array_equal(four.step(np.array([[1.0, 0, 0, 0], [0, 1, 0, 0], [2, 2, 0, 0]]))["amount"], two["amount"])
    # One run starts again: a mask or indices.
    vector.step(np.zeros((3, 2)))
    obs = vector.reset([False, True, False])
    assert list(obs["period"]) == [2, 0, 2]
    assert list(vector.reset(np.array([0]))["period"]) == [0, 0, 2]
    # A decision the program would refuse leaves its run as it was.
    out = vector.step(np.array([[0, 0, 1e308, 0], [1, 0, 0, 0], [0, 0, 0, 0]]))
    assert list(out["refused"]) == [True, False, False]
    assert list(out["played"]) == [False, True, True]
    assert list(out["period"]) == [0, 1, 3]
    # Another setup from a run's next start on.
    vector.set_setup(2, dict(SETUP, MaxTrial=3))
    assert vector.max_trial[2] == 12
    vector.reset([2])
    assert vector.max_trial[2] == 3
    for bad, message in ((np.zeros((2, 2)), r"shaped \(3, 2\)"), (np.zeros((3, 3)), r"shaped \(3, 2\)"),
                         (np.array([[0, np.inf], [0, 0], [0, 0]]), "UO of run 0 is inf")):
        with pytest.raises(ValueError, match=message):
            vector.step(bad)
    with pytest.raises(ValueError, match="num_runs"):
        engine.Vector(SETUP)
    with pytest.raises(IndexError, match="run 5"):
        vector.reset([5])
    with pytest.raises(ValueError, match="threads"):
        engine.Vector(SETUP, 3, threads=0)


def test_vector_on_threads_plays_as_on_one(engine):
    d = decisions(4, 50, 12)
    one, two = engine.Vector(SETUP, 50), engine.Vector(SETUP, 50, threads=2)
    one.reset(), two.reset()
    for t in range(12):
        a, b = one.step(d[:, t, :]), two.step(d[:, t, :])
        for key in a:
            assert np.array_equal(a[key], b[key]), key


def test_the_module_names_the_projects_version(engine):
    from pathlib import Path
    version = (Path(__file__).resolve().parents[3] / "clients" / "python" / "wendrick" / "VERSION").read_text().strip()
    assert engine.__version__ == version
    assert engine.__build__.startswith(version)


def test_a_run_s_numbers_are_those_of_its_texts(engine):
    """play() and log_numbers() give numbers without texts: the observation
    as a client reads the state report, and the period log's numbers as a
    reader of Data.txt reads them (15 significant digits), for numbers of
    every size from 1e-12 to 1e16."""
    rng = np.random.default_rng(11)
    setup = dict(SETUP, MaxTrial=60)
    by_text, by_numbers = engine.Run(setup, subject="m09"), engine.Run(setup, subject="m09", record=True)
    assert by_numbers.observe() == {"period": 0, "goal": 4.0, "amount": 2.0, "env_inflow": -1.0, "env_outflow": -1.0,
                                    "user_inflow": -1.0, "user_outflow": -1.0}
    texts = []
    for t in range(60):
        size = 10.0 ** rng.uniform(-12, 16)
        ui, uo, ei, eo = rng.choice([0.0, size, round(rng.uniform(0, 3), 3), 1 / 3, 0.5e-9], 4) * rng.choice([1, -1], 4)
        p = by_text.step(ui, uo, ei, eo)
        obs, bonus, total, done = by_numbers.play(ui, uo, ei, eo)
        assert obs == dict(zip(("period", "goal", "amount", "env_inflow", "env_outflow", "user_inflow",
                                "user_outflow"), p.observation.values())), t
        fields = [float(f) for f in p.log_text[2:]]
        assert (bonus, total, done) == (fields[1], fields[2], p.done)
        texts.append(fields)
        assert by_numbers.period_at(t + 1).log_text == p.log_text
    assert by_numbers.log_numbers().tolist() == texts
    assert engine.LOG_NUMBER_COLUMNS == tuple(engine.LOG_COLUMNS[2:])
    assert by_numbers.play(1, 1) == (None, 0.0, texts[-1][2], True)  # after the end
    with pytest.raises(IndexError, match="period 61"):
        by_numbers.period_at(61)
    with pytest.raises(ValueError, match="record=True"):
        by_text.log_numbers()
    with pytest.raises(ValueError, match="not a finite number"):
        engine.Run(setup, record=True).play(float("nan"), 0)


def test_vector_log_numbers_and_arrays_a_caller_holds(engine):
    setups = [dict(SETUP, inFlowDelayValue=(0, 2, 3)[r % 3]) for r in range(5)]
    vector = engine.Vector(setups)
    runs = [engine.Run(s, record=True) for s in setups]
    vector.reset()
    assert np.isnan(vector.log_numbers()).all()
    d = decisions(7, 5, 12)
    held = []
    buffer = np.zeros((5, len(engine.LOG_NUMBER_COLUMNS)))
    for t in range(12):
        out = vector.step(d[:, t, :])
        # Some arrays of a step held (one as a view of it), the rest let go:
        # a later step may write into those only.
        held.append(((out["amount"], out["goal"][1:], out["done"]),
                     (out["amount"].copy(), out["goal"][1:].copy(), out["done"].copy())))
        del out
        for r, run in enumerate(runs):
            run.play(*d[r, t])
        assert vector.log_numbers(out=buffer) is not None
        assert buffer.tolist() == [run.log_numbers()[-1].tolist() for run in runs]
    # The arrays held are as their step left them.
    for arrays, copies in held:
        for a, c in zip(arrays, copies):
            assert np.array_equal(a, c)
    for bad in (np.zeros((5, 3)), np.zeros((4, len(engine.LOG_NUMBER_COLUMNS))),
                np.zeros((5, len(engine.LOG_NUMBER_COLUMNS)), dtype=np.float32)):
        with pytest.raises(ValueError, match="out must be"):
            vector.log_numbers(out=bad)
