"""The environment: one model client playing runs on a program, shaped like
Gymnasium's Env (reset/step/close, observation_space/action_space) without
depending on it."""

from __future__ import annotations

import math
import os
from collections.abc import Mapping

from .errors import ProgramExited, SetupError, WendrickConnectionLost, WendrickError, WendrickProtocolError
from .link import (DEFAULT_PORT, STANDARD_PAYMENT, Link, check_word, number_text, parse_state, period_reward,
                   unwrap)
from .periodlog import PeriodLogFollower
from .program import Program
from .scenario import Scenario
from .setupfile import (ALIASES, OPTIONAL_KEYS, REQUIRED_KEYS, canonical, read_checked_setup, read_setup, run_setup,
                        setup_int, update_setup, write_setup)

_INF = math.inf

OBSERVATION_SPACE = {
    "period": {"low": 0, "high": 32767, "dtype": "int64",
               "doc": "the period just completed (0 after reset)"},
    "goal": {"low": -_INF, "high": _INF, "dtype": "float64", "doc": "goal, gallons (2 decimals)"},
    "amount": {"low": -_INF, "high": _INF, "dtype": "float64", "doc": "water in the tank, gallons (2 decimals)"},
    "env_inflow": {"low": -_INF, "high": _INF, "dtype": "float64", "doc": "environment inflow (-1 after reset)"},
    "env_outflow": {"low": -_INF, "high": _INF, "dtype": "float64", "doc": "environment outflow (-1 after reset)"},
    "user_inflow": {"low": -_INF, "high": _INF, "dtype": "float64",
                    "doc": "user inflow that arrived in the period (-1 after reset)"},
    "user_outflow": {"low": -_INF, "high": _INF, "dtype": "float64",
                     "doc": "user outflow carried out in the period (-1 after reset)"},
}
ACTION_SPACE = {
    "UI": {"low": -_INF, "high": _INF, "dtype": "float64", "doc": "user inflow ordered (0 or less: none)"},
    "UO": {"low": -_INF, "high": _INF, "dtype": "float64", "doc": "user outflow ordered (0 or less: none)"},
    "EI": {"low": -_INF, "high": _INF, "dtype": "float64", "optional": True,
           "doc": "environment inflow of the period (default: the scenario's, else 0)"},
    "EO": {"low": -_INF, "high": _INF, "dtype": "float64", "optional": True,
           "doc": "environment outflow of the period (default: the scenario's, else 0)"},
}
ACTION_ALIASES = {"inflow": "UI", "outflow": "UO", "env_inflow": "EI", "env_outflow": "EO"}
_OPTION_KEYS = ("setup", "subject", "scenario", "EI", "EO")


def _action_number(value, name: str, may_be_none: bool):
    """A number of an action, checked: a finite real number (numpy's too);
    None only where it means "not given" (EI, EO)."""
    if value is None:
        if may_be_none:
            return None
        raise ValueError("the action's %s is None; give a number (0 or less for no flow)" % name)
    if isinstance(value, (str, bytes, bool)):
        raise ValueError("the action's %s must be a number, got %r" % (name, value))
    try:
        x = float(value)
    except (TypeError, ValueError):
        raise ValueError("the action's %s must be a number, got %r" % (name, value)) from None
    if not math.isfinite(x):
        raise ValueError("the action's %s must be a finite number, got %r" % (name, value))
    return value


def parse_action(action) -> dict:
    """An action as {"UI": x, "UO": y, "EI": a or None, "EO": b or None}: a
    mapping with the keys UI, UO, EI, EO (or inflow, outflow, env_inflow,
    env_outflow; UI or UO left out is 0), or a sequence (UI, UO) or (UI, UO,
    EI, EO). UI and UO must be finite numbers; EI and EO may be None (not
    given: the scenario's, else 0). Raises ValueError naming the part at fault."""
    out = {"UI": 0.0, "UO": 0.0, "EI": None, "EO": None}
    if isinstance(action, Mapping):
        given = {}
        for key, value in action.items():
            name = ACTION_ALIASES.get(key, key)
            if name not in out:
                raise ValueError("an action has the keys UI, UO, EI, EO (or %s), not %r"
                                 % (", ".join(ACTION_ALIASES), key))
            if name in given:
                raise ValueError("the action gives %s twice, as %r and as %r" % (name, given[name], key))
            given[name] = key
            out[name] = value
    else:
        if isinstance(action, (str, bytes)):
            raise ValueError("an action is a mapping with UI, UO, EI, EO or a sequence (UI, UO[, EI, EO]), not the "
                             "text %r" % (action,))
        try:
            values = list(action)
        except TypeError:
            raise ValueError("an action is a mapping with UI, UO, EI, EO or a sequence (UI, UO[, EI, EO]), "
                             "not %r" % (action,)) from None
        if len(values) not in (2, 3, 4):
            raise ValueError("an action sequence is (UI, UO) or (UI, UO, EI, EO), got %d values" % len(values))
        for name, value in zip(("UI", "UO", "EI", "EO"), values):
            out[name] = value
    for name in ("UI", "UO", "EI", "EO"):
        out[name] = _action_number(out[name], name, name in ("EI", "EO"))
    return out


def parse_reset_options(options, default_subject, default_scenario):
    """The options of reset(), for either backend: the setup keys of this run
    (given names or aliases, alone or under "setup"), the subject and the
    scenario (a Scenario, or EI/EO lists). A key given twice (by two aliases,
    or both under "setup" and beside it) is an error. Returns (run_layer,
    subject, scenario)."""
    if options is not None and not isinstance(options, Mapping):
        raise ValueError("reset() options must be a mapping (a dict), not %r" % (options,))
    options = dict(options or {})
    under_setup = options.pop("setup", None) or {}
    if not isinstance(under_setup, Mapping):
        raise ValueError('the "setup" of reset() options must be a mapping of setup keys, not %r' % (under_setup,))
    beside = {}
    for key in list(options):
        if key not in _OPTION_KEYS:
            if key in ALIASES or key in REQUIRED_KEYS or key in OPTIONAL_KEYS:
                beside[key] = options.pop(key)
            else:
                raise ValueError("reset() options take setup, subject, scenario, EI, EO and setup keys, not %r"
                                 % (key,))
    run_layer = canonical(under_setup)
    for name, value in canonical(beside).items():
        if name in run_layer:
            raise SetupError(name, value, 'given twice in the reset() options: under "setup" and beside it')
        run_layer[name] = value
    subject = check_word(options.get("subject", default_subject), "subject")
    if "scenario" in options and ("EI" in options or "EO" in options):
        raise ValueError("give a scenario or EI/EO in the options, not both")
    if "scenario" in options:
        scenario = Scenario.of(options["scenario"])
    elif "EI" in options or "EO" in options:
        scenario = Scenario(options.get("EI"), options.get("EO"))
    else:
        scenario = default_scenario
    return run_layer, subject, scenario


class _EnvironmentBasics:
    """What both environments share: use in a with statement (their close()
    at its end), and copies of the last observation and of the run's setup
    (kept in _obs and _run_setup)."""

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    @property
    def observation(self):
        """The last observation, or None before the first reset."""
        return None if self._obs is None else dict(self._obs)

    @property
    def run_setup(self):
        """The checked setup of the current run: the one the environment
        wrote, or the one read from a Setup.txt played as it stands; None when
        there is none (no folder known, or a file check_setup refuses)."""
        return None if self._run_setup is None else dict(self._run_setup)


class WendrickEnv(_EnvironmentBasics):
    """One model client; plays runs on a program.

    Where the program comes from:
      WendrickEnv()                  starts a program of its own (see Program;
                                     binary=, edition=, data_dir= go to it)
                                     and ends it at close()
      WendrickEnv(program=p)         plays on a Program you started; close()
                                     leaves it running
      WendrickEnv(port=9548)         connects to a program started elsewhere;
                                     close() leaves it running. Give data_dir=
                                     (its data folder) for rewards read from
                                     its period log.

    Whose Setup.txt: a folder the kit made (a Program's own folder, or one
    whose Setup.txt the kit wrote) is the kit's: every reset() writes the
    run's setup to it. Any other folder (a program started elsewhere, a
    Program on a folder that already had a Setup.txt) is the experimenter's:
    reset() without a setup plays its Setup.txt as it stands and never writes
    it, and a setup (setup= or in reset's options) is an error unless
    write_setup=True, which changes only the keys named.

    name        login name (one word); Subject in Data.txt
    mode        "BATCH" (hidden task window, periods run at once) or "NONBATCH"
    wrapped     None: the program's default; True/False: ask for wrapped/plain replies
    timeout     seconds to wait for each reply (and for the connection)
    setup       the setup of every run (merged over DEFAULT_SETUP; options
                {"setup": ...} of reset() merge over it)
    write_setup None (the default): write the kit's folders' Setup.txt, leave
                the experimenter's as it is. False: leave any Setup.txt as it
                is (its MaxTrial is read at every reset). True: also on the
                experimenter's folder, change the keys a setup names in its
                Setup.txt, keeping its comments, its other keys and its mode
    scenario    EI/EO per period (Scenario, {"EI": [...], "EO": [...]}, or a CSV path)
    log_timeout seconds to wait for a period's line in Data.txt
    max_periods, setup_path: number of periods when no data folder is known
    ports       (lo, hi): the port range of a program the environment starts
                (see Program)
    backend     "program" (the default: a program over the model link) or
                "engine": the runs are played in process on the programs' own
                engine, with no program (engine_backend.EngineEnv; it takes
                name, mode, setup, scenario and engine=, the module or its path)
    """

    metadata = {"render_modes": []}
    render_mode = None
    observation_space = OBSERVATION_SPACE
    action_space = ACTION_SPACE
    backend = "program"

    def __new__(cls, *args, backend: str = "program", **kwargs):
        # backend="engine": the same environment on the in-process engine.
        if backend == "engine":
            from .engine_backend import EngineEnv

            return EngineEnv.from_env_arguments(*args, **kwargs)
        if backend != "program":
            raise ValueError('backend must be "program" or "engine", got %r' % (backend,))
        return super().__new__(cls)

    def __init__(self, program=None, *, backend: str = "program", host: str = "127.0.0.1", port=None,
                 data_dir=None, name: str = "model", mode: str = "BATCH", wrapped=None, timeout: float = 30.0,
                 setup=None, write_setup=None,
                 scenario=None, log_timeout: float = 10.0, binary=None, edition: str = "wendrick4",
                 max_periods=None, setup_path=None, entry_id: str = "ENTRY-ID", ports=None):
        if mode not in ("BATCH", "NONBATCH"):
            raise ValueError('mode must be "BATCH" or "NONBATCH", got %r' % (mode,))
        if timeout is None or timeout <= 0:
            raise ValueError("timeout must be a positive number of seconds, got %r" % (timeout,))
        if max_periods is not None and int(max_periods) < 1:
            raise ValueError("max_periods must be at least 1, got %r" % (max_periods,))
        self.name = check_word(name, "name")
        self.entry_id = check_word(entry_id, "entry_id")
        self.mode = mode
        self.wrapped = wrapped
        self.setup = canonical(setup) if setup else {}
        run_setup(self.setup)  # a bad setup is refused here, before anything starts
        if write_setup not in (None, True, False):
            raise ValueError("write_setup must be None, True or False, got %r" % (write_setup,))
        self.scenario = Scenario.of(scenario)
        self.log_timeout = float(log_timeout)
        self.max_periods = int(max_periods) if max_periods is not None else None
        self.setup_path = setup_path
        self.owns_program = False
        if program is not None and port is not None:
            raise ValueError("give either program= or port=, not both")
        if program is None and port is None:
            program = Program(binary, edition, data_dir=data_dir, ports=ports)
            self.owns_program = True
        self.program = program
        if program is not None:
            host, port, data_dir = "127.0.0.1", program.port, program.data_dir
        self.data_dir = os.path.abspath(data_dir) if data_dir is not None else None
        # A folder of a program started elsewhere, or one whose Setup.txt the
        # kit did not write, is the experimenter's.
        self.kit_folder = program is not None and program.owns_setup
        self._write_setup_given = write_setup
        self.write_setup = self.kit_folder if write_setup is None else write_setup
        if self.setup and self.data_dir is not None and not self.kit_folder and write_setup is not True:
            raise WendrickError(self._foreign_setup_message("setup="))
        self.host = host
        self.port = int(port)
        self._link = Link(host, self.port, timeout)
        self._logged_in = False
        self._obs = None
        self._log = None
        self._subject = self.name
        self._run_scenario = self.scenario
        self._run_setup = None
        self.seed = None
        self.total_money = STANDARD_PAYMENT

    # -- environment API --

    @property
    def timeout(self) -> float:
        return self._link.timeout

    @timeout.setter
    def timeout(self, value):
        self._link.timeout = float(value)

    @property
    def reward_source(self) -> str:
        """"log" when rewards are the bonus in the program's Data.txt, "report"
        when computed from the reported amount (no data folder known)."""
        return "log" if self.data_dir is not None else "report"

    def reset(self, seed=None, options=None):
        """Starts a new run and returns (observation, info) of period 0.

        options (all optional):
          "setup":    setup keys of this run (given names or aliases), merged
                      over the environment's setup; setup keys and aliases may
                      also stand directly in options
          "subject":  login name of this run (default: the environment's name)
          "scenario", "EI", "EO": environment flows per period of this run
        The setup is checked before anything is sent (SetupError naming key
        and value) and written to the program's Setup.txt, which the program
        reads at the login. `seed` is kept in info (the program has no
        randomness of its own)."""
        run_layer, subject, scenario = parse_reset_options(options, self.name, self.scenario)
        has_setup = bool(self.setup or run_layer)
        path = os.path.join(self.data_dir, "Setup.txt") if self.data_dir else None

        if has_setup and self.data_dir is None:
            raise WendrickError("cannot set up the run: the environment does not know the data folder of the program "
                                "at %s (pass program= or data_dir=, or start a program of its own)"
                                % self._link.where())
        if has_setup and not self.write_setup:
            if not self.kit_folder and self._write_setup_given is None:
                raise WendrickError(self._foreign_setup_message("a setup in reset()"))
            raise WendrickError("cannot set up the run: the environment was made with write_setup=False and leaves "
                                "%s as it is" % path)
        if path is not None and self.write_setup and self.kit_folder:
            checked = run_setup(self.setup, run_layer)  # raises before any login
            self._check_program()
            write_setup(path, checked)
            self._run_setup = checked
            self.max_periods = checked["MaxTrial"]
        elif path is not None and self.write_setup and has_setup:
            # The experimenter's Setup.txt, changed only where the setup says.
            changes = dict(self.setup)
            changes.update(run_layer)
            self._check_program()
            checked = update_setup(path, changes)  # raises before writing and before any login
            self._run_setup = checked
            self.max_periods = checked["MaxTrial"]
        else:
            # Played as it stands: the number of periods (and, for the
            # models, the setup) read from the file, never written.
            self._run_setup = None
            path = self.setup_path or path
            if path is not None:
                try:
                    self.max_periods = setup_int(read_setup(path), "MaxTrial", path)
                except WendrickError:
                    if self.setup_path is not None:
                        raise
                    self.max_periods = None  # the program will say what is wrong with it
                try:
                    self._run_setup = read_checked_setup(path)
                except WendrickError:
                    pass

        try:
            if not self._link.connected:
                if self.program is not None:
                    # A restarted program listens on a port of its own.
                    self._link.port = self.port = self.program.port
                self._link.connect(alive=self._check_program)
                self._logged_in = False
            elif self._logged_in:
                reply = unwrap(self._link.exchange("SIMULATION RESET"))
                if reply != "SIMULATION_RESETED":
                    raise WendrickProtocolError('expected "SIMULATION_RESETED" after "SIMULATION RESET", got %r'
                                                % reply)
                self._logged_in = False
            self._log = PeriodLogFollower(os.path.join(self.data_dir, "Data.txt")) if self.data_dir else None
            login = self._login_message(subject)
            raw = self._link.exchange(login)
        except WendrickConnectionLost as e:
            self._raise_if_program_ended(e, "during the login")
            raise WendrickConnectionLost("%s; a Setup.txt the program cannot use ends it after the login with "
                                         "\"Configuration failed\" (see its message)" % e) from None
        reply = unwrap(raw)
        if reply.startswith("Bad login."):
            raise WendrickProtocolError("the program refused the login %r: %s" % (login, reply))
        self._obs = parse_state(reply)
        self._logged_in = True
        self._subject = subject
        self._run_scenario = scenario
        self.seed = seed
        self.total_money = STANDARD_PAYMENT
        return dict(self._obs), self._info(raw)

    def step(self, action):
        """Plays one period. `action`: a mapping with UI, UO and optionally EI,
        EO, or a sequence (UI, UO[, EI, EO]); EI/EO not given come from the
        run's scenario (else the program takes 0). Returns (observation,
        reward, terminated, truncated, info); the reward is the period's
        CurrentBonus from the program's Data.txt when the data folder is
        known, else computed from the report (info["reward_source"])."""
        if not self._link.connected or not self._logged_in:
            raise WendrickError("no run in progress: call reset() first")
        act = parse_action(action)
        period = self._obs["period"] + 1
        if self._run_scenario is not None:
            ei, eo = self._run_scenario.flows(period)
            if act["EI"] is None:
                act["EI"] = ei
            if act["EO"] is None:
                act["EO"] = eo
        parts = ["DECISION", "UI", number_text(act["UI"], "UI"), "UO", number_text(act["UO"], "UO")]
        for key in ("EI", "EO"):
            if act[key] is not None:
                parts += [key, number_text(act[key], key)]
        message = " ".join(parts)
        try:
            raw = self._link.exchange(message)
        except WendrickConnectionLost as e:
            self._logged_in = False
            self._raise_if_program_ended(e, "in period %d" % period)
            info = {"reason": str(e), "total_money": self.total_money, "reward_source": self.reward_source}
            return dict(self._obs), 0.0, False, True, info
        reply = unwrap(raw)
        if reply == "END_PROGRAM":
            info = self._info(raw)
            info["end_program"] = True
            return dict(self._obs), 0.0, True, False, info
        if reply.startswith("Bad decision format."):
            raise WendrickProtocolError("the program refused the decision %r: %s" % (message, reply))
        obs = parse_state(reply)
        self._obs = obs
        info = self._info(raw)
        if self._log is not None:
            try:
                row = self._log.wait_for(self._subject, obs["period"], self.log_timeout)
            except WendrickError:
                self._check_program()
                raise
            reward = row["CurrentBonus"]
            self.total_money = row["TotalBonus"]
            info["log"] = row
        else:
            reward = period_reward(obs["amount"], obs["goal"])
            self.total_money += reward
        info["total_money"] = self.total_money
        terminated = self.max_periods is not None and obs["period"] >= self.max_periods
        return dict(obs), reward, terminated, False, info

    def close(self):
        """Ends the session. A program the environment started is ended (and
        its temporary data folder removed); any other program is only
        disconnected from and keeps running, waiting for its next client."""
        self._link.drop()
        self._logged_in = False
        if self.owns_program and self.program is not None:
            self.program.stop()

    # -- helpers --

    def _check_program(self):
        if self.program is not None:
            self.program.check()

    def _foreign_setup_message(self, what) -> str:
        return ("%s would change %s, the experimenter's Setup.txt (a folder the kit did not make); the kit plays it as "
                "it stands. Pass write_setup=True to change only the keys the setup names (its comments, other keys "
                "and file mode are kept), or give no setup" % (what, os.path.join(self.data_dir, "Setup.txt")))

    def _raise_if_program_ended(self, error, when):
        """When the connection broke because the program ended, raise
        ProgramExited with its exit status and message."""
        if self.program is None or self.program.process is None:
            return
        if self.program.wait_exit(3.0):
            try:
                self.program.check()
            except ProgramExited as ended:
                raise ProgramExited("the program ended %s (%s): %s" % (when, error, ended),
                                    ended.returncode, ended.stderr) from None

    def _login_message(self, subject) -> str:
        words = [self.entry_id, subject, "VERSION", self.mode]
        if self.wrapped is True:
            words.append("KELO")
        elif self.wrapped is False and self.mode == "NONBATCH":
            words.append("PLAIN")  # any fifth word other than KELO asks for plain replies
        return " ".join(words)

    def _info(self, raw: str) -> dict:
        info = {"raw": raw, "total_money": self.total_money, "max_periods": self.max_periods,
                "reward_source": self.reward_source, "subject": self._subject, "seed": self.seed}
        if self.program is not None:
            info["program_pid"] = self.program.pid
        if self._run_setup is not None:
            info["setup"] = dict(self._run_setup)
        return info


def port_from_env(default: int = DEFAULT_PORT) -> int:
    """The port the program listens on when WENDRICK_LINK_PORT is set."""
    try:
        return int(os.environ.get("WENDRICK_LINK_PORT", default))
    except ValueError:
        return default
