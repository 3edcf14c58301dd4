"""Limits on a run, and a token to cancel one.

tolm runs a program to its end with the GIL held and offers no hook into its steps, but Kiv
has no loops, so most limits are decided before the run from the program's static bounds:
steps and host calls exactly as the analysis bounds them, and value sizes from the sizes of
the actual inputs. What the program cannot know in advance (the time taken, the results of
host functions, a cancellation from another thread) is checked at every host call, the one
moment the run hands control to Python.
"""

from __future__ import annotations

import threading
from dataclasses import dataclass


@dataclass(frozen=True)
class Limits:
    """Bounds on one evaluation; None leaves a bound off.

    - `max_steps`: statements run plus expression nodes evaluated, on the dearest path.
    - `max_host_calls`: calls of host functions, on the dearest path.
    - `max_value_size`: the size (`kivkit.value_size`) of any value the run can make, given
      the inputs' sizes and taking every host result at its largest allowed size.
    - `max_host_result_size`: the largest result a host function may return; a larger one
      ends the run at that call. Defaults to `max_value_size`.
    - `timeout`: seconds from the start of the evaluation, checked at each host call.

    The first three are static: a program whose bound passes them is refused before it runs,
    whatever path the inputs at hand would take."""

    max_steps: int | None = None
    max_host_calls: int | None = None
    max_value_size: int | None = None
    max_host_result_size: int | None = None
    timeout: float | None = None

    def __post_init__(self) -> None:
        for name in ("max_steps", "max_host_calls", "max_value_size", "max_host_result_size"):
            value = getattr(self, name)
            if value is not None and (type(value) is not int or value < 0):
                raise ValueError(f"{name} must be a non-negative int or None, got {value!r}")
        if self.timeout is not None and not self.timeout > 0:
            raise ValueError(f"timeout must be a positive number of seconds, got {self.timeout!r}")

    @property
    def host_result_size(self) -> int | None:
        """The largest host result allowed, if any."""
        if self.max_host_result_size is not None:
            return self.max_host_result_size
        return self.max_value_size


class CancelToken:
    """Cancels the evaluations it is given, from any thread.

    An evaluation checks its token before it starts and at each host call; tolm keeps the GIL
    for a whole run, so another thread can trip the token only while a host function lets the
    GIL go (sleeping, waiting, doing I/O) or between evaluations."""

    __slots__ = ("_event", "_reason")

    def __init__(self) -> None:
        self._event = threading.Event()
        self._reason = "cancelled"

    def cancel(self, reason: str = "cancelled") -> None:
        """Trips the token; the evaluations holding it end with CancelledError(reason)."""
        self._reason = reason
        self._event.set()

    @property
    def cancelled(self) -> bool:
        return self._event.is_set()

    @property
    def reason(self) -> str:
        return self._reason

    def wait(self, timeout: float | None = None) -> bool:
        """Blocks until the token is tripped or `timeout` passes; True when tripped."""
        return self._event.wait(timeout)

    def __repr__(self) -> str:
        return f"CancelToken(cancelled={self.cancelled})"
