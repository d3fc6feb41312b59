"""run_many against the real wendrick4: the same tables whatever runs them,
and every failed run in the run table."""

import pytest

import wendrick
from policies import noisy_gap

CONDITIONS = [
    {"name": "delay 1", "params": {"gain": 0.5}, "setup": {"max_trial": 6, "in_delay": 1, "goal": 4}},
    {"name": "delay 3", "params": {"gain": 0.3}, "setup": {"max_trial": 6, "in_delay": 3, "goal": 4},
     "EO": [0.1, 0.2, 0.3, 0.2, 0.1, 0.0], "EI": [0.05] * 6},
]
PARTICIPANTS = 3


def comparable(periods):
    """The period table without the columns that say when a line was written."""
    return periods.drop(columns=list(wendrick.CLOCK_COLUMNS)).reset_index(drop=True)


@pytest.fixture(scope="module")
def reference(binary):
    np = pytest.importorskip("numpy")
    # numpy's integers serve as a number of participants (and as ids, below).
    return wendrick.run_many(noisy_gap, CONDITIONS, participants=np.int64(PARTICIPANTS), workers=1, progress=False,
                             binary=binary)


def test_one_worker_plays_every_run(reference):
    periods, runs = reference
    assert list(runs["run_id"]) == list(range(6)) and runs["completed"].all()
    assert list(runs["condition"]) == ["delay 1"] * 3 + ["delay 3"] * 3
    assert list(runs["periods"]) == [6] * 6 and (runs["attempts"] == 1).all()
    assert len(periods) == 36 and set(wendrick.LOG_COLUMNS) <= set(periods.columns)
    assert list(periods.groupby("run_id")["DelayUI"].first()) == [1] * 3 + [3] * 3
    assert list(periods[periods.condition == "delay 3"]["EnvOutflow"][:6]) == CONDITIONS[1]["EO"]
    assert (periods["gain"] == periods["condition"].map({"delay 1": 0.5, "delay 3": 0.3})).all()
    # Common random numbers: a participant's seed is the same in every condition.
    assert list(runs["seed"]) == [wendrick.participant_seed(p) for p in (1, 2, 3)] * 2
    last = periods.groupby("run_id").last()
    assert list(last["TotalBonus"]) == list(runs["final_total"])
    # Different seeds give different runs.
    assert comparable(periods).groupby("run_id")["UserInflow"].apply(tuple).nunique() == 6


def test_the_tables_say_where_they_came_from(reference):
    periods, runs = reference
    meta = runs.attrs["wendrick"]
    assert periods.attrs["wendrick"] == meta
    assert meta["kit_version"] == wendrick.__version__ and meta["backend"] == "program"
    assert meta["program_versions"] == sorted(set(runs["program_version"])) and runs["program_version"].all()
    assert (meta["base_seed"], meta["seeds"], meta["participants"]) == (0, "participant", [1, 2, 3])
    assert [c["name"] for c in meta["conditions"]] == ["delay 1", "delay 3"]
    assert meta["conditions"][1]["setup"]["inFlowDelayValue"] == 3 and meta["conditions"][1]["params"] == {"gain": 0.3}
    assert meta["conditions"][1]["scenario"]["EO"] == CONDITIONS[1]["EO"] and meta["conditions"][0]["scenario"] is None


def test_two_local_workers_give_the_same_table(reference, binary):
    np = pytest.importorskip("numpy")
    periods, runs = wendrick.run_many(noisy_gap, CONDITIONS, participants=np.arange(1, PARTICIPANTS + 1), workers=2,
                                      progress=False, binary=binary)
    assert runs["completed"].all()
    assert runs["worker"].nunique() == 2, "both workers played"
    assert comparable(periods).equals(comparable(reference[0]))


def test_dask_cluster_gives_the_same_table(reference, binary):
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as client:
        periods, runs = wendrick.run_many(noisy_gap, CONDITIONS, participants=PARTICIPANTS, scheduler=client,
                                          progress=False, chunk_size=3)
        assert runs["completed"].all()
        assert comparable(periods).equals(comparable(reference[0]))
        # The same call with the scheduler's address.
        periods, _ = wendrick.run_many(noisy_gap, CONDITIONS[:1], participants=2, scheduler=cluster.scheduler_address,
                                       progress=False, chunk_size=1)
        assert comparable(periods).equals(comparable(reference[0][reference[0].run_id < 2]))


def test_killed_program_shows_in_the_run_table(binary, tmp_path):
    marker = str(tmp_path / "killed-once")
    conditions = [
        {"name": "killed", "params": {"gain": 0.5, "kill_at": 3}, "setup": {"max_trial": 5}},
        {"name": "killed once", "params": {"gain": 0.5, "kill_at": 2, "marker": marker}, "setup": {"max_trial": 5}},
        {"name": "calm", "params": {"gain": 0.5}, "setup": {"max_trial": 5}},
    ]
    periods, runs = wendrick.run_many(noisy_gap, conditions, participants=1, workers=2, progress=False,
                                      binary=binary, partial=True)
    runs = runs.set_index("condition")
    assert not runs.loc["killed", "completed"] and runs.loc["killed", "attempts"] == 2
    assert "ProgramExited" in runs.loc["killed", "ended"] and "signal 9" in runs.loc["killed", "ended"]
    assert runs.loc["killed", "periods"] == 2
    assert runs.loc["killed once", "completed"] and runs.loc["killed once", "attempts"] == 2
    assert "signal 9" in runs.loc["killed once", "first_error"]
    assert runs.loc["calm", "completed"] and runs.loc["calm", "attempts"] == 1
    assert list(periods.groupby("condition").size()[["killed", "killed once", "calm"]]) == [2, 5, 5]


def test_unpicklable_policy_is_refused_before_any_run(binary):
    with pytest.raises(TypeError, match="picklable"):
        wendrick.run_many(lambda params, seed: None, CONDITIONS, participants=1, workers=2, binary=binary)


def test_plain_tables_without_pandas(binary):
    periods, runs = wendrick.run_many(noisy_gap, {"c": {"params": {"gain": 0.4}, "setup": {"periods": 2}}},
                                      participants=["ann", "bo"], workers=1, progress=False, binary=binary,
                                      as_frame=False, seeds="condition", base_seed=4)
    assert [r["participant"] for r in runs] == ["ann", "bo"] and all(r["completed"] for r in runs)
    assert [r["seed"] for r in runs] == [wendrick.run_seed("c", p, 4) for p in ("ann", "bo")]
    assert runs.attrs["wendrick"]["seeds"] == "condition" and runs.columns[-1] == "program_version"
    assert [(p["Subject"], p["Trial"]) for p in periods] == [("c-ann", 1), ("c-ann", 2), ("c-bo", 1), ("c-bo", 2)]
    assert all(isinstance(p[c], (int, float)) for p in periods for c in wendrick.LOG_COLUMNS
               if c not in ("Subject", "Version", "Date", "StartTime", "EndTime"))
