"""Ways a hostile program or caller used to kill or wedge the host process.

Each test runs its scenario in a fresh process: before the mend, the scenario ended in SIGSEGV,
in an exit in the middle of a run, or in an exception silently replaced by a stand-in text.
"""

import textwrap

import pytest
from support import AbortError, lit, run_apart

from tolm import Expr, Kiv, Statement

PRELUDE = """
import gc, resource, sys, threading, time
from tolm import Expr, Kiv, Statement

def abort_error_class():
    try:
        Kiv().get("missing")
    except BaseException as error:
        return type(error)

AbortError = abort_error_class()
"""


def run_scenario(code, timeout=60):
    return run_apart(PRELUDE + textwrap.dedent(code), timeout=timeout)


def run_on_small_thread(kib, body):
    """Runs `body`, the code of a function that appends what it sees to `out`, on a fresh
    thread with a stack of `kib` KiB, in a fresh process; returns the printed `out`."""
    process = run_scenario(
        f"""
        threading.stack_size({kib} * 1024)
        out = []

        def body():
{textwrap.indent(textwrap.dedent(body), " " * 12)}
        thread = threading.Thread(target=body)
        thread.start()
        thread.join()
        print(out)
        """
    )
    return process.stdout.strip()


def test_a_daemon_thread_inside_a_run_lets_the_interpreter_end():
    # CPython ends a daemon thread that wants the GIL back during shutdown by unwinding its stack
    # by force; that unwind crosses the run and must pass through untouched.
    for _ in range(3):
        run_scenario(
            """
            started = threading.Event()

            def napping(x):
                started.set()
                while True:
                    time.sleep(0.0005)

            k = Kiv()
            k.run([Statement.fn("nap", napping)])
            call = [Statement.let("r", Expr.call("nap", Expr.literal(1)))]
            threading.Thread(target=k.run, args=(call,), daemon=True).start()
            started.wait()
            time.sleep(0.01)
            """
        )


def test_a_stack_limit_lowered_after_first_use_is_honoured():
    process = run_scenario(
        """
        k = Kiv()
        k.run([Statement.let("x", Expr.literal(1))])
        soft, hard = resource.getrlimit(resource.RLIMIT_STACK)
        resource.setrlimit(resource.RLIMIT_STACK, (1 << 19, hard))
        sys.setrecursionlimit(1_000_000)

        def again(x):
            return k.run([Statement.let("y", Expr.call("again", Expr.literal(1)))])

        k.run([Statement.fn("again", again)])
        try:
            again(1)
        except BaseException as error:
            print(type(error).__name__, "Nesting too deep" in str(error))
        """
    )
    assert process.stdout.split() == ["AbortError", "True"]


def test_shallow_programs_run_on_a_32_kib_thread():
    # In sanitizer builds too, whose frames and reserve are larger.
    seen = run_on_small_thread(
        32,
        """
        k = Kiv()
        k.run([Statement.let("x", Expr.binary_op(Expr.literal(1), "+", Expr.literal(2)))])
        out.append(k.get("x"))
        out.append(Expr.literal([[1], []]) is not None)
        # CPython 3.13 cannot free a list nested 900 deep on so small a thread (its own
        # crash, with no tolm involved): the deep part is left to the versions that can.
        if sys.version_info < (3, 13):
            try:
                nested = []
                for _ in range(900):
                    nested = [nested]
                Expr.literal(nested)
            except BaseException as error:
                out.append(type(error).__name__)
        """,
    )
    # A constructor's depth failure is a RecursionError, never a Kiv failure.
    assert seen in ("[3, True]", "[3, True, 'RecursionError']")


@pytest.mark.parametrize("reader", ["get", "argument"])
def test_lists_being_filled_are_never_seen_by_the_collector(reader):
    run_scenario(
        f"""
        LENGTH = 37

        def look_at_every_list(phase, info):
            for o in gc.get_objects():
                if type(o) is list and len(o) == LENGTH:
                    for item in o:
                        item.__class__

        value = [[i] for i in range(LENGTH)]
        k = Kiv()
        k.run([Statement.let("v", Expr.literal(value)), Statement.fn("f", lambda x: None)])
        gc.callbacks.append(look_at_every_list)
        gc.set_threshold(1)
        for _ in range(20):
            if {reader!r} == "get":
                assert k.get("v") == value
            else:
                k.run([Statement.let("r", Expr.call("f", Expr.ident("v")))])
        """
    )


def test_sequences_that_reenter_their_constructor_stop_at_the_native_stack():
    process = run_scenario(
        """
        sys.setrecursionlimit(10_000_000)

        class Again:
            def __getitem__(self, index):
                raise IndexError(index)

            def __iter__(self):
                Statement.if_(Expr.literal(True), Again(), [])
                return iter([])

        try:
            Statement.if_(Expr.literal(True), Again(), [])
        except RecursionError as error:
            print("RecursionError")
        """,
        timeout=120,
    )
    assert process.stdout.strip() == "RecursionError"


class Loud:
    """An object whose text cannot be made without raising `error`."""

    def __init__(self, error):
        self.error = error

    def _raise(self):
        raise self.error()

    __str__ = __repr__ = _raise


def raise_error_with_loud_text(_):
    raise ValueError(Loud(raise_error_with_loud_text.error))


class LoudIndex:
    """Refused as an integer with a TypeError whose text raises."""

    def __init__(self, error):
        self.error = error

    def __index__(self):
        raise TypeError(Loud(self.error))


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit, AbortError])
def test_exceptions_raised_while_a_text_is_built_are_not_swallowed(error):
    # Describing a bound function's exception: its repr() raises.
    raise_error_with_loud_text.error = error
    k = Kiv()
    k.run([Statement.fn("f", raise_error_with_loud_text)])
    with pytest.raises(error):
        k.run([Statement.let("r", Expr.call("f", lit(1)))])
    # The refusal text of a conversion: the str() of a variant's TypeError raises.
    with pytest.raises(error):
        Expr.literal(LoudIndex(error))
    # Then everything works as before.
    k.run([Statement.let("x", lit(2))])
    assert k.get("x") == 2


class RaisingIndex:
    """Converting it as an integer raises `error` itself."""

    def __init__(self, error):
        self.error = error

    def __index__(self):
        raise self.error()


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit])
def test_a_ctrl_c_inside_a_conversion_ends_it_as_itself(error):
    # Not folded into the TypeError that lists why each variant refused the object.
    with pytest.raises(error):
        Expr.literal(RaisingIndex(error))
    with pytest.raises(error):
        Expr.ident(RaisingIndex(error))


def test_an_error_whose_text_grows_its_own_cause_chain_still_ends():
    process = run_scenario(
        """
        class Growing(Exception):
            def __str__(self):
                last = self
                while last.__cause__ is not None:
                    last = last.__cause__
                last.__cause__ = Growing()
                return "grows"

        class Index:
            def __index__(self):
                raise Growing()

        try:
            Expr.literal(Index())
        except TypeError as error:
            print("TypeError", str(error).count("caused by Growing: grows") >= 2)
        """,
        timeout=30,
    )
    assert process.stdout.split() == ["TypeError", "True"]


def test_an_excepthook_that_exits_cannot_end_the_process_inside_a_run():
    process = run_scenario(
        """
        def leave(*_):
            raise SystemExit(3)

        sys.excepthook = leave

        def aborting(x):
            Kiv().get("nope")

        k = Kiv()
        k.run([Statement.fn("f", aborting)])
        try:
            k.run([Statement.let("r", Expr.call("f", Expr.literal(1)))])
        except AbortError as error:
            print("AbortError:", error)
        k.run([Statement.let("x", Expr.literal(1))])
        print("still here", k.get("x"))
        """
    )
    assert process.stdout.splitlines() == [
        'AbortError: Value cannot be found: S("nope")',
        "still here 1",
    ]


@pytest.mark.parametrize("kib", [32, 40, 64])
def test_unbounded_recursion_through_a_function_ends_cleanly_on_a_small_thread(kib):
    # Each failure on the way out is described with its traceback, which CPython formats with a
    # parser that needs more stack than a small thread has left at the deepest point.
    seen = run_on_small_thread(
        kib,
        """
        k = Kiv()

        def again(x):
            return k.run([Statement.let("y", Expr.call("again", Expr.literal(1)))])

        k.run([Statement.fn("again", again)])
        try:
            again(1)
        except BaseException as error:
            out.append(type(error).__name__)
        """,
    )
    assert seen in ("['AbortError']", "['RecursionError']")
