"""Helpers, hostile objects and fixed texts shared by the module's tests."""

import math
import subprocess
import sys
import textwrap

import pytest

from tolm import Expr, Kiv, Statement

STRING_REFUSAL = "A str cannot be taken as a sequence of items"
FUNCTION_CONVERSION = "A Kiv function value cannot be converted into a Python object"
UNEXPECTED_ERROR = "An operation failed where its value was required"
PYTHON_FAILED = "Failed while executing Python function with Kiv: "
GIL_CALL_FAILED = "Running the Python call while holding the GIL failed: "


def abort_error_class():
    try:
        Kiv().get("missing")
    except BaseException as error:  # noqa: BLE001 - AbortError is reachable no other way
        return type(error)
    raise AssertionError("get of a missing name did not fail")


AbortError = abort_error_class()


def lit(value):
    return Expr.literal(value)


def evaluate(expr):
    """The value of `expr`, computed by a fresh interpreter."""
    k = Kiv()
    k.run([Statement.let("r", expr)])
    return k.get("r")


def identity(x):
    return x


def raises_exactly(exception_type, message, call):
    """Runs `call` and checks the exception's exact type and message; a subclass is a fault."""
    with pytest.raises(BaseException) as caught:
        call()
    assert type(caught.value) is exception_type, caught.value
    assert str(caught.value) == message
    return caught.value


def assert_same(actual, expected):
    """Equal, of exactly the same types all the way down; NaN equals NaN, -0.0 is not 0.0."""
    assert type(actual) is type(expected), (actual, expected)
    if isinstance(expected, list):
        assert len(actual) == len(expected)
        for a, e in zip(actual, expected, strict=True):
            assert_same(a, e)
    elif isinstance(expected, float):
        if math.isnan(expected):
            assert math.isnan(actual)
        else:
            assert actual == expected
            assert math.copysign(1.0, actual) == math.copysign(1.0, expected)
    else:
        assert actual == expected


def run_apart(code, timeout=60):
    """Runs `code` in a fresh Python process and returns it once it exited cleanly.

    A crash, a deadlock or a change to a process-wide class then fails one test instead of
    taking the whole session down or leaking into the tests that follow.
    """
    process = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        check=False,
        capture_output=True,
        text=True,
        timeout=timeout,
    )
    assert process.returncode == 0, (process.returncode, process.stderr[-3000:])
    return process


# --- hostile objects -------------------------------------------------------------------------

# What Kiv says when Python code called by the module fails the way `abort` makes it fail.
ABORT_MESSAGE = 'Value cannot be found: S("nope")'


def abort(*_):
    """Fails as any Kiv call made from Python code may: with the AbortError of a lookup."""
    Kiv().get("nope")


class AbortingIndex:
    """An integer whose conversion runs Kiv code that aborts."""

    __index__ = abort


def raiser(exception):
    """A hook that raises `exception`: the same object each time, or a new one of a class."""

    def raise_it(*_):
        raise exception

    return raise_it


class StrSub(str):
    pass


class TypeErrorSubclass(TypeError):
    pass


class FailingConversions:
    """Raises a chosen error from every conversion hook that value extraction may try."""

    def __init__(self, error):
        self.error = error

    def __index__(self):
        raise self.error

    def __float__(self):
        raise self.error


class Items:
    """A sequence whose length and iteration can be made to misbehave.

    Without hooks it is a plain sequence of `items`. `on_len` stands in for the length, and
    `on_iter` for making the iterator: it may raise, or return an iterator of its own.
    `on_next` runs with each position as iteration reaches it.
    """

    def __init__(self, items=(), on_len=None, on_iter=None, on_next=None):
        self.items = list(items)
        self.on_len = on_len
        self.on_iter = on_iter
        self.on_next = on_next

    def __len__(self):
        return self.on_len() if self.on_len else len(self.items)

    def __getitem__(self, index):
        return self.items[index]

    def __iter__(self):
        if self.on_iter:
            return self.on_iter()
        return self._walk()

    def _walk(self):
        for position, item in enumerate(self.items):
            if self.on_next:
                self.on_next(position)
            yield item


def raising_iteration(error, length=1):
    """A sequence that claims `length` items but whose iteration raises `error`."""
    return Items(on_len=lambda: length, on_iter=raiser(error))
