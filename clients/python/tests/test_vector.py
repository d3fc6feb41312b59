"""VectorEnv and run_many with a vectorised policy: runs in lock-step on the
engine, each the program's run for the same decisions. Needs the
wendrick_engine module (CTest's client_engine gives it)."""

import math

import numpy as np
import pytest

import wendrick
from policies import gap_with_offset, vector_gap
from test_engine_backend import CONDITIONS, RUNS
from wendrick import engine_backend

try:
    engine_backend.find_engine()
except engine_backend.EngineNotFound as e:
    pytest.skip("no usable wendrick_engine module: %s" % e, allow_module_level=True)

NUMERIC = engine_backend.LOG_NUMBER_COLUMNS


def decision(options, action, period):
    """The four numbers a single environment sends for an action: EI and EO
    left out come from the run's scenario, else 0."""
    act = wendrick.parse_action(action)
    scenario = wendrick.Scenario.of(options.get("scenario")) or wendrick.Scenario(options.get("EI"),
                                                                                   options.get("EO"))
    flows = scenario.flows(period)
    for key, flow in zip(("EI", "EO"), flows):
        if act[key] is None:
            act[key] = flow if flow is not None else 0.0
    return [float(act[k]) for k in ("UI", "UO", "EI", "EO")]


def test_vector_runs_are_the_program_s_runs(program):
    """The runs of test_engine_backend (per-run setups, scenarios, subjects
    and actions) side by side in one VectorEnv, against the program."""
    expected = []
    with wendrick.WendrickEnv(program=program) as env:
        for options, actions in RUNS:
            env.reset(options=options)
            expected.append([env.step(action) for action in actions])
    vector = wendrick.VectorEnv(len(RUNS), autoreset=False)
    obs, info = vector.reset(seed=3, options=[options for options, _ in RUNS])
    assert info["seed"] == [3, 4, 5] and info["subject"] == ["a1", "a2", "a3"]
    assert list(info["max_periods"]) == [len(actions) for _, actions in RUNS]
    longest = max(len(actions) for _, actions in RUNS)
    for t in range(longest):
        # Each run's action as its single environment sends it (a run that
        # has ended gets zeros).
        step = [decision(o, a[t], t + 1) if t < len(a) else [0.0] * 4 for o, a in RUNS]
        obs, reward, terminated, truncated, info = vector.step(np.array(step))
        numbers = vector.log_numbers()
        for lane, (options, actions) in enumerate(RUNS):
            if t >= len(actions):
                assert terminated[lane] and reward[lane] == 0  # ended: stays ended
                continue
            e_obs, e_reward, e_terminated, _, e_info = expected[lane][t]
            assert {k: obs[k][lane] for k in obs} == e_obs, (lane, t)
            assert (reward[lane], terminated[lane], truncated[lane]) == (e_reward, e_terminated, False)
            assert numbers[lane].tolist() == [e_info["log"][k] for k in NUMERIC], (lane, t)
            assert math.isclose(info["total_money"][lane], e_info["total_money"], rel_tol=1e-13)


def test_vector_next_step_autoreset_scenarios_and_masks():
    vector = wendrick.VectorEnv(3, setup=[{"max_trial": 2}, {"max_trial": 3}, {"max_trial": 3}],
                                scenario=[{"EI": [0.5, 0.25]}, None, {"EO": [1, 1, 1]}])
    single = wendrick.EngineEnv(setup={"max_trial": 2}, scenario={"EI": [0.5, 0.25]})
    first, _ = single.reset()
    expected = [single.step((0.1, 0.2))[0] for _ in range(2)]
    obs, _ = vector.reset()
    periods, amounts = [], []
    for _ in range(5):
        obs, reward, terminated, truncated, info = vector.step(np.full((3, 2), [0.1, 0.2]))
        periods.append(list(obs["period"]))
        amounts.append(obs["amount"][0])
        if list(obs["period"]) == [0, 3, 3]:
            assert list(terminated) == [False, True, True] and reward[0] == 0
    # Run 0 ends after 2 periods and starts again at the next step, which
    # plays nothing for it; the others end after 3.
    assert periods == [[1, 1, 1], [2, 2, 2], [0, 3, 3], [1, 0, 0], [2, 1, 1]]
    assert amounts[:2] == [e["amount"] for e in expected] and amounts[2] == first["amount"]
    assert amounts[3:] == amounts[:2]  # the scenario again from period 1
    # One run started again; the others go on.
    obs, info = vector.reset(options={"reset_mask": np.array([False, True, False]), "max_trial": 4})
    assert list(obs["period"]) == [2, 0, 1] and info["setup"][1]["MaxTrial"] == 4
    assert info["setup"][2]["MaxTrial"] == 3


def test_vector_refuses_bad_arguments_naming_them():
    with pytest.raises(ValueError, match="num_envs"):
        wendrick.VectorEnv(0)
    with pytest.raises(ValueError, match="backend"):
        wendrick.VectorEnv(2, backend="program")
    with pytest.raises(ValueError, match="setup is a list of 3"):
        wendrick.VectorEnv(2, setup=[{}, {}, {}])
    with pytest.raises(ValueError, match="autoreset"):
        wendrick.VectorEnv(2, autoreset="same_step")
    with pytest.raises(ValueError, match="name"):
        wendrick.VectorEnv(2, name=["a", "b c"])
    with pytest.raises(wendrick.SetupError, match="inFlowDelayValue"):
        wendrick.VectorEnv(2, setup={"in_delay": 200})
    vector = wendrick.VectorEnv(2)
    with pytest.raises(wendrick.WendrickError, match="reset"):
        vector.step(np.zeros((2, 2)))
    for options, message in [([{}], "list of 1"), ([{}, 5], "options of run 1"), ("x", "mapping"),
                             ({"gaol": 4}, "gaol"), ({"goal": 4, "GoalLinePosition": 4}, "twice"),
                             ({"reset_mask": [True]}, "reset_mask"), ({"subject": "a b"}, "subject")]:
        with pytest.raises(ValueError, match=message):
            vector.reset(options=options)
    with pytest.raises(ValueError, match="seed"):
        vector.reset(seed=[1])
    vector.reset()
    for actions, message in [(np.zeros((3, 2)), r"shaped \(2, 2\)"), (np.zeros((2, 3)), r"shaped \(2, 2\)"),
                             ([[1, None], [0, 0]], r"element at \(0, 1\) is None"),
                             ([["1", "0"], ["0", "0"]], "numbers"), (np.ones((2, 2), dtype=bool), "numbers"),
                             (np.array([[0, 0], [np.nan, 0]]), "UI of run 1 is nan"), (5, "shaped"),
                             ({"UI": 1.0, "UO": [0, 0]}, "single number"), ({"UX": [0, 0]}, "UX"),
                             ({"UI": [1, 0], "UO": [0, 0], "EI": [0, 0]}, "EI and EO together")]:
        with pytest.raises(ValueError, match=message):
            vector.step(actions)
    # Nothing was played by the refused steps; UO left out is 0.
    assert list(vector.step({"UI": [1, 0]})[0]["period"]) == [1, 1]


def test_vectorised_run_many_gives_the_tables_of_runs_played_one_by_one():
    pytest.importorskip("pandas")
    one, one_runs = wendrick.run_many(gap_with_offset, CONDITIONS, participants=4, workers=1, progress=False,
                                      backend="engine")
    many, many_runs = wendrick.run_many(vector_gap, CONDITIONS, participants=4, workers=1, progress=False,
                                        backend="engine")
    assert len(many) == 48 and many_runs["completed"].all()
    assert many.equals(one)
    columns = [c for c in one_runs.columns if c != "worker"]
    assert many_runs[columns].equals(one_runs[columns])
    # Vectors of at most 3 runs, on two worker processes; and as lists of dicts.
    split, _ = wendrick.run_many(vector_gap, CONDITIONS, participants=4, workers=2, chunk_size=3, progress=False,
                                 backend="engine")
    assert split.equals(one)
    rows, _ = wendrick.run_many(vector_gap, CONDITIONS, participants=4, workers=1, progress=False,
                                backend="engine", as_frame=False)
    assert rows == one.to_dict("records")


@pytest.mark.parametrize("params, message, participant, period", [
    ({"fail": "raise", "fail_at": 3}, "RuntimeError: the vector policy failed", 1, 3),
    ({"fail": "nan", "fail_at": 2, "fail_run": 2}, "participant 3", 3, 2),
])
def test_vectorised_run_many_stops_at_a_policy_s_error(params, message, participant, period):
    pytest.importorskip("pandas")
    conditions = [CONDITIONS[0], {"name": "bad", "params": dict(params, gain=0.5), "setup": {"max_trial": 6}}]
    with pytest.raises(wendrick.RunFailed, match=message) as e:
        wendrick.run_many(vector_gap, conditions, participants=4, workers=1, progress=False, backend="engine")
    assert (e.value.condition, e.value.participant, e.value.period) == ("bad", participant, period)
    assert list(e.value.runs["condition"]) == ["delay 1"] * 4
    with pytest.raises(ValueError, match='backend="engine"'):
        wendrick.run_many(vector_gap, conditions, participants=4, workers=1, progress=False)
