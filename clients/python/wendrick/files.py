"""Files the kit writes in one step."""

from __future__ import annotations

import contextlib
import os
import tempfile


@contextlib.contextmanager
def replaced_in_one_step(path: str, binary: bool = False, prefix: str = ".tmp.", **open_args):
    """Yields a temporary file in `path`'s folder that is renamed over `path`
    when the block ends, and removed when it raises: a reader (the program,
    a later load) never sees half a file."""
    folder = os.path.dirname(os.path.abspath(path))
    fd, tmp = tempfile.mkstemp(prefix=prefix, suffix=".tmp", dir=folder)
    try:
        with os.fdopen(fd, "wb" if binary else "w", **open_args) as f:
            yield f
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise
