"""The parts of the kit that need no program: setup limits and the Setup.txt
it writes, actions, scenarios, seeds."""

import os
import subprocess
import sys

import pytest

import wendrick
from wendrick.setupfile import run_setup, setup_text

FULL = dict(wendrick.DEFAULT_SETUP)


def with_(**changes):
    s = dict(FULL)
    s.update(changes)
    return s


# (setup, key named in the error, value named in the error)
BAD_SETUPS = [
    (with_(MaxTrial=0), "MaxTrial", "0"),
    (with_(MaxTrial=32768), "MaxTrial", "32768"),
    (with_(MaxTrial=0.5), "MaxTrial", "0.5"),  # rounds to 0 (halves to even)
    (with_(MaxTrial="lots"), "MaxTrial", "lots"),
    (with_(MaxTrial=True), "MaxTrial", "True"),
    (with_(InitialAmountInTank=float("nan")), "InitialAmountInTank", "nan"),
    (with_(GoalLinePoisition=1e308), "GoalLinePoisition", "1e+308"),  # times 358.5 overflows
    (with_(InitialBackOrder=float("inf")), "InitialBackOrder", "inf"),
    (with_(MaxNumberOfAScenarioType=32768), "MaxNumberOfAScenarioType", "32768"),
    (with_(inFlowDelayLength=-32769), "inFlowDelayLength", "-32769"),
    (with_(outFlowDelayLength=32767.5), "outFlowDelayLength", "32767.5"),  # rounds to 32768
    (with_(MaxTrial=5, inFlowDelayValue=8), "inFlowDelayValue", "8"),
    (with_(outFlowDelayValue=-1), "outFlowDelayValue", "-1"),
    (with_(InitialBackOrder=2, inFlowDelayValue=1), "InitialBackOrder", "2"),
    (with_(InitialForwardDischarge=0.5, outFlowDelayValue=1.4), "InitialForwardDischarge", "0.5"),
    ({"gaol": 4}, "gaol", "4"),
    (dict(FULL, goal=5), "goal", "5"),  # the goal given twice
    (with_(ExitPassword="a\r\nMaxTrial = 1"), "ExitPassword", "MaxTrial = 1"),
]


@pytest.mark.parametrize("setup,key,value", BAD_SETUPS)
def test_check_setup_refuses_naming_key_and_value(setup, key, value):
    with pytest.raises(wendrick.SetupError) as e:
        wendrick.check_setup(setup)
    assert key in str(e.value) and value in str(e.value)


def test_missing_key_is_named():
    setup = dict(FULL)
    del setup["outFlowDelayLength"]
    with pytest.raises(wendrick.SetupError, match="outFlowDelayLength"):
        wendrick.check_setup(setup)


# (given, normalised entries expected)
GOOD_SETUPS = [
    (with_(MaxTrial=12.5), {"MaxTrial": 12}),
    (with_(MaxTrial=13.5), {"MaxTrial": 14}),
    (with_(MaxTrial=32767, inFlowDelayValue=32767), {"MaxTrial": 32767, "inFlowDelayValue": 32767}),
    (with_(MaxTrial=5, inFlowDelayValue=7, outFlowDelayValue=0), {"inFlowDelayValue": 7, "outFlowDelayValue": 0}),
    (with_(MaxTrial=" 7 ", inFlowDelayValue="2.5"), {"MaxTrial": 7, "inFlowDelayValue": 2}),
    (with_(InitialBackOrder=0, inFlowDelayValue=1), {"InitialBackOrder": 0.0}),
    (with_(InitialBackOrder=3, inFlowDelayValue=2), {"InitialBackOrder": 3.0}),
    (with_(inFlowDelayLength=-32768), {"inFlowDelayLength": -32768}),
]


@pytest.mark.parametrize("setup,expected", GOOD_SETUPS)
def test_check_setup_normalises_as_the_program_reads(setup, expected):
    checked = wendrick.check_setup(setup)
    for key, value in expected.items():
        assert checked[key] == value and type(checked[key]) is type(value)


def test_aliases_and_layers():
    s = run_setup({"periods": 20, "goal": 5}, {"in_delay": 3, "initial_amount": 1.5, "out_delay": 1})
    assert (s["MaxTrial"], s["GoalLinePoisition"], s["inFlowDelayValue"], s["InitialAmountInTank"],
            s["outFlowDelayValue"]) == (20, 5.0, 3, 1.5, 1)
    assert s["MaxNumberOfAScenarioType"] == wendrick.DEFAULT_SETUP["MaxNumberOfAScenarioType"]


def test_written_setup_reads_back(tmp_path):
    setup = with_(InitialAmountInTank=1e-05, GoalLinePoisition=-2.25, MaxTrial=12.5, ExitUserName="lab one")
    path = tmp_path / "Setup.txt"
    wendrick.write_setup(str(path), setup)
    raw = path.read_bytes()
    assert raw.endswith(b"\r\n") and b"\r\n\r\n" not in raw and b"e-" not in raw
    entries = wendrick.read_setup(str(path))
    assert entries["InitialAmountInTank"] == "0.00001"
    assert entries["GoalLinePoisition"] == "-2.25"
    assert entries["MaxTrial"] == "12"
    assert entries["ExitUserName"] == "lab one"
    assert set(entries) == set(FULL) | {"ExitUserName"}
    assert not [n for n in os.listdir(tmp_path) if n != "Setup.txt"], "no temporary file left"
    assert setup_text(setup) == raw.decode("latin-1")


# (action, the decision's flows)
ACTIONS = [
    ({"UI": 1, "UO": 2}, {"UI": 1, "UO": 2, "EI": None, "EO": None}),
    ({"inflow": 1.5, "env_outflow": 0.3}, {"UI": 1.5, "UO": 0.0, "EI": None, "EO": 0.3}),
    ((1, 2), {"UI": 1, "UO": 2, "EI": None, "EO": None}),
    ([1, 2, 3, 4], {"UI": 1, "UO": 2, "EI": 3, "EO": 4}),
    ((1, None, None, 0.5), {"UI": 1, "UO": 0.0, "EI": None, "EO": 0.5}),
]


@pytest.mark.parametrize("action,expected", ACTIONS)
def test_actions(action, expected):
    assert wendrick.parse_action(action) == expected


@pytest.mark.parametrize("action", [{"UX": 1}, (1,), (1, 2, 3, 4, 5), 3.0])
def test_bad_actions(action):
    with pytest.raises(ValueError):
        wendrick.parse_action(action)


def test_scenario_from_csv(tmp_path):
    path = tmp_path / "flows.csv"
    path.write_text("period,EI,EO\n1,0.5,0\n2,,0.25\n3,1e-1,0.3\n")
    s = wendrick.Scenario.from_csv(str(path))
    assert [s.flows(p) for p in (1, 2, 3, 4)] == [(0.5, 0.0), (None, 0.25), (0.1, 0.3), (None, None)]
    s = wendrick.Scenario.of({"csv": str(path), "ei_column": "EO", "eo_column": "EI"})
    assert s.ei == [0.0, 0.25, 0.3] and s.eo == [0.5, None, 0.1]
    with pytest.raises(wendrick.WendrickError, match="no column 'inflow'"):
        wendrick.Scenario.from_csv(str(path), ei_column="inflow")
    path.write_text("EI\n1\nmuch\n")
    with pytest.raises(wendrick.WendrickError, match="flows.csv.*period 2.*much"):
        wendrick.Scenario.from_csv(str(path))


def test_seed_is_stable_across_interpreters():
    code = "import wendrick; print(wendrick.run_seed('delay 3', 7, 11))"
    seeds = {subprocess.run([sys.executable, "-c", code], env=dict(os.environ, PYTHONHASHSEED=h),
                            capture_output=True, text=True, check=True).stdout for h in ("1", "2")}
    assert seeds == {"%d\n" % wendrick.run_seed("delay 3", 7, 11)}
    assert wendrick.run_seed("a", 1) != wendrick.run_seed("a", 2) != wendrick.run_seed("b", 1)
