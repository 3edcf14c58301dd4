"""The interpreter ends cleanly while a daemon thread is inside tolm or kivkit's engine.

CPython ends a daemon thread that wants the GIL back during shutdown by unwinding its stack by
force. Each scenario starts an operation of either module on a daemon thread that reaches Python
code which naps for ever (a `__del__` run because the module let go of a value, or a hook that
it calls while it converts a value), or that is inside a batch of rows run with the GIL let go.
Once the thread is there, the main thread ends. The process must then exit as plain CPython
does with the same code: status 0 and nothing on stderr. These scenarios used to end in SIGABRT
(the `__del__` ones, every time) or in SIGSEGV (the conversion ones, now and then), so each one
runs several times, each time in a fresh process.
"""

import subprocess
import sys

import pytest

PRELUDE = """
import threading, time
from tolm import Expr, Kiv, Statement
import kivkit as kk

inside = threading.Event()


def nap(*_):
    inside.set()
    while True:
        time.sleep(0.0005)


class Sleepy:
    __del__ = nap


class SleepyInt(int):
    __del__ = nap


class SleepyList(list):
    __del__ = nap


def closure_holding_sleepy():
    held = Sleepy()
    return lambda x: held


def default_holding_sleepy():
    def function(x, held=Sleepy()):
        return x

    return function


def attribute_holding_sleepy():
    def function(x):
        return x

    function.held = Sleepy()
    return function


def kiv_holding_sleepy():
    k = Kiv()
    k.run([Statement.fn("f", closure_holding_sleepy())])
    return k


class NapInGetitem:
    # No __iter__: iteration goes through __getitem__. Gives `first`, then naps.
    def __init__(self, first):
        self.first = first

    def __len__(self):
        return 2

    def __getitem__(self, index):
        if index:
            nap()
        return self.first


class NapInGenerator(NapInGetitem):
    def __iter__(self):
        yield self.first
        nap()


class NapInNext(NapInGetitem):
    def __iter__(self):
        return NextThenNap(self.first)


class NextThenNap:
    def __init__(self, first):
        self.left = [first]

    def __next__(self):
        if self.left:
            return self.left.pop()
        del self  # while it naps, only the code iterating holds the iterator
        nap()


# Hooks of a value only tolm holds: a bound function returned it.
class NapInLen(NapInGetitem):
    def __len__(self):
        del self
        nap()


class NapInIndex:
    def __index__(self):
        del self
        nap()


class NapInFloat:
    def __float__(self):
        del self
        nap()
"""

EPILOGUE = """
threading.Thread(target=work, daemon=True).start()
assert inside.wait(20), "the thread never reached the nap"
"""


def script(work):
    return PRELUDE + work + EPILOGUE


def run_script(work, timeout=30):
    return subprocess.run(
        [sys.executable, "-c", script(work)],
        check=False,
        capture_output=True,
        text=True,
        timeout=timeout,
    )


def assert_exits_cleanly(work, runs):
    for run in range(1, runs + 1):
        process = run_script(work)
        assert (process.returncode, process.stderr) == (0, ""), f"run {run} of {runs}"


# A function replaced under the same name: the last reference to the old one goes.
REPLACED = """
k = Kiv()
k.run([Statement.fn("f", {factory}())])


def work():
    k.run([Statement.fn("f", lambda x: x)])
"""

# The value a bound function returned, which tolm converts (or fails to) and then drops.
RESULT = """
k = Kiv()
k.run([Statement.fn("f", lambda x: {result})])


def work():
    k.run([Statement.let("r", Expr.call("f", Expr.literal(1)))])
"""

# The last reference to a tolm object that holds a function holding a Sleepy goes.
HANDED_OVER = """
handed = [{made}]


def work():
    item = handed.pop()
    del item
"""

FN_HOLDING_SLEEPY = 'Statement.fn("f", closure_holding_sleepy())'

DROPS = {
    "replaced-fn-closure": REPLACED.format(factory="closure_holding_sleepy"),
    "replaced-fn-default": REPLACED.format(factory="default_holding_sleepy"),
    "replaced-fn-attribute": REPLACED.format(factory="attribute_holding_sleepy"),
    "result-int-subclass": RESULT.format(result="SleepyInt(5)"),
    "result-list-subclass": RESULT.format(result="SleepyList([1, 2])"),
    "result-unconvertible-object": RESULT.format(result="Sleepy()"),
    "result-unconvertible-list-subclass": RESULT.format(result="SleepyList([{}])"),
    "last-kiv": HANDED_OVER.format(made="kiv_holding_sleepy()"),
    "last-statement-fn": HANDED_OVER.format(made=FN_HOLDING_SLEEPY),
    "last-if-holding-fn": HANDED_OVER.format(
        made=f"Statement.if_(Expr.literal(True), [{FN_HOLDING_SLEEPY}], [])"
    ),
}

# Each conversion is given a sequence made by `{hook}` whose first item it takes.
OPERATIONS = {
    "literal": "Expr.literal({hook}(1))",
    "vector": "Expr.vector({hook}(Expr.literal(1)))",
    "if_": 'Statement.if_(Expr.literal(True), {hook}(Statement.let("x", Expr.literal(1))), [])',
    "run": 'Kiv().run({hook}(Statement.let("x", Expr.literal(1))))',
}
SEQUENCE_HOOKS = ("NapInGetitem", "NapInGenerator", "NapInNext")

CONVERSIONS = {
    **{
        f"{operation}-{hook}": f"def work():\n    {text.format(hook=hook)}\n"
        for operation, text in OPERATIONS.items()
        for hook in SEQUENCE_HOOKS
    },
    **{
        f"call-result-{hook}": RESULT.format(result=f"{hook}(1)")
        for hook in (*SEQUENCE_HOOKS, "NapInLen")
    },
    "call-result-NapInIndex": RESULT.format(result="NapInIndex()"),
    "call-result-NapInFloat": RESULT.format(result="NapInFloat()"),
}


# The same for kivkit's engine: a compiled program dropped, a host function's result, a batch.
ENGINE_CALL = 'kk.Program([kk.Let("r", kk.Call("f", kk.Literal(1)))])'
ENGINE_RESULT = (
    "compiled = "
    + ENGINE_CALL
    + """.compile({{"f": lambda x: {result}}})


def work():
    compiled.{evaluate}
"""
)
EVALUATIONS = {"evaluate": "evaluate({})", "columns": "evaluate_columns({}, rows=3)"}

ENGINE_DROPS = {
    "last-compiled-closure": HANDED_OVER.format(
        made=f'{ENGINE_CALL}.compile({{"f": closure_holding_sleepy()}})'
    ),
    "last-compiled-default": HANDED_OVER.format(
        made=f'{ENGINE_CALL}.compile({{"f": default_holding_sleepy()}})'
    ),
    **{
        f"{evaluation}-result-{result}": ENGINE_RESULT.format(result=result, evaluate=call)
        for evaluation, call in EVALUATIONS.items()
        for result in ("SleepyInt(5)", "SleepyList([1, 2])", "Sleepy()")
    },
}

ENGINE_CONVERSIONS = {
    **{
        f"input-{hook}": f"""
compiled = kk.Program([kk.Let("r", kk.Var("x"))]).compile()


def work():
    compiled.evaluate({{"x": {hook}(1)}})
"""
        for hook in (*SEQUENCE_HOOKS, "NapInLen")
    },
    **{
        f"{evaluation}-result-{hook}": ENGINE_RESULT.format(result=made, evaluate=call)
        for evaluation, call in EVALUATIONS.items()
        for hook, made in (
            *((hook, f"{hook}(1)") for hook in SEQUENCE_HOOKS),
            ("NapInIndex", "NapInIndex()"),
            ("NapInFloat", "NapInFloat()"),
        )
    },
}

# A batch that lets the GIL go, run again and again: the thread is inside one, or between two,
# when the interpreter ends.
ENGINE_BATCH = """
import numpy as np

compiled = kk.Program([kk.Let("r", kk.BinaryOp(kk.Var("x"), "*", kk.Literal(3)))]).compile()
xs = np.arange(1 << 20, dtype=np.int64)


def work():
    inside.set()
    while True:
        compiled.evaluate_columns({"x": xs}, threads=2)
"""


@pytest.mark.parametrize("work", DROPS.values(), ids=DROPS.keys())
def test_a_value_dropped_by_tolm_whose___del___naps(work):
    # These ended in std::terminate on every run.
    assert_exits_cleanly(work, runs=5)


@pytest.mark.parametrize("work", CONVERSIONS.values(), ids=CONVERSIONS.keys())
def test_a_hook_that_naps_while_tolm_converts_a_value(work):
    # Some of these ended in SIGSEGV in only a third of the runs.
    assert_exits_cleanly(work, runs=10)


@pytest.mark.parametrize("work", ENGINE_DROPS.values(), ids=ENGINE_DROPS.keys())
def test_a_value_dropped_by_the_engine_whose___del___naps(work):
    # A compiled program dropped this way ended in std::terminate on every run.
    assert_exits_cleanly(work, runs=5)


@pytest.mark.parametrize("work", ENGINE_CONVERSIONS.values(), ids=ENGINE_CONVERSIONS.keys())
def test_a_hook_that_naps_while_the_engine_converts_a_value(work):
    assert_exits_cleanly(work, runs=5)


def test_a_batch_that_let_the_gil_go_when_the_interpreter_ends():
    # The thread takes the GIL back at the end of a batch: that ended in std::terminate in most
    # runs, when the GIL was taken back from a destructor.
    assert_exits_cleanly(ENGINE_BATCH, runs=10)
