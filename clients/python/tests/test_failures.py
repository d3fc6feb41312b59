"""run_many and Program when things go wrong, against the real wendrick4: an
error that recurs stops at once and says where; a dead program or worker
loses no run and doubles none; nothing is left behind; a port held by
another process is named."""

import os
import socket
import stat

import pytest

import wendrick
from conftest import alive, leftovers
from policies import noisy_gap

OK = {"name": "ok", "params": {"gain": 0.5}, "setup": {"max_trial": 3}}


def bad(**params):
    return {"name": "bad", "params": dict({"gain": 0.5}, **params), "setup": {"max_trial": 4}}


def files(tmp_path):
    """A file that is not executable, and one that is but is no program."""
    plain = tmp_path / "plain" / "wendrick4"
    plain.parent.mkdir()
    plain.write_text("#")
    garbage = tmp_path / "garbage" / "wendrick4"
    garbage.parent.mkdir()
    garbage.write_bytes(b"\x7fELF but not really")
    os.chmod(garbage, stat.S_IRWXU)
    return {"plain": str(plain), "garbage": str(garbage)}


# (case, arguments of run_many, the error, what its message says, where: (run_id, condition, participant,
# period) of a RunFailed, or None for an error found before any run)
FAIL_FAST = [
    ("program not found", {"binary": "{tmp}/none"}, wendrick.ProgramNotFound, "{tmp}/none", None),
    ("not executable", {"binary": "{plain}"}, wendrick.ProgramNotFound, "{plain} is not executable", None),
    ("program cannot run", {"binary": "{garbage}"}, wendrick.RunFailed, "ProgramNotFound: {garbage} cannot be run",
     (0, "ok", 1, 0)),
    ("engine not found", {"backend": "engine", "engine": "{tmp}"}, wendrick.EngineNotFound, "{tmp}", None),
    ("setup refused", {"conditions": [OK, dict(bad(), setup={"in_delay": 1, "back_order": 2})]},
     wendrick.SetupError, "InitialBackOrder", None),
    ("policy raises", {"conditions": [OK, bad(fail="raise", fail_at=3)]}, wendrick.RunFailed,
     "ZeroDivisionError: division by zero", (2, "bad", 1, 3)),
    ("factory raises", {"conditions": [OK, bad(fail="factory")]}, wendrick.RunFailed,
     "RuntimeError: the factory failed", (2, "bad", 1, 0)),
    ("None action", {"conditions": [OK, bad(fail="none", fail_at=2)]}, wendrick.RunFailed,
     "the action's UI is None", (2, "bad", 1, 2)),
    ("NaN action", {"conditions": [OK, bad(fail="nan", fail_at=4)]}, wendrick.RunFailed,
     "the action's UI must be a finite number", (2, "bad", 1, 4)),
    ("decision refused", {"conditions": [OK, bad(fail="refused", fail_at=2)]}, wendrick.RunFailed,
     "refused the decision", (2, "bad", 1, 2)),
]


@pytest.mark.parametrize("case,arguments,error,says,where", FAIL_FAST, ids=[c[0] for c in FAIL_FAST])
def test_an_error_that_recurs_stops_run_many_at_once(case, arguments, error, says, where, binary, tmp_path,
                                                     own_tmp):
    names = dict(files(tmp_path), tmp=str(tmp_path))
    arguments = {k: v.format(**names) if isinstance(v, str) else v for k, v in arguments.items()}
    conditions = arguments.pop("conditions", [OK, bad()])
    arguments.setdefault("binary", binary)
    with pytest.raises(error) as e:
        wendrick.run_many(noisy_gap, conditions, participants=2, workers=1, progress=False, **arguments)
    assert says.format(**names) in str(e.value)
    if where is not None:
        run_id, condition, participant, period = where
        assert (e.value.run_id, e.value.condition, e.value.participant, e.value.period) == where
        assert "condition %r, participant %r" % (condition, participant) in str(e.value)
        # The runs before it are done and kept; none after it was played.
        assert list(e.value.runs["run_id"]) == list(range(run_id)) and e.value.runs["completed"].all()
        assert len(e.value.periods) == 3 * run_id
        if case == "policy raises":
            assert "policies.py" in e.value.traceback and "return 1 / 0" in str(e.value)
    assert leftovers(own_tmp) == ([], [])


def test_worker_processes_stop_at_the_first_error(binary, own_tmp):
    conditions = [bad(fail="raise", fail_at=2), OK]
    with pytest.raises(wendrick.RunFailed, match="ZeroDivisionError") as e:
        wendrick.run_many(noisy_gap, conditions, participants=6, workers=2, progress=False, binary=binary)
    assert e.value.condition == "bad" and e.value.period == 2 and e.value.worker
    assert not (e.value.runs["condition"] == "bad").any()
    assert leftovers(own_tmp) == ([], [])


def test_a_killed_worker_s_runs_are_played_again_once(binary, tmp_path, own_tmp):
    marker = str(tmp_path / "killed")
    conditions = [{"name": "killer", "params": {"gain": 0.5, "kill_worker_at": 2, "marker": marker},
                   "setup": {"max_trial": 4}},
                  {"name": "calm", "params": {"gain": 0.4}, "setup": {"max_trial": 4}}]
    # Chunks of three: the killed worker also held two runs it had not begun.
    periods, runs = wendrick.run_many(noisy_gap, conditions, participants=3, workers=2, progress=False, binary=binary,
                                      chunk_size=3)
    seed, program_pid = map(int, open(marker).read().split())
    assert list(runs["run_id"]) == list(range(6)) and runs["completed"].all()
    killed = runs[runs["condition"].eq("killer") & runs["seed"].eq(seed)]
    assert len(killed) == 1 and killed["attempts"].iloc[0] == 2
    assert "worker process" in killed["first_error"].iloc[0] and "SIGKILL" in killed["first_error"].iloc[0]
    assert (runs.drop(killed.index)["attempts"] == 1).all()
    # Every period once, in order.
    assert len(periods) == 24 and not periods.duplicated(["run_id", "Trial"]).any()
    assert list(periods.groupby("run_id")["Trial"].apply(list)) == [[1, 2, 3, 4]] * 6
    assert leftovers(own_tmp) == ([], [])
    assert not alive(program_pid)


def test_a_killed_dask_worker_leaves_no_program_and_no_folder(binary, tmp_path, own_tmp):
    distributed = pytest.importorskip("distributed")
    marker = str(tmp_path / "killed")
    conditions = [{"name": "killer", "params": {"gain": 0.5, "kill_worker_at": 2, "marker": marker},
                   "setup": {"max_trial": 4}},
                  {"name": "calm", "params": {"gain": 0.4}, "setup": {"max_trial": 4}}]
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as client:
        periods, runs = wendrick.run_many(noisy_gap, conditions, participants=2, scheduler=client, progress=False,
                                          chunk_size=2)
        seed, program_pid = map(int, open(marker).read().split())
        # The task ran on a thread of the worker process killed by its pid:
        # its program ends and its folder goes all the same.
        assert leftovers(own_tmp) == ([], [])
        assert not alive(program_pid)
    assert list(runs["run_id"]) == list(range(4)) and runs["completed"].all()
    assert len(periods) == 16 and not periods.duplicated(["run_id", "Trial"]).any()


def test_partial_runs_stay_out_of_the_period_table_unless_asked(binary, own_tmp):
    conditions = [{"name": "killed", "params": {"gain": 0.5, "kill_at": 3}, "setup": {"max_trial": 5}},
                  {"name": "calm", "params": {"gain": 0.5}, "setup": {"max_trial": 5}}]
    for partial, rows in ((False, {"calm": 5}), (True, {"killed": 2, "calm": 5})):
        periods, runs = wendrick.run_many(noisy_gap, conditions, participants=1, workers=1, progress=False,
                                          binary=binary, partial=partial)
        assert periods.groupby("condition").size().to_dict() == rows
        runs = runs.set_index("condition")
        assert not runs.loc["killed", "completed"] and runs.loc["killed", "attempts"] == 2
        assert "ProgramExited" in runs.loc["killed", "ended"] and "signal 9" in runs.loc["killed", "ended"]
        assert periods.attrs["wendrick"]["partial"] is partial
    assert leftovers(own_tmp) == ([], [])


def test_a_port_held_by_another_process_is_named(binary, own_tmp, monkeypatch):
    with socket.socket() as held:
        held.bind(("127.0.0.1", 0))
        held.listen()
        port = held.getsockname()[1]
        with pytest.raises(wendrick.PortInUse, match=r"port %d on 127.0.0.1 \(port\) is held by another process "
                                                     r"\(pid %d" % (port, os.getpid())) as e:
            wendrick.Program(binary, port=port)
        assert (e.value.port, e.value.holder) == (port, os.getpid())
        monkeypatch.setenv("WENDRICK_LINK_PORT", str(port))
        with pytest.raises(wendrick.PortInUse, match=r"\$WENDRICK_LINK_PORT"):
            wendrick.Program(binary)
        with pytest.raises(wendrick.PortInUse, match="no port of %d .. %d" % (port, port)):
            wendrick.Program(binary, ports=(port, port))
        # A range: a free port of it, never the one held.
        with wendrick.Program(binary, ports=(port, port + 3)) as program:
            assert port < program.port <= port + 3
        # With the variable set and no ports, run_many's programs take the
        # ports from it on: one program, that port.
        with pytest.raises(wendrick.RunFailed, match="PortInUse: no port of %d .. %d" % (port, port)):
            wendrick.run_many(noisy_gap, [OK], participants=1, workers=1, progress=False, binary=binary)
    with wendrick.Program(binary) as program:
        assert program.port == port
    _, runs = wendrick.run_many(noisy_gap, [OK], participants=2, workers=2, progress=False, binary=binary)
    assert runs["completed"].all()
    assert leftovers(own_tmp) == ([], [])
