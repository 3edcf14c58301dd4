"""tolm's AbortError, by name.

tolm does not export the class of its failures: it derives from BaseException and is made on the
first failure, so a program catches it by taking it once from a failure. kivkit does that once,
on first use of `kivkit.AbortError`, from a failure of its own making. tolm writes a report of
every failure to the process's standard error (file descriptor 2); the report of this one is
sent to the null device instead, for the microseconds the failure takes: a write of another
thread's to descriptor 2 at that very moment would go there too.
"""

from __future__ import annotations

import contextlib
import os
import sys
import threading
from collections.abc import Callable

_taken: type[BaseException] | None = None
_lock = threading.Lock()


def abort_error_class() -> type[BaseException]:
    """The class of tolm's failures."""
    global _taken
    with _lock:
        if _taken is None:
            _taken = _take()
        return _taken


def _take() -> type[BaseException]:
    from tolm import Kiv

    silenced = _silence_stderr()
    try:
        Kiv().get("kivkit takes AbortError from this failure")
    except BaseException as failure:  # noqa: BLE001 - the only way to reach the class
        return type(failure)
    finally:
        silenced()
    raise AssertionError("reading a missing variable did not fail")


def _silence_stderr() -> Callable[[], None]:
    """Points descriptor 2 at the null device; returns what puts it back."""
    with contextlib.suppress(AttributeError, OSError, ValueError):  # no stderr, or closed
        sys.stderr.flush()
    try:
        saved = os.dup(2)
    except OSError:
        return lambda: None  # no standard error to silence
    try:
        null = os.open(os.devnull, os.O_WRONLY)
    except OSError:
        os.close(saved)
        return lambda: None  # nowhere to send the report: it goes where it would have
    os.dup2(null, 2)
    os.close(null)

    def restore() -> None:
        os.dup2(saved, 2)
        os.close(saved)

    return restore
