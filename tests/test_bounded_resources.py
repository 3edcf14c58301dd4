"""No program exhausts or hangs the host: memory is bounded, sharing never costs exponential
time, and a long run gives way to Ctrl-C. After each, the interpreter runs new programs."""

import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest
from support import AbortError, lit, raises_exactly, run_apart

from tolm import Expr, Kiv, Statement

# The address-space limit that the memory scenarios run under: the limit for values is half of
# it. AddressSanitizer reserves terabytes of address space, so those scenarios cannot run there.
ADDRESS_SPACE = 3 << 30
VALUE_LIMIT = ADDRESS_SPACE // 2
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")
needs_address_limit = pytest.mark.skipif(UNDER_ASAN, reason="an address-space limit breaks ASan")


def memory_limit_text(limit):
    return f"Kiv values would exceed the memory limit of {limit} bytes"


def shared_vector(levels):
    """A program whose `v` holds the same vector twice, `levels` times over."""
    k = Kiv()
    k.run([Statement.let("v", lit([1]))])
    twice = Statement.let("v", Expr.vector([Expr.ident("v"), Expr.ident("v")]))
    k.run([twice] * levels)
    return k


@needs_address_limit
def test_doubling_a_string_stops_at_the_memory_limit_and_keeps_what_was_stored():
    process = run_apart(
        f"""
        import resource
        resource.setrlimit(resource.RLIMIT_AS, ({ADDRESS_SPACE}, resource.RLIM_INFINITY))
        from tolm import Expr, Kiv, Statement

        k = Kiv()
        k.run([Statement.let("s", Expr.literal("ab"))])
        double = [Statement.let("s", Expr.binary_op(Expr.ident("s"), "+", Expr.ident("s")))]
        for _ in range(40):
            try:
                k.run(double)
            except BaseException as error:
                print(type(error).__name__, error)
                break
        print(len(k.get("s")))
        k.run([Statement.let("x", Expr.literal(1))])
        print(k.get("x"), resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024)
        """,
        timeout=120,
    )
    failure, length, after = process.stdout.splitlines()
    assert failure == f"AbortError {memory_limit_text(VALUE_LIMIT)}"
    assert int(length) > VALUE_LIMIT // 8  # the last doubling that fit is still there
    x, peak = after.split()
    assert x == "1"
    assert int(peak) < VALUE_LIMIT


def test_shared_vectors_compare_in_linear_time():
    k = shared_vector(40)
    k.run([Statement.let("same", Expr.equals(Expr.ident("v"), Expr.ident("v")))])
    assert k.get("same") is True
    # Equal contents in distinct objects, shared the same way.
    k.run([Statement.let("w", lit([1]))])
    k.run([Statement.let("w", Expr.vector([Expr.ident("w"), Expr.ident("w")]))] * 40)
    k.run([Statement.let("same", Expr.equals(Expr.ident("v"), Expr.ident("w")))])
    assert k.get("same") is True


def test_equality_still_compares_shared_contents():
    # Sharing is no shortcut: NaN is unequal to itself, and a function cannot be compared.
    k = Kiv()
    k.run([Statement.let("n", lit([float("nan")])), Statement.fn("f", lambda x: x)])
    for name in ("n", "f"):
        k.run([Statement.let("p", Expr.vector([Expr.ident(name), Expr.ident(name)]))])
        k.run([Statement.let("p", Expr.vector([Expr.ident("p"), Expr.ident("p")]))] * 3)
    k.run([Statement.let("v", Expr.vector([Expr.ident("n"), Expr.ident("n")]))])
    k.run([Statement.let("same", Expr.equals(Expr.ident("v"), Expr.ident("v")))])
    assert k.get("same") is False
    with pytest.raises(AbortError, match="Cannot perform PartialEq for Value::Fn"):
        k.run([Statement.let("same", Expr.equals(Expr.ident("p"), Expr.ident("p")))])


def test_values_too_large_to_unfold_are_refused_before_any_work():
    k = shared_vector(40)
    limit_text = None
    with pytest.raises(MemoryError) as caught:
        k.get("v")
    limit_text = str(caught.value)
    assert limit_text.startswith("Kiv values would exceed the memory limit of ")
    raises_exactly(MemoryError, limit_text, lambda: repr(k))
    # Inside a run, handing it to a Python function fails the run with the same text.
    k.run([Statement.fn("f", lambda x: 1 / 0)])
    with pytest.raises(AbortError) as caught:
        k.run([Statement.let("r", Expr.call("f", Expr.ident("v")))])
    assert str(caught.value) == limit_text
    # The interpreter goes on: smaller values still read back.
    k.run([Statement.let("small", lit([1, 2]))])
    assert k.get("small") == [1, 2]


@pytest.mark.parametrize("container", [list, tuple])
def test_python_sequences_shared_many_times_convert_once(container):
    shared = container([1, "a"])
    for _ in range(40):
        shared = container([shared, shared])
    k = Kiv()
    k.run([Statement.let("v", Expr.literal(shared))])
    k.run([Statement.let("same", Expr.equals(Expr.ident("v"), Expr.ident("v")))])
    assert k.get("same") is True


def test_a_shared_list_changed_by_user_code_mid_conversion_converts_as_it_is_then():
    shared = [1]

    class Appending(list):
        def __iter__(self):
            shared.append(2)
            return super().__iter__()

    k = Kiv()
    k.run([Statement.let("v", Expr.literal([shared, Appending([0]), shared]))])
    assert k.get("v") == [[1], [0], [1, 2]]


def test_a_long_run_gives_way_to_ctrl_c_and_keeps_what_it_stored():
    code = textwrap.dedent(
        """
        import sys
        from tolm import Expr, Kiv, Statement

        # 2**31 nodes unfolded: a minute of work, just within what a tree may unfold to.
        e = Expr.literal(True)
        for _ in range(30):
            e = Expr.equals(e, e)
        k = Kiv()
        program = [Statement.let("before", Expr.literal(1)), Statement.let("after", e)]
        print("running", flush=True)
        try:
            k.run(program)
        except KeyboardInterrupt:
            print("KeyboardInterrupt")
        print(k.get("before"))
        k.run([Statement.let("x", Expr.literal(2))])
        print(k.get("x"))
        """
    )
    process = subprocess.Popen(
        [sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
    )
    assert process.stdout.readline() == "running\n"
    time.sleep(0.5)
    interrupted = time.monotonic()
    process.send_signal(signal.SIGINT)
    out, err = process.communicate(timeout=60)
    took = time.monotonic() - interrupted
    assert process.returncode == 0, err
    assert out.splitlines() == ["KeyboardInterrupt", "1", "2"]
    assert took < 10, took


def test_vectors_of_one_shared_vector_compare_in_time_linear_in_distinct_pairs():
    # [p] * n against [q] * n, where p and q are distinct, equal vectors of n numbers: the pair
    # (p, q) is met n times and must be compared once, not n times (n**2 steps, hours at a
    # million). A fresh process, so that a regression ends in a timeout rather than a hung suite.
    process = run_apart(
        """
        import time
        from tolm import Expr, Kiv, Statement

        n = 1_000_000
        k = Kiv()
        k.run([Statement.let("a", Expr.literal([[0] * n] * n)),
               Statement.let("b", Expr.literal([[0] * n] * n))])
        started = time.monotonic()
        k.run([Statement.let("same", Expr.equals(Expr.ident("a"), Expr.ident("b")))])
        print(k.get("same"), time.monotonic() - started)
        """,
        timeout=120,
    )
    same, _seconds = process.stdout.split()
    assert same == "True"


# Operations that are one step of a run or no run at all, yet long: each takes the better part of
# a second here. Each child measures one pass first, so that the time Ctrl-C takes to end the
# next is judged against the length of the operation on the same machine.
LONG_OPERATIONS = {
    "equals": (
        """
        p = q = 500
        k.run([Statement.let("l", Expr.literal([[[0] * 1000] * q for _ in range(p)])),
               Statement.let("r", Expr.literal([[[0] * 1000 for _ in range(q)]] * p))])
        equals = [Statement.let("e", Expr.equals(Expr.ident("l"), Expr.ident("r")))]
        """,
        "k.run(equals)",
    ),
    "get": ('k.run([Statement.let("v", Expr.literal([[0] * 1000] * 20_000))])', 'k.get("v")'),
    "repr": ('k.run([Statement.let("s", Expr.literal("\\x01" * 5_000_000))])', "repr(k)"),
}


@pytest.mark.parametrize("setup, operation", LONG_OPERATIONS.values(), ids=LONG_OPERATIONS)
def test_long_walks_give_way_to_ctrl_c(setup, operation):
    code = textwrap.dedent(
        """
        import time
        from tolm import Expr, Kiv, Statement

        k = Kiv()
        {setup}
        started = time.monotonic()
        {operation}
        print(time.monotonic() - started, flush=True)
        print("running", flush=True)
        try:
            for _ in range(100):
                {operation}
        except KeyboardInterrupt:
            print(time.monotonic())
        k.run([Statement.let("x", Expr.literal(2))])
        print(k.get("x"))
        """
    ).format(setup=textwrap.dedent(setup).strip(), operation=operation)
    process = subprocess.Popen(
        [sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
    )
    one_pass = float(process.stdout.readline())
    assert process.stdout.readline() == "running\n"
    time.sleep(one_pass / 10)
    interrupted = time.monotonic()
    process.send_signal(signal.SIGINT)
    out, err = process.communicate(timeout=300)
    assert process.returncode == 0, err
    ended, x = out.splitlines()
    assert x == "2"
    # Uninterruptible, the pass under way would finish first: nine tenths of a pass. Interruptible,
    # it ends within a few milliseconds; the wide margin is for a busy machine, where a child can
    # wait a tenth of a second to be scheduled.
    assert float(ended) - interrupted < one_pass / 2, (float(ended) - interrupted, one_pass)


@needs_address_limit
def test_values_freed_by_short_threads_leave_no_phantom_memory():
    # Each short thread frees a 60 kB value made on the main thread: less than a thread's
    # running count folds into the process total by itself, so the thread must fold it in when
    # it ends. Otherwise the total keeps every one of them, and once they add up to most of the
    # limit a small value fails with nothing alive.
    process = run_apart(
        """
        import resource, threading
        resource.setrlimit(resource.RLIMIT_AS, (1 << 30, resource.RLIM_INFINITY))
        from tolm import Expr, Kiv, Statement

        k = Kiv()
        half = Expr.literal("x" * 30_000)
        make = [Statement.let("s", Expr.binary_op(half, "+", half))]  # a new 60 kB value each time
        drop = [Statement.let("s", Expr.literal(1))]
        for _ in range(10_000):  # 600 MB freed, past the limit of 512 MiB
            k.run(make)
            thread = threading.Thread(target=k.run, args=(drop,))
            thread.start()
            thread.join()
        k.run([Statement.let("big", Expr.literal("y" * (64 << 20)))])
        print(len(k.get("big")))
        """,
        timeout=120,
    )
    assert process.stdout.split() == [str(64 << 20)]


@needs_address_limit
@pytest.mark.parametrize(
    "setup, read",
    [
        # 320 MB of values, which render to six times as much: every byte is escaped.
        (
            """
            k.run([Statement.let("s", Expr.literal("\\x01" * 10_000_000))])
            k.run([Statement.let("v", Expr.vector([Expr.ident("s")] * 32))])
            """,
            "repr(k)",
        ),
        # 330 MB of values; as Python objects, four bytes a character, as one character needs.
        (
            """
            k.run([Statement.let("s", Expr.literal("\\U0001F600" + "a" * 1000))])
            thousand = Expr.vector([Expr.ident("s")] * 1000)
            k.run([Statement.let("v", Expr.vector([thousand] * 300))])
            """,
            'k.get("v")',
        ),
    ],
    ids=["repr", "get"],
)
def test_reading_out_checks_the_memory_it_will_really_need(setup, read):
    process = run_apart(
        f"""
        import resource
        resource.setrlimit(resource.RLIMIT_AS, ({2 << 30}, resource.RLIM_INFINITY))
        from tolm import Expr, Kiv, Statement

        k = Kiv()
{textwrap.indent(textwrap.dedent(setup), " " * 8)}
        try:
            {read}
        except BaseException as error:
            print(type(error).__name__, error)
        k.run([Statement.let("v", Expr.literal(1))])
        print(k.get("v"))
        """,
        timeout=120,
    )
    failure, after = process.stdout.splitlines()
    assert failure == f"MemoryError {memory_limit_text(1 << 30)}"
    assert after == "1"
