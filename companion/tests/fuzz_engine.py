"""A stateful fuzzer of kivkit's evaluations, which run on its native engine.

Hypothesis compiles random programs with host functions that misbehave: they raise, return what
no Kiv value fits or values past the limits, give the GIL away, evaluate programs themselves
(the same one included), trip the cancel token or change the columns being read. It evaluates
them one row at a time, in batches, as whole columns on one or two threads and explained, with
hostile inputs, mappings and columns, under small limits, while other threads cancel or evaluate
too. Every call must return or raise what kivkit documents: a kivkit error, TypeError or
ValueError for a plainly bad argument, MemoryError or RecursionError, or the very exception a
hook of ours raised when it is no Exception (from a mapping, a column or a row iterator of ours,
any exception it raised). Wherever a batch and the row-by-row evaluation of the same rows must
agree, they must: columns, evaluate_many, explain, other threads, a caller deep in the stack,
and a token tripped halfway through. After every step a small known program still evaluates
correctly.

companion/tests/test_fuzz_engine.py runs it for about half a minute. For a long run:

    python3 companion/tests/fuzz_engine.py --seconds 600

It runs in this process: a crash ends the run, which is the point. The journal of the running
example's steps goes to a log whose path the run prints first. `--tolerate TEXT` counts the
faults whose first line holds TEXT and goes on, to look past a fault already known.
"""

from __future__ import annotations

import argparse
import array
import faulthandler
import functools
import gc
import math
import operator
import os
import pickle
import resource
import sys
import tempfile
import threading
import time
import traceback
import types
import weakref
from typing import Any

import kivkit as kk
import numpy as np
from hypothesis import HealthCheck, Phase, settings
from hypothesis import strategies as st
from hypothesis.stateful import (
    Bundle,
    RuleBasedStateMachine,
    invariant,
    multiple,
    rule,
    run_state_machine_as_test,
)
from kivkit.values import same_value
from kivkit_programs import HOSTS, NAMES, arithmetic, inputs, programs, values

# Rows of a batch whose program calls host functions; batches that call none also run past a
# chunk of the engine (1024 rows), and those read from numeric buffers past a slice of kivkit's
# (65536 rows).
SMALL_ROWS = 6
LARGE_ROWS = (1500, 66_000)
# Errors of a batch checked in full (rendered and pickled), the first ones by row.
CHECKED_ERRORS = 16
# The Python frames left below a row evaluated again deep in the stack: enough for kivkit's own
# calls, too few for a value of 500 levels converted by recursion.
HEADROOM_FRAMES = (150, 300)
# Rows of a large batch checked against row-by-row evaluation, besides the first and the last.
SAMPLED_ROWS = 12
# Host calls per top-level evaluation that do more than answer (evaluate, collect, start a
# thread): past these, such a host function only answers, as it would anyway.
BUSY_HOST_CALLS = 3
# The longest any thread of ours may wait for another; far longer than any step takes.
JOIN_SECONDS = 30.0

HOST_NAMES = (*sorted(HOSTS), "a", "nowhere")


class Stats:
    """Totals over every example run in this process."""

    def __init__(self):
        self.executions = 0  # rule invocations
        self.examples = 0  # state machine runs
        self.calls = 0  # calls into kivkit's evaluations
        self.tolerated = 0  # faults seen and let pass (--tolerate)

    def summary(self):
        # A crash ends the process before anything is printed.
        tolerated = f", {self.tolerated} tolerated faults" if self.tolerated else ""
        return (
            f"{self.executions} executions, {self.examples} examples, {self.calls} evaluation "
            f"calls, 0 crashes{tolerated}"
        )


STATS = Stats()

# A descriptor that receives one line per step (set by the long run), the seconds after which
# an example counts as hung with the file that then gets every thread's traceback, and the texts
# of faults already known that a long run lets pass so as to look for others.
JOURNAL_FD = None
WATCHDOG = (300.0, None)
TOLERATED: tuple[str, ...] = ()


def journal(line):
    if JOURNAL_FD is not None:
        os.write(JOURNAL_FD, (line[:300] + "\n").encode("utf-8", "backslashreplace"))


# --- exceptions our hooks raise ------------------------------------------------------------


class HookError(Exception):
    """Raised by our own hooks, so that it can be told from anything kivkit makes up."""


class HookInterrupt(BaseException):
    """No Exception: like Ctrl-C, it must come out of an evaluation as itself."""


class UnprintableError(Exception):
    def __str__(self):
        raise HookError("no text")

    __repr__ = __str__


class UnpicklableError(Exception):
    """Pickles to nothing that loads: kivkit describes it in a CapturedException instead."""

    def __init__(self):
        super().__init__("holds a lock")
        self.lock = threading.Lock()


def looped_cause():
    first, second = HookError("first"), HookError("second")
    first.__cause__, second.__cause__ = second, first
    return first


ERRORS = {
    "HookError": lambda: HookError("hook"),
    "TypeError": lambda: TypeError("hook"),
    "ValueError": lambda: ValueError("hook"),
    "KeyError": lambda: KeyError("hook"),
    "StopIteration": StopIteration,
    "MemoryError": MemoryError,
    "RecursionError": lambda: RecursionError("hook"),
    "Unprintable": UnprintableError,
    "Unpicklable": UnpicklableError,
    "LoopedCause": looped_cause,
    # No Exception: these pass through kivkit as themselves.
    "KeyboardInterrupt": KeyboardInterrupt,
    "SystemExit": lambda: SystemExit(3),
    "HookInterrupt": HookInterrupt,
}
INTERRUPTS = frozenset({"KeyboardInterrupt", "SystemExit", "HookInterrupt"})


# --- values no Kiv value fits, or awkward ones -----------------------------------------------


def nested(levels):
    value = 1
    for _ in range(levels):
        value = [value]
    return value


def cyclic():
    items = [1]
    items.append(items)
    return items


def deeper(frames, call):
    """`call()`, made `frames` Python frames further down the stack."""
    return call() if frames <= 0 else deeper(frames - 1, call)


def near_the_limit(headroom, call):
    """`call()`, made where only `headroom` frames are left before Python's recursion limit
    (which Hypothesis raises while it runs a test)."""
    height, frame = 0, sys._getframe()
    while frame is not None:
        height, frame = height + 1, frame.f_back
    return deeper(sys.getrecursionlimit() - height - headroom, call)


def doubled(levels):
    """A list of 2**levels leaves unfolded, made of `levels` lists shared twice over."""
    value = 1
    for _ in range(levels):
        value = [value, value]
    return value


ODD_VALUES = {
    "object": object,
    "dict": lambda: {"k": 1},
    "set": lambda: {1},
    "bytes": lambda: b"ab",
    "bytearray": lambda: bytearray(b"ab"),
    "generator": lambda: (i for i in range(2)),
    "function": lambda: len,
    "2**63": lambda: 2**63,
    "-2**63-1": lambda: -(2**63) - 1,
    "10**400": lambda: 10**400,
    "surrogate": lambda: "\ud800",
    "nan": lambda: math.nan,
    "cyclic": cyclic,
    "nested 500": lambda: nested(500),
    "nested 800": lambda: nested(800),
    "nested 999": lambda: nested(999),
    "nested 1001": lambda: nested(1001),
    "nested 100000": lambda: nested(100_000),
    "doubled 60": lambda: doubled(60),
    "long text": lambda: "x" * 100_000,
    "long vector": lambda: [1] * 20_000,
    "kivkit node": lambda: kk.Literal(1),
    "numpy int32": lambda: np.int32(-5),
    "numpy float32": lambda: np.float32(1.5),
    "numpy bool": lambda: np.bool_(True),
    "numpy uint64": lambda: np.uint64(2**64 - 1),
    "numpy str": lambda: np.str_("a"),
    "numpy datetime": lambda: np.datetime64("2020-01-01"),
    "numpy array": lambda: np.arange(3),
    "numpy 2d": lambda: np.ones((2, 2)),
    "numpy 0-d": lambda: np.array(2.5),
    "numpy objects": lambda: np.array([object(), 1], dtype=object),
    "numpy big-endian": lambda: np.arange(3, dtype=">i8"),
}

# What an object's conversion hook answers when it behaves.
WELL_BEHAVED = {
    "__index__": lambda: 3,
    "__float__": lambda: 2.5,
    "__len__": lambda: 2,
    "__iter__": lambda: iter((1, 2)),
    "__getitem__": lambda position: (1, 2)[position],
}
VALUE_HOOKS = tuple(WELL_BEHAVED)
# What a hook does instead of, or before, answering: "recurse" calls the same protocol on
# itself until Python's recursion limit stops it; "reenter" evaluates a program meanwhile.
VALUE_ACTIONS = ("none", "raise", "recurse", "sleep", "reenter", "wrong_type", "huge")
WRONG_ANSWERS = {
    "__index__": lambda *_: "x",
    "__float__": lambda *_: "x",
    "__len__": lambda *_: "x",
    "__iter__": lambda *_: 5,
    "__getitem__": lambda *_: object(),
}
HUGE_ANSWERS = {
    "__index__": lambda *_: 2**100,
    "__float__": lambda *_: 1e308,
    "__len__": lambda *_: 2**62,
    "__iter__": lambda *_: iter(range(100_000)),
    "__getitem__": lambda position: 10**400 if position < 2 else (1, 2)[position],
}
RECURSIONS = {
    "__index__": operator.index,
    "__float__": float,
    "__len__": len,
    "__iter__": iter,
    "__getitem__": lambda self, position: self[position],
}


def make_hostile(hook, action, misbehave):
    """An object whose `hook` misbehaves as `action` says, and otherwise answers as a
    well-behaved one would."""

    def method(self, *args):
        if action == "recurse":
            return RECURSIONS[hook](self, *args)
        if action == "wrong_type":
            return WRONG_ANSWERS[hook](*args)
        if action == "huge":
            return HUGE_ANSWERS[hook](*args)
        misbehave()
        return WELL_BEHAVED[hook](*args)

    namespace = {hook: method}
    if hook in ("__len__", "__iter__", "__getitem__"):
        namespace.setdefault("__len__", lambda _: 2)
        namespace.setdefault("__getitem__", lambda _, position: (1, 2)[position])
    return type("Hostile", (), namespace)()


# --- hostile containers ------------------------------------------------------------------------


class HostileMapping:
    """A mapping, no dict, whose lookups misbehave first."""

    def __init__(self, data, misbehave):
        self.data, self.misbehave = data, misbehave

    def __getitem__(self, key):
        self.misbehave(self)
        return self.data[key]

    def __contains__(self, key):
        return key in self.data

    def __iter__(self):
        return iter(self.data)

    def __len__(self):
        return len(self.data)

    def keys(self):
        return self.data.keys()

    def clear(self):
        self.data.clear()


class HostileDict(dict):
    """A dict whose lookups misbehave first; kivkit cannot read it as a plain dict."""

    def __init__(self, data, misbehave):
        super().__init__(data)
        self.misbehave = misbehave

    def __getitem__(self, key):
        self.misbehave(self)
        return super().__getitem__(key)


class HostileColumn:
    """A sequence of `items` whose length or items misbehave first; `lie` makes its slices one
    item longer than it says it is."""

    def __init__(self, items, misbehave, where, lie=False):
        self.items, self.misbehave, self.where, self.lie = list(items), misbehave, where, lie

    def __len__(self):
        if self.where == "len":
            self.misbehave(self.items)
        return len(self.items)

    def __getitem__(self, index):
        if self.where == "getitem":
            self.misbehave(self.items)
        items = self.items[index]
        if self.lie and isinstance(index, slice):
            items = [*items, 0]
        return items


class HostileRows:
    """An iterator of rows that misbehaves before each row; `given` counts the rows it gave."""

    def __init__(self, rows, misbehave):
        self.rows, self.misbehave, self.given = list(rows), misbehave, 0

    def __iter__(self):
        return self

    def __next__(self):
        self.misbehave(self.rows)
        if self.given >= len(self.rows):
            raise StopIteration
        self.given += 1
        return self.rows[self.given - 1]


# --- strategies ----------------------------------------------------------------------------------

error_names = st.sampled_from(sorted(ERRORS))
hostile_descriptions = st.tuples(
    st.sampled_from(VALUE_HOOKS), st.sampled_from(VALUE_ACTIONS), error_names
)
odd_values = st.sampled_from(sorted(ODD_VALUES))
# A value put in place of an input: an awkward plain one, or an object with a hostile hook.
awkward_values = st.tuples(st.just("odd"), odd_values) | st.tuples(
    st.just("hostile"), hostile_descriptions
)
awkward_inputs = st.none() | st.tuples(st.sampled_from(NAMES), awkward_values)

SIMPLE_HOSTS = (
    "sleep",
    "collect",
    "cancel",
    "mutate_columns",
    "reenter_self",
    "reenter_probe",
    "columns_inside",
    "explain_inside",
    "thread",
)
# (kind, detail) of a host function; plain ones, as kivkit_programs defines them, most often.
host_behaviours = st.one_of(
    st.tuples(st.just("plain"), st.sampled_from(sorted(HOSTS))),
    st.tuples(st.just("plain"), st.sampled_from(sorted(HOSTS))),
    st.tuples(st.sampled_from(SIMPLE_HOSTS), st.none()),
    st.tuples(st.just("raise"), error_names),
    st.tuples(st.just("odd"), odd_values),
    st.tuples(st.just("hostile_result"), hostile_descriptions),
)

# The host functions of a compile: each its own, or all of one kind, so that whichever the
# program calls shows that kind's misbehaviour.
host_sets = st.fixed_dictionaries(dict.fromkeys(HOST_NAMES, host_behaviours)) | host_behaviours.map(
    lambda behaviour: dict.fromkeys(HOST_NAMES, behaviour)
)

# Straight-line numeric programs: whole columns of them run a block of rows at a time. Now and
# then one ends binding a host function to a name, which then holds a value no output can take.
straight_programs = st.builds(
    lambda lets, bound: kk.Program([*lets, *bound]),
    st.lists(
        st.builds(
            kk.Let,
            st.sampled_from(NAMES),
            arithmetic
            | st.builds(kk.GreaterThan, arithmetic, arithmetic)
            | st.builds(kk.Equals, arithmetic, arithmetic)
            | st.builds(kk.Not, arithmetic),
        ),
        min_size=1,
        max_size=4,
    ),
    st.lists(st.builds(kk.Fn, st.sampled_from(NAMES), st.sampled_from(sorted(HOSTS))), max_size=1)
    | st.just([])
    | st.just([]),
)

maybe = functools.partial(st.one_of, st.none())
small_limits = st.builds(
    kk.Limits,
    max_steps=maybe(st.integers(0, 60)),
    max_host_calls=maybe(st.integers(0, 4)),
    max_value_size=maybe(st.integers(0, 40)),
    max_host_result_size=maybe(st.integers(0, 40)),
    timeout=maybe(st.sampled_from([1e-9, 1e-6, 1e-3, 0.05])),
)
limit_choices = st.one_of(st.none(), st.just(kk.Limits()), small_limits)

# How a call is given a cancel token: none, a fresh one (which a host function may trip), one
# already tripped, or a fresh one that another thread trips after `delay` seconds.
cancel_modes = st.sampled_from(["none", "token", "cancelled", "other_thread"])
delays = st.sampled_from([0.0, 1e-5, 1e-4, 1e-3])

MAPPING_ACTIONS = ("none", "raise", "sleep", "recurse", "reenter", "mutate")
# What a hostile column or a progress callback does: a column that empties itself while read is
# merely one of a wrong length.
COLUMN_ACTIONS = ("none", "raise", "sleep", "recurse", "reenter")
mapping_kinds = st.one_of(
    st.just(("dict", "none", "HookError")),
    st.just(("dict", "none", "HookError")),
    st.tuples(
        st.sampled_from(["dict_subclass", "mapping"]), st.sampled_from(MAPPING_ACTIONS), error_names
    ),
    st.just(("proxy", "none", "HookError")),
)

COLUMN_KINDS = (
    "list",
    "tuple",
    "int64",
    "float64",
    "bool",
    "int32",
    "object",
    "reversed int64",
    "strided float64",
    "big-endian int64",
    "2-d",
    "array q",
    "array d",
    "hostile len",
    "hostile getitem",
    "lying",
    "wrong length",
    "generator",
)
# Columns no plain argument checks can tell from a good one: only they may make the engine
# refuse them with a ValueError or a TypeError.
BAD_COLUMNS = frozenset({"lying", "generator"})
# Columns whose rows read one by one give the very same objects the engine reads.
AGREEING_COLUMNS = frozenset(COLUMN_KINDS) - {
    "hostile len",
    "hostile getitem",
    "lying",
    "wrong length",
    "generator",
}
# Columns the engine reads in place, with no Python object per row.
NUMERIC_BUFFERS = frozenset(
    {"int64", "float64", "bool", "reversed int64", "strided float64", "array q", "array d"}
)
column_kinds = st.sampled_from(COLUMN_KINDS)

EDGE_INTS = np.array([0, 1, -1, 2, 3, -3, 2**63 - 1, -(2**63)], dtype=np.int64)
EDGE_FLOATS = np.array([0.5, -0.0, 0.0, 2.0, -3.5, math.nan, math.inf, -math.inf, 1e308])

# Arguments of the wrong kind (or, now and then, of the right one) for any parameter.
JUNK = {
    "None": lambda: None,
    "zero": lambda: 0,
    "negative": lambda: -1,
    "true": lambda: True,
    "float": lambda: 1.5,
    "text": lambda: "x",
    "empty text": lambda: "",
    "list": lambda: [1],
    "empty list": list,
    "set": lambda: {1},
    "object": object,
    "builtin": lambda: len,
    "limits": kk.Limits,
    "token": kk.CancelToken,
}
ENTRY_POINTS = ("evaluate", "evaluate_many", "evaluate_columns", "explain")
# Where a junk argument goes in a call whose other arguments are good.
JUNK_PLACES = (
    "inputs",
    "limits",
    "cancel",
    "threads",
    "errors",
    "rows",
    "progress",
    "extra positional",
    "unknown keyword",
)


# --- programs known to work ----------------------------------------------------------------------

x = kk.Var("x")
# r = echo(x) + 4, through a host function.
PROBE = kk.Program([kk.Let("r", kk.BinaryOp(kk.Call("echo", x), "+", kk.Literal(4)))])
# r = x * 2 + 1, which whole columns run a block at a time on several threads.
COLUMN_PROBE = kk.Program(
    [kk.Let("r", kk.BinaryOp(kk.BinaryOp(x, "*", kk.Literal(2)), "+", kk.Literal(1)))]
)
PROBE_ROWS = 2500


class Entry:
    """A compiled program and what the fuzzer knows of it."""

    made = 0

    def __init__(self, compiled, behaviours, limits):
        self.compiled = compiled
        self.calls_hosts = bool(compiled._lowered.hosts)
        # The token of the call that runs now, which a "cancel" host function trips.
        self.token = kk.CancelToken()
        # Whether each evaluation of a row gives the same outcome: no host function depends on
        # anything but its argument, none raises what ends a batch, and no timeout of the
        # compile's can strike (the default one is far longer than any step).
        self.deterministic = all(deterministic(*b) for b in behaviours.values()) and (
            limits is None or limits.timeout is None
        )
        Entry.made += 1
        self.label = f"c{Entry.made}"

    def __repr__(self):
        return self.label


def deterministic(kind, detail):
    if kind in ("cancel", "mutate_columns"):
        return False
    if kind == "raise":
        return detail not in INTERRUPTS
    if kind == "hostile_result":
        _, action, error = detail
        return action != "reenter" and (action != "raise" or error not in INTERRUPTS)
    return True


def plain_outputs(outputs):
    """What an evaluation returns is made of None, bool, i64 int, float, str and list."""
    pending = list(outputs.values())
    while pending:
        item = pending.pop()
        if type(item) is list:
            pending.extend(item)
        elif type(item) is int:
            if not -(2**63) <= item < 2**63:
                return False
        elif not (item is None or type(item) in (bool, float, str)):
            return False
    return True


def same_result(column_value, outputs, name):
    """Whether a column's row holds what evaluating the row gave output `name`."""
    if name not in outputs:
        return column_value is None
    if isinstance(column_value, np.generic):
        column_value = column_value.item()
    return same_value(kk.to_value(column_value), kk.to_value(outputs[name]))


def describe(outcome):
    if isinstance(outcome, BaseException):
        try:
            return f"{type(outcome).__name__}: {outcome}"[:300]
        except Exception:  # noqa: BLE001 - a hostile text must not hide the fault
            return type(outcome).__name__
    return repr(outcome)[:300]


def step(rule_body):
    """Counts the rule, journals it and fails it on any fault seen while it ran."""

    @functools.wraps(rule_body)
    def counted(self, **arguments):
        STATS.executions += 1
        journal(f"{rule_body.__name__} {arguments!r}")
        self.raised.clear()
        self.escapable.clear()
        try:
            result = rule_body(self, **arguments)
        except AssertionError:
            raise
        except BaseException as error:
            # Only our own code runs outside `call`: anything else escaping is a fault too.
            raise AssertionError(f"{type(error).__name__} escaped the rule") from error
        self.check_background()
        self.report_faults()
        return result

    return counted


class EngineFuzz(RuleBasedStateMachine):
    entries = Bundle("entries")

    def __init__(self):
        super().__init__()
        STATS.examples += 1
        if JOURNAL_FD is not None:
            os.ftruncate(JOURNAL_FD, 0)
        seconds, file = WATCHDOG
        try:
            faulthandler.dump_traceback_later(seconds, exit=True, file=file or sys.stderr)
        except (AttributeError, ValueError, OSError):  # A captured stderr with no descriptor.
            faulthandler.dump_traceback_later(seconds, exit=True, file=sys.__stderr__)
        self.faults = []
        # Every exception our hooks raised in this step, and of those the ones a call may let
        # through as themselves: every one that is no Exception, and whatever a mapping, a
        # column or a row iterator of ours raised.
        self.raised = []
        self.escapable = []
        self.local = threading.local()
        # The columns of the batch running now, which a "mutate_columns" host function changes.
        self.running_columns = []
        self.probe = PROBE.compile(HOSTS)
        self.column_probe = COLUMN_PROBE.compile()
        # Exceptions Python could only report as unraisable, and those that ended a thread of
        # ours, are faults too.
        self.unraisable = []
        self.previous_hook, sys.unraisablehook = sys.unraisablehook, self.unraisable.append
        self.previous_excepthook, threading.excepthook = threading.excepthook, self.thread_died

    def teardown(self):
        self.probe = self.column_probe = None
        gc.collect()
        self.check_background()
        sys.unraisablehook = self.previous_hook
        threading.excepthook = self.previous_excepthook
        faulthandler.cancel_dump_traceback_later()
        self.report_faults()

    # --- judging outcomes ------------------------------------------------------------------

    def fault(self, what, detail=""):
        text = f"{what}\n{detail}" if detail else what
        if any(known in what for known in TOLERATED):
            STATS.tolerated += 1
            journal(f"  tolerated: {what}")
            return
        self.faults.append(text)

    def fault_from(self, error, what):
        try:
            text = "".join(traceback.format_exception(error))
        except BaseException:  # noqa: BLE001 - a hostile text must not hide the fault
            text = type(error).__name__
        self.fault(f"{what}: {type(error).__name__}", text)

    def report_faults(self):
        if self.faults:
            faults, self.faults = self.faults, []
            raise AssertionError("\n\n".join(faults))

    def thread_died(self, report):
        self.fault_from(report.exc_value or report.exc_type(), "a thread of ours died")

    def check_background(self):
        for report in self.unraisable:
            where = type(report.object).__name__
            self.fault_from(report.exc_value or report.exc_type(), f"unraisable in a {where}")
        self.unraisable.clear()

    def depth(self):
        return getattr(self.local, "depth", 0)

    def call(self, function, *args, bad=False, **kwargs):
        """The result of one of kivkit's calls, or the exception it raised, judged.

        `bad` says that the arguments are plainly wrong, so that a TypeError or a ValueError is
        what the call should raise."""
        local = self.local
        depth = self.depth()
        if depth == 0:
            local.busy = BUSY_HOST_CALLS
        local.depth = depth + 1
        first = len(self.raised)
        STATS.calls += 1
        try:
            result = function(*args, **kwargs)
        except BaseException as error:  # noqa: BLE001 - every outcome is judged
            self.judge(error, bad)
            return error
        finally:
            local.depth = depth
        # Ctrl-C, an exit or another exception of that kind that our hook raised must end the
        # call, not vanish in it.
        interrupts = [e for e in self.raised[first:] if not isinstance(e, Exception)]
        if interrupts:
            self.fault(
                f"a call returned after a hook raised {type(interrupts[0]).__name__}",
                describe(result),
            )
        return result

    def judge(self, error, bad):
        if isinstance(error, kk.KivkitError):
            self.check_error(error)
            return
        allowed = (
            isinstance(error, (MemoryError, RecursionError))
            or any(error is ours for ours in self.escapable)
            or (bad and isinstance(error, (TypeError, ValueError)))
        )
        if not allowed:
            self.fault_from(error, "undocumented exception")

    def check_error(self, error, row=None):
        """A kivkit error must render, pickle and keep its cause as documented."""
        try:
            text = str(error)
            copy = pickle.loads(pickle.dumps(error))
            assert type(copy) is type(error) and str(copy) == text, (copy, text)
        except BaseException as failure:  # noqa: BLE001 - any failure here is the fault
            self.fault_from(failure, f"a {type(error).__name__} that does not render or pickle")
            return
        if row is not None and error.row != row:
            self.fault(f"the error of row {row} says row {error.row}", text)
        message = error.message if isinstance(error, kk.EvaluationError) else ""
        if message.startswith("host function ") and " raised " in message:
            cause = error.__cause__
            ours = any(cause is exception for exception in self.raised)
            if not (ours or isinstance(cause, kk.CapturedException)):
                self.fault("a host function's error without its exception as cause", text)

    def check_outputs(self, entry, outputs):
        if not isinstance(outputs, dict):
            self.fault("an evaluation returned no dict", describe(outputs))
        elif not set(outputs) <= set(entry.compiled.outputs):
            self.fault("an evaluation returned names it does not output", describe(outputs))
        elif not plain_outputs(outputs):
            self.fault("an evaluation returned a value of no Kiv kind", describe(outputs))

    def same_outcome(self, got, expected, what):
        """Two evaluations of one row: the same outputs, or errors of one kind at one place."""
        if isinstance(expected, BaseException) or isinstance(got, BaseException):
            if type(got) is not type(expected):
                self.fault(f"{what}: {describe(got)} where a row gives {describe(expected)}")
            elif isinstance(got, kk.CancelledError):
                pass  # Seen at a host call, or before the row started: either is right.
            elif isinstance(got, kk.InputError):
                # A batch describes a refused input in the engine's words, a row in kivkit's.
                if got.name != expected.name:
                    self.fault(f"{what}: input {got.name!r} where a row gives {expected.name!r}")
            elif isinstance(got, kk.KivkitError) and (
                got.message != expected.message
                or getattr(got, "path", None) != getattr(expected, "path", None)
            ):
                self.fault(
                    f"{what}: {describe(got)} where a row gives {describe(expected)}",
                    f"{got.message!r}\nat {getattr(got, 'path', None)} where a row gives\n"
                    f"{expected.message!r}\nat {getattr(expected, 'path', None)}",
                )
            return
        if set(got) != set(expected) or not all(
            same_result(got[name], expected, name) for name in got
        ):
            self.fault(f"{what}: {describe(got)} where a row gives {describe(expected)}")

    # --- misbehaviour ------------------------------------------------------------------------

    def misbehave(self, action, error, reenter, container=None, escapes=False):
        """What a hostile hook does before it answers. `container` is what a container's own
        hook may empty; `escapes` says that the exception it raises may leave the call."""
        if action == "raise":
            exception = ERRORS[error]()
            self.raised.append(exception)
            if escapes or not isinstance(exception, Exception):
                self.escapable.append(exception)
            raise exception
        if action == "sleep":
            time.sleep(0)  # Lets another thread in, in the middle of an evaluation.
        elif action == "reenter":
            reenter()
        elif action == "mutate" and container is not None:
            container.clear()

    def hook(self, action, error, reenter, escapes=False):
        return lambda container=None: self.misbehave(action, error, reenter, container, escapes)

    def busy(self):
        """Whether a host function may still do more than answer in this evaluation."""
        left = getattr(self.local, "busy", 0)
        self.local.busy = left - 1
        return left > 0

    def nested(self, call):
        """Runs an evaluation from inside a hook: judged as any other, and an exception of
        ours that is no Exception passes on, as it would from a real host function."""
        outcome = self.call(call)
        if isinstance(outcome, BaseException) and not isinstance(outcome, Exception):
            raise outcome
        return outcome

    def probe_failure(self):
        """Why the known programs no longer evaluate correctly, or None."""
        try:
            got = self.probe.evaluate({"x": 3})
            if got != {"r": 7}:
                return f"the probe gave {got!r}"
            got = self.column_probe.evaluate_columns({"x": np.arange(PROBE_ROWS)}, threads=2)
            if got.errors or not (got["r"] == np.arange(PROBE_ROWS) * 2 + 1).all():
                return f"the column probe gave {got!r}"
        except BaseException as error:  # noqa: BLE001 - anything at all is the fault
            return f"the probe raised {describe(error)}"
        return None

    def reenter_probe(self):
        outcome = self.nested(lambda: self.probe.evaluate({"x": 1}))
        if outcome != {"r": 5}:
            self.fault(
                "the probe, evaluated inside a hook, gave the wrong result", describe(outcome)
            )

    def recording(self, function):
        """`function`, noting each exception it raises as one of ours."""
        raised = self.raised

        def recorded(value):
            try:
                return function(value)
            except BaseException as error:
                raised.append(error)
                raise

        return recorded

    def host_function(self, kind, detail, entry_ref):
        """A host function that behaves as `kind` says. It holds this machine and its entry
        weakly: the garbage collector cannot see into kivkit's engine, so a cycle through a
        compiled program is never freed."""
        machine = weakref.proxy(self)
        if kind == "plain":
            return self.recording(HOSTS[detail])
        # Every method of the machine is looked up through the proxy as the function runs: a
        # bound method taken now would hold the machine itself.
        if kind == "raise":
            return lambda value: machine.misbehave("raise", detail, None)
        if kind == "odd":
            make = ODD_VALUES[detail]
            return lambda value: make()
        if kind == "hostile_result":
            hook_name, action, error = detail

            def hostile(value):
                misbehave = machine.hook(action, error, lambda: machine.reenter_probe())
                return [value, make_hostile(hook_name, action, misbehave)]

            return hostile

        def answering(value):
            if kind == "sleep":
                time.sleep(0)
            elif kind == "cancel":
                entry = entry_ref()
                if entry is not None:
                    entry.token.cancel("tripped by a host function")
            elif kind == "mutate_columns":
                # An array's later rows change under the batch, which reads them in place; a
                # list or an array.array was copied into the batch before it started.
                for column in machine.running_columns:
                    if isinstance(column, np.ndarray) and column.size:
                        column[-1:] = column[:1]
                    elif isinstance(column, (list, array.array)):
                        column.append(column[0] if column else 0)
            elif machine.busy():
                machine.busy_host(kind, entry_ref)
            return value

        return answering

    def busy_host(self, kind, entry_ref):
        if kind == "collect":
            gc.collect(0)
        elif kind == "reenter_probe":
            self.reenter_probe()
        elif kind == "reenter_self":
            # The same program again, in each of the ways it runs, from inside its own run.
            entry = entry_ref()
            if entry is not None and self.depth() < 2:
                compiled = entry.compiled
                row = dict.fromkeys(compiled.inputs, 1)
                way = self.local.busy % 3
                if way == 0:
                    self.nested(lambda: compiled.evaluate(row))
                elif way == 1:
                    self.nested(lambda: compiled.explain(row))
                else:
                    columns = {name: [1, 1] for name in compiled.inputs}
                    self.nested(lambda: compiled.evaluate_columns(columns, rows=2))
        elif kind == "columns_inside":
            got = self.nested(
                lambda: self.column_probe.evaluate_columns({"x": np.arange(PROBE_ROWS)}, threads=2)
            )
            if (
                isinstance(got, kk.Columns)
                and not (got["r"] == np.arange(PROBE_ROWS) * 2 + 1).all()
            ):
                self.fault("the column probe, evaluated inside a hook, gave the wrong result")
        elif kind == "explain_inside":
            got = self.nested(lambda: self.probe.explain({"x": 1}))
            if not isinstance(got, kk.Explanation) or got.outputs != {"r": 5}:
                self.fault("the probe, explained inside a hook, failed", describe(got))
        elif kind == "thread":
            # The host call waits without the GIL for a thread that evaluates.
            worker = threading.Thread(target=self.reenter_probe)
            worker.start()
            worker.join(JOIN_SECONDS)
            if worker.is_alive():
                self.fault("an evaluation on a thread started by a host function never ended")

    # --- making inputs -------------------------------------------------------------------------

    def awkward(self, choice, reenter):
        kind, detail = choice
        if kind == "odd":
            return ODD_VALUES[detail]()
        hook_name, action, error = detail
        return make_hostile(hook_name, action, self.hook(action, error, reenter))

    def mapping(self, row, kind, reenter):
        """`row` in the mapping `kind` describes; the mapping's own exceptions may escape."""
        name, action, error = kind
        if action == "recurse":

            def misbehave(container):
                return container[next(iter(container), "a")]

        else:
            misbehave = self.hook(action, error, reenter, escapes=True)
        if name == "dict_subclass":
            return HostileDict(row, misbehave)
        if name == "mapping":
            return HostileMapping(dict(row), misbehave)
        if name == "proxy":
            return types.MappingProxyType(dict(row))
        return dict(row)

    def reenter_entry(self, entry):
        """Evaluates `entry` on a row of ones, once, from inside a hook."""

        def reenter():
            if self.depth() < 2:
                row = dict.fromkeys(entry.compiled.inputs, 1)
                self.nested(lambda: entry.compiled.evaluate(row))

        return reenter

    def arm(self, entry, mode, delay):
        """The cancel token of a call in `mode`, and the thread that trips it, if any."""
        entry.token = kk.CancelToken()
        if mode == "none":
            return None, None
        if mode == "cancelled":
            entry.token.cancel("tripped before the call")
        timer = None
        if mode == "other_thread":
            timer = threading.Timer(delay, entry.token.cancel, ("tripped by another thread",))
            timer.start()
        return entry.token, timer

    @staticmethod
    def disarm(timer):
        if timer is not None:
            timer.cancel()
            timer.join(JOIN_SECONDS)

    def column(self, kind, cells, rows, seed, reenter, action, error):
        """A column of `rows` rows of the kind named: numbers drawn from `seed` for the
        numeric kinds, the drawn `cells` over and over for the others."""
        generator = np.random.default_rng(seed)
        ints = (
            generator.choice(EDGE_INTS, rows) if seed % 3 == 0 else generator.integers(-9, 9, rows)
        )
        floats = (
            generator.choice(EDGE_FLOATS, rows) if seed % 3 == 1 else generator.normal(size=rows)
        )
        cycled = [cells[row % len(cells)] for row in range(rows)]
        if kind == "list":
            return cycled
        if kind == "tuple":
            return tuple(cycled)
        if kind == "int64":
            return ints.astype(np.int64)
        if kind == "float64":
            return floats.astype(np.float64)
        if kind == "bool":
            return ints > 0
        if kind == "int32":
            return ints.astype(np.int32)
        if kind == "object":
            objects = np.empty(rows, dtype=object)
            for row, cell in enumerate(cycled):
                objects[row] = cell
            return objects
        if kind == "reversed int64":
            return ints.astype(np.int64)[::-1]
        if kind == "strided float64":
            return np.repeat(floats, 2)[::2]
        if kind == "big-endian int64":
            return ints.astype(">i8")
        if kind == "2-d":
            return np.stack([ints, ints], axis=1)
        if kind == "array q":
            return array.array("q", ints.tolist())
        if kind == "array d":
            return array.array("d", floats.tolist())
        if kind == "wrong length":
            return [*cycled, 1]
        if kind == "generator":
            return (cell for cell in cycled)
        where = "len" if kind == "hostile len" else "getitem"
        if action == "recurse":

            def misbehave(container):
                return len(column) if where == "len" else column[0]

        else:
            misbehave = self.hook(action, error, reenter, escapes=True)
        column = HostileColumn(cycled, misbehave, where, lie=kind == "lying")
        return column

    # --- compiling ---------------------------------------------------------------------------

    @rule(
        target=entries,
        program=programs | straight_programs,
        behaviours=host_sets,
        missing=st.sampled_from([None] * 8 + list(HOST_NAMES)),
        outputs=st.sampled_from([None] * 6 + [["never written"], [[1]]])
        | st.lists(st.sampled_from(NAMES), max_size=3),
        limits=st.none() | limit_choices,
    )
    @step
    def compile(self, program, behaviours, missing, outputs, limits):
        holder = []

        def entry_ref():
            # The entry exists only once the program compiled: its host functions find it here.
            return holder[0]() if holder else None

        functions = {
            name: self.host_function(kind, detail, entry_ref)
            for name, (kind, detail) in behaviours.items()
            if name != missing
        }
        compiled = self.call(program.compile, functions, outputs, limits, bad=outputs == [[1]])
        if isinstance(compiled, BaseException):
            return multiple()
        entry = Entry(compiled, behaviours, limits)
        holder.append(weakref.ref(entry))
        return entry

    # --- evaluating --------------------------------------------------------------------------

    @rule(
        entry=entries,
        row=inputs,
        awkward=awkward_inputs,
        mapping=mapping_kinds,
        limits=limit_choices,
        cancel=cancel_modes,
        delay=delays,
        explained=st.booleans(),
    )
    @step
    def evaluate(self, entry, row, awkward, mapping, limits, cancel, delay, explained):
        reenter = self.reenter_entry(entry)
        if awkward is not None:
            row[awkward[0]] = self.awkward(awkward[1], reenter)
        given = self.mapping(row, mapping, reenter)
        token, timer = self.arm(entry, cancel, delay)
        compiled = entry.compiled
        try:
            method = compiled.explain if explained else compiled.evaluate
            outcome = self.call(method, given, limits=limits, cancel=token)
        finally:
            self.disarm(timer)
        if isinstance(outcome, kk.Explanation):
            if (outcome.outputs is None) == (outcome.failure is None):
                self.fault("an explanation with both or neither outputs and failure")
            if outcome.failure is not None:
                self.check_error(outcome.failure)
            else:
                self.check_outputs(entry, outcome.outputs)
        elif not isinstance(outcome, BaseException):
            self.check_outputs(entry, outcome)

    @rule(
        entry=entries,
        rows=st.lists(inputs, max_size=SMALL_ROWS),
        awkward=awkward_inputs,
        shape=st.sampled_from(["list", "generator", "hostile", "junk row"]),
        action=st.sampled_from(MAPPING_ACTIONS),
        error=error_names,
        errors=st.sampled_from(["return", "raise"]),
        limits=limit_choices,
        cancel=cancel_modes,
        delay=delays,
    )
    @step
    def evaluate_many(
        self, entry, rows, awkward, shape, action, error, errors, limits, cancel, delay
    ):
        reenter = self.reenter_entry(entry)
        if awkward is not None and rows:
            rows[0][awkward[0]] = self.awkward(awkward[1], reenter)
        given: Any = rows
        if shape == "generator":
            given = (row for row in rows)
        elif shape == "hostile":
            given = HostileRows(rows, self.hook(action, error, reenter, escapes=True))
        elif shape == "junk row":
            given = [*rows, None]
        token, timer = self.arm(entry, cancel, delay)
        try:
            outcome = self.call(
                entry.compiled.evaluate_many,
                given,
                limits=limits,
                cancel=token,
                errors=errors,
                bad=shape == "junk row",
            )
        finally:
            self.disarm(timer)
        # A program that reads no input takes the junk row as it takes any other; a hostile
        # iterator may stop early.
        count = given.given if shape == "hostile" else len(rows) + (shape == "junk row")
        if isinstance(outcome, kk.KivkitError):
            if outcome.row is not None and not 0 <= outcome.row < count:
                self.fault(f"a batch of {count} rows failed at row {outcome.row}")
            return
        if isinstance(outcome, BaseException):
            return
        if len(outcome) != count:
            self.fault(f"a batch of {count} rows gave {len(outcome)} results")
            return
        cancelled = False
        for index, result in enumerate(outcome):
            if isinstance(result, kk.KivkitError):
                self.check_error(result, index)
            else:
                self.check_outputs(entry, result)
            # The token is checked before each row: once a row saw it tripped, all later do.
            if cancelled and not isinstance(result, kk.CancelledError):
                self.fault(f"row {index} ran after an earlier row was cancelled", describe(result))
            cancelled = cancelled or isinstance(result, kk.CancelledError)

    @rule(
        entry=entries,
        large=st.booleans(),
        small_rows=st.integers(0, SMALL_ROWS),
        kinds=st.fixed_dictionaries(dict.fromkeys(NAMES, column_kinds)),
        cells=st.fixed_dictionaries(
            {name: st.lists(values, min_size=1, max_size=SMALL_ROWS) for name in NAMES}
        ),
        seed=st.integers(0, 2**32 - 1),
        awkward=st.none() | st.tuples(st.sampled_from(NAMES), awkward_values),
        action=st.sampled_from(COLUMN_ACTIONS),
        error=error_names,
        threads=st.sampled_from([1, 2]),
        limits=limit_choices,
        cancel=cancel_modes,
        delay=delays,
        rows_argument=st.sampled_from(["none", "none", "given", "wrong"]),
        progress=st.sampled_from(["none", "count", "raise", "cancel"]),
    )
    @step
    def evaluate_columns(
        self,
        entry,
        large,
        small_rows,
        kinds,
        cells,
        seed,
        awkward,
        action,
        error,
        threads,
        limits,
        cancel,
        delay,
        rows_argument,
        progress,
    ):
        compiled = entry.compiled
        reenter = self.reenter_entry(entry)
        rows = small_rows
        if large and not entry.calls_hosts:
            numeric = all(kinds[name] in NUMERIC_BUFFERS for name in compiled.inputs)
            rows = LARGE_ROWS[seed % 2] if numeric else LARGE_ROWS[0]
        if awkward is not None:
            cells[awkward[0]] = [*cells[awkward[0]], self.awkward(awkward[1], reenter)]
        columns = {
            name: self.column(kinds[name], cells[name], rows, seed, reenter, action, error)
            for name in compiled.inputs
        }
        # A column read item by item ends where its __getitem__ raises StopIteration, as Python's
        # own iteration of it does: it then has fewer items than rows.
        ends_early = action == "raise" and error == "StopIteration"
        bad = any(
            kinds[name] in BAD_COLUMNS or (kinds[name] == "hostile getitem" and ends_early)
            for name in compiled.inputs
        )
        keywords: dict[str, Any] = {"threads": threads, "limits": limits}
        if rows_argument == "given" or not compiled.inputs:
            keywords["rows"] = rows
        elif rows_argument == "wrong":
            keywords["rows"] = rows + 1
        # A wrong length is one that differs from another column's, or from `rows`.
        lengths = {rows + (kinds[name] == "wrong length") for name in compiled.inputs}
        lengths.update([keywords["rows"]] if "rows" in keywords else [])
        token, timer = self.arm(entry, cancel, delay)
        keywords["cancel"] = token
        if progress == "count":
            keywords["progress"] = lambda done, total: None
        elif progress == "raise":
            misbehave = self.hook("raise", error, None, escapes=True)
            keywords["progress"] = lambda done, total: misbehave()
        elif progress == "cancel":
            keywords["progress"] = lambda done, total: entry.token.cancel("tripped by progress")
        self.running_columns = list(columns.values())
        try:
            outcome = self.call(compiled.evaluate_columns, columns, bad=bad, **keywords)
        finally:
            self.running_columns = []
            self.disarm(timer)
        if not isinstance(outcome, kk.Columns):
            if not isinstance(outcome, BaseException):
                self.fault("evaluate_columns returned no Columns", describe(outcome))
            return
        if len(lengths) > 1:
            self.fault(f"a batch of columns of {sorted(lengths)} rows ran", repr(outcome))
            return
        rows = lengths.pop() if lengths else rows
        if not self.check_columns(compiled, outcome, rows):
            return
        single_file = threads == 1 or entry.calls_hosts
        if token is not None and single_file:
            # A batch checks the token before each row: once a row saw it tripped, every later
            # row that was run is cancelled too.
            cancelled = False
            for row in range(rows):
                failure = outcome.errors.get(row)
                if cancelled and not isinstance(failure, (kk.CancelledError, kk.InputError)):
                    self.fault(
                        f"row {row} of a batch ran after an earlier row was cancelled",
                        describe(failure) if failure else "it succeeded",
                    )
                    break
                cancelled = cancelled or isinstance(failure, kk.CancelledError)
        agreeing = (
            entry.deterministic
            and all(kinds[name] in AGREEING_COLUMNS for name in compiled.inputs)
            and (limits is None or limits.timeout is None)
            and progress != "cancel"
        )
        if agreeing:
            self.columns_agree(entry, columns, outcome, rows, seed, limits, token)

    def check_columns(self, compiled, outcome, rows):
        """A batch's result has a column of `rows` rows per output and errors of its rows."""
        if outcome.rows != rows or set(outcome.columns) != set(compiled.outputs):
            self.fault(f"a batch of {rows} rows gave {outcome!r}")
            return False
        for name, column in outcome.columns.items():
            if len(column) != rows:
                self.fault(f"a batch of {rows} rows gave {len(column)} rows of {name!r}")
                return False
        for index, (row, failure) in enumerate(sorted(outcome.errors.items())):
            if not (isinstance(failure, kk.KivkitError) and 0 <= row < rows):
                self.fault(f"a batch of {rows} rows reported {describe(failure)} at row {row}")
                return False
            if index >= CHECKED_ERRORS:
                if failure.row != row:
                    self.fault(f"the error of row {row} says row {failure.row}")
                continue
            self.check_error(failure, row)
            # A failed row reads None in a list, and a filler in an array, in every column.
            for name, column in outcome.columns.items():
                held = column[row]
                if isinstance(column, np.ndarray):
                    held = held.item()
                    filled = math.isnan(held) if column.dtype == np.float64 else held in (0, False)
                else:
                    filled = held is None
                if not filled:
                    self.fault(
                        f"row {row} failed, yet output {name!r} holds {held!r}", describe(failure)
                    )
                    return False
        return True

    @staticmethod
    def batch_row(outcome, compiled, row, expected):
        """Row `row` of a batch as evaluating it gave it: its error, or its outputs, without
        those that `expected` (a row's own outcome) says it did not write, which read None."""
        failure = outcome.errors.get(row)
        if failure is not None:
            return failure
        got = {name: outcome.columns[name][row] for name in compiled.outputs}
        if isinstance(expected, BaseException):
            return got
        return {name: value for name, value in got.items() if name in expected}

    def columns_agree(self, entry, columns, outcome, rows, seed, limits, token):
        """Each row of the batch is what evaluating that row alone gives, and, for a small batch,
        what evaluate_many and explain give. Once the token was tripped, a row may have been
        cancelled instead."""
        compiled = entry.compiled
        generator = np.random.default_rng(seed)
        checked = range(rows)
        if rows > SMALL_ROWS:
            sampled = generator.integers(0, rows, SAMPLED_ROWS).tolist()
            checked = sorted({0, rows - 1, *sampled})
        records = [{name: columns[name][row] for name in compiled.inputs} for row in checked]
        expected = [self.call(compiled.evaluate, record, limits=limits) for record in records]
        cancelled = token is not None and token.cancelled
        for row, result in zip(checked, expected, strict=True):
            got = self.batch_row(outcome, compiled, row, result)
            if not (cancelled and isinstance(got, kk.CancelledError)):
                self.same_outcome(got, result, f"row {row} of a batch")
        if rows > SMALL_ROWS or cancelled:
            return
        many = self.call(compiled.evaluate_many, records, limits=limits, errors="return")
        if isinstance(many, list):
            for row, (got, result) in enumerate(zip(many, expected, strict=True)):
                self.same_outcome(got, result, f"row {row} of evaluate_many")
        for row, (record, result) in enumerate(zip(records, expected, strict=True)):
            explained = self.call(compiled.explain, record, limits=limits)
            if isinstance(explained, kk.Explanation):
                got = explained.failure if explained.failure is not None else explained.outputs
            else:
                got = explained
            self.same_outcome(got, result, f"row {row} explained")

    @rule(
        program=programs | straight_programs,
        trip_on=st.integers(1, 3),
        firsts=st.lists(values, min_size=1, max_size=SMALL_ROWS),
        row=inputs,
        threads=st.sampled_from([1, 2]),
    )
    @step
    def cancelled_by_a_host(self, program, trip_on, firsts, row, threads):
        """A host function trips the token on its n-th call, made only on rows where `a` is
        positive: a batch of columns then cancels every later row, as evaluate_many does,
        whether or not the row calls a host function itself."""
        calls, tokens = [0], [kk.CancelToken()]

        def trip(value):
            calls[0] += 1
            if calls[0] == trip_on:
                tokens[0].cancel("tripped by a host function")
            return value

        positive = kk.GreaterThan(kk.Var("a"), kk.Literal(0))
        guarded = kk.Program(
            [
                kk.If(positive, [kk.Let("tripped", kk.Call("trip", kk.Var("a")))]),
                *program.statements,
            ]
        )
        plain = {**HOSTS, "a": HOSTS["echo"], "nowhere": HOSTS["shout"]}
        functions = {name: self.recording(host) for name, host in plain.items()}
        functions["trip"] = trip
        compiled = self.call(guarded.compile, functions)
        if not isinstance(compiled, kk.Compiled):
            return
        records = [{**row, "a": first} for first in firsts]
        columns = {name: [record[name] for record in records] for name in compiled.inputs}
        calls[0], tokens[0] = 0, kk.CancelToken()
        many = self.call(compiled.evaluate_many, records, cancel=tokens[0], errors="return")
        calls[0], tokens[0] = 0, kk.CancelToken()
        batch = self.call(
            compiled.evaluate_columns, columns, cancel=tokens[0], threads=threads, rows=len(records)
        )
        if not (isinstance(many, list) and isinstance(batch, kk.Columns)):
            return
        if self.check_columns(compiled, batch, len(records)):
            for index, expected in enumerate(many):
                got = self.batch_row(batch, compiled, index, expected)
                self.same_outcome(got, expected, f"row {index} of a batch a host cancelled")

    @rule(program=programs | straight_programs, error=error_names, row=inputs)
    @step
    def host_raises(self, program, error, row):
        """A host function raises first thing: every way of evaluating reports it alike, an
        Exception as the cause of an EvaluationError at that call, anything else as itself."""
        plain = {**HOSTS, "a": HOSTS["echo"], "nowhere": HOSTS["shout"]}
        functions = {name: self.recording(host) for name, host in plain.items()}
        functions["raiser"] = self.host_function("raise", error, lambda: None)
        called = kk.Program(
            [kk.Let("raised", kk.Call("raiser", kk.Literal(1))), *program.statements]
        )
        compiled = self.call(called.compile, functions)
        if not isinstance(compiled, kk.Compiled):
            return
        columns = {name: [row[name]] for name in compiled.inputs}
        outcomes = {
            "evaluate": self.call(compiled.evaluate, row),
            "evaluate_many": self.call(compiled.evaluate_many, [row], errors="return"),
            "evaluate_columns": self.call(compiled.evaluate_columns, columns, rows=1),
            "explain": self.call(compiled.explain, row),
        }
        reported = {
            "evaluate_many": lambda many: many[0] if isinstance(many, list) else many,
            "evaluate_columns": lambda batch: batch.errors.get(0, batch),
            "explain": lambda explained: explained.failure or explained,
        }
        for method, outcome in outcomes.items():
            if isinstance(outcome, BaseException):
                got = outcome
            else:
                got = reported.get(method, lambda result: result)(outcome)
            if error in INTERRUPTS:
                ours = any(got is raised for raised in self.raised)
                if not ours:
                    self.fault(f"{method} let a host's {error} become {describe(got)}")
            elif not (
                isinstance(got, kk.EvaluationError)
                and got.message.startswith("host function 'raiser' raised ")
                and got.path == ("statements", 0, "expr")
            ):
                self.fault(f"{method} reported a host's {error} as {describe(got)}")
            elif got.message != getattr(outcomes["evaluate"], "message", got.message):
                self.fault(f"{method} and evaluate tell a host's {error} apart", got.message)

    @rule(
        entry=entries,
        row=inputs,
        levels=st.sampled_from([500, 800, 990]),
        headroom=st.sampled_from(HEADROOM_FRAMES),
    )
    @step
    def stack_depth(self, entry, row, levels, headroom):
        """A row gives the same however deep in Python's stack the caller is: values nest up to
        Kiv's limit of a thousand levels, whatever Python's recursion limit leaves."""
        compiled = entry.compiled
        if not entry.deterministic:
            return
        if compiled.inputs:
            row[compiled.inputs[0]] = nested(levels)
        near = self.call(compiled.evaluate, row)
        far = near_the_limit(headroom, lambda: self.call(compiled.evaluate, row))
        columns = {name: [row[name]] for name in compiled.inputs}
        batch = near_the_limit(
            headroom, lambda: self.call(compiled.evaluate_columns, columns, rows=1)
        )
        if isinstance(near, BaseException) and not isinstance(near, kk.KivkitError):
            return  # Running out of memory need not happen every time.
        where = f"{headroom} frames from Python's recursion limit"
        if not self.host_ran_out_of_stack(far):
            self.same_outcome(far, near, f"a row evaluated {where}")
        if isinstance(batch, kk.Columns) and self.check_columns(compiled, batch, 1):
            got = self.batch_row(batch, compiled, 0, near)
            if not self.host_ran_out_of_stack(got):
                self.same_outcome(got, near, f"a batch evaluated {where}")

    def host_ran_out_of_stack(self, outcome):
        """Whether `outcome` is a host function's own RecursionError: a host that formats a deep
        value (shout) recurses in Python, and deep in the stack that may fail in its own code."""
        cause = getattr(outcome, "__cause__", None)
        return isinstance(cause, RecursionError) and any(cause is error for error in self.raised)

    # --- several threads -------------------------------------------------------------------------

    @rule(entry=entries, row=inputs, with_columns=st.booleans(), rounds=st.integers(1, 3))
    @step
    def concurrent(self, entry, row, with_columns, rounds):
        """Threads evaluate one compiled program at once; each gets what one alone gets."""
        if not entry.deterministic:
            return
        compiled = entry.compiled
        expected = self.call(compiled.evaluate, row)
        outcomes = []

        def evaluate():
            for _ in range(rounds):
                outcomes.append(self.call(compiled.evaluate, dict(row)))

        rows = SMALL_ROWS if entry.calls_hosts else LARGE_ROWS[0]

        def batch():
            columns = {name: [row[name]] * rows for name in compiled.inputs}
            outcomes.append(self.call(compiled.evaluate_columns, columns, rows=rows))

        workers = [threading.Thread(target=evaluate) for _ in range(2)]
        if with_columns:
            workers.append(threading.Thread(target=batch))
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join(JOIN_SECONDS)
        if any(worker.is_alive() for worker in workers):
            self.fault("a concurrent evaluation never ended")
            return
        if isinstance(expected, BaseException) and not isinstance(expected, kk.KivkitError):
            return  # Running out of memory or of stack need not happen every time.
        for outcome in outcomes:
            if not isinstance(outcome, kk.Columns):
                self.same_outcome(outcome, expected, "a concurrent evaluation")
            elif self.check_columns(compiled, outcome, rows):
                for index in {0, rows - 1} if rows else ():
                    got = self.batch_row(outcome, compiled, index, expected)
                    self.same_outcome(got, expected, f"row {index} of a concurrent batch")

    # --- wrong arguments -------------------------------------------------------------------------

    @rule(
        entry=entries,
        method=st.sampled_from(ENTRY_POINTS),
        places=st.lists(st.sampled_from(JUNK_PLACES), min_size=1, max_size=2, unique=True),
        junk=st.sampled_from(sorted(JUNK)),
    )
    @step
    def junk_call(self, entry, method, places, junk):
        compiled = entry.compiled
        row = dict.fromkeys(compiled.inputs, 1)
        good = {
            "evaluate": row,
            "explain": row,
            "evaluate_many": [row],
            "evaluate_columns": {name: [1] for name in compiled.inputs},
        }
        args: list[Any] = [good[method]]
        kwargs: dict[str, Any] = {}
        for place in places:
            value = JUNK[junk]()
            if place == "inputs":
                args[0] = value
            elif place == "extra positional":
                args.append(value)
            elif place == "unknown keyword":
                kwargs["bogus"] = value
            elif not (place == "progress" and value is True):  # True asks for a tqdm bar.
                kwargs[place] = value
        self.call(getattr(compiled, method), *args, bad=True, **kwargs)

    # --- after every step --------------------------------------------------------------------

    @invariant()
    def known_programs_still_evaluate(self):
        failure = self.probe_failure()
        assert failure is None, failure


# No shrinking here: the steps are slow enough that shrinking a failure can take minutes, and
# every fault reported names the call that showed it. The long run shrinks.
SHORT_RUN = settings(
    max_examples=70,
    stateful_step_count=25,
    deadline=None,
    database=None,
    suppress_health_check=list(HealthCheck),
    phases=[Phase.generate],
)


def main():
    global JOURNAL_FD, WATCHDOG, TOLERATED
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--hang-seconds", type=float, default=120.0)
    parser.add_argument(
        "--tolerate",
        action="append",
        default=[],
        metavar="TEXT",
        help="count, and go on past, faults whose first line holds TEXT (a fault already known)",
    )
    options = parser.parse_args()
    TOLERATED = tuple(options.tolerate)

    # The journal of the running example goes to a log; the real stderr is kept for
    # faulthandler, which names a crash or a hang. Our own reports go to stdout.
    real_stderr = os.fdopen(os.dup(2), "w", buffering=1)
    log_path = os.path.join(tempfile.gettempdir(), f"kivkit-fuzz-{os.getpid()}.log")
    log = os.open(log_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_APPEND, 0o644)
    os.dup2(log, 2)
    os.close(log)
    faulthandler.enable(real_stderr, all_threads=True)
    JOURNAL_FD, WATCHDOG = 2, (options.hang_seconds, real_stderr)
    print(f"journal of the running example: {log_path}", flush=True)

    long_run = settings(SHORT_RUN, max_examples=50, phases=[Phase.generate, Phase.shrink])
    began = time.monotonic()
    deadline = began + options.seconds
    failures = 0
    try:
        while time.monotonic() < deadline:
            run_state_machine_as_test(EngineFuzz, settings=long_run)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    except BaseException:  # noqa: BLE001 - any failure ends the run with its report
        failures = 1
        traceback.print_exc(file=sys.stdout)
    faulthandler.cancel_dump_traceback_later()
    seconds = time.monotonic() - began
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss // 1024
    print(f"{STATS.summary()}, {failures} failures in {seconds:.0f} s, peak RSS {peak} MiB")
    if failures:
        print(f"the failing example's log: {log_path}")
        return 1
    os.unlink(log_path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
