"""wendrick: run the Wendrick water-tank task from Python.

    import wendrick

    with wendrick.WendrickEnv() as env:          # starts a headless wendrick4 of its own
        obs, info = env.reset(options={"setup": {"max_trial": 20, "in_delay": 3}})
        terminated = truncated = False
        while not (terminated or truncated):
            gap = obs["goal"] - obs["amount"]
            obs, reward, terminated, truncated, info = env.step({"UI": max(gap, 0), "UO": max(-gap, 0)})

    periods, runs = wendrick.run_many(make_policy, conditions, participants=20, workers=2)

Program starts and stops programs; WendrickEnv plays runs; VectorEnv plays
many runs in lock-step on the engine; run_many plays every condition x
participant on worker processes or a Dask cluster.
"""

from pathlib import Path as _Path

from .errors import (PortInUse, ProgramExited, ProgramNotFound, RunFailed, SetupError, WendrickConnectionLost,
                     WendrickError, WendrickProtocolError, WendrickTimeout)
from .link import (DEFAULT_PORT, PERIOD_BONUS, STANDARD_PAYMENT, in_goal_band, parse_state, period_reward,
                   round_half_up)
from .periodlog import CLOCK_COLUMNS, LOG_COLUMNS, PeriodLogFollower, parse_line, read_log, split_runs
from .program import Program, find_program, free_port, program_version
from .scenario import Scenario
from .setupfile import (ALIASES, DEFAULT_SETUP, SETUP_KEYS, check_setup, read_setup, update_setup, write_setup)
from .env import WendrickEnv, parse_action, port_from_env
from .runner import Table, participant_seed, run_many, run_seed, vectorised
from .results import load_results, save_results
from .fitting import Loss, grid_search, mean_courses, minimize, net_order, read_export_periods
from .engine_backend import EngineEnv, EngineNotFound, find_engine
from .vector import VectorEnv
from . import models

# The project's one version: the file beside this one, which CMake's
# project() and pyproject.toml read too.
__version__ = (_Path(__file__).with_name("VERSION")).read_text(encoding="ascii").strip()

__all__ = [
    "ALIASES", "CLOCK_COLUMNS", "DEFAULT_PORT", "DEFAULT_SETUP", "LOG_COLUMNS", "PERIOD_BONUS", "SETUP_KEYS",
    "STANDARD_PAYMENT", "PeriodLogFollower", "PortInUse", "Program", "ProgramExited", "ProgramNotFound", "RunFailed",
    "Scenario", "SetupError", "Table", "WendrickConnectionLost", "WendrickEnv", "WendrickError",
    "WendrickProtocolError", "WendrickTimeout", "check_setup", "find_program", "free_port", "in_goal_band",
    "parse_action", "parse_line", "parse_state", "participant_seed", "period_reward", "port_from_env",
    "program_version", "read_log", "read_setup", "round_half_up", "run_many", "run_seed", "split_runs",
    "update_setup", "write_setup", "models", "EngineEnv", "EngineNotFound", "find_engine", "save_results",
    "load_results", "Loss", "grid_search", "mean_courses", "minimize", "net_order", "read_export_periods",
    "VectorEnv", "vectorised",
]
