"""The engine module against the real wendrick4: 200 random runs (setups
within the program's limits, delays 0 to 4 with schedule switches, initial
orders, negative and decimal decisions, environment flows given, omitted or
both negative, decisions after the end) played through both, period by
period. The state reports must be the same texts and the period log lines the
same fields, and the numbers the engine gives without texts (a run's
log_numbers) those of the program's lines read back. The same runs are then
played once more side by side as the lanes of one engine Vector: each lane
must read, period by period, what the program reported and logged, and keep
the numbers of its own Run."""

import os
import random

import numpy as np

RUNS = 200
SEED = 20261216
CLOCK_COLUMNS = slice(3, 6)  # Date, StartTime, EndTime


def number(rng, low, high, decimals):
    """A number in low..high with up to `decimals` decimals, as Setup.txt text."""
    x = round(rng.uniform(low, high), rng.randint(0, decimals))
    return repr(float(x)) if x != int(x) else str(int(x))


def random_setup(rng):
    max_trial = rng.randint(1, 30)
    # Whole-number keys may be given with a half, which the login rounds to even.
    max_trial_text = str(max_trial) if rng.random() < 0.85 else "%d.5" % (max_trial - (max_trial % 2 == 0))
    max_trial = round(float(max_trial_text))
    delays = [rng.randint(0, min(4, max_trial + 2)) for _ in range(2)]
    orders = ["0" if delay == 1 or rng.random() < 0.4 else number(rng, 0, 6, 3) for delay in delays]
    lengths = [str(rng.choice([0, 0, rng.randint(1, max_trial + 2)])) for _ in range(2)]
    entries = [
        ("MaxTrial", max_trial_text),
        ("InitialAmountInTank", number(rng, -2, 12, 3)),
        ("GoalLinePoisition", number(rng, 0, 10, 2)),
        ("InitialBackOrder", orders[0]),
        ("InitialForwardDischarge", orders[1]),
        ("MaxNumberOfAScenarioType", str(rng.choice([100, max_trial, rng.randint(0, 40)]))),
        ("inFlowDelayValue", str(delays[0])),
        ("inFlowDelayLength", lengths[0]),
        ("outFlowDelayValue", str(delays[1])),
        ("outFlowDelayLength", lengths[1]),
    ]
    rng.shuffle(entries)  # the reader searches each key from the top
    text = "' differential run\r\n" + "".join("%s = %s\r\n" % e for e in entries)
    return text, max_trial


def random_flow(rng):
    kind = rng.random()
    if kind < 0.15:
        return -rng.choice([1, 0.5, round(rng.uniform(0, 3), 2)])  # negative
    if kind < 0.25:
        return 0.0
    if kind < 0.3:
        return round(rng.uniform(100, 20000), 3)  # far beyond the tank
    return round(rng.uniform(0, 3), rng.choice([0, 1, 2, 3, 6]))


def random_decision(rng):
    """(UI, UO, EI, EO) and the message that carries them; EI or EO may be
    left out (the engine then gets 0, the value the series holds)."""
    ui, uo = random_flow(rng), random_flow(rng)
    ei = round(rng.uniform(0, 1.5), rng.choice([0, 1, 3])) if rng.random() < 0.7 else 0.0
    eo = round(rng.uniform(0, 1.5), rng.choice([0, 1, 3])) if rng.random() < 0.7 else 0.0
    if rng.random() < 0.1:
        ei, eo = -1.0, -rng.choice([1.0, 2.5])  # both negative: no environment action
    words = ["DECISION", "UI", repr(ui), "UO", repr(uo)]
    if ei != 0 or rng.random() < 0.5:
        words += ["EI", repr(ei)]
    if eo != 0 or rng.random() < 0.5:
        words += ["EO", repr(eo)]
    return (ui, uo, ei, eo), " ".join(words)


def log_rows(data_dir):
    with open(os.path.join(data_dir, "Data.txt"), "rb") as f:
        lines = f.read().decode("latin-1").split("\r\n")
    assert lines[-1] == ""
    rows = [line.split("\t") for line in lines[1:-1]]
    for row in rows:
        del row[CLOCK_COLUMNS]
    return rows


def test_engine_and_program_agree_period_by_period(engine, program):
    rng = random.Random(SEED)
    expected_rows = []
    periods = 0
    transcript = []  # per run: setup text, subject, [(decision values, reply, Period)]
    runs = []
    for i in range(RUNS):
        setup_text, max_trial = random_setup(rng)
        subject = "m%03d" % i
        with open(os.path.join(program.data_dir, "Setup.txt"), "w", newline="") as f:
            f.write(setup_text)
        run = engine.Run(setup_text, subject=subject, version="BATCH", record=True)
        initial = program.ask("ENTRY-ID %s VERSION BATCH" % subject)
        assert run.state_text == initial, "run %d, setup:\n%s" % (i, setup_text)

        extra = rng.choice([0, 0, 0, 1, 2])  # decisions after the last period
        transcript.append((setup_text, subject, []))
        runs.append(run)
        for t in range(1, max_trial + 1 + extra):
            values, message = random_decision(rng)
            reply = program.ask(message)
            period = run.step(*values)
            transcript[-1][2].append((values, reply, period))
            context = "run %d period %d, %s, setup:\n%s" % (i, t, message, setup_text)
            assert period.state_text == reply, context
            assert period.played == (t <= max_trial), context
            if period.played:
                assert period.log_text[:3] == [subject, "BATCH", str(t)], context
                expected_rows.append((context, period.log_text))
                periods += 1
        assert run.done
        assert program.ask("SIMULATION RESET") == "SIMULATION_RESETED"
    program.quit()

    rows = log_rows(program.data_dir)
    assert len(rows) == len(expected_rows) == periods
    for row, (context, fields) in zip(rows, expected_rows):
        assert row == fields, context
    # The log's numbers without its texts: as the program's lines read back.
    numbers = np.concatenate([run.log_numbers() for run in runs])
    assert numbers.tolist() == [[float(f) for f in row[2:]] for row in rows]

    check_vector_lanes(engine, transcript)


def reported_numbers(reply):
    """A state report's seven numbers as a client reads them."""
    words = reply.split(" ")
    return [float(words[i]) for i in range(2, 16, 2)]


def check_vector_lanes(engine, transcript):
    """Every run of the transcript as one lane of a Vector, all in lock-step:
    per-run setups, decisions of different runs in one array, runs that end
    before the others."""
    vector = engine.Vector([setup for setup, _, _ in transcript], subject=None, version="BATCH")
    lanes = len(transcript)
    longest = max(len(steps) for _, _, steps in transcript)
    vector.reset()
    for t in range(longest):
        actions = np.zeros((lanes, 4))
        for lane, (_, _, steps) in enumerate(transcript):
            if t < len(steps):
                actions[lane] = steps[t][0]
        out = vector.step(actions)
        assert not out["refused"].any()
        numbers = vector.log_numbers()
        for lane, (setup, _, steps) in enumerate(transcript):
            if t >= len(steps):
                continue
            values, reply, period = steps[t]
            context = "lane %d period %d, setup:\n%s" % (lane, t + 1, setup)
            assert bool(out["played"][lane]) == period.played, context
            if not period.played:
                continue
            lane_numbers = [out[key][lane] for key in ("period", "goal", "amount", "env_inflow", "env_outflow",
                                                        "user_inflow", "user_outflow")]
            assert lane_numbers == reported_numbers(reply), context
            assert out["exact_amount"][lane] == period.amount, context
            assert out["bonus"][lane] == period.bonus and out["total"][lane] == period.total, context
            assert bool(out["done"][lane]) == period.done, context
            assert numbers[lane].tolist() == [float(f) for f in period.log_text[2:]], context
