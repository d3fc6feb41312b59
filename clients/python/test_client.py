#!/usr/bin/env python3
"""Tests of the client kit: its pure parts, then a real wendrick4 driven over
loopback TCP (BATCH runs on a data folder of their own), compared with the
period log the program writes.

    python3 test_client.py --program build/bin/wendrick4
"""

import argparse
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wendrick_client as wc  # noqa: E402

PASSED = 0
FAILED = 0


def check(condition, what):
    global PASSED, FAILED
    if condition:
        PASSED += 1
    else:
        FAILED += 1
        print("FAILED: %s" % what)


def expect_raises(kind, fn, what, contains=None):
    try:
        fn()
    except kind as e:
        check(contains is None or contains in str(e), "%s: message %r lacks %r" % (what, str(e), contains))
        return
    except Exception as e:  # noqa: BLE001
        check(False, "%s: raised %s: %s" % (what, type(e).__name__, e))
        return
    check(False, "%s: nothing raised" % what)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


# --- pure parts -----------------------------------------------------------------


def test_scoring():
    # (amount, goal, reward): edges belong to the band; values are rounded half
    # up to 3 decimals first.
    cases = [
        (4.0, 4.0, 0.05), (3.9, 4.0, 0.05), (4.1, 4.0, 0.05), (3.8996, 4.0, 0.05), (3.8994, 4.0, 0.0),
        (4.1004, 4.0, 0.05), (4.1006, 4.0, 0.0), (3.89, 4.0, 0.0), (4.11, 4.0, 0.0), (-1.0, 4.0, 0.0),
        (0.05, 0.0, 0.05), (-0.1, 0.0, 0.05), (2.55, 2.65, 0.05),
    ]
    for amount, goal, reward in cases:
        check(wc.period_reward(amount, goal) == reward, "reward of amount %r, goal %r" % (amount, goal))
    check(wc.round_half_up(2.5, 1) == 3.0 and wc.round_half_up(-2.5, 1) == -2.0 and wc.round_half_up(0.0625, 8) == 0.125,
          "round_half_up halves upwards")


def test_messages():
    plain = "STATE TIME 2 GOAL 04.00 AMOUNT 06.50 EI 01.500 EO 00.000 UI 03.000 UO -01.000"
    want = {"period": 2, "goal": 4.0, "amount": 6.5, "env_inflow": 1.5, "env_outflow": 0.0, "user_inflow": 3.0,
            "user_outflow": -1.0}
    check(wc.parse_state(plain) == want, "plain state report")
    check(wc.parse_state("(" + plain + ")") == want, "wrapped state report")
    check(wc.parse_state("STATE TIME 0 GOAL 04.00 AMOUNT 02.00 EI -1 EO -1 UI -1 UO -1")["user_inflow"] == -1,
          "initial state report")
    for bad in ["END_PROGRAM", "STATE TIME 1 GOAL 04.00", plain.replace("AMOUNT", "AMT"), plain.replace("06.50", "x")]:
        expect_raises(wc.WendrickProtocolError, lambda b=bad: wc.parse_state(b), "state report %r" % bad)
    check(wc._number_text(1e-05, "x") == "1e-05" and wc._number_text(3, "x") == "3.0", "decision numbers")
    expect_raises(ValueError, lambda: wc._number_text(float("nan"), "inflow"), "NaN decision", "inflow")
    expect_raises(ValueError, lambda: wc._number_text("lots", "outflow"), "text decision", "outflow")
    expect_raises(ValueError, lambda: wc.WendrickEnv(name="two words"), "login name with a blank", "name")
    expect_raises(ValueError, lambda: wc.WendrickEnv(mode="batch"), "lower-case run mode", "mode")


def test_setup_reader(tmp):
    path = os.path.join(tmp, "Setup.txt")
    with open(path, "wb") as f:
        f.write(b"' MaxTrial = 99\r\nMaxTrial=98\r\nMaxTrial  = 97\rMaxTrial = 12.5\r\nMaxTrial = 50\r\n"
                b"GoalLinePoisition = 4 \n")
    entries = wc.read_setup(path)
    check(entries.get("MaxTrial") == "12.5", "first matching entry wins, comments and bad spacing skipped")
    check(entries.get("GoalLinePoisition") == "4 ", "value kept as written")
    check(wc._setup_int(entries, "MaxTrial", path) == 12, "MaxTrial 12.5 reads as 12 (halves to even)")
    expect_raises(wc.WendrickError, lambda: wc._setup_int(entries, "inFlowDelayValue", path), "missing key",
                  "inFlowDelayValue")
    expect_raises(wc.WendrickError, lambda: wc.read_setup(os.path.join(tmp, "none.txt")), "missing file",
                  "none.txt")


def test_timeout():
    # A peer that accepts and never answers: reset() gives up after the time-out.
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(1)
    port = server.getsockname()[1]
    accepted = []
    t = threading.Thread(target=lambda: accepted.append(server.accept()), daemon=True)
    t.start()
    env = wc.WendrickEnv(name="m01", port=port, timeout=0.5)
    start = time.monotonic()
    expect_raises(wc.WendrickTimeout, env.reset, "silent peer", "no reply from the program at 127.0.0.1:%d" % port)
    check(time.monotonic() - start < 10, "the time-out ends the wait")
    expect_raises(wc.WendrickError, lambda: env.step(1, 0), "step after a time-out", "call reset()")
    env.close()
    t.join(2)
    for conn, _ in accepted:
        conn.close()
    server.close()


# --- the real program --------------------------------------------------------------

SETUP = ("' client kit test\r\nMaxTrial = 6\r\nInitialAmountInTank = 3.5\r\nGoalLinePoisition = 4\r\n"
         "InitialBackOrder = 0\r\nInitialForwardDischarge = 0\r\nMaxNumberOfAScenarioType = 10\r\n"
         "inFlowDelayValue = 2\r\ninFlowDelayLength = 0\r\noutFlowDelayValue = 1\r\noutFlowDelayLength = 0\r\n")

# (inflow, outflow, env_inflow, env_outflow) per period; the inflow arrives one
# period later, the outflow at once. Amounts: 3.9 (lower edge), 4.1 (upper
# edge), 3.9, 4.45 (outside), 4.1, 2.1 (no environment action, outside).
DECISIONS = [(0.5, 0, 0.4, 0), (0, 0.3, 0, 0), (1, 0, 0, 0.2), (0, 0.5, 0.05, 0), (0, 0, None, 0.35), (0, 2, -1, -1)]
AMOUNTS = [3.9, 4.1, 3.9, 4.45, 4.1, 2.1]


class Program:
    def __init__(self, exe, data_dir):
        self.port = free_port()
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen", WENDRICK_LINK_PORT=str(self.port),
                   WENDRICK_DATA_DIR=data_dir)
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
        self.stderr = open(os.path.join(data_dir, "program-stderr.txt"), "wb")
        self.proc = subprocess.Popen([exe], env=env, stdout=subprocess.DEVNULL, stderr=self.stderr)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
        self.proc.wait(30)
        self.stderr.close()


def log_lines(data_dir, count, timeout=20.0):
    """The data lines of Data.txt as lists of columns, once there are `count`
    of them (the line of a period is written just after its report)."""
    path = os.path.join(data_dir, "Data.txt")
    deadline = time.monotonic() + timeout
    while True:
        try:
            with open(path, "rb") as f:
                lines = f.read().decode("latin-1").split("\r\n")
        except OSError:
            lines = []
        rows = [line.split("\t") for line in lines[1:] if line]
        if len(rows) >= count or time.monotonic() > deadline:
            return rows


def test_full_run(program, data_dir):
    env = wc.WendrickEnv(name="kit01", port=program.port, timeout=60,
                         setup_path=os.path.join(data_dir, "Setup.txt"))
    obs, info = env.reset()
    check(obs == {"period": 0, "goal": 4.0, "amount": 3.5, "env_inflow": -1.0, "env_outflow": -1.0,
                  "user_inflow": -1.0, "user_outflow": -1.0}, "initial observation %r" % obs)
    check(info["max_periods"] == 6, "MaxTrial read from Setup.txt")
    steps = []
    for decision in DECISIONS:
        steps.append(env.step(*decision))
    terminated_flags = [s[2] for s in steps]
    check(terminated_flags == [False] * 5 + [True], "terminated only after the last period: %r" % terminated_flags)
    check(not any(s[3] for s in steps), "no step truncated")
    check([s[0]["amount"] for s in steps] == AMOUNTS, "amounts %r" % [s[0]["amount"] for s in steps])

    rows = log_lines(data_dir, len(DECISIONS))
    check(len(rows) == len(DECISIONS), "one log line per period, got %d" % len(rows))
    header_cols = 22
    for i, ((obs, reward, _, _, info), row) in enumerate(zip(steps, rows), start=1):
        check(len(row) == header_cols, "period %d: 22 columns" % i)
        subject, version, trial = row[0], row[1], int(row[2])
        current_bonus, total_bonus = float(row[6]), float(row[7])
        amount, goal, delay_ui, delay_uo = float(row[12]), float(row[17]), int(row[18]), int(row[19])
        check((subject, version, trial) == ("kit01", "BATCH", i), "period %d: subject, version, trial %r" % (i, row[:3]))
        check(obs["period"] == trial, "period %d: observed period" % i)
        check(obs["amount"] == float("%.2f" % amount), "period %d: amount %r vs log %r" % (i, obs["amount"], amount))
        check(obs["goal"] == float("%.2f" % goal), "period %d: goal" % i)
        check(obs["env_inflow"] == float("%.3f" % float(row[10])), "period %d: env inflow" % i)
        check(obs["env_outflow"] == float("%.3f" % float(row[11])), "period %d: env outflow" % i)
        k_in, k_out = trial - delay_ui + 1, trial - delay_uo + 1
        want_ui = float(rows[k_in - 1][8]) if k_in >= 1 else 0.0
        want_uo = float(rows[k_out - 1][9]) if k_out >= 1 else 0.0
        check(obs["user_inflow"] == want_ui, "period %d: user inflow %r vs %r" % (i, obs["user_inflow"], want_ui))
        check(obs["user_outflow"] == want_uo, "period %d: user outflow %r vs %r" % (i, obs["user_outflow"], want_uo))
        check(reward == current_bonus, "period %d: reward %r vs CurrentBonus %r" % (i, reward, current_bonus))
        check(abs(info["total_money"] - total_bonus) < 1e-9,
              "period %d: total money %r vs TotalBonus %r" % (i, info["total_money"], total_bonus))
    check([s[1] for s in steps] == [0.05, 0.05, 0.05, 0.0, 0.05, 0.0], "rewards at the band edges")

    # A step after the last period is answered END_PROGRAM and changes nothing.
    obs, reward, terminated, truncated, info = env.step(1, 1)
    check(terminated and not truncated and reward == 0.0 and info.get("end_program"), "step after the last period")
    check(obs == steps[-1][0], "observation unchanged after END_PROGRAM")
    return env


def test_reset_in_the_middle(env, data_dir):
    obs, _ = env.reset()  # after a finished run
    check(obs["period"] == 0 and obs["amount"] == 3.5, "reset after a finished run starts at period 0")
    env.step(*DECISIONS[0])
    obs, _, _, _, _ = env.step(*DECISIONS[1])
    check(obs["period"] == 2, "two periods of the second run")
    obs, info = env.reset()  # in the middle of the run
    check(obs["period"] == 0 and obs["amount"] == 3.5 and info["total_money"] == 5.0, "reset in the middle of a run")
    obs, reward, terminated, truncated, info = env.step(*DECISIONS[0])
    check((obs["period"], obs["amount"], reward, terminated, truncated) == (1, 3.9, 0.05, False, False),
          "first period after the reset %r" % obs)
    rows = log_lines(data_dir, len(DECISIONS) + 3)
    check([int(r[2]) for r in rows] == [1, 2, 3, 4, 5, 6, 1, 2, 1], "log of the runs: %r" % [r[2] for r in rows])


def test_wrapped_without_max_periods(env, program):
    # Disconnect without quitting; a new client asks for wrapped replies and
    # does not know the number of periods.
    env.close(quit_program=False)
    check(program.proc.poll() is None, "the program keeps running after a disconnect")
    env = wc.WendrickEnv(name="kit02", port=program.port, timeout=60, wrapped=True)
    obs, info = env.reset()
    check(info["raw"].startswith("(STATE TIME 0 ") and info["raw"].endswith(")"), "wrapped reply %r" % info["raw"])
    check(obs["period"] == 0 and obs["amount"] == 3.5, "wrapped initial observation")
    flags = []
    for decision in DECISIONS:
        _, _, terminated, truncated, _ = env.step(*decision)
        flags.append((terminated, truncated))
    check(flags == [(False, False)] * 6, "without max_periods the last period is not yet terminated")
    obs, reward, terminated, truncated, info = env.step(0, 0)
    check(terminated and not truncated and info.get("end_program") and info["raw"] == "(END_PROGRAM)",
          "END_PROGRAM ends the run %r" % info)
    check(obs["period"] == 6, "observation of the last period kept")
    return env


def test_lost_connection(env, program):
    env.reset()
    env.step(*DECISIONS[0])
    program.kill()
    obs, reward, terminated, truncated, info = env.step(*DECISIONS[1])
    check(truncated and not terminated and reward == 0.0, "a killed program gives truncated")
    check(obs["period"] == 1, "the last observation is kept")
    check("closed the connection" in info.get("reason", "") or "failed" in info.get("reason", ""),
          "reason %r" % info.get("reason"))
    expect_raises(wc.WendrickError, lambda: env.step(0, 0), "step after truncated", "call reset()")
    env.close()
    env.timeout = 0.5
    expect_raises(wc.WendrickConnectionLost, env.reset, "reset with no program", "cannot connect")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", required=True, help="path of the built wendrick4")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="wendrick-client-kit-") as tmp:
        for test in (test_scoring, test_messages, lambda: test_setup_reader(tmp), test_timeout):
            try:
                test()
            except Exception:  # noqa: BLE001
                check(False, "unexpected error:\n" + traceback.format_exc())
        data_dir = os.path.join(tmp, "data")
        os.mkdir(data_dir)
        with open(os.path.join(data_dir, "Setup.txt"), "w", newline="") as f:
            f.write(SETUP)
        program = Program(args.program, data_dir)
        try:
            env = test_full_run(program, data_dir)
            test_reset_in_the_middle(env, data_dir)
            env = test_wrapped_without_max_periods(env, program)
            test_lost_connection(env, program)
        except Exception:  # noqa: BLE001
            check(False, "unexpected error:\n" + traceback.format_exc())
            with open(os.path.join(data_dir, "program-stderr.txt"), "rb") as f:
                sys.stdout.write(f.read().decode("latin-1"))
        finally:
            program.kill()
    print("%d passed, %d failed" % (PASSED, FAILED))
    return 1 if FAILED else 0


if __name__ == "__main__":
    sys.exit(main())
