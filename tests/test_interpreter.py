"""The interpreter class Kiv: running statement lists, reading variables back, its
representation, what running programs compute, and re-entrant and threaded use."""

import pytest
from support import AbortError, assert_same, evaluate, lit, run_apart

from tolm import Expr, Kiv, Statement

INT_MAX = 2**63 - 1
INT_MIN = -(2**63)
NAN = float("nan")
INF = float("inf")


def let(name, expr):
    return Statement.let(name, expr)


def ident(name):
    return Expr.ident(name)


def add(a, b):
    return Expr.binary_op(a, "+", b)


def aborts(message, call):
    with pytest.raises(BaseException) as caught:
        call()
    assert type(caught.value) is AbortError, caught.value
    assert caught.value.args == (message,)


def not_found(name):
    return f"Value cannot be found: {name}"


# --- the object and its representation ----------------------------------------------------


def test_representation_shows_the_store():
    k = Kiv()
    assert repr(k) == "Machine { vars: {} }"
    k.run([let("x", lit(1))])
    assert repr(k) == 'Machine { vars: {S("x"): Number(Int(1))} }'
    assert str(k) == repr(k)


def test_representation_lists_every_variable_once():
    k = Kiv()
    k.run([let("a", lit(1)), let(7, lit("s")), let("a", lit(None)), let("v", lit([True]))])
    text = repr(k)
    assert text.startswith("Machine { vars: {") and text.endswith("} }")
    entries = text[len("Machine { vars: {") : -len("} }")].split(", ")
    assert sorted(entries) == sorted(
        ['S("a"): Null', 'U(7): String("s")', 'S("v"): Vector([Boolean(true)])']
    )


@pytest.mark.parametrize("empty", [[], ()], ids=["list", "tuple"])
def test_running_nothing_returns_none_and_changes_nothing(empty):
    k = Kiv()
    assert k.run(empty) is None
    assert k.run(stmts=empty) is None
    assert repr(k) == "Machine { vars: {} }"


def test_run_refuses_a_single_statement():
    k = Kiv()
    with pytest.raises(TypeError) as caught:
        k.run(let("x", lit(1)))
    assert (
        str(caught.value)
        == "argument 'stmts': 'Statement' object cannot be converted to 'Sequence'"
    )


def test_run_converts_every_item_before_executing_any():
    k = Kiv()
    with pytest.raises(TypeError) as caught:
        k.run([let("x", lit(1)), 5])
    assert str(caught.value) == "argument 'stmts': 'int' object cannot be converted to 'Statement'"
    aborts(not_found('S("x")'), lambda: k.get("x"))


def test_the_same_statement_twice_runs_twice():
    k = Kiv()
    step = let("x", add(ident("x"), lit(1)))
    k.run([let("x", lit(0)), step, step])
    k.run([step])
    assert k.get("x") == 3


def test_variables_persist_across_runs_and_take_any_variant():
    k = Kiv()
    k.run([let("x", lit(1))])
    k.run([let("y", ident("x"))])
    assert k.get("y") == 1
    k.run([let("x", lit("now a string"))])
    assert k.get("x") == "now a string"
    assert k.get(ident="y") == 1


# Each name is looked up while only its spelling under the other kind of identifier is stored.
@pytest.mark.parametrize(
    ("name", "rendering", "stored"),
    [
        ("z", 'S("z")', "Z"),
        (3, "U(3)", "3"),
        ("3", 'S("3")', 3),
        ("", 'S("")', 0),
        ('a"b', 'S("a\\"b")', "a'b"),
        ("line\nbreak", 'S("line\\nbreak")', "line break"),
        (True, "U(1)", "1"),
        (2**64 - 1, "U(18446744073709551615)", str(2**64 - 1)),
    ],
)
def test_get_of_an_unknown_name_aborts_with_its_rendering(name, rendering, stored):
    k = Kiv()
    k.run([let(stored, lit(0))])
    aborts(not_found(rendering), lambda: k.get(name))


def test_a_failure_keeps_earlier_effects_and_skips_the_rest():
    k = Kiv()
    program = [
        let("first", lit(1)),
        Statement.if_(
            lit(True),
            [let("inside", lit(2)), let("bad", ident("undefined")), let("skipped", lit(3))],
            [],
        ),
        let("third", lit(4)),
    ]
    aborts(not_found('S("undefined")'), lambda: k.run(program))
    assert (k.get("first"), k.get("inside")) == (1, 2)
    for name in ("bad", "skipped", "third"):
        aborts(not_found(f'S("{name}")'), lambda name=name: k.get(name))
    # The interpreter takes further calls, the failed program included.
    k.run([let("undefined", lit(5))])
    k.run(program)
    assert [k.get(n) for n in ("bad", "skipped", "third")] == [5, 3, 4]


def test_a_let_reading_its_own_undefined_name_leaves_it_undefined():
    k = Kiv()
    aborts(not_found('S("n")'), lambda: k.run([let("n", add(ident("n"), lit(1)))]))
    aborts(not_found('S("n")'), lambda: k.get("n"))


def test_interpreters_are_isolated():
    one, two = Kiv(), Kiv()
    one.run([let("x", lit(1))])
    two.run([let("x", lit(2)), let("y", lit(3))])
    assert (one.get("x"), two.get("x")) == (1, 2)
    aborts(not_found('S("y")'), lambda: one.get("y"))
    assert one != two and len({one, two}) == 2


# --- what programs compute ------------------------------------------------------------------


class Abort:
    def __init__(self, message):
        self.message = message


def op(a, text, b):
    return Expr.binary_op(lit(a), text, lit(b))


def equals(a, b):
    return Expr.equals(lit(a), lit(b))


def greater(a, b):
    return Expr.greater_than(lit(a), lit(b))


def less(a, b):
    return Expr.less_than(lit(a), lit(b))


NOT_BOOL = "The not expression must be used on a boolean value"
UNKNOWN_TYPE = "Binary operator for unknown type"
NOT_NUMBERS = "Both left-hand and right-hand side values must be a number"


@pytest.mark.parametrize(
    ("make", "expected"),
    [
        (lambda: op(INT_MAX, "+", 1), INT_MIN),
        (lambda: op(INT_MIN, "-", 1), INT_MAX),
        (lambda: op(INT_MAX, "*", 2), -2),
        (lambda: op(2**62, "*", 4), 0),
        (lambda: op(7, "/", 2), 3),
        (lambda: op(-7, "/", 2), -3),
        (lambda: op(7, "/", -2), -3),
        (lambda: op(7, "/", 2.0), 3.5),
        (lambda: op(1, "+", 1.0), 2.0),
        (lambda: op(1.5, "*", 2), 3.0),
        (lambda: op(2**53 + 1, "+", 0.0), 2.0**53),
        (lambda: op(1.0, "/", 0), INF),
        (lambda: op(-1.0, "/", 0), -INF),
        (lambda: op(0, "/", 0.0), NAN),
        (lambda: op("ab", "+", "cd"), "abcd"),
        (lambda: op("", "+", "é"), "é"),
        (lambda: op(1, "/", 0), Abort("attempt to divide by zero")),
        (lambda: op(INT_MIN, "/", 0), Abort("attempt to divide by zero")),
        (lambda: op(INT_MIN, "/", -1), Abort("attempt to divide with overflow")),
        (lambda: op("a", "-", "b"), Abort("Unknown binary operation for Value::String")),
        (lambda: op("a", "/", "b"), Abort("Unknown binary operation for Value::String")),
        (lambda: op("a", "+", 1), Abort(UNKNOWN_TYPE)),
        (lambda: op(1, "+", "a"), Abort(UNKNOWN_TYPE)),
        (lambda: op(None, "+", None), Abort(UNKNOWN_TYPE)),
        (lambda: op(True, "+", True), Abort(UNKNOWN_TYPE)),
        (lambda: op([1], "+", [1]), Abort(UNKNOWN_TYPE)),
        (lambda: Expr.not_(lit(True)), False),
        (lambda: Expr.not_(lit(False)), True),
        (lambda: Expr.not_(Expr.not_(lit(False))), False),
        (lambda: Expr.not_(lit(None)), Abort(NOT_BOOL)),
        (lambda: Expr.not_(lit(1)), Abort(NOT_BOOL)),
        (lambda: equals(1, 1), True),
        (lambda: equals(1, 1.0), False),
        (lambda: equals(NAN, NAN), False),
        (lambda: equals(-0.0, 0.0), True),
        (lambda: equals(None, None), True),
        (lambda: equals(None, 5), False),
        (lambda: equals("é", "e\u0301"), False),
        (lambda: equals([1, [2]], (1, (2,))), True),
        (lambda: equals([1], [1, 2]), False),
        (lambda: equals([True], [None, None]), False),
        (lambda: equals([1, True], [2, None]), False),
        (lambda: equals(5, None), Abort("Expected other item to be Value::Number")),
        (lambda: equals(True, None), Abort("Expected other item to be Value::Boolean")),
        (lambda: equals("a", 1), Abort("Expected other item to be Value::String")),
        (lambda: equals([1], 1), Abort("Expected other item to be Value::Vector")),
        (lambda: equals([True], [None]), Abort("Expected other item to be Value::Boolean")),
        (lambda: greater(3, 2), True),
        (lambda: less(2, 3), True),
        (lambda: greater(INT_MIN, INT_MAX), False),
        (lambda: greater(0.0, -0.0), True),
        (lambda: less(-0.0, 0.0), True),
        (lambda: greater(NAN, INF), True),
        (lambda: less(-NAN, -INF), True),
        (lambda: greater(1, 1.0), False),
        (lambda: less(1, 1.0), False),
        (lambda: greater(2**53 + 1, 2.0**53), False),
        (lambda: greater("b", "a"), Abort(NOT_NUMBERS)),
        (lambda: less(1, None), Abort(NOT_NUMBERS)),
    ],
)
def test_operators(make, expected):
    expr = make()
    if isinstance(expected, Abort):
        aborts(expected.message, lambda: evaluate(expr))
    else:
        assert_same(evaluate(expr), expected)


def test_equality_compares_a_value_with_itself_by_content():
    k = Kiv()
    k.run(
        [
            Statement.fn("f", lambda x: x),
            let("nan", lit([1.0, NAN])),
            let("r", Expr.equals(ident("nan"), ident("nan"))),
            let("fns", Expr.vector([ident("f")])),
        ]
    )
    assert k.get("r") is False
    aborts(
        "Cannot perform PartialEq for Value::Fn",
        lambda: k.run([let("r", Expr.equals(ident("fns"), ident("fns")))]),
    )
    aborts(
        "Cannot perform PartialEq for Value::Fn",
        lambda: k.run([let("r", Expr.equals(ident("f"), lit(1)))]),
    )


def test_operands_are_evaluated_left_first():
    k = Kiv()
    aborts(
        not_found('S("left")'),
        lambda: k.run([let("r", Expr.binary_op(ident("left"), "+", ident("right")))]),
    )
    # A call's argument is evaluated before its name is looked up.
    aborts(not_found('S("arg")'), lambda: k.run([let("r", Expr.call("nobody", ident("arg")))]))
    aborts(not_found('S("nobody")'), lambda: k.run([let("r", Expr.call("nobody", lit(1)))]))


def test_if_chooses_a_branch_and_refuses_other_conditions():
    k = Kiv()
    k.run(
        [
            Statement.if_(lit(True), [let("a", lit("then"))], [let("a", lit("otherwise"))]),
            Statement.if_(lit(False), [let("b", lit("then"))], [let("b", lit("otherwise"))]),
        ]
    )
    assert (k.get("a"), k.get("b")) == ("then", "otherwise")
    for condition in (1, None, "true", [True]):
        aborts(
            "Expected deduced condition to be a bool, got other type",
            lambda condition=condition: k.run(
                [let("before", lit(condition)), Statement.if_(lit(condition), [], [])]
                + [let("after", lit(1))]
            ),
        )
        assert k.get("before") == condition
    aborts(not_found('S("after")'), lambda: k.get("after"))


def test_calling_a_value_that_is_not_a_function():
    k = Kiv()
    k.run([Statement.fn("f", lambda x: x), let("f", lit(1))])
    aborts(
        "Expected a function value to call, but it is absent",
        lambda: k.run([let("r", Expr.call("f", lit(1)))]),
    )


# --- re-entrant use -------------------------------------------------------------------------


def test_a_function_that_changes_the_running_list_does_not_change_what_runs():
    k = Kiv()
    stmts = []

    def meddle(x):
        stmts.append(let("late", lit(1)))
        stmts[3] = let("after", lit("replaced"))
        del stmts[4]
        return x

    stmts += [
        Statement.fn("meddle", meddle),
        let("r", Expr.call("meddle", lit(1))),
        let("r", Expr.call("meddle", lit(2))),
        let("after", lit("original")),
        let("last", lit(True)),
    ]
    k.run(stmts)
    assert (k.get("r"), k.get("after"), k.get("last")) == (2, "original", True)
    aborts(not_found('S("late")'), lambda: k.get("late"))


def test_a_nested_run_stores_variables_seen_by_the_following_statements():
    k = Kiv()

    def define(x):
        k.run([let("inner", Expr.binary_op(ident("before"), "*", lit(x)))])
        return x

    k.run(
        [
            Statement.fn("define", define),
            let("before", lit(10)),
            let("r", Expr.call("define", lit(4))),
            let("seen", ident("inner")),
        ]
    )
    assert (k.get("r"), k.get("seen")) == (4, 40)


def test_nested_get_and_repr_see_the_running_store():
    k = Kiv()
    seen = []

    def inspect_store(x):
        seen.append(repr(k))
        seen.append(k.get("x"))
        k.run([let("x", add(ident("x"), lit(x)))])
        return k.get("x")

    k.run(
        [
            let("x", lit(1)),
            Statement.fn("inspect", inspect_store),
            let("r", Expr.call("inspect", lit(5))),
            let("after", ident("x")),
        ]
    )
    assert 'S("x"): Number(Int(1))' in seen[0] and 'S("inspect"): Function(' in seen[0]
    assert seen[1] == 1
    assert (k.get("r"), k.get("after")) == (6, 6)


def test_an_uncaught_failure_of_a_nested_get_ends_the_outer_run(capfd):
    k = Kiv()

    def lookup(x):
        return k.get("undefined")

    aborts(
        not_found('S("undefined")'),
        lambda: k.run(
            [
                Statement.fn("lookup", lookup),
                let("r", Expr.call("lookup", lit(1))),
                let("after", lit(1)),
            ]
        ),
    )
    for name in ("r", "after"):
        aborts(not_found(f'S("{name}")'), lambda name=name: k.get(name))
    err = capfd.readouterr().err
    notice = err.index("Python stack trace below:")
    trace = err[notice:]
    assert "Traceback (most recent call last):" in trace
    assert f'File "{__file__}"' in trace and "in lookup" in trace
    assert 'AbortError: Value cannot be found: S("undefined")' in trace
    # The resumed failure is reported once, where it was first raised.
    assert err.count('Value cannot be found: S("undefined")') == 2


# --- threads --------------------------------------------------------------------------------


def test_threads_share_one_interpreter_while_a_called_function_releases_the_gil():
    output = run_apart(
        """
        import threading, time
        from tolm import Expr, Kiv, Statement

        k = Kiv()
        started, done = threading.Event(), threading.Event()
        seen = {}

        def wait_for_other(x):
            started.set()
            assert done.wait(30), "the other thread never finished"
            seen["y in function"] = k.get("y")
            return x + 1

        def other():
            assert started.wait(30)
            step = Statement.let("y", Expr.binary_op(Expr.ident("y"), "+", Expr.literal(1)))
            for _ in range(200):
                k.run([step])
            seen["x in thread"] = k.get("x")
            seen["repr"] = repr(k)
            done.set()

        k.run([Statement.let("y", Expr.literal(0))])
        thread = threading.Thread(target=other)
        thread.start()
        k.run([
            Statement.fn("f", wait_for_other),
            Statement.let("x", Expr.literal(41)),
            Statement.let("r", Expr.call("f", Expr.ident("x"))),
            Statement.let("z", Expr.ident("y")),
        ])
        thread.join(30)
        assert seen["x in thread"] == 41 and seen["y in function"] == 200
        assert 'S("y"): Number(Int(200))' in seen["repr"]
        assert (k.get("r"), k.get("z")) == (42, 200)

        # Both threads inside runs at once, each pausing in a call that sleeps without the GIL:
        # every increment is one evaluation under the GIL, so none may be lost.
        def pause(x):
            time.sleep(0.0005)
            return x

        k.run([Statement.fn("pause", pause), Statement.let("count", Expr.literal(0))])
        pause_step = Statement.let("t", Expr.call("pause", Expr.literal(0)))
        increment = Statement.let(
            "count", Expr.binary_op(Expr.ident("count"), "+", Expr.literal(1))
        )
        program = [pause_step, increment] * 100
        workers = [threading.Thread(target=k.run, args=(program,)) for _ in range(3)]
        for worker in workers:
            worker.start()
        k.run(program)
        for worker in workers:
            worker.join(30)
        print(k.get("count"))
        """
    ).stdout
    assert int(output) == 400
