"""The one-file client of earlier releases, kept for models written against
it; new models use the package `wendrick` (see README.md beside this file).

    from wendrick_client import WendrickEnv

    env = WendrickEnv(name="m01", port=9548, setup_path="build/bin/data/Setup.txt")
    obs, info = env.reset()
    obs, reward, terminated, truncated, info = env.step(inflow, outflow, env_inflow, env_outflow)
    env.close()                      # sends QUIT: the program ends

This WendrickEnv connects to a program started elsewhere (it starts none),
takes the flows of a step as separate arguments and ends the program at
close() unless close(quit_program=False). Everything else is the package's.
"""

from __future__ import annotations

import os
import sys

try:
    import wendrick  # noqa: F401
except ImportError:  # used from the checkout without installing the package
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from wendrick import env as _env  # noqa: E402
from wendrick.errors import (WendrickConnectionLost, WendrickError, WendrickProtocolError,  # noqa: E402,F401
                             WendrickTimeout)
from wendrick.link import (DEFAULT_PORT, PERIOD_BONUS, STANDARD_PAYMENT, check_word,  # noqa: E402,F401
                           in_goal_band, number_text, parse_state, period_reward, round_half_up, unwrap)
from wendrick.setupfile import read_setup, setup_int  # noqa: E402

port_from_env = _env.port_from_env
_number_text = number_text
_check_word = check_word
_setup_int = setup_int

__all__ = [
    "WendrickEnv", "WendrickError", "WendrickTimeout", "WendrickConnectionLost", "WendrickProtocolError",
    "round_half_up", "in_goal_band", "period_reward", "parse_state", "read_setup", "port_from_env",
    "DEFAULT_PORT", "PERIOD_BONUS", "STANDARD_PAYMENT",
]


class WendrickEnv(_env.WendrickEnv):
    """A model client on a program started elsewhere (host, port)."""

    def __init__(self, name: str = "model", host: str = "127.0.0.1", port: int = DEFAULT_PORT, mode: str = "BATCH",
                 wrapped=None, timeout: float = 30.0, max_periods=None, setup_path=None, entry_id: str = "ENTRY-ID"):
        super().__init__(host=host, port=port, name=name, mode=mode, wrapped=wrapped, timeout=timeout,
                         max_periods=max_periods, setup_path=setup_path, entry_id=entry_id, write_setup=False)

    def reset(self, seed=None, options=None):
        """Connects if needed, resets a run in progress, logs in and returns
        (observation, info) of period 0."""
        return super().reset(seed=seed, options=options)

    def step(self, inflow, outflow, env_inflow=None, env_outflow=None):
        """The decision of the next period; returns (observation, reward,
        terminated, truncated, info)."""
        return super().step({"UI": inflow, "UO": outflow, "EI": env_inflow, "EO": env_outflow})

    def close(self, quit_program: bool = True):
        """quit_program=True sends "QUIT", which ends the program; False only
        disconnects."""
        if quit_program:
            self._link.send_quit()
        super().close()
