"""save_results and load_results: run_many's tables and their metadata in
plain files, read back as they were."""

import pytest

import wendrick


def test_results_keep_tables_and_metadata(tmp_path):
    pd = pytest.importorskip("pandas")
    periods = pd.DataFrame({"run_id": [0, 0, 1], "participant": ["007", "007", "8"], "Amount": [0.1 + 0.2, -1e-17, 3.0],
                            "Date": ["", "", "2024-01-02"], "seed": [1, 1, 2], "done": [True, False, True],
                            "final": [float("nan"), 2.5, 1.0]})
    runs = pd.DataFrame({"run_id": [0, 1], "ended": ["completed", 'ProgramExited: it said: "a, b"\nline 2'],
                         "completed": [True, False]})
    runs.attrs["wendrick"] = {"kit_version": wendrick.__version__, "base_seed": 3, "participants": ["007", "8"]}
    folder = wendrick.save_results(tmp_path / "fit", periods, runs)
    got_periods, got_runs = wendrick.load_results(folder)
    assert got_periods.equals(periods) and got_runs.equals(runs)
    assert list(got_periods.dtypes) == list(periods.dtypes)
    assert got_runs.attrs["wendrick"] == runs.attrs["wendrick"] == got_periods.attrs["wendrick"]
    # Without pandas: lists of dicts, the same values.
    plain_periods, plain_runs = wendrick.load_results(folder, as_frame=False)
    assert plain_periods[0]["participant"] == "007" and plain_periods[0]["Amount"] == 0.1 + 0.2
    assert plain_runs.attrs["wendrick"]["base_seed"] == 3 and plain_runs[1]["completed"] is False
    folder2 = wendrick.save_results(tmp_path / "plain", plain_periods, plain_runs)
    again = wendrick.load_results(folder2)
    assert again[0].equals(periods) and again[1].equals(runs)
    # A table cut short is named.
    csv = tmp_path / "fit" / "periods.csv"
    csv.write_bytes(b"\n".join(csv.read_bytes().split(b"\n")[:-2]) + b"\n")
    with pytest.raises(wendrick.WendrickError, match="periods.csv has 2 rows, the sidecar says 3"):
        wendrick.load_results(folder)


def test_run_many_s_tables_come_back_with_where_they_came_from(binary, tmp_path):
    pytest.importorskip("pandas")
    from policies import noisy_gap

    periods, runs = wendrick.run_many(noisy_gap, {"c": {"params": {"gain": 0.4}, "setup": {"periods": 3},
                                                        "EO": [0.1, 0.2, 0.3]}},
                                      participants=["007", "8"], workers=1, progress=False, binary=binary, base_seed=5)
    folder = wendrick.save_results(str(tmp_path / "results"), periods, runs)
    got_periods, got_runs = wendrick.load_results(folder)
    assert got_periods.equals(periods) and got_runs.equals(runs)
    meta = got_runs.attrs["wendrick"]
    assert meta == runs.attrs["wendrick"] and meta["base_seed"] == 5 and meta["participants"] == ["007", "8"]
    assert meta["conditions"][0]["scenario"]["EO"] == [0.1, 0.2, 0.3] and meta["kit_version"] == wendrick.__version__
