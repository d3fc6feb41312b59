"""The in-process engine as the kit's backend against the real wendrick4: the
same observations, rewards and log rows from the environment, the same tables
from run_many. Needs the wendrick_engine module (WENDRICK_ENGINE or a build
tree; CTest gives it)."""

import os
import pickle

import pytest

import wendrick
from policies import noisy_gap
from wendrick import engine_backend
from wendrick.link import check_word

try:
    engine_backend.find_engine()
except engine_backend.EngineNotFound as e:
    pytest.skip("no usable wendrick_engine module: %s" % e, allow_module_level=True)

# Per-run setups, scenarios and actions that exercise what differs between
# runs: delays 0 to 4, initial orders, a delay switch, negative, decimal and
# missing environment flows, negative and decimal decisions.
RUNS = [
    ({"setup": {"max_trial": 6, "in_delay": 3, "out_delay": 2, "back_order": 1.5, "goal": 4.5}, "subject": "a1",
      "EI": [0.25, None, -1, 0.5], "EO": [0.1, 0.2, -2, None]},
     [(1.25, 0.5), (0, 0.75), (-1, 2), (2.5, 0), {"UI": 0.125, "UO": 0.5, "EI": 0.3}, (0.0, -0.5)]),
    ({"setup": {"max_trial": 5, "in_delay": 0, "out_delay": 4, "forward_discharge": 2, "in_delay_length": 2},
      "subject": "a2"},
     [(3, 1), (1e-3, 0), (0.1, 0.2), (7.5, 0), (0, 0)]),
    ({"setup": {"max_trial": 4, "in_delay": 1, "out_delay": 1, "start": -1.5}, "subject": "a3",
      "scenario": {"EI": [1, 1, 1, 1], "EO": [0, 2.5, 0, 0]}},
     [(0.5, 0.5), {"UI": 2}, (0, 0.05), (0.1, 0.1, 0, 0)]),
]


def play(env):
    trace = []
    for options, actions in RUNS:
        obs, info = env.reset(seed=7, options=options)
        trace.append(("reset", obs, info["raw"], info["max_periods"]))
        for action in actions:
            obs, reward, terminated, truncated, info = env.step(action)
            log = {k: v for k, v in info["log"].items() if k not in wendrick.CLOCK_COLUMNS}
            trace.append(("step", obs, reward, terminated, truncated, info["raw"], info["total_money"], log))
        assert terminated
        obs, reward, terminated, truncated, info = env.step((1, 1))  # after the end
        trace.append(("after", obs, reward, terminated, truncated, info["raw"], info.get("end_program")))
    return trace


def test_the_engine_environment_gives_what_the_program_gives(program):
    with wendrick.WendrickEnv(program=program) as on_program:
        expected = play(on_program)
    with wendrick.WendrickEnv(backend="engine") as in_process:
        assert isinstance(in_process, engine_backend.EngineEnv) and in_process.backend == "engine"
        got = play(in_process)
    assert len(got) == len(expected)
    for g, e in zip(got, expected):
        assert g == e


def test_a_step_s_info_on_the_engine_makes_its_texts_when_read():
    with wendrick.WendrickEnv(backend="engine", setup={"max_trial": 3}) as env:
        env.reset(options={"subject": "lazy"})
        _, _, _, _, first = env.step((1, 0))
        _, _, _, _, second = env.step((0, 0.5))
        # Read after the run moved on, each holds its own period's texts.
        assert first.get("raw").startswith("STATE TIME 1 ") and "log" in second
        assert (first["log"]["Trial"], second["log"]["Trial"]) == (1, 2)
        assert second["log"]["Subject"] == "lazy" and second["log"]["Date"] == ""
        _, _, _, _, third = env.step((0, 0))
        copied = pickle.loads(pickle.dumps(third))
        assert type(copied) is dict and copied == third == dict(third) and set(third) >= {"raw", "log", "setup"}


def test_the_engine_environment_refuses_what_belongs_to_a_program():
    with pytest.raises(ValueError, match="port"):
        wendrick.WendrickEnv(backend="engine", port=9548)
    with pytest.raises(ValueError, match="backend"):
        wendrick.WendrickEnv(backend="engines")
    env = wendrick.WendrickEnv(backend="engine")
    with pytest.raises(wendrick.SetupError, match="InitialBackOrder"):
        env.reset(options={"in_delay": 1, "back_order": 2})
    with pytest.raises(wendrick.WendrickError, match="reset"):
        wendrick.WendrickEnv(backend="engine").step((1, 1))
    # A decision the program would answer with its bad-decision reply.
    env.reset()
    with pytest.raises(wendrick.WendrickProtocolError, match="Bad decision format"):
        env.step({"UI": 0, "UO": 0, "EI": 1e308})
    assert env.step((0, 0))[0]["period"] == 1


def test_a_missing_engine_names_where_the_kit_looked(tmp_path):
    with pytest.raises(engine_backend.EngineNotFound, match=str(tmp_path)):
        engine_backend.find_engine(tmp_path)


# Login names at the edges of the one rule of program, engine and kit: 1 to
# 255 bytes (UTF-8), no byte below 32, no blank.
NAMES = ["m", "x" * 255, "x" * 256, "é" * 127 + "x", "é" * 128, 'quo"te', "Zoë", "\x7f", "", "two words", "tab\tbed",
         "new\nline", " lead"]


@pytest.mark.parametrize("name", NAMES)
def test_a_login_name_the_engine_refuses_the_kit_refuses_before_sending_it(name):
    module = engine_backend.find_engine()
    try:
        module.Setup(engine_backend.setup_text(wendrick.check_setup(wendrick.DEFAULT_SETUP)), subject=name)
        engine_takes = True
    except module.SetupError:
        engine_takes = False
    try:
        check_word(name, "name")
        kit_takes = True
    except ValueError:
        kit_takes = False
    assert kit_takes == engine_takes == (0 < len(name.encode()) <= 255 and not any(c <= 32 for c in name.encode()))
    if not kit_takes:
        # Refused before any connection: nothing listens on this port.
        with pytest.raises(ValueError, match="name"):
            wendrick.WendrickEnv(port=wendrick.free_port(), name=name)
        with pytest.raises(ValueError, match="subject"):
            wendrick.WendrickEnv(port=wendrick.free_port()).reset(options={"subject": name})
        with pytest.raises(ValueError, match="name"):
            wendrick.WendrickEnv(backend="engine", name=name)


CONDITIONS = [
    {"name": "delay 1", "params": {"gain": 0.5}, "setup": {"max_trial": 6, "in_delay": 1, "goal": 4}},
    {"name": "delay 3", "params": {"gain": 0.3}, "setup": {"max_trial": 6, "in_delay": 3, "goal": 4},
     "EO": [0.1, 0.2, 0.3, 0.2, 0.1, 0.0], "EI": [0.05] * 6},
]


def comparable(periods):
    return periods.drop(columns=list(wendrick.CLOCK_COLUMNS)).reset_index(drop=True)


@pytest.mark.parametrize("workers", [1, 2])
def test_run_many_on_the_engine_gives_the_program_s_tables(binary, workers):
    pytest.importorskip("pandas")
    periods, runs = wendrick.run_many(noisy_gap, CONDITIONS, participants=3, workers=1, progress=False,
                                      binary=binary)
    e_periods, e_runs = wendrick.run_many(noisy_gap, CONDITIONS, participants=3, workers=workers, progress=False,
                                          backend="engine")
    assert e_runs["completed"].all() and len(e_periods) == 36
    assert comparable(e_periods).equals(comparable(periods))
    assert (e_periods[list(wendrick.CLOCK_COLUMNS)] == "").all().all()
    columns = ["run_id", "condition", "participant", "seed", "completed", "periods", "final_total"]
    assert e_runs[columns].equals(runs[columns])


@pytest.mark.parametrize("fail, message", [
    ("none", "the action's UI is None"), ("nan", "UI must be a finite number"),
    ("refused", "refused the decision"), ("raise", "ZeroDivisionError"),
])
def test_run_many_on_the_engine_stops_at_a_policy_s_error_and_names_the_engine(fail, message):
    pytest.importorskip("pandas")
    module = engine_backend.find_engine()
    conditions = [CONDITIONS[0], {"name": "bad", "params": {"gain": 0.5, "fail": fail, "fail_at": 3},
                                  "setup": {"max_trial": 6}}]
    with pytest.raises(wendrick.RunFailed, match=message) as e:
        wendrick.run_many(noisy_gap, conditions, participants=2, workers=1, progress=False, backend="engine",
                          engine=os.path.dirname(module.__file__))
    assert (e.value.condition, e.value.participant, e.value.period) == ("bad", 1, 3)
    assert list(e.value.runs["condition"]) == ["delay 1"] * 2
    version = str(getattr(module, "__version__", "unknown"))
    assert set(e.value.runs["program_version"]) == {version}
    assert e.value.runs.attrs["wendrick"]["backend"] == "engine"


def test_minimize_recovers_the_parameters_on_the_engine():
    pytest.importorskip("scipy")
    from wendrick.models import anchoring

    task = [{"name": "d%d" % d, "EO": [0.2, 0.6, 0.6, 0.3, 0.3, 0.3, 0.3, 0.3],
             "setup": {"max_trial": 8, "in_delay": d, "goal": 4}} for d in (1, 3)]
    truth = {"alpha": 0.3, "beta": 0.5, "noise": 0.05}
    observed, _ = wendrick.run_many(anchoring, [dict(c, params=truth) for c in task], participants=4,
                                    backend="engine", workers=1, progress=False, base_seed=99)
    loss = wendrick.Loss(anchoring, task, observed, participants=4, columns=("Amount", wendrick.net_order),
                         params={"noise": 0.05}, backend="engine")
    result = wendrick.minimize(loss, {"alpha": 0.6, "beta": 0.9}, bounds={"alpha": (0, 1), "beta": (0, 1.5)},
                               options={"xatol": 0.01, "fatol": 1e-5, "maxfev": 80})
    assert set(result.params) == {"alpha", "beta"} and result.fun == min(v for _, v in loss.history)
    assert abs(result.params["alpha"] - 0.3) < 0.1 and abs(result.params["beta"] - 0.5) < 0.25, result.params


def test_the_loss_from_the_engine_s_numbers_is_the_loss_from_its_tables():
    pytest.importorskip("pandas")
    from wendrick.models import anchoring

    task = [{"name": "d%d" % d, "EO": [0.2, 0.6, 0.6, 0.3, 0.3, 0.3], "setup": {"max_trial": 6, "in_delay": d}}
            for d in (1, 3)]
    observed, _ = wendrick.run_many(anchoring, [dict(c, params={"alpha": 0.3, "beta": 0.5}) for c in task],
                                    participants=3, backend="engine", workers=1, progress=False, base_seed=5)
    observed = observed[observed["Trial"] != 4]  # a period the observed runs lack
    quick = wendrick.Loss(anchoring, task, observed, participants=3, columns=("Amount", wendrick.net_order),
                          backend="engine")

    def net(periods):  # net_order as a function of the table: the tables' road
        return periods["UserInflow"] - periods["UserOutflow"]

    slow = wendrick.Loss(anchoring, task, observed, participants=3, columns=("Amount", net), backend="engine",
                         weights={"net": 1.0})
    points = [{"alpha": 0.3, "beta": 0.5}, {"alpha": 0.6, "beta": 0.1}]
    assert quick._quick is not None and slow._quick is None  # the two roads
    assert quick.evaluate(points) == pytest.approx(slow.evaluate(points), rel=1e-12)
    assert quick.last[1][1].equals(slow.last[1][1]) and len(quick.last[0][1]) == 36
