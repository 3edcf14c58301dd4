"""The exceptions of kivkit: all derive from Exception, so a service's `except Exception`
catches them, and all pickle with their fields and their cause, so that they cross process
boundaries (a Dask worker, a multiprocessing pool) intact.

tolm's own AbortError derives from BaseException and cannot be pickled (its class lives in a
module that does not exist), so kivkit never lets one escape, not even as the ``__context__``
of its own errors: a failed run becomes an EvaluationError carrying tolm's message, the path of
the node that failed and, when a host function raised, that exception as ``__cause__``. A cause
that would not survive pickling is replaced, when the error is made, by a CapturedException
that describes it: picklers such as tblib's (which Dask installs) send the cause as it is.
"""

from __future__ import annotations

import pickle
import traceback
from collections.abc import Iterable
from typing import Any

from kivkit.names import Name, Path, format_path
from kivkit.source import Position


class CapturedException(Exception):
    """Stands in, after pickling, for a cause that could not be pickled itself: its class
    name, its text and its traceback as text."""

    def __init__(self, type_name: str, text: str, traceback_text: str = "") -> None:
        super().__init__(type_name, text, traceback_text)
        self.type_name = type_name
        self.text = text
        self.traceback_text = traceback_text

    def __str__(self) -> str:
        return f"{self.type_name}: {self.text}"


def portable(cause: BaseException | None) -> BaseException | None:
    """`cause` if it survives pickling, else a CapturedException describing it."""
    if cause is None or isinstance(cause, CapturedException):
        return cause
    try:
        pickle.loads(pickle.dumps(cause))
    except Exception:  # noqa: BLE001 - anything that fails to round-trip is described instead
        pass
    else:
        return cause
    try:
        text = str(cause)
    except Exception:  # noqa: BLE001
        text = "<str() failed>"
    return CapturedException(
        f"{type(cause).__module__}.{type(cause).__qualname__}",
        text,
        "".join(traceback.format_exception(cause)),
    )


def _rebuild(cls: type[KivkitError], fields: dict[str, Any], cause: BaseException | None) -> Any:
    error = cls.__new__(cls)
    error.__dict__.update(fields)
    error.args = (error._text(),)
    if cause is not None:
        error.__cause__ = cause
    return error


class KivkitError(Exception):
    """The base of every kivkit error. `row` is the record's index when the error comes from
    a batch (`Compiled.evaluate_many`), else None."""

    row: int | None = None

    def __init__(self, message: str) -> None:
        self.message = message
        super().__init__(self._text())

    def _text(self) -> str:
        return self.message if self.row is None else f"{self.message} (row {self.row})"

    def _refresh(self) -> None:
        self.args = (self._text(),)

    def __reduce__(self) -> tuple[Any, ...]:
        return (_rebuild, (type(self), dict(self.__dict__), portable(self.__cause__)))


class InvalidProgramError(KivkitError, ValueError):
    """A program document, or a compile request, that kivkit cannot take. `where` is the JSON
    path of the bad part ("$.nodes[3].left"), or None."""

    def __init__(self, message: str, where: str | None = None) -> None:
        self.where = where
        super().__init__(message)

    def _text(self) -> str:
        text = super()._text()
        return f"{self.where}: {text}" if self.where else text


class MissingFunctionError(KivkitError, LookupError):
    """Host functions that the program needs and the compile request did not supply."""

    def __init__(self, names: Iterable[str]) -> None:
        self.names = tuple(names)
        super().__init__("no function supplied for " + ", ".join(map(repr, self.names)))


class InputError(KivkitError, ValueError):
    """An input that cannot become a Kiv value; the conversion's error is the cause."""

    def __init__(self, message: str, name: Name | None = None) -> None:
        self.name = name
        super().__init__(message)


class MissingInputError(InputError, LookupError):
    """Inputs that the program reads before writing and the caller did not give."""

    def __init__(self, names: Iterable[Name]) -> None:
        self.names = tuple(names)
        super().__init__("missing input " + ", ".join(map(repr, self.names)))


class EvaluationError(KivkitError):
    """A run that failed. `message` is tolm's own text (or, when a host function raised, says
    which one and how); `path` is where the failing node sits in the program, or None when it
    could not be told; `position`, for a program parsed from text, where that node was
    written. A host function's exception is the ``__cause__`` (a CapturedException
    in its place when it cannot be pickled)."""

    # Where the failing node was written, for a program parsed from text.
    position: Position | None = None

    def __init__(self, message: str, path: Path | None = None) -> None:
        self.path = path
        super().__init__(message)

    def _text(self) -> str:
        where = [] if self.row is None else [f"row {self.row}"]
        if self.position is not None:
            where.append(f"at {self.position}")
        if self.path is not None:
            where.append(
                f"at {format_path(self.path)}" if self.position is None else format_path(self.path)
            )
        return f"{self.message} ({', '.join(where)})" if where else self.message


class LimitExceededError(EvaluationError):
    """A limit that the run would pass, or passed: `limit` names it ("max_steps",
    "max_host_calls", "max_value_size", "timeout"), `bound` is what the run would need (or
    needed), `allowed` what the limit allows. Raised before the run when a static bound
    already passes the limit (then `path` is None), else at the host call that found it."""

    def __init__(
        self,
        limit: str,
        bound: float | None,
        allowed: float,
        message: str,
        path: Path | None = None,
    ) -> None:
        self.limit = limit
        self.bound = bound
        self.allowed = allowed
        super().__init__(message, path)


class CancelledError(EvaluationError):
    """The run was cancelled through its CancelToken; `path` is the host call that saw it."""

    def __init__(self, message: str = "cancelled", path: Path | None = None) -> None:
        super().__init__(message, path)


class ParseError(KivkitError, SyntaxError):
    """Text that is no Kiv program: where it went wrong (`source`, 1-based `line` and
    `column`, the `line_text` itself) and what was expected there. A SyntaxError too, so that
    tracebacks and tools show it as one, caret and all."""

    def __init__(
        self, message: str, source: str | None, line: int, column: int, line_text: str
    ) -> None:
        self.source = source
        self.line = line
        self.column = column
        self.line_text = line_text
        KivkitError.__init__(self, message)
        # SyntaxError's own fields, which tracebacks read; its args stay those of KivkitError.
        self.msg = message
        self.filename = source if source is not None else "<text>"
        self.lineno = line
        self.offset = column
        self.text = line_text
        self.end_lineno = line
        self.end_offset = column + 1

    def _text(self) -> str:
        where = f"{self.source if self.source is not None else '<text>'}:{self.line}:{self.column}"
        caret = " " * (len(self.line_text[: self.column - 1].expandtabs()) + 4) + "^"
        return f"{where}: {self.message}\n    {self.line_text.expandtabs()}\n{caret}"

    def __str__(self) -> str:
        return self._text()

    def __reduce__(self) -> tuple[Any, ...]:
        return (
            ParseError,
            (self.message, self.source, self.line, self.column, self.line_text),
        )
