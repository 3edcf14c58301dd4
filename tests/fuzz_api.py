"""A stateful fuzzer of the module's public surface.

Hypothesis drives random constructor calls, hostile Python objects, shared programs, bound
functions, run/get/repr interleavings on a few interpreters from several threads, and SIGINTs.
Every call must return or raise one of the exceptions the module documents (or the very
exception a hook of ours raised, or the KeyboardInterrupt of a SIGINT we sent), nothing may be
left unraisable, and every interpreter must still take a `let` and a `get` after each step.

tests/test_fuzz.py runs it for about half a minute. For a long run:

    python3 tests/fuzz_api.py --seconds 600

It runs in this process: a crash ends the run, which is the point. The C-level stderr of the
example being run, with a journal of its steps, goes to a log whose path the run prints first.
"""

import argparse
import copy
import faulthandler
import functools
import gc
import os
import resource
import signal
import sys
import tempfile
import threading
import time
import traceback
import weakref

from hypothesis import HealthCheck, Phase, settings
from hypothesis import strategies as st
from hypothesis.stateful import (
    Bundle,
    RuleBasedStateMachine,
    consumes,
    initialize,
    invariant,
    multiple,
    rule,
    run_state_machine_as_test,
)
from support import AbortError, Items, abort, assert_same

from tolm import Expr, Kiv, Statement

DOCUMENTED = (AbortError, TypeError, ValueError, RecursionError, MemoryError, OverflowError)

# Bounds on the work of one step. Trees share subtrees and vectors hold one value many times, so
# both are measured with their sharing unfolded: no tree runs more than MAX_NODES nodes and no
# stored value has more than MAX_WEIGHT elements, and then no run, get or repr walks more than
# a few thousand elements.
MAX_NODES = 300
MAX_WEIGHT = 2000
# Most elements of a value that a bound function makes up itself, from neither its argument nor
# the store.
RETURN_MAX = 16
INTERPRETERS = 3
# The GIL-releasing pause of a run on a worker thread; the main thread must finish well within.
PAUSE_SECONDS = 5.0

NAMES = ("a", "b", "c", "f", "g", 0, 7, 2**64 - 1)
FUNCTION_NAMES = ("f", "g")
PROBE = "probe"


class Stats:
    """Totals over every example run in this process."""

    def __init__(self):
        self.executions = 0  # rule invocations
        self.examples = 0  # state machine runs

    def summary(self):
        # A crash ends the process before anything is printed.
        return f"{self.executions} executions, {self.examples} examples, 0 crashes"


STATS = Stats()

# A descriptor that receives one line per step (set by the long run), and the seconds after
# which an example counts as hung, with the file that then gets every thread's traceback. A hang
# ends the process: under pytest, whose capture swallows the traceback, that at least ends it.
JOURNAL_FD = None
WATCHDOG = (300.0, None)


def journal(line):
    if JOURNAL_FD is not None:
        os.write(JOURNAL_FD, (line[:300] + "\n").encode("utf-8", "backslashreplace"))


# --- bounded values and trees ----------------------------------------------------------------


def measure(value):
    """Elements of a plain value, a string counting one per character. Deep values are fine."""
    total, pending = 0, [value]
    while pending:
        item = pending.pop()
        total += 1
        if isinstance(item, (list, tuple)):
            pending.extend(item)
        elif isinstance(item, str):
            total += len(item)
    return total


def check_plain(value):
    """What get returns is made of None, bool, i64 int, float, str and list, and nothing else."""
    pending = [value]
    while pending:
        item = pending.pop()
        if type(item) is list:
            pending.extend(item)
        elif type(item) is int:
            assert -(2**63) <= item < 2**63, item
        else:
            assert item is None or type(item) in (bool, float, str), repr(item)


def as_stored(value):
    """`value` as get gives it back after Expr.literal took it."""
    if isinstance(value, (list, tuple)):
        return [as_stored(item) for item in value]
    if type(value) is int and not -(2**63) <= value < 2**63:
        return float(value)
    return value


class Tree:
    """An Expr or a Statement with bounds on the work it can cause.

    `nodes` counts the tree with every shared subtree unfolded. When w bounds the elements of
    every value in the interpreter, an Expr computes a value of at most `scale * w + extra`
    elements, and after a Statement w is at most `scale * w + extra`. An expression's bounds
    cover those of all its parts, since a bound function may store its argument.
    """

    made = 0

    def __init__(self, node, nodes, scale, extra):
        self.node, self.nodes, self.scale, self.extra = node, nodes, scale, extra
        Tree.made += 1
        self.label = f"t{Tree.made}"

    def __repr__(self):
        return self.label


def sum_bounds(trees):
    return (
        sum(t.nodes for t in trees),
        sum(t.scale for t in trees),
        sum(t.extra for t in trees),
    )


def any_order_bounds(trees):
    """Bounds of statements run one after another in any order, or only some of them."""
    nodes, scale, _ = sequence_bounds(trees)
    return nodes, scale, scale * sum(tree.extra for tree in trees)


def sequence_bounds(trees):
    """Bounds of statements run one after another."""
    nodes, scale, extra = 0, 1, 0
    for tree in trees:
        nodes += tree.nodes
        scale, extra = tree.scale * scale, tree.scale * extra + tree.extra
    return nodes, scale, extra


plain_values = st.recursive(
    st.none()
    | st.booleans()
    | st.integers(min_value=-(2**70), max_value=2**70)
    | st.floats()
    | st.text(max_size=6),
    lambda children: (
        st.lists(children, max_size=4)
        | st.lists(children, max_size=3).map(tuple)
        | children.map(lambda shared: [shared] * 3)
    ),
    max_leaves=10,
)
names = st.sampled_from(NAMES)
interpreter = st.integers(min_value=0, max_value=INTERPRETERS - 1)


# --- hostile objects ---------------------------------------------------------------------------


class HookError(Exception):
    """Raised by our own hooks, so that it can be told from anything the module makes up."""


class UnprintableError(Exception):
    def __str__(self):
        raise HookError("no text")

    __repr__ = __str__


class GrowingChainError(Exception):
    """Reading its text hangs a fresh cause under it, a bounded number of times."""

    def __init__(self, budget=12):
        super().__init__(budget)
        self.budget = budget

    def __str__(self):
        if self.budget and self.__cause__ is None:
            self.__cause__ = GrowingChainError(self.budget - 1)
        return "growing"


def looped_cause():
    first, second = HookError("first"), HookError("second")
    first.__cause__, second.__cause__ = second, first
    return first


ERRORS = {
    "HookError": lambda: HookError("hook"),
    "TypeError": lambda: TypeError("hook"),
    "ValueError": lambda: ValueError("hook"),
    "OverflowError": lambda: OverflowError("hook"),
    "IndexError": lambda: IndexError("hook"),
    "RecursionError": lambda: RecursionError("hook"),
    "MemoryError": MemoryError,
    "KeyboardInterrupt": KeyboardInterrupt,
    "SystemExit": lambda: SystemExit(3),
    "StopIteration": StopIteration,
    "Unprintable": UnprintableError,
    "GrowingChain": GrowingChainError,
    "LoopedCause": looped_cause,
}

# What a hook does before it answers as a well-behaved object would.
ACTIONS = (
    "none",
    "sleep",
    "raise",
    "abort",
    "reenter_constructor",
    "reenter_interpreter",
    "mutate",
    "drop",
    "replace_interpreter",
)

WELL_BEHAVED = {
    "__index__": lambda: 3,
    "__float__": lambda: 2.5,
    "__len__": lambda: 2,
    "__iter__": lambda: iter((1, 2)),
    "__getitem__": lambda position: (1, 2)[position],
    "__bool__": lambda: True,
}
VALUE_HOOKS = tuple(WELL_BEHAVED)


def make_hostile(hook, misbehave):
    """An object whose `hook` calls `misbehave` and then answers as a well-behaved one would."""

    def method(_, *args):
        misbehave()
        return WELL_BEHAVED[hook](*args)

    namespace = {hook: method}
    name = "Hostile"
    if hook in ("__len__", "__iter__", "__getitem__"):
        namespace.setdefault("__len__", lambda _: 2)
        namespace.setdefault("__getitem__", lambda _, position: (1, 2)[position])
    if hook == "__bool__":
        # Only numpy's booleans are read through their truth.
        name, namespace["__module__"] = "bool_", "numpy"
    return type(name, (), namespace)()


class Finalizer:
    """Its finalizer reads, writes and renders the interpreter its thread works on."""

    def __init__(self, machine):
        self.machine = weakref.ref(machine)

    def __del__(self):
        machine = self.machine()
        kivs = list(machine.kivs) if machine else []  # Empty once the machine is torn down.
        if kivs:
            kiv = kivs[machine.current() % len(kivs)]
            machine.outcome(kiv.get, "a")
            machine.outcome(kiv.run, [Statement.let("fin", Expr.literal(1))])
            machine.outcome(repr, kiv)


class LoudStr(str):
    """A str whose str() and repr() raise; its characters are still there to be read."""

    def __str__(self):
        raise HookError("no str")

    __repr__ = __str__


class BadRepr:
    def __repr__(self):
        raise HookError("no repr")

    __str__ = __repr__


def nested(levels):
    value = 1
    for _ in range(levels):
        value = [value]
    return value


def cyclic():
    items = [1]
    items.append(items)
    return items


# Results of bound functions that are no Kiv value, or awkward ones; none has more than
# RETURN_MAX elements.
ODD_RESULTS = {
    "dict": dict,
    "set": lambda: {1},
    "object": object,
    "too deep": lambda: nested(1200),
    "cyclic": cyclic,
    "huge int": lambda: 10**400,
    "surrogate": lambda: "\ud800",
    "generator": lambda: (i for i in range(2)),
    "expr": lambda: Expr.literal(1),
    "kiv": Kiv,
    "builtin": lambda: len,
    "bytes": lambda: b"ab",
    "nan": lambda: float("nan"),
    "bad repr": BadRepr,
    "big int": lambda: 2**63,
}

CALLBACKS = (
    "identity",
    "sleep",
    "raise",
    "abort",
    "odd",
    "hostile",
    "two_parameters",
    "get",
    "run",
    "repr",
    "catch",
    "rebind",
    "recurse",
    "replace_interpreter",
)

# Arguments of the wrong kind, mostly, for every parameter of every entry point.
JUNK = {
    "None": lambda: None,
    "zero": lambda: 0,
    "negative": lambda: -1,
    "2**64": lambda: 2**64,
    "float": lambda: 1.5,
    "text": lambda: "x",
    "empty text": lambda: "",
    "plus": lambda: "+",
    "percent": lambda: "%",
    "surrogate": lambda: "\ud800",
    "bytes": lambda: b"+",
    "empty list": list,
    "int list": lambda: [1],
    "dict": dict,
    "object": object,
    "builtin": lambda: len,
    "lambda": lambda: lambda x: x,
    "expr": lambda: Expr.literal(1),
    "statement": lambda: Statement.let("j", Expr.literal(1)),
    "statement list": lambda: [Statement.let("j", Expr.literal(1))],
    "expr list": lambda: [Expr.literal(1), Expr.literal("x")],
    "mixed list": lambda: [Expr.literal(1), Statement.let("j", Expr.literal(1))],
    "kiv": Kiv,
    "bad repr": BadRepr,
    "loud operator": lambda: LoudStr("+"),
    "loud name": lambda: LoudStr("a"),
}
KEYWORDS = ("a", "b", "o", "id", "ident", "pxpr", "items", "value", "item", "then", "stmts", "x")
ENTRY_POINTS = (
    "literal",
    "ident",
    "binary_op",
    "equals",
    "not_",
    "greater_than",
    "less_than",
    "call",
    "vector",
    "let",
    "if_",
    "fn",
    "run",
    "get",
    # The classes themselves, their methods taken unbound, and the copy protocol.
    "Kiv",
    "Expr",
    "Statement",
    "Kiv.run",
    "Kiv.__repr__",
    "deepcopy",
)
RUNS = ("run", "Kiv.run")

junk = st.sampled_from(sorted(JUNK))


def step(rule_body):
    """Counts the rule, journals it and fails it on any fault seen while it ran."""

    @functools.wraps(rule_body)
    def counted(self, **arguments):
        STATS.executions += 1
        journal(f"{rule_body.__name__} {arguments!r}")
        self.raised.clear()
        try:
            result = rule_body(self, **arguments)
        except AssertionError:
            raise
        except BaseException as error:
            # Only our own code runs outside `outcome`: anything else escaping is a fault too.
            raise AssertionError(f"{type(error).__name__} escaped the rule") from error
        self.check_unraisable()
        if self.faults:
            raise AssertionError("\n".join(self.faults))
        if isinstance(result, Tree):
            journal(f"  -> {result!r}")
        return result

    return counted


class ApiFuzz(RuleBasedStateMachine):
    exprs = Bundle("exprs")
    stmts = Bundle("stmts")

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
        self.kivs = [Kiv() for _ in range(INTERPRETERS)]
        self.weights = [1] * INTERPRETERS
        self.faults = []
        # Exception types our hooks raised in this step: the module may let those through.
        self.raised = set()
        self.local = threading.local()
        # An exception the module could only report as unraisable is a fault too.
        self.unraisable = []
        self.previous_hook, sys.unraisablehook = sys.unraisablehook, self.unraisable.append

    def teardown(self):
        # Every interpreter goes now, with its bound functions and their finalizers, while we
        # still watch for unraisable exceptions.
        self.kivs.clear()
        self.check_unraisable()
        sys.unraisablehook = self.previous_hook
        faulthandler.cancel_dump_traceback_later()
        if self.faults:
            raise AssertionError("\n".join(self.faults))

    # --- checking calls --------------------------------------------------------------------

    def outcome(self, call, *args, **kwargs):
        """The result of `call`, or the exception it raised, which must be one we allow.

        The arguments go through here, not through a closure, so that the caller can drop its
        own references to them while the call runs.
        """
        try:
            return call(*args, **kwargs)
        except BaseException as error:
            if not (isinstance(error, DOCUMENTED) or type(error) in self.raised):
                if isinstance(error, KeyboardInterrupt):
                    raise  # Sent by whoever runs the fuzzer.
                self.fault(error)
            return error

    def check_unraisable(self):
        for report in self.unraisable:
            # A SIGINT of ours may land in any finalizer or callback of Python's own.
            if report.exc_type is KeyboardInterrupt and KeyboardInterrupt in self.raised:
                continue
            where = type(report.object).__name__
            self.fault(report.exc_value or report.exc_type(), f"unraisable exception in a {where}")
        self.unraisable.clear()

    def fault(self, error, what="undocumented exception"):
        try:
            text = "".join(traceback.format_exception(error))
        except BaseException:  # noqa: BLE001 - a hostile text must not hide the fault
            text = type(error).__name__
        self.faults.append(f"{what} {type(error).__name__}:\n{text}")

    def current(self):
        """The index of the interpreter that the innermost run of this thread works on."""
        running = getattr(self.local, "running", None)
        return running[-1] if running else 0

    def note_weight(self, which, weight):
        self.weights[which] = max(self.weights[which], weight)

    def run_bounded(self, which, trees, prefix=(), unpack=False):
        """Runs the statements of `trees` after `prefix` on an interpreter, if within bounds.

        With `unpack`, the single tree holds the whole statement sequence to run.
        """
        nodes, scale, extra = sequence_bounds(trees)
        predicted = scale * self.weights[which] + extra
        if nodes > MAX_NODES or predicted > MAX_WEIGHT:
            return None
        self.note_weight(which, predicted)
        kiv = self.kivs[which]
        program = trees[0].node if unpack else [*prefix, *(tree.node for tree in trees)]
        return self.on(which, lambda: kiv.run(program))

    def on(self, which, call, *args, **kwargs):
        """`call`, with bound functions and hooks of this thread working on interpreter `which`."""
        running = self.local.__dict__.setdefault("running", [])
        running.append(which)
        try:
            return self.outcome(call, *args, **kwargs)
        finally:
            running.pop()

    def build(self, make, parts, bounds):
        """A Tree of what `make` builds from `parts`, if within bounds and if it builds."""
        nodes, scale, extra = bounds
        if nodes > MAX_NODES:
            return multiple()
        made = self.outcome(lambda: make(*(part.node for part in parts)))
        if isinstance(made, BaseException):
            return multiple()
        assert type(made) in (Expr, Statement), made
        return Tree(made, nodes, scale, extra)

    # --- misbehaviour --------------------------------------------------------------------

    def misbehave(self, action, error, holders, reenter):
        """What a hostile hook does before it answers."""
        if action == "raise":
            exception = ERRORS[error]()
            self.raised.add(type(exception))
            if isinstance(exception, StopIteration):
                # Inside a generator Python turns it into a RuntimeError on the way out.
                self.raised.add(RuntimeError)
            raise exception
        if action == "abort":
            abort()
        if action == "sleep":
            time.sleep(0)  # Lets another thread in, in the middle of a conversion.
        if action == "reenter_constructor":
            self.outcome(reenter)
        elif action == "reenter_interpreter":
            kiv = self.kivs[self.current()]
            self.outcome(lambda: kiv.run([Statement.let("h", Expr.literal(1))]))
            self.outcome(lambda: kiv.get("h"))
            self.outcome(lambda: repr(kiv))
        elif action == "mutate":
            for holder in holders:
                if len(holder) < 8:
                    holder.append(None)
                    holder.reverse()
                else:
                    holder.clear()
        elif action == "drop":
            # The holders are the only references to what the module is converting: reference
            # counting frees it right here, in the middle of the conversion.
            for holder in holders:
                holder.clear()
            holders.clear()
        elif action == "replace_interpreter":
            which = self.current()
            # Drops the last reference of ours to an interpreter that may be running.
            self.kivs[which], self.weights[which] = Kiv(), 1

    def hook(self, action, error, holders, reenter):
        return lambda *_: self.misbehave(action, error, holders, reenter)

    def callback(self, kind, hook, action, error, odd):
        """A plain Python function of the kind named, to be bound with Statement.fn.

        It holds this machine only weakly: the module's classes take no part in garbage
        collection, so a cycle through a Statement or an interpreter's store is never freed.
        """
        machine = weakref.proxy(self)

        def kiv():
            return machine.kivs[machine.current()]

        if kind == "identity":
            return lambda x: x
        if kind == "sleep":

            def sleep(x):
                time.sleep(0)  # Lets another thread in while the run waits for us.
                return x

            return sleep
        if kind in ("raise", "abort", "replace_interpreter"):

            def misbehave(x):
                machine.misbehave(kind, error, [], None)
                return x

            return misbehave
        if kind == "odd":
            make = ODD_RESULTS[odd]
            return lambda x: make()
        if kind == "hostile":

            def hostile(x):
                holders = [[1]]
                holders[0].append(make_hostile(hook, machine.hook(action, error, holders, noop)))
                return holders[0]

            return hostile
        if kind == "two_parameters":
            return lambda x, y: x
        if kind == "get":
            return lambda x: kiv().get("a")
        if kind == "run":

            def run(x):
                kiv().run([Statement.let("cb", Expr.literal(x))])
                machine.note_weight(machine.current(), measure(x))
                return x

            return run
        if kind == "repr":
            return lambda x: len(repr(kiv()))
        if kind == "catch":

            def catch(x):
                try:
                    kiv().get("missing")
                except BaseException as caught:  # noqa: BLE001 - AbortError is no Exception
                    return type(caught).__name__
                return x

            return catch
        if kind == "rebind":

            def rebind(x):
                # Replaces the bindings of every function, this one's own included.
                kiv().run([Statement.let(name, Expr.literal(1)) for name in FUNCTION_NAMES])
                return x

            return rebind
        if kind == "recurse":

            def recurse(x):
                depth = getattr(machine.local, "depth", 0)
                if depth < 4:
                    machine.local.depth = depth + 1
                    try:
                        kiv().run([Statement.let("r", Expr.call("f", Expr.literal(depth)))])
                    finally:
                        machine.local.depth = depth
                return x

            return recurse
        raise AssertionError(kind)

    # --- seeds -------------------------------------------------------------------------------

    @initialize(target=exprs)
    @step
    def seed_exprs(self):
        return multiple(
            Tree(Expr.literal(1), 1, 0, 1),
            Tree(Expr.literal("s"), 1, 0, 2),
            Tree(Expr.literal([True, None]), 1, 0, 3),
            Tree(Expr.ident("a"), 1, 1, 0),
        )

    @initialize(target=stmts)
    @step
    def seed_stmts(self):
        # Every interpreter starts with a few names that get and calls can find.
        seeds = [
            Tree(Statement.let("a", Expr.literal(1)), 2, 1, 1),
            Tree(Statement.let("b", Expr.literal("s")), 2, 1, 2),
            Tree(Statement.fn("f", noop), 1, 1, 0),
        ]
        for which in range(INTERPRETERS):
            self.run_bounded(which, seeds)
        return multiple(*seeds)

    # --- expressions -----------------------------------------------------------------------

    @rule(target=exprs, value=plain_values)
    @step
    def literal(self, value):
        return self.build(lambda: Expr.literal(value), [], (1, 0, measure(value)))

    @rule(target=exprs, name=names)
    @step
    def ident(self, name):
        return self.build(lambda: Expr.ident(name), [], (1, 1, 0))

    @rule(target=exprs, a=exprs, b=exprs, op=st.sampled_from("+-*/") | st.just("%"))
    @step
    def binary_op(self, a, b, op):
        # String concatenation is why the bounds add up.
        if op == "%":
            refused = self.outcome(lambda: Expr.binary_op(a.node, op, b.node))
            assert type(refused) is ValueError, refused
            return multiple()
        nodes, scale, extra = sum_bounds([a, b])
        return self.build(lambda x, y: Expr.binary_op(x, op, y), [a, b], (nodes + 1, scale, extra))

    @rule(
        target=exprs,
        a=exprs,
        b=exprs,
        kind=st.sampled_from(["equals", "greater_than", "less_than", "not_"]),
    )
    @step
    def compare(self, a, b, kind):
        parts = [a] if kind == "not_" else [a, b]
        nodes, scale, extra = sum_bounds(parts)
        return self.build(getattr(Expr, kind), parts, (nodes + 1, scale, extra + 1))

    @rule(target=exprs, name=st.sampled_from(FUNCTION_NAMES + ("a", 0)), argument=exprs)
    @step
    def call(self, name, argument):
        # The result is the argument, a value of the store, or something made up.
        bounds = (argument.nodes + 1, argument.scale + 1, argument.extra + RETURN_MAX)
        return self.build(lambda x: Expr.call(name, x), [argument], bounds)

    @rule(target=exprs, items=st.lists(exprs, max_size=4), repeat=st.integers(1, 4))
    @step
    def vector(self, items, repeat):
        # Repeating the list puts the same instances in the vector several times.
        items = items * repeat
        nodes, scale, extra = sum_bounds(items)
        return self.build(lambda *xs: Expr.vector(xs), items, (nodes + 1, scale, extra + 1))

    # --- statements ----------------------------------------------------------------------

    @rule(target=stmts, name=names, value=exprs)
    @step
    def let(self, name, value):
        bounds = (value.nodes + 1, max(1, value.scale), value.extra)
        return self.build(lambda x: Statement.let(name, x), [value], bounds)

    @rule(
        target=stmts,
        name=st.sampled_from(["a", "b"]),
        width=st.integers(2, 4),
        kind=st.sampled_from(["vector", "concat"]),
    )
    @step
    def grow(self, name, width, kind):
        """A statement that makes a name's value hold its old value `width` times over.

        Run again and again it grows the value geometrically: the vector shares its items, the
        string is copied. The bounds stop it at MAX_WEIGHT elements.
        """
        if kind == "vector":
            value = Expr.vector([Expr.ident(name)] * width)
        else:
            value = Expr.ident(name)
            for _ in range(width - 1):
                value = Expr.binary_op(value, "+", Expr.ident(name))
        return Tree(Statement.let(name, value), 2 * width + 1, width, 1)

    @rule(
        target=stmts,
        condition=exprs,
        then=st.lists(stmts, max_size=3),
        otherwise=st.lists(stmts, max_size=3),
        repeat=st.integers(1, 3),
    )
    @step
    def if_(self, condition, then, otherwise, repeat):
        then = then * repeat
        then_nodes, then_scale, then_extra = sequence_bounds(then)
        else_nodes, else_scale, else_extra = sequence_bounds(otherwise)
        bounds = (
            condition.nodes + then_nodes + else_nodes + 1,
            max(condition.scale, then_scale, else_scale, 1),
            max(condition.extra, then_extra, else_extra),
        )
        split = len(then)
        return self.build(
            lambda c, *branches: Statement.if_(c, branches[:split], branches[split:]),
            [condition, *then, *otherwise],
            bounds,
        )

    @rule(
        target=stmts,
        name=st.sampled_from(FUNCTION_NAMES),
        kind=st.sampled_from(CALLBACKS),
        hook=st.sampled_from(VALUE_HOOKS),
        action=st.sampled_from(ACTIONS),
        error=st.sampled_from(sorted(ERRORS)),
        odd=st.sampled_from(sorted(ODD_RESULTS)),
    )
    @step
    def fn(self, name, kind, hook, action, error, odd):
        function = self.callback(kind, hook, action, error, odd)
        return self.build(lambda: Statement.fn(name, function), [], (1, 1, 0))

    @rule(which=interpreter, name=st.sampled_from(FUNCTION_NAMES))
    @step
    def bind_finalizer(self, which, name):
        """Binds a function that only the store holds, whose closure has a finalizer.

        Whatever next replaces the binding (a Let in a run, a nested run, the interpreter's own
        end) then runs the finalizer right there, and it uses the interpreter.
        """
        held = Finalizer(self)

        def finalizing(x, held=held):
            return x

        self.run_bounded(which, [Tree(Statement.fn(name, finalizing), 1, 1, 0)])

    @rule(gone=consumes(stmts))
    @step
    def forget(self, gone):
        # Drops what may be the last Python reference to a bound function.
        del gone

    # --- interpreters ----------------------------------------------------------------------

    @rule(which=interpreter, program=st.lists(stmts, max_size=5), repeat=st.integers(1, 3))
    @step
    def run(self, which, program, repeat):
        self.run_bounded(which, program * repeat)

    @rule(which=interpreter, name=names | st.just("cb"))
    @step
    def get(self, which, name):
        kiv = self.kivs[which]
        value = self.on(which, lambda: kiv.get(name))
        if not isinstance(value, BaseException):
            check_plain(value)

    @rule(which=interpreter)
    @step
    def show(self, which):
        kiv = self.kivs[which]
        text = self.on(which, lambda: repr(kiv))
        if not isinstance(text, BaseException):
            assert text.startswith("Machine { vars: {") and text.endswith("} }"), text[:200]

    @rule(which=interpreter, value=plain_values)
    @step
    def round_trip(self, which, value):
        kiv = self.kivs[which]
        self.note_weight(which, measure(value))
        self.on(which, lambda: kiv.run([Statement.let("rt", Expr.literal(value))]))
        assert_same(self.on(which, lambda: kiv.get("rt")), as_stored(value))

    @rule(which=interpreter)
    @step
    def replace(self, which):
        # The old interpreter goes with its store and its bound functions.
        self.kivs[which], self.weights[which] = Kiv(), 1

    @rule(
        which=interpreter,
        program=st.lists(stmts, max_size=4),
        meanwhile=st.sampled_from(["run", "get", "repr", "convert", "replace"]),
    )
    @step
    def overlap(self, which, program, meanwhile):
        """A run on a worker thread waits without the GIL while this thread uses its interpreter."""
        nodes, scale, extra = sequence_bounds(program * 2)
        if nodes > MAX_NODES or scale * self.weights[which] + extra > MAX_WEIGHT:
            return
        started, resume = threading.Event(), threading.Event()

        def pause(x):
            started.set()
            resume.wait(PAUSE_SECONDS)
            return x

        prefix = [
            Statement.fn("pause", pause),
            Statement.let("paused", Expr.call("pause", Expr.literal(0))),
        ]
        kiv = self.kivs[which]
        worker = threading.Thread(target=lambda: self.run_bounded(which, program, prefix))
        worker.start()
        try:
            assert started.wait(PAUSE_SECONDS), "the worker never reached its pause"
            began = time.monotonic()
            if meanwhile == "run":
                self.run_bounded(which, program)
            elif meanwhile == "get":
                self.on(which, lambda: kiv.get("paused"))
            elif meanwhile == "repr":
                self.on(which, repr, kiv)
            elif meanwhile == "convert":
                reenter = self.hook("reenter_interpreter", "HookError", [], None)
                self.on(which, Expr.literal, [1, make_hostile("__index__", reenter)])
            else:
                self.kivs[which], self.weights[which] = Kiv(), 1
            waited = time.monotonic() - began
            assert waited < PAUSE_SECONDS, f"{meanwhile} waited for the paused run"
        finally:
            resume.set()
            worker.join(4 * PAUSE_SECONDS)
        assert not worker.is_alive(), "the paused run never finished"

    @rule(
        which=interpreter,
        program=st.lists(stmts, max_size=5),
        hook=st.sampled_from(VALUE_HOOKS),
        delay=st.floats(0, 0.001),
    )
    @step
    def interrupt(self, which, program, hook, delay):
        """A SIGINT lands somewhere in a run, a conversion, a get or a repr.

        The KeyboardInterrupt may come out of any of them, or out of our own code in between;
        nothing else may change.
        """
        main = threading.main_thread()
        if threading.current_thread() is not main:
            return
        self.raised.add(KeyboardInterrupt)
        kiv = self.kivs[which]
        timer = threading.Timer(delay, signal.pthread_kill, (main.ident, signal.SIGINT))
        # No collection meanwhile: the signal would mostly land in a gc callback, which can
        # only report it as unraisable.
        gc.disable()
        try:
            timer.start()
            # Busy until the signal is sent, so that it lands inside one of these calls.
            while timer.is_alive():
                self.run_bounded(which, program)
                self.on(which, Expr.literal, [1, make_hostile(hook, noop)])
                self.on(which, kiv.get, "a")
                self.on(which, repr, kiv)
            timer.join()
            noop()  # A Python call: the handler of a signal still pending runs here.
        except KeyboardInterrupt:
            timer.join()
        finally:
            gc.enable()
        # An interrupt between a push and its pop may have left an entry behind.
        self.local.running = []

    @rule(
        which=interpreter,
        programs=st.lists(st.lists(stmts, max_size=4), min_size=2, max_size=3),
    )
    @step
    def race(self, which, programs):
        """Threads run programs on one interpreter at once, giving way before every statement."""
        trees = [tree for program in programs for tree in program]
        nodes, scale, extra = any_order_bounds(trees)
        predicted = scale * self.weights[which] + extra
        if nodes > MAX_NODES or predicted > MAX_WEIGHT:
            return
        self.note_weight(which, predicted)

        def give_way(x):
            time.sleep(0)
            return x

        pause = Statement.let("gave_way", Expr.call("give_way", Expr.literal(0)))
        kiv = self.kivs[which]

        def run(program):
            statements = [Statement.fn("give_way", give_way)]
            for tree in program:
                statements += [pause, tree.node]
            self.on(which, kiv.run, statements)

        threads = [threading.Thread(target=run, args=(program,)) for program in programs]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(4 * PAUSE_SECONDS)
        assert not any(thread.is_alive() for thread in threads), "a racing run never finished"

    # --- wrong arguments and hostile objects -------------------------------------------------

    @rule(
        entry=st.sampled_from(ENTRY_POINTS),
        positional=st.lists(junk | exprs | stmts, max_size=4),
        keywords=st.dictionaries(st.sampled_from(KEYWORDS), junk | exprs, max_size=2),
        which=interpreter,
    )
    @step
    def junk_call(self, entry, positional, keywords, which):
        def make(argument):
            return argument.node if isinstance(argument, Tree) else JUNK[argument]()

        kiv = self.kivs[which]
        targets = {
            "run": kiv.run,
            "get": kiv.get,
            "Kiv": Kiv,
            "Expr": Expr,
            "Statement": Statement,
            "Kiv.run": Kiv.run,
            "Kiv.__repr__": Kiv.__repr__,
            "deepcopy": lambda *args, **_: [copy.deepcopy(arg) for arg in args],
        }
        if entry in RUNS:
            # A program from the bundles could outgrow the bounds: only junk goes to a run.
            positional = [p for p in positional if not isinstance(p, Tree)]
        target = targets.get(entry) or getattr(
            Statement if entry in ("let", "if_", "fn") else Expr, entry
        )
        args = [make(p) for p in positional]
        kwargs = {name: make(k) for name, k in keywords.items()}
        self.raised.add(HookError)  # What BadRepr and LoudStr raise, should anything ask them.
        self.on(which, target, *args, **kwargs)
        self.note_weight(which, 2 * RETURN_MAX)

    @rule(
        hook=st.sampled_from(VALUE_HOOKS),
        action=st.sampled_from(ACTIONS),
        error=st.sampled_from(sorted(ERRORS)),
        shape=st.sampled_from(["bare", "list", "nested", "tuple"]),
        which=interpreter,
    )
    @step
    def hostile_value(self, hook, action, error, shape, which):
        # `holders` are the lists a hook may change or empty; when it empties them, they held
        # the last references to everything inside the value but its outermost container.
        holders = []
        twin = make_hostile(hook, self.hook("raise", "HookError", [], None))
        reenter = functools.partial(Expr.literal, [0, twin])
        thing = make_hostile(hook, self.hook(action, error, holders, reenter))
        inner = [1, thing, "x"]
        outer = [inner, [thing, 2.5]]
        holders += [outer, inner]
        value = {"bare": thing, "list": inner, "nested": outer, "tuple": (outer, thing)}[shape]
        # Only the argument of the call and the holders keep the value's parts alive.
        del thing, inner, outer
        made = self.on(which, Expr.literal, value)
        if isinstance(made, Expr):
            kiv = self.kivs[which]
            self.note_weight(which, 4 * RETURN_MAX)
            self.on(which, lambda: kiv.run([Statement.let("hv", made)]))
            self.on(which, lambda: kiv.get("hv"))

    @rule(
        action=st.sampled_from(ACTIONS),
        error=st.sampled_from(sorted(ERRORS)),
        use=st.sampled_from(["get", "ident", "let", "call", "fn"]),
        which=interpreter,
    )
    @step
    def hostile_identifier(self, action, error, use, which):
        reenter = functools.partial(Expr.ident, 5)
        name = make_hostile("__index__", self.hook(action, error, [], reenter))
        kiv = self.kivs[which]
        uses = {
            "get": kiv.get,
            "ident": Expr.ident,
            "let": lambda i: Statement.let(i, Expr.literal(1)),
            "call": lambda i: Expr.call(i, Expr.literal(1)),
            "fn": lambda i: Statement.fn(i, noop),
        }
        made = self.on(which, uses[use], name)
        if isinstance(made, Expr):
            made = Statement.let("hi", made)
        if isinstance(made, Statement):
            self.note_weight(which, 2 * RETURN_MAX)
            self.on(which, lambda: kiv.run([made]))

    @rule(
        place=st.sampled_from(["items", "stmts", "then", "otherwise"]),
        hook=st.sampled_from(["on_len", "on_iter", "on_next"]),
        action=st.sampled_from(ACTIONS),
        error=st.sampled_from(sorted(ERRORS)),
        exprs=st.lists(exprs, max_size=4),
        stmts=st.lists(stmts, max_size=4),
        which=interpreter,
    )
    @step
    def hostile_sequence(self, place, hook, action, error, exprs, stmts, which):
        trees = exprs if place == "items" else stmts
        # A hook may reorder or shorten the items, so bound them in any order.
        nodes, scale, extra = any_order_bounds(trees)
        if place == "items":
            scale, extra = sum_bounds(trees)[1:]
        holders = []
        reenter = functools.partial(Expr.vector, [Expr.literal(1)] * 3)
        misbehave = self.hook(action, error, holders, reenter)
        sequence = Items([tree.node for tree in trees])
        holders.append(sequence.items)
        if hook == "on_len":
            sequence.on_len = lambda: (misbehave(), len(trees))[1]
        elif hook == "on_iter":
            sequence.on_iter = lambda: (misbehave(), iter(list(sequence.items)))[1]
        else:
            sequence.on_next = misbehave
        made = sequence
        if place == "items":
            made = self.on(which, lambda: Statement.let("hs", Expr.vector(sequence)))
        elif place in ("then", "otherwise"):
            branches = (sequence, []) if place == "then" else ([], sequence)
            made = self.on(which, lambda: Statement.if_(Expr.literal(place == "then"), *branches))
        if not isinstance(made, BaseException):
            program = made if place == "stmts" else [made]
            self.run_bounded(which, [Tree(program, nodes + 2, scale, extra)], unpack=True)

    # --- limits ----------------------------------------------------------------------------

    @rule(
        limit=st.tuples(
            st.just("tall"),
            st.sampled_from(["not_", "vector", "equals", "binary_op", "call", "if_"]),
            st.integers(995, 1003),
        )
        | st.tuples(st.just("deep_value"), st.booleans(), st.integers(995, 1005))
        | st.tuples(
            st.just("huge"),
            st.sampled_from(["equals", "vector", "binary_op", "if_"]),
            st.integers(28, 34),
        )
    )
    @step
    def limits(self, limit):
        # One rule for the three, so that their trees of a thousand levels stay a small share.
        name, *arguments = limit
        getattr(self, name)(*arguments)

    def tall(self, kind, height):
        wraps = {
            "not_": Expr.not_,
            "vector": lambda e: Expr.vector([Expr.literal(1), e]),
            "equals": lambda e: Expr.equals(Expr.literal(1), e),
            "binary_op": lambda e: Expr.binary_op(e, "+", Expr.literal(1)),
            "call": lambda e: Expr.call("f", e),
            "if_": lambda s: Statement.if_(Expr.literal(True), [s], []),
        }
        tree = Statement.let("z", Expr.literal(True)) if kind == "if_" else Expr.literal(True)
        for level in range(2 if kind == "if_" else 1, height):
            taller = self.outcome(wraps[kind], tree)
            if isinstance(taller, BaseException):
                assert type(taller) is RecursionError and level >= 1000, (level, taller)
                return
            tree = taller

        def run_it():
            if kind == "if_":
                Kiv().run([tree])
            else:
                # The Let is one level above the tree: this is where a tree of 1000 is refused.
                Kiv().run([Statement.fn("f", noop), Statement.let("t", tree)])

        self.outcome(run_it)

    def deep_value(self, loop, levels):
        value = cyclic() if loop else nested(levels)
        made = self.outcome(lambda: Expr.literal(value))
        if isinstance(made, Expr):
            self.outcome(lambda: Kiv().run([Statement.let("deep", made)]))

    def huge(self, kind, doublings):
        """Trees that share their way to billions of nodes: built, refused, never run."""
        double = {
            "equals": lambda t: Expr.equals(t, t),
            "vector": lambda t: Expr.vector([t, t]),
            "binary_op": lambda t: Expr.binary_op(t, "*", t),
            "if_": lambda s: Statement.if_(Expr.literal(True), [s, s], []),
        }[kind]
        tree = Statement.let("x", Expr.literal(1)) if kind == "if_" else Expr.literal(1)
        for doubling in range(doublings):
            bigger = self.outcome(double, tree)
            if isinstance(bigger, BaseException):
                assert type(bigger) is MemoryError and doubling >= 29, (doubling, bigger)
                return
            tree = bigger
        statement = tree if kind == "if_" else Statement.let("x", tree)
        self.outcome(lambda: Statement.if_(Expr.literal(False), [], [statement] * 3))

    # --- after every step ------------------------------------------------------------------

    @invariant()
    def interpreters_stay_usable(self):
        for which, kiv in enumerate(self.kivs):
            try:
                kiv.run([Statement.let(PROBE, Expr.literal(which))])
                stored = kiv.get(PROBE)
            except BaseException as error:
                raise AssertionError(f"interpreter {which} no longer works") from error
            assert stored == which, stored


def noop(x=None):
    return x


SHORT_RUN = settings(
    max_examples=450,
    stateful_step_count=50,
    deadline=None,
    database=None,
    suppress_health_check=list(HealthCheck),
)


def main():
    global JOURNAL_FD, WATCHDOG
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--hang-seconds", type=float, default=120.0)
    options = parser.parse_args()

    # The module reports every failed Kiv program on stderr. Send that to a log that holds
    # only the running example, next to the journal of its steps; keep the real stderr for
    # faulthandler, which names a crash or a hang. Our own reports go to stdout.
    real_stderr = os.fdopen(os.dup(2), "w", buffering=1)
    log_path = os.path.join(tempfile.gettempdir(), f"tolm-fuzz-{os.getpid()}.log")
    log = os.open(log_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_APPEND, 0o644)
    os.dup2(log, 2)
    os.close(log)
    faulthandler.enable(real_stderr, all_threads=True)
    JOURNAL_FD, WATCHDOG = 2, (options.hang_seconds, real_stderr)
    print(f"journal and C-level stderr of the running example: {log_path}", flush=True)

    long_run = settings(
        SHORT_RUN,
        max_examples=50,
        stateful_step_count=50,
        phases=[Phase.generate, Phase.shrink],
    )
    began = time.monotonic()
    deadline = began + options.seconds
    failures = 0
    try:
        while time.monotonic() < deadline:
            run_state_machine_as_test(ApiFuzz, settings=long_run)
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
