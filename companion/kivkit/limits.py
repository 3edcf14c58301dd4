"""Limits on a run, and a token to cancel one.

kivkit's engine counts every limit as the run goes: steps and host calls as they are taken,
the size of every value as it is made (a host function's result against its own limit first),
and the deadline and the cancel token every few thousand steps and at every host call. Kiv has
no loops, so steps and host calls are also bounded before the run, exactly, for the dearest
path: a program that could pass them is refused before it starts, whatever its inputs.
"""

from __future__ import annotations

import threading
from dataclasses import dataclass
from typing import Final

from kivkit import _engine


@dataclass(frozen=True)
class Limits:
    """Bounds on one evaluation; None leaves a bound off.

    - `max_steps`: statements run plus expression nodes evaluated.
    - `max_host_calls`: calls of host functions.
    - `max_value_size`: the size (`kivkit.value_size`) of any value the run makes; the run
      ends where it makes a larger one.
    - `max_host_result_size`: the largest result a host function may return; a larger one
      ends the run at that call. Defaults to `max_value_size`.
    - `timeout`: seconds, checked every few thousand steps and when each host call starts
      and returns, counted from the first such check (a run too short to reach one is never
      timed; what runs before it takes microseconds).

    The first two are also static: a program whose bound on its dearest path passes them is
    refused before it runs, whatever path the inputs at hand would take."""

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


DEFAULT_LIMITS: Final = Limits(max_steps=10_000_000, max_value_size=100_000_000, timeout=60.0)
"""The limits of an evaluation when neither the compile nor the call gives any: a program from
a document someone else wrote cannot run for more than a minute, take more than ten million
steps, or make a value larger than a hundred million (about 100 MB of text). Pass
`limits=Limits()` to lift them."""


class CancelToken:
    """Cancels the evaluations it is given, from any thread.

    An evaluation checks its token before it starts, every few thousand steps and at each host
    call; a batch of columns checks it between rows too."""

    __slots__ = ("_event", "_reason", "_flag")

    def __init__(self) -> None:
        self._event = threading.Event()
        self._reason = "cancelled"
        # What the engine watches while it runs, without the GIL.
        self._flag = _engine.CancelFlag()

    def cancel(self, reason: str = "cancelled") -> None:
        """Trips the token; the evaluations holding it end with CancelledError(reason)."""
        self._reason = reason
        self._flag.raise_flag()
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
