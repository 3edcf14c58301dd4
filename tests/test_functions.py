"""Python functions bound into Kiv: what a call hands over and takes back, how each kind of
failure ends the run, and how long a bound function stays alive."""

import gc
import sys
import weakref

import pytest
from support import (
    FUNCTION_CONVERSION,
    GIL_CALL_FAILED,
    PYTHON_FAILED,
    UNEXPECTED_ERROR,
    AbortError,
    assert_same,
    lit,
    run_apart,
)

from tolm import Expr, Kiv, Statement

UNEXPECTED_ERROR_PREFIX = UNEXPECTED_ERROR + ": "


def call_with(function, argument, k=None):
    """Binds `function` as f, calls it with the expression `argument` and returns the result."""
    k = k or Kiv()
    k.run([Statement.fn("f", function), Statement.let("r", Expr.call("f", argument))])
    return k.get("r")


def abort_of(call):
    with pytest.raises(BaseException) as caught:
        call()
    assert type(caught.value) is AbortError, caught.value
    assert len(caught.value.args) == 1
    return caught.value


# --- values in and out ----------------------------------------------------------------------


@pytest.mark.parametrize(
    "value",
    [None, True, False, "", "text é \0", 0, -(2**63), 2**63 - 1, 1.5, -0.0, [], [1, [2.5, "x"]]],
    ids=repr,
)
def test_identity_function_round_trips_every_value(value):
    arrived = []

    def identity(x):
        arrived.append(x)
        return x

    assert_same(call_with(identity, lit(value)), value)
    assert_same(arrived[0], value)


def test_a_vector_arrives_as_a_new_list_each_call():
    k = Kiv()
    arrived = []

    def keep_and_change(x):
        arrived.append(x)
        x.append(99)
        x[1].append(98)
        return len(x)

    k.run(
        [
            Statement.fn("f", keep_and_change),
            Statement.let("v", lit((1, [2]))),
            Statement.let("r", Expr.call("f", Expr.ident("v"))),
            Statement.let("s", Expr.call("f", Expr.ident("v"))),
        ]
    )
    assert (k.get("r"), k.get("s")) == (3, 3)
    assert k.get("v") == [1, [2]]
    assert arrived[0] is not arrived[1] and type(arrived[0]) is list


@pytest.mark.parametrize(
    ("returned", "expected"),
    [
        (True, True),
        (2**70, float(2**70)),
        (-(2**63) - 1, float(-(2**63) - 1)),
        ((1, (2, "x")), [1, [2, "x"]]),
        (range(3), [0, 1, 2]),
        (b"ab", [97, 98]),
    ],
    ids=repr,
)
def test_results_are_extracted_like_literals(returned, expected):
    assert_same(call_with(lambda x: returned, lit(None)), expected)


# --- failures -------------------------------------------------------------------------------


def test_a_wrong_number_of_parameters_fails_inside_the_call():
    def two(x, y):
        return x

    error = abort_of(lambda: call_with(two, lit(1)))
    message = str(error)
    assert message.startswith(PYTHON_FAILED)
    assert "<class 'TypeError'>" in message
    assert "missing 1 required positional argument: 'y'" in message


def raising_function(x):
    raise ValueError(f"bad value {x!r}")


def test_an_exception_of_the_function_becomes_the_abort_message():
    k = Kiv()
    error = abort_of(lambda: call_with(raising_function, lit("it"), k))
    message = str(error)
    assert message.startswith(PYTHON_FAILED)
    assert "<class 'ValueError'>" in message
    assert repr(ValueError("bad value 'it'")) in message
    # The traceback text is quoted, its line breaks and quotes escaped.
    assert "Traceback (most recent call last):\\n" in message
    assert f'File \\"{__file__}\\", line' in message
    assert "in raising_function\\n" in message
    assert "\n" not in message
    # The ValueError is consumed: it neither escapes nor hangs on to the AbortError.
    assert error.__cause__ is None
    assert not isinstance(error.__context__, ValueError)
    assert sys.exc_info() == (None, None, None)
    aborts_not_found = abort_of(lambda: k.get("r"))
    assert str(aborts_not_found) == 'Value cannot be found: S("r")'


@pytest.mark.parametrize(
    "exception", [SystemExit(3), KeyboardInterrupt(), StopIteration(), RecursionError("deep")]
)
def test_any_other_base_exception_is_an_ordinary_failure_of_the_call(exception):
    def raise_it(x):
        raise exception

    message = str(abort_of(lambda: call_with(raise_it, lit(1))))
    assert message.startswith(PYTHON_FAILED)
    assert repr(type(exception)) in message and repr(exception) in message


def enumeration_error(value):
    """The extraction TypeError for `value`, as Expr.literal reports it behind its prefix."""
    with pytest.raises(TypeError) as caught:
        Expr.literal(value)
    prefix = "argument 'value': "
    assert str(caught.value).startswith(prefix)
    return TypeError(str(caught.value)[len(prefix) :])


@pytest.mark.parametrize(
    ("returned", "sequence_line"),
    [
        ({}, "caused by TypeError: 'dict' object cannot be converted to 'Sequence'"),
        ({1}, "caused by TypeError: 'set' object cannot be converted to 'Sequence'"),
        (object(), "caused by TypeError: 'object' object cannot be converted to 'Sequence'"),
        (len, "'builtin_function_or_method' object cannot be converted to 'Sequence'"),
        ([1, {}], "caused by TypeError: failed to extract enum PyValue"),
    ],
    ids=["dict", "set", "object", "function", "list-holding-dict"],
)
def test_a_result_that_is_no_value_fails_with_the_enumeration_error(returned, sequence_line):
    message = str(abort_of(lambda: call_with(lambda x: returned, lit(1))))
    assert message.startswith(GIL_CALL_FAILED)
    assert "<class 'TypeError'>" in message
    # The enumeration's line breaks are escaped by repr() inside the description.
    assert repr(enumeration_error(returned)) in message
    assert "\n" not in message
    vector_line = message[message.index("\\n- variant Vector (Vector): ") :]
    assert sequence_line in vector_line


@pytest.mark.parametrize(
    "argument",
    [
        lambda: Expr.ident("f"),
        lambda: Expr.vector([lit(1), Expr.ident("f")]),
        lambda: Expr.vector([Expr.vector([Expr.ident("f")])]),
    ],
    ids=["function", "in-vector", "in-nested-vector"],
)
def test_a_function_value_cannot_be_passed_to_python(argument):
    called = []
    message = str(abort_of(lambda: call_with(lambda x: called.append(x), argument())))
    assert message.startswith(UNEXPECTED_ERROR_PREFIX)
    assert "<class 'TypeError'>" in message
    assert repr(TypeError(FUNCTION_CONVERSION)) in message
    assert called == []


def test_an_abort_escaping_the_function_ends_the_outer_run_with_its_message(capfd):
    k = Kiv()

    def inner_run(x):
        k.run([Statement.let("inner", Expr.binary_op(lit(x), "/", lit(0)))])
        return x

    error = abort_of(lambda: call_with(inner_run, lit(1), k))
    assert error.args == ("attempt to divide by zero",)
    assert error.__cause__ is None
    assert "Python stack trace below:" in capfd.readouterr().err

    # An AbortError raised by Python code itself travels the same way.
    def raise_abort(x):
        raise AbortError("raised by hand")

    assert abort_of(lambda: call_with(raise_abort, lit(1))).args == ("raised by hand",)


def test_an_abort_caught_inside_the_function_lets_the_outer_run_go_on():
    k = Kiv()

    def catch_inner(x):
        try:
            k.run([Statement.let("inner", Expr.ident("undefined"))])
        except BaseException as error:  # noqa: BLE001 - AbortError derives from BaseException
            return f"caught {type(error).__name__}: {error}"
        return "not raised"

    k.run(
        [
            Statement.fn("f", catch_inner),
            Statement.let("r", Expr.call("f", lit(1))),
            Statement.let("after", lit(True)),
        ]
    )
    assert k.get("r") == 'caught AbortError: Value cannot be found: S("undefined")'
    assert k.get("after") is True


def test_the_function_can_recurse_through_kiv():
    k = Kiv()

    def factorial(n):
        if n <= 1:
            return 1
        k.run([Statement.let(n, Expr.call("fact", lit(n - 1)))])
        return n * k.get(n)

    k.run([Statement.fn("fact", factorial), Statement.let("r", Expr.call("fact", lit(10)))])
    assert k.get("r") == 3628800


# --- lifetimes -------------------------------------------------------------------------------


def make_function():
    def bound(x):
        return x

    return bound


def is_dead(reference):
    gc.collect()
    return reference() is None


def test_a_statement_keeps_its_function_alive_until_it_goes():
    function = make_function()
    reference = weakref.ref(function)
    statement = Statement.fn("f", function)
    del function
    assert not is_dead(reference)
    del statement
    assert is_dead(reference)


@pytest.mark.parametrize("release_first", ["statement", "interpreter", "variable"])
def test_the_stored_value_and_the_statement_both_hold_the_function(release_first):
    function = make_function()
    reference = weakref.ref(function)
    statement = Statement.fn("f", function)
    k = Kiv()
    k.run([statement, Statement.let("r", Expr.call("f", lit(1)))])
    del function

    if release_first == "statement":
        del statement
        assert not is_dead(reference)
        # Calls go on through the stored value alone.
        k.run([Statement.let("r", Expr.call("f", lit(2)))])
        assert k.get("r") == 2
        del k
    else:
        if release_first == "interpreter":
            del k
        else:
            k.run([Statement.let("f", lit(None))])
        assert not is_dead(reference)
        del statement
    assert is_dead(reference)


def test_binding_twice_gives_two_holders_of_one_function():
    function = make_function()
    reference = weakref.ref(function)
    first, second = Statement.fn("a", function), Statement.fn("b", function)
    del function
    k = Kiv()
    k.run([first, second])
    assert repr(k).count(f"PyKivFn {{ f: Py({hex(id(reference()))}) }}") == 2
    del first
    k.run([Statement.let("a", lit(0))])
    assert not is_dead(reference)
    k.run([Statement.let("r", Expr.call("b", lit(5)))])
    assert k.get("r") == 5
    del second
    k.run([Statement.let("b", lit(0))])
    assert is_dead(reference)


def test_references_rise_once_per_binding_and_never_per_run():
    function = make_function()
    base = sys.getrefcount(function)
    first = Statement.fn("f", function)
    assert sys.getrefcount(function) == base + 1
    second = Statement.fn("g", function)
    assert sys.getrefcount(function) == base + 2

    k = Kiv()
    program = [first, second, Statement.let("r", Expr.call("f", Expr.call("g", lit(1))))]
    for _ in range(50):
        k.run(program)
    assert sys.getrefcount(function) == base + 2

    del first, second, program
    # The interpreter still holds both bindings, shared with the statements it ran.
    assert sys.getrefcount(function) == base + 2
    k.run([Statement.let("f", lit(0)), Statement.let("g", lit(0))])
    assert sys.getrefcount(function) == base


def test_a_function_replacing_its_own_binding_finishes_its_call():
    # The store's value is the only holder of the bridge object when the call replaces it; the
    # call must go on with its own handle (a sanitizer build sees a use after free otherwise).
    k = Kiv()

    def replace_myself(x):
        k.run([Statement.let("f", lit("gone"))])
        gc.collect()
        return x + 1

    reference = weakref.ref(replace_myself)
    k.run([Statement.fn("f", replace_myself)])
    del replace_myself
    k.run([Statement.let("r", Expr.call("f", lit(1))), Statement.let("s", Expr.ident("r"))])
    assert (k.get("r"), k.get("s"), k.get("f")) == (2, 2, "gone")
    assert is_dead(reference)


def test_clearing_the_running_list_and_collecting_changes_nothing():
    k = Kiv()
    calls = []

    def clear(x):
        calls.append(x)
        stmts.clear()
        gc.collect()
        return x * 2

    # The list holds the only references to its statements and, through them, to the function.
    stmts = [
        Statement.fn("clear", clear),
        Statement.let("a", Expr.call("clear", lit(1))),
        Statement.let("b", Expr.call("clear", lit(2))),
        Statement.let("c", Expr.ident("b")),
    ]
    reference = weakref.ref(clear)
    del clear
    k.run(stmts)
    assert calls == [1, 2]
    assert [k.get(name) for name in "abc"] == [2, 4, 4]
    assert not is_dead(reference)
    k.run([Statement.let("clear", lit(0))])
    assert is_dead(reference)


def test_a_finalizer_reentering_the_interpreter_during_a_replacement_does_not_deadlock():
    # The last holder of a function goes while a Let replaces it; the function's closure holds
    # an object whose finalizer reads and writes the same interpreter, the replaced name
    # included. Run apart, so that a deadlock fails on the timeout instead of hanging.
    script = """
        import gc
        from tolm import Expr, Kiv, Statement

        k = Kiv()
        seen = []

        class Finalizer:
            def __del__(self):
                seen.append(k.get("f"))
                seen.append(k.get("other"))
                k.run([Statement.let("from_finalizer", Expr.ident("f"))])
                seen.append(repr(k).count("Function("))

        def make():
            held = Finalizer()

            def bound(x, held=held):
                return x

            return bound

        k.run([Statement.let("other", Expr.literal(7)), Statement.fn("f", make())])
        gc.collect()
        k.run([Statement.let("f", Expr.literal("replaced"))])
        assert seen == ["replaced", 7, 0], seen
        assert k.get("from_finalizer") == "replaced"

        # The same when the function goes with the interpreter's last reference to it inside a
        # run, replaced by a value computed from a call of itself.
        k.run([Statement.fn("g", make())])
        seen.clear()
        k.run([
            Statement.let("f", Expr.literal(1)),
            Statement.let("g", Expr.call("g", Expr.literal(2))),
        ])
        assert seen == [1, 7, 0], seen
        print("done")
    """
    assert run_apart(script).stdout == "done\n"
