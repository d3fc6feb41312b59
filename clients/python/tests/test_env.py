"""Program and WendrickEnv against the real wendrick4 over loopback TCP."""

import os
import signal
import stat

import pytest

import wendrick


def play(env, actions, options=None):
    """One run: reset with `options`, one step per action; the step results."""
    env.reset(options=options)
    return [env.step(a) for a in actions]


def test_a_name_in_8_bit_text_is_sent_and_logged_as_its_bytes(program):
    # Given as bytes (or with Python's escapes for them), a name that is not
    # UTF-8 is sent as it is; the program logs those bytes, which read back
    # as Latin-1, and names differing in one such byte stay apart.
    env = wendrick.WendrickEnv(program=program, name="m01")
    for subject, shown in ((b"Jos\xe9", "Jos\u00e9"), ("Jos\udce8", "Jos\u00e8"), ("Jos\u00e9", "Jos\u00e9")):
        steps = play(env, [{"UI": 1, "UO": 0}], {"setup": {"MaxTrial": 1}, "subject": subject})
        assert steps[0][4]["log"]["Subject"] == shown
    with open(os.path.join(program.data_dir, "Data.txt"), "rb") as f:
        subjects = [line.split(b"\t")[0] for line in f.read().split(b"\r\n")[1:] if line]
    assert subjects == [b"Jos\xe9", b"Jos\xe8", b"Jos\xc3\xa9"]
    env.close()


def test_per_run_setup_gives_the_logs_it_implies(program):
    env = wendrick.WendrickEnv(program=program, name="m01")
    # The user inflow of 1 arrives delay - 1 periods later; the scenario's
    # environment flows are sent with every decision.
    cases = [
        # (options, amounts, user inflow arrived, env inflow, env outflow)
        ({"setup": {"max_trial": 4, "in_delay": 1, "initial_amount": 2}, "subject": "d1", "EO": [0, 0.5, 0, 0]},
         [3.0, 3.5, 4.5, 5.5], [1.0, 1.0, 1.0, 1.0], [0.0] * 4, [0.0, 0.5, 0.0, 0.0]),
        # A login name is any word of 1 to 255 bytes: UTF-8 and quotes too.
        ({"setup": {"MaxTrial": 5, "inFlowDelayValue": 3}, "initial_amount": 3, "goal": 3.5, "subject": 'Zoë"3',
          "scenario": {"EI": [0.25, 0.25]}},
         [3.25, 3.5, 4.5, 5.5, 6.5], [0.0, 0.0, 1.0, 1.0, 1.0], [0.25, 0.25, 0, 0, 0], [0.0] * 5),
    ]
    for options, amounts, arrived, env_in, env_out in cases:
        n = len(amounts)
        steps = play(env, [{"UI": 1, "UO": 0}] * n, options)
        setup = env.run_setup
        assert wendrick.read_setup(program.setup_path)["MaxTrial"] == str(n)
        assert [s[0]["amount"] for s in steps] == amounts
        assert [s[0]["user_inflow"] for s in steps] == arrived
        assert [s[2] for s in steps] == [False] * (n - 1) + [True]
        logs = [s[4]["log"] for s in steps]
        assert [r["Subject"] for r in logs] == [options["subject"]] * n
        assert [r["Trial"] for r in logs] == list(range(1, n + 1))
        assert {r["DelayUI"] for r in logs} == {setup["inFlowDelayValue"]}
        assert {r["GoalAmount"] for r in logs} == {setup["GoalLinePoisition"]}
        assert [r["Amount"] for r in logs] == amounts
        assert [r["EnvInflow"] for r in logs] == env_in and [r["EnvOutflow"] for r in logs] == env_out
        # The reward is the bonus the program logged.
        assert [s[1] for s in steps] == [r["CurrentBonus"] for r in logs]
        assert steps[-1][4]["total_money"] == logs[-1]["TotalBonus"]
        assert {s[4]["reward_source"] for s in steps} == {"log"}
    rows = wendrick.read_log(program.log_path)
    assert [(r["Subject"], r["Trial"]) for r in rows] == [("d1", t) for t in range(1, 5)] + [('Zoë"3', t) for t in
                                                                                            range(1, 6)]
    assert sum(s for s in (r["CurrentBonus"] for r in rows)) > 0, "some period earned the bonus"
    env.close()


# (options, key and value the error names)
BAD_OPTIONS = [
    ({"setup": {"max_trial": 5, "in_delay": 9}}, "inFlowDelayValue", "9"),
    ({"setup": {"gaol": 4}}, "gaol", "4"),
    ({"max_trial": 40000}, "MaxTrial", "40000"),
    ({"initial_back_order": 1, "in_delay": 1}, "InitialBackOrder", "1"),
]


def test_bad_setup_raises_before_login(program):
    env = wendrick.WendrickEnv(program=program, setup={"max_trial": 3})
    env.reset(options={"subject": "before"})
    env.step((1, 0))
    written = open(program.setup_path, "rb").read()
    for options, key, value in BAD_OPTIONS:
        with pytest.raises(wendrick.SetupError) as e:
            env.reset(options=options)
        assert key in str(e.value) and value in str(e.value)
        assert open(program.setup_path, "rb").read() == written, "Setup.txt untouched"
    with pytest.raises(ValueError, match="'colour'"):
        env.reset(options={"colour": "blue"})
    # No login happened: the run in progress goes on.
    obs, _, _, _, info = env.step((1, 0))
    assert obs["period"] == 2 and info["log"]["Subject"] == "before"
    assert program.alive
    with pytest.raises(wendrick.SetupError, match="MaxTrial"):
        wendrick.WendrickEnv(program=program, setup={"MaxTrial": 0})
    env.close()


def test_program_that_dies_raises_with_its_message(binary, tmp_path):
    data = tmp_path / "data"
    data.mkdir()
    (data / "Setup.txt").write_bytes(b"MaxTrial = lots\r\n")  # the program ends at the login
    with wendrick.Program(binary, data_dir=str(data)) as program:
        env = wendrick.WendrickEnv(program=program, write_setup=False)
        with pytest.raises(wendrick.ProgramExited) as e:
            env.reset()
        assert "Configuration failed" in e.value.stderr and "lots" in e.value.stderr
        assert "Configuration failed" in str(e.value) and e.value.returncode is not None
        assert not program.alive
        # A program killed during a run: the step raises with the signal.
        program.restart()
        env = wendrick.WendrickEnv(program=program, setup={"max_trial": 5}, write_setup=True)
        env.reset()
        env.step((0, 0))
        os.kill(program.pid, signal.SIGKILL)
        with pytest.raises(wendrick.ProgramExited, match="signal 9") as e:
            env.step((0, 0))
        assert e.value.returncode == -signal.SIGKILL


def test_program_not_found_names_the_paths_tried(tmp_path, monkeypatch):
    with pytest.raises(wendrick.ProgramNotFound) as e:
        wendrick.Program(str(tmp_path))
    assert str(tmp_path / "wendrick4") in str(e.value)
    monkeypatch.setenv("WENDRICK_BIN", str(tmp_path / "bin"))
    with pytest.raises(wendrick.ProgramNotFound, match="WENDRICK_BIN.*%s" % (tmp_path / "bin" / "wendrick3")):
        wendrick.find_program(edition="wendrick3")


def test_close_leaves_a_shared_program_running(program):
    first = wendrick.WendrickEnv(program=program, name="first", setup={"max_trial": 3})
    play(first, [(1, 0)] * 2)
    first.close()
    assert program.alive
    # An environment on the port alone: the reward is computed from the report.
    second = wendrick.WendrickEnv(port=program.port, name="second")
    log = wendrick.PeriodLogFollower(program.log_path)
    steps = play(second, [(0.5, 0)] * 3)
    assert {s[4]["reward_source"] for s in steps} == {"report"}
    second.close()
    assert program.alive
    logged = [log.wait_for("second", period) for period in (1, 2, 3)]
    assert [s[1] for s in steps] == [r["CurrentBonus"] for r in logged]
    # A setup the environment cannot write is refused, not ignored.
    for env, says in ((wendrick.WendrickEnv(port=program.port), "data folder"),
                      (wendrick.WendrickEnv(program=program, write_setup=False), "write_setup=False")):
        with pytest.raises(wendrick.WendrickError, match=says):
            env.reset(options={"goal": 3})


def test_close_ends_a_program_of_its_own(binary):
    env = wendrick.WendrickEnv(binary=binary, setup={"periods": 2})
    program = env.program
    env.reset()
    env.step((0, 0))
    folder = program.data_dir
    env.close()
    assert not program.alive and not os.path.exists(folder)


LAB_SETUP = (b"' Lab PC 3: the 2019 study. Do not change.\r\n"
             b"MaxTrial = 3\r\nInitialAmountInTank = 2\r\nGoalLinePoisition = 4\r\nInitialBackOrder = 0\r\n"
             b"InitialForwardDischarge = 0\r\nMaxNumberOfAScenarioType = 100\r\n"
             b"' the delays of the study\r\n"
             b"inFlowDelayValue = 3\r\ninFlowDelayLength = 0\r\noutFlowDelayValue = 2\r\noutFlowDelayLength = 0\r\n"
             b"ExitUserName = lab\r\nExitPassword = s3cret\r\n")


def play_to_the_end(env, options=None):
    obs, info = env.reset(seed=1, options=options)
    terminated, periods = False, 0
    while not terminated:
        obs, _, terminated, truncated, info = env.step((0.5, 0))
        assert not truncated
        periods += 1
    return periods, info


def test_the_experimenter_s_setup_is_played_as_it_stands(binary, tmp_path):
    folder = tmp_path / "lab"
    folder.mkdir()
    setup = folder / "Setup.txt"
    setup.write_bytes(LAB_SETUP)
    os.chmod(setup, 0o640)
    with wendrick.Program(binary, data_dir=str(folder)) as program:
        assert not program.owns_setup
        for env in (wendrick.WendrickEnv(program=program),
                    wendrick.WendrickEnv(port=program.port, data_dir=str(folder))):
            periods, info = play_to_the_end(env)
            assert periods == 3 and info["setup"]["inFlowDelayValue"] == 3 and info["log"]["DelayUI"] == 3
            with pytest.raises(wendrick.WendrickError, match="experimenter's Setup.txt.*write_setup=True"):
                env.reset(options={"max_trial": 4})
            env.close()
            assert setup.read_bytes() == LAB_SETUP and stat.S_IMODE(os.stat(setup).st_mode) == 0o640
        with pytest.raises(wendrick.WendrickError, match="write_setup=True"):
            wendrick.WendrickEnv(program=program, setup={"periods": 4})
        # Asked for: the keys named change, the rest of the file stays.
        with wendrick.WendrickEnv(program=program, write_setup=True) as env:
            periods, info = play_to_the_end(env, {"periods": 4, "goal": 4.5})
            assert periods == 4 and info["log"]["GoalAmount"] == 4.5 and info["log"]["DelayUI"] == 3
        text = setup.read_bytes()
        assert text == LAB_SETUP.replace(b"MaxTrial = 3", b"MaxTrial = 4").replace(b"GoalLinePoisition = 4",
                                                                                   b"GoalLinePoisition = 4.5")
        assert stat.S_IMODE(os.stat(setup).st_mode) == 0o640
    # A folder whose Setup.txt the kit wrote is the kit's again later.
    with wendrick.Program(binary, data_dir=str(tmp_path / "own")) as program:
        assert program.owns_setup
    with wendrick.Program(binary, data_dir=str(tmp_path / "own")) as program:
        assert program.owns_setup
        env = wendrick.WendrickEnv(program=program)
        assert play_to_the_end(env, {"periods": 2})[0] == 2
        env.close()
