"""How arguments reach every entry point, how a failed argument is reported, and AbortError."""

import inspect
import sys

import pytest
from support import (
    FailingConversions,
    StrSub,
    TypeErrorSubclass,
    abort_error_class,
    lit,
    raises_exactly,
    raising_iteration,
)

import tolm
from tolm import Expr, Kiv, Statement

E = lit(1)
S = Statement.let("x", E)


# Every call here fails while binding its arguments, before any of them is converted: the
# values passed are deliberately of the wrong kind where binding must not look at them.
ARGUMENT_ERRORS = [
    (lambda: Kiv(1), "Kiv.__new__() takes 0 positional arguments but 1 was given"),
    (lambda: Kiv(1, 2), "Kiv.__new__() takes 0 positional arguments but 2 were given"),
    (lambda: Kiv(1, x=2), "Kiv.__new__() takes 0 positional arguments but 1 was given"),
    (lambda: Kiv(x=1), "Kiv.__new__() got an unexpected keyword argument 'x'"),
    # Keywords are examined in the order they were passed.
    (lambda: Kiv(b=1, a=2), "Kiv.__new__() got an unexpected keyword argument 'b'"),
    (lambda: Kiv().run(), "Kiv.run() missing 1 required positional argument: 'stmts'"),
    (lambda: Kiv().run([], []), "Kiv.run() takes 1 positional arguments but 2 were given"),
    (lambda: Kiv().run(1, 2, 3), "Kiv.run() takes 1 positional arguments but 3 were given"),
    (lambda: Kiv().run([], stmts=[]), "Kiv.run() got multiple values for argument 'stmts'"),
    # A surplus positional argument wins over an unknown keyword.
    (lambda: Kiv().run([], [], x=1), "Kiv.run() takes 1 positional arguments but 2 were given"),
    (lambda: Kiv().run([], x=1, stmts=[]), "Kiv.run() got an unexpected keyword argument 'x'"),
    (lambda: Kiv().run([], stmts=[], x=1), "Kiv.run() got multiple values for argument 'stmts'"),
    (lambda: Kiv().run(x=1), "Kiv.run() got an unexpected keyword argument 'x'"),
    (lambda: Kiv().get(), "Kiv.get() missing 1 required positional argument: 'ident'"),
    (lambda: Kiv().get(name="x"), "Kiv.get() got an unexpected keyword argument 'name'"),
    (lambda: Kiv().get("x", "y"), "Kiv.get() takes 1 positional arguments but 2 were given"),
    (
        lambda: Statement.if_(E),
        "Statement.if_() missing 2 required positional arguments: 'then' and 'otherwise'",
    ),
    (
        lambda: Statement.if_(then=[]),
        "Statement.if_() missing 2 required positional arguments: 'pxpr' and 'otherwise'",
    ),
    (
        lambda: Statement.if_(1, 2, 3, 4),
        "Statement.if_() takes 3 positional arguments but 4 were given",
    ),
    (
        lambda: Statement.let(),
        "Statement.let() missing 2 required positional arguments: 'ident' and 'pxpr'",
    ),
    (lambda: Statement.let("x"), "Statement.let() missing 1 required positional argument: 'pxpr'"),
    (
        lambda: Statement.fn(item=1),
        "Statement.fn() missing 1 required positional argument: 'ident'",
    ),
    (
        lambda: Statement.fn("f", 1, ident="g"),
        "Statement.fn() got multiple values for argument 'ident'",
    ),
    (
        lambda: Expr.binary_op(),
        "Expr.binary_op() missing 3 required positional arguments: 'a', 'o', and 'b'",
    ),
    (
        lambda: Expr.binary_op(o="+"),
        "Expr.binary_op() missing 2 required positional arguments: 'a' and 'b'",
    ),
    (lambda: Expr.binary_op(1, a=2), "Expr.binary_op() got multiple values for argument 'a'"),
    (lambda: Expr.binary_op(z=1, a=2), "Expr.binary_op() got an unexpected keyword argument 'z'"),
    (lambda: Expr.literal(), "Expr.literal() missing 1 required positional argument: 'value'"),
    (lambda: Expr.literal(1, 2), "Expr.literal() takes 1 positional arguments but 2 were given"),
    (lambda: Expr.literal(val=1), "Expr.literal() got an unexpected keyword argument 'val'"),
    (lambda: Expr.ident(ident=1), "Expr.ident() got an unexpected keyword argument 'ident'"),
    (lambda: Expr.equals(1, 2, 3), "Expr.equals() takes 2 positional arguments but 3 were given"),
    (
        lambda: Expr.greater_than(a=1),
        "Expr.greater_than() missing 1 required positional argument: 'b'",
    ),
    (lambda: Expr.less_than(b=1), "Expr.less_than() missing 1 required positional argument: 'a'"),
    (lambda: Expr.not_(), "Expr.not_() missing 1 required positional argument: 'item'"),
    (lambda: Expr.call("f"), "Expr.call() missing 1 required positional argument: 'args'"),
    (lambda: Expr.vector(), "Expr.vector() missing 1 required positional argument: 'items'"),
    # Static methods reached through an instance keep their class in the message.
    (lambda: E.literal(), "Expr.literal() missing 1 required positional argument: 'value'"),
    (
        lambda: S.let(),
        "Statement.let() missing 2 required positional arguments: 'ident' and 'pxpr'",
    ),
]


@pytest.mark.parametrize("call, message", ARGUMENT_ERRORS)
def test_argument_passing_messages(call, message):
    error = raises_exactly(TypeError, message, call)
    # Binding errors are raised as they are: never prefixed, never chained.
    assert error.__cause__ is None


def test_unreadable_keyword_name_counts_as_unknown():
    # A lone surrogate cannot be read as UTF-8; it must name no parameter, not leak the
    # encoding error.
    for call, name in [(Kiv, "Kiv.__new__()"), (Kiv().get, "Kiv.get()")]:
        with pytest.raises(TypeError) as info:
            call(**{"\ud800": 1})
        assert type(info.value) is TypeError
        assert str(info.value) == f"{name} got an unexpected keyword argument '\ud800'"


def test_run_and_get_take_their_parameter_by_keyword():
    k = Kiv()
    assert k.run(stmts=[Statement.let(ident="x", pxpr=lit(4))]) is None
    assert k.get(ident="x") == 4
    # A keyword name is matched by its text, whatever str subclass carries it.
    assert k.get(**{StrSub("ident"): "x"}) == 4


def keyword_let(expr):
    return [Statement.let("r", expr)]


# Every parameter of every constructor, passed by keyword out of its declared order. The
# operands differ wherever the node is not symmetric, so that a swapped binding gives another
# value, or fails.
KEYWORDS_OUT_OF_ORDER = {
    "Statement.let": (lambda: [Statement.let(pxpr=lit(4), ident="r")], 4),
    "Statement.fn": (
        lambda: [
            Statement.fn(item=lambda v: v * 10, ident="f"),
            Statement.let("r", Expr.call("f", lit(4))),
        ],
        40,
    ),
    "Statement.if_": (
        lambda: [
            Statement.if_(
                otherwise=[Statement.let("r", lit("otherwise"))],
                then=[Statement.let("r", lit("then"))],
                pxpr=lit(True),
            )
        ],
        "then",
    ),
    # Subtraction shows which operand went where.
    "Expr.binary_op": (lambda: keyword_let(Expr.binary_op(b=lit(1), o="-", a=lit(5))), 4),
    "Expr.binary_op after a positional": (
        lambda: keyword_let(Expr.binary_op(lit(10), b=lit(2), o="-")),
        8,
    ),
    "Expr.not_": (lambda: keyword_let(Expr.not_(item=lit(False))), True),
    "Expr.greater_than": (lambda: keyword_let(Expr.greater_than(b=lit(1), a=lit(2))), True),
    "Expr.less_than": (lambda: keyword_let(Expr.less_than(b=lit(1), a=lit(2))), False),
    # None == 5 is false; 5 == None aborts, as the other item is no number.
    "Expr.equals": (lambda: keyword_let(Expr.equals(b=lit(5), a=lit(None))), False),
    "Expr.literal": (lambda: keyword_let(Expr.literal(value=2)), 2),
    "Expr.ident": (lambda: keyword_let(Expr.ident(id="three")), 3),
    "Expr.call": (lambda: keyword_let(Expr.call(args=lit(3), ident="double")), 6),
    "Expr.vector": (lambda: keyword_let(Expr.vector(items=[lit(1), lit(2)])), [1, 2]),
}


@pytest.mark.parametrize(
    ("build", "expected"), KEYWORDS_OUT_OF_ORDER.values(), ids=KEYWORDS_OUT_OF_ORDER
)
def test_keywords_in_any_order_build_the_positional_node(build, expected):
    k = Kiv()
    k.run([Statement.fn("double", lambda v: v * 2), Statement.let("three", lit(3))])
    k.run(build())
    result = k.get("r")
    assert type(result) is type(expected) and result == expected


# --- The argument-failure rule -------------------------------------------------------------


def type_error_with_cause():
    try:
        raise TypeError("x") from KeyError("k")
    except TypeError as error:
        return error


SEQUENCE_PARAMETERS = [
    (lambda seq: Expr.vector(seq), "items"),
    (lambda seq: Kiv().run(seq), "stmts"),
    (lambda seq: Statement.if_(E, seq, []), "then"),
    (lambda seq: Statement.if_(E, [], seq), "otherwise"),
]


@pytest.mark.parametrize("call, name", SEQUENCE_PARAMETERS)
def test_exact_type_error_is_prefixed_and_keeps_its_cause(call, name):
    original = type_error_with_cause()
    cause = original.__cause__
    with pytest.raises(TypeError) as info:
        call(raising_iteration(original))
    error = info.value
    assert type(error) is TypeError
    assert error is not original
    assert str(error) == f"argument '{name}': x"
    assert error.__cause__ is cause
    assert error.__suppress_context__ is True
    # The conversion's own exception is dropped, not chained in any way.
    assert error.__context__ is None


@pytest.mark.parametrize("call, name", SEQUENCE_PARAMETERS)
def test_type_error_without_cause_is_prefixed_without_cause(call, name):
    with pytest.raises(TypeError) as info:
        call(raising_iteration(TypeError("plain")))
    assert str(info.value) == f"argument '{name}': plain"
    assert info.value.__cause__ is None
    assert info.value.__suppress_context__ is True


@pytest.mark.parametrize("call, name", SEQUENCE_PARAMETERS)
@pytest.mark.parametrize(
    "make_error",
    [
        lambda: TypeErrorSubclass("sub"),
        lambda: ValueError("bad"),
        lambda: KeyError("key"),
        lambda: UnicodeEncodeError("utf-8", "\ud800", 0, 1, "surrogates not allowed"),
    ],
    ids=["TypeError subclass", "ValueError", "KeyError", "UnicodeEncodeError"],
)
def test_other_errors_pass_unprefixed_and_unchanged(call, name, make_error):
    original = make_error()
    original.__cause__ = OSError("cause")
    with pytest.raises(BaseException) as info:
        call(raising_iteration(original))
    assert info.value is original
    assert str(info.value) == str(make_error())
    assert isinstance(info.value.__cause__, OSError)


def test_value_conversion_error_is_prefixed_without_cause():
    # The enumeration error has no cause of its own, so the prefixed error has none either.
    with pytest.raises(TypeError) as info:
        Expr.literal(object())
    assert type(info.value) is TypeError
    assert str(info.value).startswith("argument 'value': failed to extract enum PyValue")
    assert info.value.__cause__ is None
    assert info.value.__suppress_context__ is True
    assert info.value.__context__ is None


@pytest.mark.parametrize(
    "error, inner",
    [
        (ValueError("bad"), "ValueError: bad"),
        (TypeErrorSubclass("sub"), "TypeErrorSubclass: sub"),
    ],
)
def test_errors_of_value_hooks_are_folded_into_the_prefixed_enumeration(error, inner):
    # Unlike a sequence's iteration, a failing hook is one variant's failure: the caller sees
    # the enumeration TypeError, prefixed, with the hook's error on the I64 and F64 lines.
    with pytest.raises(TypeError) as info:
        Expr.literal(FailingConversions(error))
    assert type(info.value) is TypeError
    lines = str(info.value).split("\n")
    assert lines[0].startswith("argument 'value': failed to extract enum PyValue")
    assert lines[4].endswith(f"PyValue::I64.0, caused by {inner}")
    assert lines[5].endswith(f"PyValue::F64.0, caused by {inner}")


# --- Docstrings and signatures -------------------------------------------------------------


METHOD_SIGNATURES = [
    (Kiv.run, "($self, stmts)", "(self, /, stmts)"),
    (Kiv.get, "($self, ident)", "(self, /, ident)"),
    (Statement.let, "(ident, pxpr)", "(ident, pxpr)"),
    (Statement.if_, "(pxpr, then, otherwise)", "(pxpr, then, otherwise)"),
    (Statement.fn, "(ident, item)", "(ident, item)"),
    (Expr.literal, "(value)", "(value)"),
    (Expr.ident, "(id)", "(id)"),
    (Expr.binary_op, "(a, o, b)", "(a, o, b)"),
    (Expr.equals, "(a, b)", "(a, b)"),
    (Expr.not_, "(item)", "(item)"),
    (Expr.greater_than, "(a, b)", "(a, b)"),
    (Expr.less_than, "(a, b)", "(a, b)"),
    (Expr.call, "(ident, args)", "(ident, args)"),
    (Expr.vector, "(items)", "(items)"),
]


@pytest.mark.parametrize(
    "method, text_signature, signature",
    METHOD_SIGNATURES,
    ids=[m.__name__ for m, _, _ in METHOD_SIGNATURES],
)
def test_docstring_is_only_the_text_signature(method, text_signature, signature):
    assert method.__doc__ is None
    assert method.__text_signature__ == text_signature
    assert str(inspect.signature(method)) == signature


def test_bound_methods_report_their_parameters():
    k = Kiv()
    assert str(inspect.signature(k.run)) == "(stmts)"
    assert str(inspect.signature(k.get)) == "(ident)"
    # Parameters are bindable by keyword, as the signature promises.
    inspect.signature(Expr.binary_op).bind(a=1, b=2, o=3)


def test_methods_are_registered_in_order():
    assert [n for n in vars(Kiv) if not n.startswith("__")] == ["run", "get"]
    assert [n for n in vars(Statement) if not n.startswith("__")] == ["let", "if_", "fn"]
    assert [n for n in vars(Expr) if not n.startswith("__")] == [
        "literal",
        "ident",
        "binary_op",
        "equals",
        "not_",
        "greater_than",
        "less_than",
        "call",
        "vector",
    ]


def test_static_methods_are_static():
    assert isinstance(inspect.getattr_static(Expr, "literal"), staticmethod)
    assert isinstance(inspect.getattr_static(Statement, "let"), staticmethod)
    assert not isinstance(inspect.getattr_static(Kiv, "run"), staticmethod)


# --- AbortError ----------------------------------------------------------------------------


def test_abort_error_escapes_except_exception():
    k = Kiv()
    caught_by_exception = False
    with pytest.raises(BaseException) as info:
        try:
            k.get("missing")
        except Exception:  # noqa: BLE001 - the point: it must not catch AbortError
            caught_by_exception = True
    assert not caught_by_exception
    error = info.value
    assert type(error).__name__ == "AbortError"
    assert type(error).__bases__ == (BaseException,)
    assert not isinstance(error, Exception)
    assert error.args == ('Value cannot be found: S("missing")',)
    assert str(error) == 'Value cannot be found: S("missing")'
    assert error.__cause__ is None


def test_abort_error_is_one_class_in_a_module_of_its_own():
    cls = abort_error_class()
    assert abort_error_class() is cls
    with pytest.raises(cls):
        Kiv().get(3)
    assert cls.__module__ != "tolm"
    assert cls.__module__ not in sys.modules
    assert cls.__qualname__ == "AbortError"
    assert not hasattr(tolm, "AbortError")
    assert all(value is not cls for value in vars(tolm).values())


def test_abort_error_documents_why_it_derives_from_base_exception():
    doc = abort_error_class().__doc__
    assert "BaseException" in doc
    assert "SystemExit" in doc


def test_abort_error_message_of_an_integer_identifier():
    with pytest.raises(abort_error_class()) as info:
        Kiv().get(3)
    assert info.value.args == ("Value cannot be found: U(3)",)


def test_abort_error_leaves_the_interpreter_usable():
    k = Kiv()
    with pytest.raises(abort_error_class()):
        k.run([Statement.let("a", lit(1)), Statement.let("b", Expr.ident("nope")), S])
    k.run([Statement.let("c", lit(2))])
    assert (k.get("a"), k.get("c")) == (1, 2)
    with pytest.raises(abort_error_class()):
        k.get("x")
