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


class ProgramNotFound(WendrickError):
    """No program binary was found; the message lists the paths tried."""


class ProgramExited(WendrickConnectionLost):
    """The program ended while the kit needed it. `returncode` is its exit
    status (negative: killed by that signal), `stderr` what it wrote to its
    standard error."""

    def __init__(self, message, returncode=None, stderr=""):
        super().__init__(message)
        self.returncode = returncode
        self.stderr = stderr
