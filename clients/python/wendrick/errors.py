"""The errors the kit raises; every one is a WendrickError."""


class WendrickError(Exception):
    """Base class of the kit's errors."""


class WendrickTimeout(WendrickError):
    """No (complete) reply, or no period log line, arrived within the time-out."""


class WendrickConnectionLost(WendrickError):
    """The connection closed or failed while the client needed it."""


class WendrickProtocolError(WendrickError):
    """The program answered with something the client did not expect."""


class SetupError(WendrickError, ValueError):
    """A setup the program would refuse: names the key and the value at fault."""

    def __init__(self, key, value, why):
        super().__init__("setup key %s = %r: %s" % (key, value, why))
        self.key = key
        self.value = value
        self.why = why


class ProgramNotFound(WendrickError):
    """No program binary was found (or the one found cannot be run); the
    message lists the paths tried."""


class PortInUse(WendrickError):
    """The port a program was to listen on is held by another process.
    `port` is the port, `holder` the pid of the process holding it when it
    could be found (else None)."""

    def __init__(self, message, port=None, holder=None):
        super().__init__(message)
        self.port = port
        self.holder = holder


class ProgramExited(WendrickConnectionLost):
    """The program ended while the kit needed it. `returncode` is its exit
    status (negative: killed by that signal), `stderr` what it wrote to its
    standard error."""

    def __init__(self, message, returncode=None, stderr=""):
        super().__init__(message)
        self.returncode = returncode
        self.stderr = stderr


class RunFailed(WendrickError):
    """run_many stopped at the first error that would recur on every run (a
    policy that raises or returns no number, a program or engine that cannot
    be found or run, a setup refused). It says where it happened:
    `run_id`, `condition`, `participant`, `period` (the period being played,
    0 before the first decision), `worker`, `error` (the error's type and
    message), `error_type` (its class name), `traceback` (the text of the
    traceback where it was raised, for a policy's own errors), and carries the
    tables of the runs that had finished: `periods`, `runs` (as run_many would
    have returned them)."""

    def __init__(self, message, *, run_id=None, condition=None, participant=None, period=None, worker="",
                 error="", error_type="", traceback="", periods=None, runs=None):
        super().__init__(message)
        self.run_id = run_id
        self.condition = condition
        self.participant = participant
        self.period = period
        self.worker = worker
        self.error = error
        self.error_type = error_type
        self.traceback = traceback
        self.periods = periods
        self.runs = runs
