"""The twelve constructors of Expr and Statement: what each accepts, what it refuses and in which
order, and the sequence rule shared by every parameter that takes a list of trees."""

import functools
import operator
import sys

import pytest
from support import (
    ABORT_MESSAGE,
    STRING_REFUSAL,
    AbortError,
    Items,
    StrSub,
    TypeErrorSubclass,
    abort,
    evaluate,
    identity,
    lit,
    raiser,
    raises_exactly,
)

from tolm import Expr, Kiv, Statement


class Callable:
    def __call__(self, x):
        return x

    def method(self, x):
        return x


# --- binary_op -----------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("text", "expected"), [("+", 9), ("-", 5), ("*", 14), ("/", 3)], ids=["+", "-", "*", "/"]
)
def test_binary_op_texts_select_their_operator(text, expected):
    assert evaluate(Expr.binary_op(lit(7), text, lit(2))) == expected


@pytest.mark.parametrize("text", ["%", "", "++", "+ ", " +", "+\0", "\u2795", "add", "x"])
def test_binary_op_refuses_any_other_text_without_prefix(text):
    raises_exactly(
        ValueError,
        "Expected one of: +, -, *, /",
        lambda: Expr.binary_op(lit(1), text, lit(2)),
    )


def test_binary_op_text_that_is_not_utf8_raises_the_encoding_error_unchanged():
    with pytest.raises(UnicodeEncodeError):
        Expr.binary_op(lit(1), "\ud800", lit(2))


def test_binary_op_accepts_a_str_subclass():
    assert evaluate(Expr.binary_op(lit(7), StrSub("-"), lit(2))) == 5


@pytest.mark.parametrize(
    ("a", "o", "b", "message"),
    [
        (1, 1, 1, "argument 'a': 'int' object cannot be converted to 'Expr'"),
        (lit(1), 1, 1, "argument 'o': 'int' object cannot be converted to 'PyString'"),
        (lit(1), b"+", lit(1), "argument 'o': 'bytes' object cannot be converted to 'PyString'"),
        # b converts before the operator text is looked at.
        (lit(1), "%", 1, "argument 'b': 'int' object cannot be converted to 'Expr'"),
        (lit(1), "+", [lit(1)], "argument 'b': 'list' object cannot be converted to 'Expr'"),
    ],
)
def test_binary_op_reports_the_first_failing_parameter(a, o, b, message):
    raises_exactly(TypeError, message, lambda: Expr.binary_op(a, o, b))


# --- every constructor ---------------------------------------------------------------------


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda: Statement.let(None, 1), "argument 'ident': failed to extract enum PyIdentifier"),
        (lambda: Statement.let("x", 1), "argument 'pxpr': 'int' object cannot be converted to"),
        (lambda: Statement.if_(1, 1, 1), "argument 'pxpr': 'int' object cannot be converted to"),
        (lambda: Statement.if_(lit(True), 1, 1), "argument 'then': 'int' object cannot be conv"),
        (lambda: Statement.if_(lit(True), [], 1), "argument 'otherwise': 'int' object cannot"),
        (lambda: Statement.fn(None, len), "argument 'ident': failed to extract enum PyIdentifier"),
        (lambda: Expr.ident(None), "argument 'id': failed to extract enum PyIdentifier"),
        (lambda: Expr.literal(object()), "argument 'value': failed to extract enum PyValue"),
        (lambda: Expr.equals(1, 1), "argument 'a': 'int' object cannot be converted to 'Expr'"),
        (lambda: Expr.equals(lit(1), 1), "argument 'b': 'int' object cannot be converted to"),
        (lambda: Expr.greater_than(1, 1), "argument 'a': 'int' object cannot be converted to"),
        (lambda: Expr.greater_than(lit(1), 1), "argument 'b': 'int' object cannot be conv"),
        (lambda: Expr.less_than(1, 1), "argument 'a': 'int' object cannot be converted to"),
        (lambda: Expr.less_than(lit(1), 1), "argument 'b': 'int' object cannot be converted"),
        (lambda: Expr.not_(1), "argument 'item': 'int' object cannot be converted to 'Expr'"),
        (lambda: Expr.call(None, 1), "argument 'ident': failed to extract enum PyIdentifier"),
        (lambda: Expr.call("f", 1), "argument 'args': 'int' object cannot be converted to"),
        (lambda: Expr.vector(1), "argument 'items': 'int' object cannot be converted to 'Seq"),
    ],
)
def test_constructors_report_parameters_in_declaration_order(call, message):
    with pytest.raises(TypeError) as caught:
        call()
    assert type(caught.value) is TypeError
    assert str(caught.value).startswith(message)


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (
            lambda: Statement.let("x", 1),
            "argument 'pxpr': 'int' object cannot be converted to 'Expr'",
        ),
        (
            lambda: Statement.let("x", Statement.let("y", lit(1))),
            "argument 'pxpr': 'Statement' object cannot be converted to 'Expr'",
        ),
        (
            lambda: Statement.if_(lit(True), [lit(1)], []),
            "argument 'then': 'Expr' object cannot be converted to 'Statement'",
        ),
        (
            lambda: Statement.if_(lit(True), [], "abc"),
            "argument 'otherwise': " + STRING_REFUSAL,
        ),
        (
            lambda: Expr.call("f", [lit(1)]),
            "argument 'args': 'list' object cannot be converted to 'Expr'",
        ),
        (
            lambda: Expr.not_(Statement.let("y", lit(1))),
            "argument 'item': 'Statement' object cannot be converted to 'Expr'",
        ),
    ],
)
def test_wrong_kind_of_tree_is_refused(call, message):
    raises_exactly(TypeError, message, call)


def test_call_accepts_any_kind_of_expression_as_its_argument():
    k = Kiv()
    k.run([Statement.fn("f", lambda x: x), Statement.let("v", lit(5))])
    for args, expected in [
        (lit(1), 1),
        (Expr.ident("v"), 5),
        (Expr.vector([lit(1), Expr.ident("v")]), [1, 5]),
        (Expr.equals(lit(1), lit(1)), True),
        (Expr.call("f", lit("nested")), "nested"),
    ]:
        k.run([Statement.let("r", Expr.call("f", args))])
        assert k.get("r") == expected


def test_if_with_both_branches_empty_is_valid():
    k = Kiv()
    k.run([Statement.if_(lit(True), [], []), Statement.if_(lit(False), (), ())])
    assert repr(k) == "Machine { vars: {} }"


# --- fn ------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "function",
    [identity, lambda x: x, functools.wraps(identity)(lambda x: x)],
    ids=["def", "lambda", "wrapped-lambda"],
)
def test_fn_accepts_functions_made_by_def_and_lambda(function):
    k = Kiv()
    k.run([Statement.fn("f", function), Statement.let("r", Expr.call("f", lit(4)))])
    assert k.get("r") == 4


@pytest.mark.parametrize(
    ("item", "type_name"),
    [
        (len, "builtin_function_or_method"),
        ([].append, "builtin_function_or_method"),
        (Callable().method, "method"),
        (Callable, "type"),
        (Callable(), "Callable"),
        (functools.partial(identity), "partial"),
        (staticmethod(identity), "staticmethod"),
        (None, "NoneType"),
        ("identity", "str"),
    ],
)
def test_fn_refuses_everything_but_a_plain_function(item, type_name):
    raises_exactly(
        TypeError,
        f"argument 'item': '{type_name}' object cannot be converted to 'PyFunction'",
        lambda: Statement.fn("f", item),
    )


# --- sharing and identity ------------------------------------------------------------------


def test_one_instance_can_fill_several_parameters_and_be_used_again():
    e = Expr.binary_op(lit(2), "*", lit(3))
    both = Expr.equals(e, e)
    assert evaluate(both) is True
    assert evaluate(e) == 6
    assert evaluate(Expr.vector([e, e, e])) == [6, 6, 6]
    assert evaluate(Expr.equals(both, Expr.equals(e, e))) is True


def test_one_statement_can_sit_in_several_lists():
    step = Statement.let("n", Expr.binary_op(Expr.ident("n"), "+", lit(1)))
    k = Kiv()
    k.run([Statement.let("n", lit(0)), Statement.if_(lit(True), [step, step], [step])])
    k.run([Statement.if_(lit(False), [step], [step, step, step])])
    assert k.get("n") == 5


def test_instances_are_distinct_and_compare_by_identity():
    a, b = lit(1), lit(1)
    s, t = Statement.let("x", a), Statement.let("x", a)
    assert a is not b and a != b and operator.eq(a, a)
    assert s is not t and s != t and operator.eq(s, s)
    assert len({a, b, s, t}) == 4
    assert type(Expr.not_(lit(True))) is Expr
    assert type(Statement.fn("f", identity)) is Statement


# --- the sequence rule ---------------------------------------------------------------------


def log_statement(i):
    return Statement.let("log", Expr.binary_op(Expr.ident("log"), "+", lit(str(i))))


def run_logged(make_statements):
    """Runs a program that joins the texts of its steps into `log`, and returns `log`."""
    k = Kiv()
    k.run([Statement.let("log", lit(""))])
    k.run(make_statements())
    return k.get("log")


class Place:
    """A parameter that takes a sequence of trees, with the means to fill and observe it."""

    def __init__(self, name, target, item, wrong_item, use):
        self.name = name
        self.target = target
        self.item = item
        self.wrong_item = wrong_item
        self.use = use

    def __repr__(self):
        return self.name


PLACES = [
    Place(
        "items",
        "Expr",
        lambda i: lit(str(i)),
        lambda: Statement.let("x", lit(1)),
        lambda seq: "".join(evaluate(Expr.vector(seq))),
    ),
    Place(
        "then",
        "Statement",
        log_statement,
        lambda: lit(1),
        lambda seq: run_logged(lambda: [Statement.if_(lit(True), seq, [])]),
    ),
    Place(
        "otherwise",
        "Statement",
        log_statement,
        lambda: lit(1),
        lambda seq: run_logged(lambda: [Statement.if_(lit(False), [], seq)]),
    ),
    Place(
        "stmts",
        "Statement",
        log_statement,
        lambda: lit(1),
        lambda seq: run_logged(lambda: seq),
    ),
]


@pytest.fixture(params=PLACES, ids=repr)
def place(request):
    return request.param


def failure_prefix(place):
    return f"argument '{place.name}': "


@pytest.mark.parametrize(
    "make",
    [
        list,
        tuple,
        Items,
        lambda items: Items(items, on_len=lambda: sys.maxsize),
        lambda items: Items(items, on_len=lambda: 0),
        lambda items: Items(items, on_len=lambda: 10**9),
    ],
    ids=["list", "tuple", "sequence", "absurd-length", "zero-length", "huge-length"],
)
def test_sequences_are_taken_in_iteration_order(place, make):
    assert place.use(make([place.item(i) for i in (3, 1, 2)])) == "312"


@pytest.mark.parametrize(
    "empty", [[], (), b"", range(0), Items([])], ids=["list", "tuple", "bytes", "range", "sequence"]
)
def test_empty_sequences_give_no_items(place, empty):
    assert place.use(empty) == ""


@pytest.mark.parametrize("exception", [RuntimeError("no length"), OverflowError, TypeError])
def test_a_failing_length_is_dropped_and_iteration_decides(place, exception):
    def length():
        raise exception

    assert place.use(Items([place.item(1), place.item(2)], on_len=length)) == "12"
    assert sys.exc_info() == (None, None, None)


def test_constructors_may_nest_inside_iteration(place):
    # Iteration runs Python code, which may itself build trees and run programs.
    def build_more(position):
        assert evaluate(Expr.vector([lit(position)] * 2)) == [position, position]

    seq = Items([place.item(i) for i in range(3)], on_next=build_more)
    assert place.use(seq) == "012"


@pytest.mark.parametrize("text", ["", "ab", StrSub("ab")], ids=["empty", "str", "subclass"])
def test_a_str_is_refused_before_the_sequence_test(place, text):
    raises_exactly(TypeError, failure_prefix(place) + STRING_REFUSAL, lambda: place.use(text))


@pytest.mark.parametrize(
    ("make", "type_name"),
    [
        (set, "set"),
        (frozenset, "frozenset"),
        (lambda items: dict.fromkeys(range(len(items))), "dict"),
        (lambda items: (item for item in items), "generator"),
        (iter, "list_iterator"),
        (lambda items: None, "NoneType"),
        (lambda items: 7, "int"),
        (lambda items: items[0], None),
    ],
    ids=["set", "frozenset", "dict", "generator", "iterator", "None", "int", "single"],
)
def test_objects_that_are_not_sequences_are_refused(place, make, type_name):
    value = make([place.item(1)])
    type_name = type_name or type(value).__name__
    message = f"'{type_name}' object cannot be converted to 'Sequence'"
    raises_exactly(TypeError, failure_prefix(place) + message, lambda: place.use(value))


@pytest.mark.parametrize(
    ("make_items", "type_name"),
    [
        (lambda place: [place.item(1), 1], "int"),
        (lambda place: [None], "NoneType"),
        (lambda place: [place.item(1), place.wrong_item()], None),
        (lambda place: b"a", "int"),
    ],
    ids=["int", "None", "wrong-tree", "bytes"],
)
def test_an_item_of_the_wrong_kind_is_reported_without_its_position(place, make_items, type_name):
    items = make_items(place)
    type_name = type_name or type(items[-1]).__name__
    message = f"'{type_name}' object cannot be converted to '{place.target}'"
    raises_exactly(TypeError, failure_prefix(place) + message, lambda: place.use(items))


@pytest.mark.parametrize("hook", ["on_iter", "on_next"])
def test_iteration_errors_other_than_type_errors_pass_unchanged(place, hook):
    error = ValueError("iteration broke")
    seq = Items([place.item(1), place.item(2)], **{hook: raiser(error)})
    with pytest.raises(ValueError) as caught:
        place.use(seq)
    assert caught.value is error


@pytest.mark.parametrize("hook", ["on_iter", "on_next"])
def test_iteration_type_errors_get_the_argument_prefix(place, hook):
    cause = KeyError("underneath")
    error = TypeError("iteration broke")
    error.__cause__ = cause
    seq = Items([place.item(1)], **{hook: raiser(error)})
    caught = raises_exactly(
        TypeError, failure_prefix(place) + "iteration broke", lambda: place.use(seq)
    )
    assert caught.__cause__ is cause

    # Only TypeError itself is prefixed, not its subclasses.
    subclass_error = TypeErrorSubclass("subclass broke")
    seq = Items([place.item(1)], **{hook: raiser(subclass_error)})
    with pytest.raises(TypeErrorSubclass) as caught:
        place.use(seq)
    assert caught.value is subclass_error


def test_a_sequence_error_after_some_items_runs_nothing():
    k = Kiv()

    def fail_at_second(position):
        if position == 1:
            k.get("never stored")

    seq = Items([Statement.let("x", lit(1)), Statement.let("y", lit(2))], on_next=fail_at_second)
    with pytest.raises(AbortError):
        k.run(seq)
    assert repr(k) == "Machine { vars: {} }"


@pytest.mark.parametrize("hook", ["on_len", "on_iter", "on_next"])
def test_an_abort_error_from_python_code_of_the_sequence_travels_on(place, hook, capfd):
    seq = Items([place.item(1)], **{hook: abort})
    with pytest.raises(BaseException) as caught:
        place.use(seq)
    assert type(caught.value) is AbortError
    assert caught.value.args == (ABORT_MESSAGE,)
    assert "Python stack trace below:" in capfd.readouterr().err
