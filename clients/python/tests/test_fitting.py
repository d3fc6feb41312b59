"""The fitting helpers on real data: runs played on wendrick4, exported by
wendrick-export, read back into run_many's columns and fitted by a grid
search whose loss is exactly 0 at the parameters that made them."""

import os
import subprocess

import pytest

import wendrick
from wendrick.models import AnchoringAdjustment, anchoring

pd = pytest.importorskip("pandas")

PERIODS = 6
EO = [0.2, 0.6, 0.6, 0.3, 0.3, 0.3]
CONDITIONS = [{"name": "d%d" % d, "EO": EO, "setup": {"max_trial": PERIODS, "in_delay": d, "goal": 4}}
              for d in (1, 3)]
TRUTH = {"alpha": 0.3, "beta": 0.5}


@pytest.fixture(scope="module")
def exported(binary, tmp_path_factory):
    """The observed runs: the model without noise played on a lab folder,
    exported as real participants' runs are."""
    export = os.path.join(os.path.dirname(binary), "wendrick-export")
    if not os.access(export, os.X_OK):
        pytest.skip("no wendrick-export beside %s" % binary)
    folder = tmp_path_factory.mktemp("fit")
    logged = []
    with wendrick.Program(binary, data_dir=str(folder / "lab")) as program:
        env = wendrick.WendrickEnv(program=program)
        for c in CONDITIONS:
            for participant in ("p1", "p2"):
                obs, info = env.reset(options={"setup": c["setup"], "EO": c["EO"], "subject": participant})
                model = AnchoringAdjustment(TRUTH["alpha"], TRUTH["beta"], noise=0)
                terminated = False
                while not terminated:
                    obs, _, terminated, _, info = env.step(model(obs, info))
                    logged.append(dict(info["log"], condition=c["name"]))
        env.close()
    subprocess.run([export, str(folder / "lab"), "--out", str(folder / "out")], check=True, capture_output=True)
    return str(folder / "out" / "periods.csv"), pd.DataFrame(logged)


def test_an_export_reads_into_run_many_s_columns(exported):
    path, logged = exported
    observed = wendrick.read_export_periods(path, conditions={"d1": {"in_delay": 1}, "d3": {"inFlowDelayValue": 3}})
    assert list(observed.columns[:4]) == ["run_id", "condition", "participant", "seed"]
    assert list(observed.columns[4:26]) == list(wendrick.LOG_COLUMNS)
    columns = ["condition"] + list(wendrick.LOG_COLUMNS)
    assert observed[columns].equals(logged[columns])
    assert observed["run_id"].nunique() == 4 and list(observed["participant"].unique()) == ["p1", "p2"]
    everything = wendrick.read_export_periods(path)
    assert set(everything["condition"]) == {"observed"} and len(everything) == len(observed)
    by_column = wendrick.read_export_periods(path, conditions="inFlowDelayValue")
    assert sorted(by_column["condition"].unique()) == ["1", "3"]


def test_a_grid_search_finds_the_parameters_that_made_the_runs(exported, binary):
    observed = wendrick.read_export_periods(exported[0], conditions={"d1": {"in_delay": 1}, "d3": {"in_delay": 3}})
    loss = wendrick.Loss(anchoring, CONDITIONS, observed, participants=2, columns=("Amount", wendrick.net_order),
                         params={"noise": 0}, binary=binary, workers=1)
    best, table = wendrick.grid_search(loss, {"alpha": [0.2, 0.3], "beta": [0.5, 1.0]})
    assert best == TRUTH
    assert table.set_index(["alpha", "beta"])["loss"].to_dict()[(0.3, 0.5)] == 0.0
    assert (table["loss"] > 0).sum() == 3
    params, periods, runs = loss.last[2]  # the grid in order: (0.2, 0.5), (0.2, 1), (0.3, 0.5), (0.3, 1)
    assert params == TRUTH and set(periods["condition"]) == {"d1", "d3"} and runs["completed"].all()
    assert len(loss.history) == 4
    with pytest.raises(wendrick.WendrickError, match="no condition 'd2'"):
        wendrick.Loss(anchoring, [dict(CONDITIONS[0], name="d2")], observed)
