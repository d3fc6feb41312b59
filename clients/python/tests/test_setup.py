"""The parts of the kit that need no program: setup limits and the Setup.txt
it writes, actions, scenarios, seeds."""

import os
import re
import stat
import subprocess
import sys

import pytest

import wendrick
from wendrick.env import parse_reset_options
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
    ((1, 0, None, 0.5), {"UI": 1, "UO": 0, "EI": None, "EO": 0.5}),
    ({"UI": 1}, {"UI": 1, "UO": 0.0, "EI": None, "EO": None}),
]


@pytest.mark.parametrize("action,expected", ACTIONS)
def test_actions(action, expected):
    assert wendrick.parse_action(action) == expected


# (action, what the error names)
BAD_ACTIONS = [
    ({"UX": 1}, "'UX'"),
    ((1,), "1 values"),
    ((1, 2, 3, 4, 5), "5 values"),
    (3.0, "3.0"),
    ("12", "'12'"),
    ({"UI": None}, "UI is None"),
    ((1, None), "UO is None"),
    ({"UI": "1.5"}, "UI must be a number, got '1.5'"),
    ({"UI": float("nan")}, "UI must be a finite number"),
    ({"UO": True}, "UO must be a number"),
    ((0, 0, "x", 0), "EI must be a number"),
    ({"UI": 1, "inflow": 2}, "UI twice"),
    ({"EO": 1, "env_outflow": 1}, "EO twice"),
]


@pytest.mark.parametrize("action,names", BAD_ACTIONS)
def test_bad_actions_are_refused_naming_the_part(action, names):
    with pytest.raises(ValueError, match=re.escape(names)):
        wendrick.parse_action(action)


# (reset options, error class, what it names)
BAD_OPTIONS = [
    ({"max_trial": 5, "periods": 6}, wendrick.SetupError, "MaxTrial is given twice"),
    ({"setup": {"in_delay": 2}, "inFlowDelayValue": 3}, wendrick.SetupError, "under \"setup\" and beside it"),
    ({"setup": {"goal": 1, "GoalLinePosition": 2}}, wendrick.SetupError, "GoalLinePoisition is given twice"),
    ({"EI": 0.5}, wendrick.WendrickError, "EI must be a series"),
    ({"EO": "0.3"}, wendrick.WendrickError, "EO must be a series"),
    ({"scenario": {"EI": 1}}, wendrick.WendrickError, "[1] * periods"),
    ({"setup": [("max_trial", 5)]}, ValueError, "mapping of setup keys"),
]


@pytest.mark.parametrize("options,error,names", BAD_OPTIONS)
def test_bad_reset_options_are_refused(options, error, names):
    with pytest.raises(error, match=re.escape(names)):
        parse_reset_options(options, "model", None)


# (arguments of run_many, error, what it names): all refused before any run
BAD_RUN_MANY = [
    ({"participants": "12"}, ValueError, "not the text '12'"),
    ({"participants": 2.5}, ValueError, "participants must be a whole number"),
    ({"participants": [1, None]}, ValueError, "got None"),
    ({"conditions": [{"name": "c", "EI": 0.5}]}, wendrick.WendrickError, "condition 'c': EI must be a series"),
    ({"conditions": [{"name": "c", "setup": {"periods": 5, "max_trial": 6}}]}, wendrick.SetupError, "twice"),
    ({"seeds": "names"}, ValueError, "seeds must be"),
    ({"ports": (9600,)}, ValueError, "ports must be a pair"),
    ({"ports": (9601, 9600)}, ValueError, "lo <= hi"),
    ({"workers": 0}, ValueError, "workers must be at least 1"),
    ({"base_seed": "1"}, ValueError, "base_seed must be a whole number"),
]


@pytest.mark.parametrize("arguments,error,names", BAD_RUN_MANY)
def test_bad_run_many_arguments_are_refused(arguments, error, names):
    arguments = dict({"conditions": [{"name": "c", "params": {"gain": 0.5}}]}, **arguments)
    conditions = arguments.pop("conditions")
    with pytest.raises(error, match=re.escape(names)):
        wendrick.run_many(lambda params, seed: None, conditions, binary="/nonexistent", progress=False,
                          **arguments)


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
    code = "import wendrick; print(wendrick.run_seed('delay 3', 7, 11), wendrick.participant_seed(7, 11))"
    seeds = {subprocess.run([sys.executable, "-c", code], env=dict(os.environ, PYTHONHASHSEED=h),
                            capture_output=True, text=True, check=True).stdout for h in ("1", "2")}
    assert seeds == {"%d %d\n" % (wendrick.run_seed("delay 3", 7, 11), wendrick.participant_seed(7, 11))}
    assert wendrick.run_seed("a", 1) != wendrick.run_seed("a", 2) != wendrick.run_seed("b", 1)
    assert wendrick.participant_seed(1) != wendrick.participant_seed(2) != wendrick.participant_seed(1, 1)


LAB_SETUP = (b"' Setup of lab PC 3 - do not change\r\n"
             b"MaxTrial = 5\r\n"
             b"InitialAmountInTank = 2\r\n"
             b"GoalLinePoisition = 4\r\n"
             b"' delays as in the 2019 study\r\n"
             b"inFlowDelayValue = 3\r\n"
             b"MaxTrial = 99\r\n"  # the program reads the first entry of a key only
             b"ExitUserName = lab\r\n"
             b"ExitPassword = s3cret\r\n")


def test_update_setup_changes_only_the_keys_named(tmp_path):
    path = tmp_path / "Setup.txt"
    path.write_bytes(LAB_SETUP)
    os.chmod(path, 0o640)
    checked = wendrick.update_setup(str(path), {"periods": 8, "goal": 4.5, "out_delay": 1})
    text = path.read_bytes()
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o640
    assert text.startswith(LAB_SETUP.split(b"MaxTrial")[0])
    lines = text.split(b"\r\n")
    assert b"MaxTrial = 8" in lines and b"MaxTrial = 99" in lines and b"GoalLinePoisition = 4.5" in lines
    assert b"' delays as in the 2019 study" in lines and b"ExitPassword = s3cret" in lines
    assert b"inFlowDelayValue = 3" in lines and b"outFlowDelayValue = 1" in lines
    # The keys the file lacked are added (the program needs all ten), after the rest.
    assert text.index(b"ExitPassword") < text.index(b"InitialBackOrder = 0")
    assert checked["MaxTrial"] == 8 and checked["inFlowDelayValue"] == 3 and checked["ExitUserName"] == "lab"
    assert wendrick.read_setup(str(path))["MaxTrial"] == "8"
    assert sorted(os.listdir(tmp_path)) == ["Setup.txt"], "no temporary file left"
    # A change the whole file would refuse leaves it untouched.
    before = path.read_bytes()
    with pytest.raises(wendrick.SetupError, match="InitialBackOrder.*Setup.txt"):
        wendrick.update_setup(str(path), {"in_delay": 1, "back_order": 2})
    path.write_bytes(before.replace(b"InitialAmountInTank = 2", b"InitialAmountInTank = lots"))
    with pytest.raises(wendrick.SetupError, match="InitialAmountInTank.*lots.*Setup.txt"):
        wendrick.update_setup(str(path), {"periods": 9})
    assert b"MaxTrial = 8" in path.read_bytes()
