"""Deep and huge structures: trees, values and nested calls far past any sensible program must end
in a clean Python exception, never in a crash. Every case runs in a fresh interpreter so that a
crash or a hang fails its test instead of taking the whole session down."""

import json
import sys
import textwrap

from support import GIL_CALL_FAILED, run_apart

PRELUDE = """
import json, sys, threading
from tolm import Expr, Kiv, Statement

def lit(value):
    return Expr.literal(value)

def outcome(call):
    try:
        result = call()
    except BaseException as error:
        return [type(error).__name__, str(error)]
    return ["ok", result]

def nested(levels):
    # 1 inside `levels` lists.
    value = 1
    for _ in range(levels):
        value = [value]
    return value

def cyclic_list():
    cyclic = [1]
    cyclic.append(cyclic)
    return cyclic

def nested_depth(value):
    # Walks iteratively: comparing deep lists with == would hit Python's own recursion limit.
    depth = 0
    while isinstance(value, list):
        assert len(value) == 1, value
        value, depth = value[0], depth + 1
    return depth, value

def report(**results):
    print(json.dumps(results))
"""

TOO_TALL = "Kiv syntax tree would nest deeper than 1000 levels"
TOO_LARGE = "Kiv syntax tree would unfold to more than 2**32 nodes"
VALUE_TOO_DEEP = "Python value nested deeper than 1000 levels cannot become a Kiv value"
VECTOR_TOO_DEEP = "Vector value would nest deeper than the limit of 1000 levels"


def run_script(code, setup="", timeout=120):
    process = run_apart(PRELUDE + setup + textwrap.dedent(code), timeout)
    return json.loads(process.stdout.splitlines()[-1]), process.stderr


def test_constructors_refuse_trees_taller_than_the_limit():
    results, stderr = run_script(
        """
        def first_refusal(wrap, tree, height=1):
            # Height of the first tree refused, the refusal, and the tallest tree built.
            while height < 5000:
                try:
                    taller = wrap(tree)
                except BaseException as error:
                    return [height + 1, type(error).__name__, str(error)], tree
                tree, height = taller, height + 1
            return [None], tree

        wraps = {
            "not": lambda e: Expr.not_(e),
            "vector": lambda e: Expr.vector([lit(1), e, lit(2)]),
            "equals": lambda e: Expr.equals(lit(1), e),
            "greater": lambda e: Expr.greater_than(e, lit(1)),
            "binary": lambda e: Expr.binary_op(e, "+", lit(1)),
            "call": lambda e: Expr.call("f", e),
        }
        refusals = {}
        for name, wrap in wraps.items():
            refusals[name], tallest = first_refusal(wrap, lit(True))

        # A statement is one level above its expression.
        refusals["let"] = outcome(lambda: Statement.let("x", tallest) and None)
        tall_not = lit(True)
        for _ in range(998):
            tall_not = Expr.not_(tall_not)
        k = Kiv()
        k.run([Statement.let("x", tall_not)])

        # A Let of a literal is two levels tall.
        then, tallest_if = first_refusal(
            lambda s: Statement.if_(lit(True), [s], []), Statement.let("z", lit(True)), 2
        )
        otherwise, _ = first_refusal(
            lambda s: Statement.if_(lit(False), [], [s]), Statement.let("z", lit(True)), 2
        )
        k.run([tallest_if])
        report(refusals=refusals, then=then, otherwise=otherwise, x=k.get("x"), z=k.get("z"))
        """
    )
    refusal = [1001, "RecursionError", TOO_TALL]
    assert results["refusals"] == {
        "not": refusal,
        "vector": refusal,
        "equals": refusal,
        "greater": refusal,
        "binary": refusal,
        "call": refusal,
        "let": ["RecursionError", TOO_TALL],
    }
    assert results["then"] == results["otherwise"] == refusal
    # The tallest trees that were built run: 998 inversions of True, and 999 nested branches.
    assert (results["x"], results["z"]) == (True, True)
    # Refusals are ordinary Python errors, not aborted runs with a failure report.
    assert TOO_TALL not in stderr


def test_constructors_refuse_trees_that_unfold_past_two_to_the_32_nodes():
    results, _ = run_script(
        """
        tree, doublings = lit(1), 0
        while doublings < 40:
            try:
                tree = Expr.equals(tree, tree)
            except BaseException as error:
                refusal = [doublings + 1, type(error).__name__, str(error)]
                break
            doublings += 1
        # `tree` now unfolds to 2**32 - 1 nodes: one more node is allowed, two are not.
        report(
            refusal=refusal,
            one_more=outcome(lambda: Expr.not_(tree) and None),
            two_more=outcome(lambda: Expr.not_(Expr.not_(tree)) and None),
            statement=outcome(lambda: Statement.let("x", Expr.not_(tree)) and None),
            branches=outcome(
                lambda: Statement.if_(lit(True), [Statement.let("x", tree)] * 2, []) and None
            ),
            vector=outcome(lambda: Expr.vector([tree, lit(1)]) and None),
        )
        """
    )
    too_large = ["MemoryError", TOO_LARGE]
    assert results == {
        "refusal": [32, *too_large],
        "one_more": ["ok", None],
        "two_more": too_large,
        "statement": too_large,
        "branches": too_large,
        "vector": too_large,
    }


def test_deep_and_cyclic_python_values_raise_recursion_error():
    results, _ = run_script(
        """
        deep = nested(5000)
        cyclic = cyclic_list()
        through_tuple = [1]
        through_tuple.append((through_tuple,))

        results = dict(
            deep=outcome(lambda: lit(deep) and None),
            cyclic=outcome(lambda: lit(cyclic) and None),
            through_tuple=outcome(lambda: lit(through_tuple) and None),
        )

        # With Python's own limit out of the way, the bound of the module is exact.
        sys.setrecursionlimit(100_000)
        tallest = nested(999)
        k = Kiv()
        k.run([Statement.let("v", lit(tallest))])
        results["tallest"] = nested_depth(k.get("v"))
        results["taller"] = outcome(lambda: lit([tallest]) and None)
        results["cyclic_raised_limit"] = outcome(lambda: lit(cyclic) and None)
        report(**results)
        """
    )
    assert results.pop("deep")[0] == "RecursionError"
    assert results.pop("cyclic")[0] == "RecursionError"
    assert results.pop("through_tuple")[0] == "RecursionError"
    assert results == {
        "tallest": [999, 1],
        "taller": ["RecursionError", VALUE_TOO_DEEP],
        "cyclic_raised_limit": ["RecursionError", VALUE_TOO_DEEP],
    }


def test_a_function_returning_a_value_too_deep_to_take_aborts_the_run():
    # Like any result that cannot become a value, it ends the run with AbortError; the
    # RecursionError of the conversion is only described in the message.
    results, _ = run_script(
        """
        deep = nested(5000)
        cyclic = cyclic_list()

        def returns(value, limit):
            sys.setrecursionlimit(limit)
            k = Kiv()
            k.run([Statement.fn("f", lambda x: value), Statement.let("r", Expr.call("f", lit(0)))])

        report(**{
            f"{name}-{limit}": outcome(lambda: returns(value, limit))
            for name, value in (("deep", deep), ("cyclic", cyclic))
            for limit in (1000, 100_000)
        })
        """
    )
    assert len(results) == 4
    for name, (kind, message) in results.items():
        assert kind == "AbortError", (name, kind, message)
        assert message.startswith(GIL_CALL_FAILED), name
        assert "<class 'RecursionError'>" in message, name


def test_vectors_built_at_run_time_stop_at_the_limit():
    results, _ = run_script(
        """
        sys.setrecursionlimit(100_000)
        k = Kiv()
        k.run([Statement.let("x", lit(None))])
        wrap = Statement.let("x", Expr.vector([Expr.ident("x")]))
        runs = 0
        while runs < 1100:
            try:
                k.run([wrap])
            except BaseException as error:
                failure = [runs + 1, type(error).__name__, str(error)]
                break
            runs += 1
        k.run([
            Statement.fn("identity", lambda x: x),
            Statement.let("same", Expr.equals(Expr.ident("x"), Expr.ident("x"))),
            Statement.let("back", Expr.call("identity", Expr.ident("x"))),
        ])
        text = repr(k)
        report(
            failure=failure,
            kept=nested_depth(k.get("x")),
            back=nested_depth(k.get("back")),
            same=k.get("same"),
            rendered=text.count("Vector(["),
        )
        """
    )
    assert results == {
        # None is one level, each vector around it one more.
        "failure": [1000, "AbortError", VECTOR_TOO_DEEP],
        "kept": [999, None],
        "back": [999, None],
        "same": True,
        "rendered": 2 * 999,
    }


RECURSION = """
k = Kiv()
depth = [0]

def recurse(n):
    depth[0] = max(depth[0], n)
    k.run([Statement.let("r", Expr.call("recurse", lit(n + 1)))])
    return n

k.run([Statement.fn("recurse", recurse)])

def recursion():
    k.run([Statement.let("r", Expr.call("recurse", lit(0)))])
"""


def test_a_function_running_programs_that_call_it_ends_cleanly():
    results, _ = run_script(
        setup=RECURSION,
        code="""
        default_limit = outcome(recursion)[0]
        # With Python's own limit out of the way only the native stack stops the recursion.
        sys.setrecursionlimit(10**7)
        raised_limit = outcome(recursion)[0]
        k.run([Statement.let("after", lit(1))])
        report(default=default_limit, raised=raised_limit, depth=depth[0], after=k.get("after"))
        """,
    )
    assert results["default"] == results["raised"] == "AbortError"
    # CPython 3.12 and later also bound C-level recursion themselves, at a depth that
    # sys.setrecursionlimit does not raise: there the recursion ends sooner, as cleanly.
    assert results["depth"] > (1000 if sys.version_info < (3, 12) else 500)
    assert results["after"] == 1


def test_deep_work_on_threads_with_small_stacks_ends_cleanly():
    results, _ = run_script(
        setup=RECURSION,
        code="""
        sys.setrecursionlimit(10**7)

        def deep_work():
            k = Kiv()
            tree = lit(True)
            for _ in range(998):
                tree = Expr.not_(tree)
            statement = Statement.let("z", lit(1))
            for _ in range(998):
                statement = Statement.if_(lit(True), [statement], [])
            value = nested(999)
            cyclic = cyclic_list()
            steps = {
                "recursion": recursion,
                "tree": lambda: k.run([Statement.let("t", tree)]),
                "branches": lambda: k.run([statement]),
                "literal": lambda: k.run([Statement.let("v", lit(value))]),
                "cyclic": lambda: lit(cyclic),
                "get": lambda: k.get("v"),
                "grow": lambda: k.run(
                    [Statement.let("v", Expr.vector([Expr.ident("v")]))] * 5
                ),
                "equals": lambda: k.run(
                    [Statement.let("e", Expr.equals(Expr.ident("v"), Expr.ident("v")))]
                ),
                "repr": lambda: repr(k),
                "release": lambda: k.run([Statement.let("v", lit(0))]),
            }
            return {name: outcome(step)[0] for name, step in steps.items()}

        results = {}
        for size in (256 * 1024, 64 * 1024):
            threading.stack_size(size)
            thread = threading.Thread(target=lambda: results.update({str(size): deep_work()}))
            thread.start()
            thread.join()
            # Everything dropped on the thread; the tallest trees are released here too.
        report(**results)
        """,
    )
    assert set(results) == {str(256 * 1024), str(64 * 1024)}
    for outcomes in results.values():
        assert outcomes["recursion"] == "AbortError"
        for name, result in outcomes.items():
            assert result in ("ok", "AbortError", "RecursionError"), (name, result)
