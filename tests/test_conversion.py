"""Conversion of Python objects to Kiv values and identifiers, and of values back to Python."""

import collections.abc
import sys

import pytest
from hypothesis import given
from hypothesis import strategies as st
from support import (
    ABORT_MESSAGE,
    FUNCTION_CONVERSION,
    STRING_REFUSAL,
    UNEXPECTED_ERROR,
    AbortError,
    AbortingIndex,
    FailingConversions,
    Items,
    StrSub,
    abort,
    assert_same,
)

from tolm import Expr, Kiv, Statement

VALUE_VARIANTS = ("Null", "Boolean", "String", "I64", "F64", "Vector")


def store(value):
    """An interpreter holding `value` converted by Expr.literal under the name "v"."""
    k = Kiv()
    k.run([Statement.let("v", Expr.literal(value))])
    return k


def rendering(k):
    """The core rendering of the single variable "v" of `k`."""
    text = repr(k)
    prefix, suffix = 'Machine { vars: {S("v"): ', "} }"
    assert text.startswith(prefix) and text.endswith(suffix), text
    return text[len(prefix) : -len(suffix)]


def enum_message(kind, variants, causes):
    lines = [f"failed to extract enum {kind} ('{' | '.join(variants)}')"]
    for variant, cause in zip(variants, causes, strict=True):
        lines.append(
            f"- variant {variant} ({variant}): TypeError: failed to extract field "
            f"{kind}::{variant}.0, caused by {cause}"
        )
    return "\n".join(lines)


def value_message(qualname, name=None, **causes):
    """The enumeration message for an object of a type that no variant accepts.

    The mismatch lines name the qualified type name; CPython's own messages name the short one.
    """
    name = name or qualname
    defaults = {
        "Null": f"TypeError: '{qualname}' object cannot be converted to 'NoneType'",
        "Boolean": f"TypeError: '{qualname}' object cannot be converted to 'PyBool'",
        "String": f"TypeError: '{qualname}' object cannot be converted to 'PyString'",
        "I64": f"TypeError: '{name}' object cannot be interpreted as an integer",
        "F64": f"TypeError: must be real number, not {name}",
        "Vector": f"TypeError: '{qualname}' object cannot be converted to 'Sequence'",
    }
    defaults.update(causes)
    return enum_message("PyValue", VALUE_VARIANTS, [defaults[v] for v in VALUE_VARIANTS])


def literal_error(value):
    with pytest.raises(TypeError) as info:
        Expr.literal(value)
    assert type(info.value) is TypeError
    return str(info.value)


class FloatSub(float):
    pass


class IntSub(int):
    pass


class IndexOnly:
    def __init__(self, n):
        self.n = n

    def __index__(self):
        return self.n


class FloatOnly:
    def __float__(self):
        return 2.5


class IndexAndFloat:
    def __index__(self):
        return 3

    def __float__(self):
        return 9.5


class TruthyIndex:
    """Truth and an index: only the index counts outside numpy."""

    def __bool__(self):
        return False

    def __index__(self):
        return 4


class CustomSequence(collections.abc.Sequence):
    def __init__(self, *items):
        self.items = items

    def __len__(self):
        return len(self.items)

    def __getitem__(self, index):
        return self.items[index]


class FailingLength(list):
    def __len__(self):
        raise ValueError("no length")


class AbsurdLength(list):
    def __len__(self):
        return 2**62


class UnderstatedLength(list):
    def __len__(self):
        return 0


class OldStyleSequence:
    """Only __getitem__: no length at all, iterated by index until IndexError."""

    def __getitem__(self, index):
        if index < 3:
            return index * 2
        raise IndexError(index)


class UnreadableModule(type):
    @property
    def __module__(cls):
        raise RuntimeError("no module")


class IndexWithUnreadableModule(metaclass=UnreadableModule):
    def __index__(self):
        return 6


NAN = float("nan")

ROUND_TRIPS = [
    (None, "Null", None),
    (True, "Boolean(true)", True),
    (False, "Boolean(false)", False),
    (0, "Number(Int(0))", 0),
    (-1, "Number(Int(-1))", -1),
    (2**63 - 1, "Number(Int(9223372036854775807))", 2**63 - 1),
    (-(2**63), "Number(Int(-9223372036854775808))", -(2**63)),
    (2**63, "Number(Float(9.223372036854776e18))", 9223372036854775808.0),
    (-(2**63) - 1, "Number(Float(-9.223372036854776e18))", -9223372036854775808.0),
    (2**70, "Number(Float(1.1805916207174113e21))", float(2**70)),
    (1.0, "Number(Float(1.0))", 1.0),
    (-0.0, "Number(Float(-0.0))", -0.0),
    (NAN, "Number(Float(NaN))", NAN),
    (float("-inf"), "Number(Float(-inf))", float("-inf")),
    (FloatSub(2.5), "Number(Float(2.5))", 2.5),
    (IntSub(5), "Number(Int(5))", 5),
    # -1 is also CPython's error sentinel; without a pending error it is a value.
    (IntSub(-1), "Number(Int(-1))", -1),
    (IndexOnly(7), "Number(Int(7))", 7),
    (IndexOnly(-1), "Number(Int(-1))", -1),
    # Past the I64 range, subclasses and __index__ still reach F64.
    (IntSub(2**63), "Number(Float(9.223372036854776e18))", 9223372036854775808.0),
    (IndexOnly(-(2**63) - 1), "Number(Float(-9.223372036854776e18))", -9223372036854775808.0),
    (FloatOnly(), "Number(Float(2.5))", 2.5),
    (IndexAndFloat(), "Number(Int(3))", 3),
    (TruthyIndex(), "Number(Int(4))", 4),
    ("x", 'String("x")', "x"),
    ("", 'String("")', ""),
    (StrSub("y"), 'String("y")', "y"),
    ("a\x00b", 'String("a\\0b")', "a\x00b"),
    (
        "h\u00e9llo \u2713 \U0001f600",
        'String("h\u00e9llo \u2713 \U0001f600")',
        "h\u00e9llo \u2713 \U0001f600",
    ),
    (b"ab", "Vector([Number(Int(97)), Number(Int(98))])", [97, 98]),
    (bytearray(b"\x00"), "Vector([Number(Int(0))])", [0]),
    (range(3), "Vector([Number(Int(0)), Number(Int(1)), Number(Int(2))])", [0, 1, 2]),
    ((1, "a"), 'Vector([Number(Int(1)), String("a")])', [1, "a"]),
    ([], "Vector([])", []),
    ((), "Vector([])", []),
    ([[1], [[]]], "Vector([Vector([Number(Int(1))]), Vector([Vector([])])])", [[1], [[]]]),
    ([None, True, "x"], 'Vector([Null, Boolean(true), String("x")])', [None, True, "x"]),
    (
        CustomSequence(1.5, (2,)),
        "Vector([Number(Float(1.5)), Vector([Number(Int(2))])])",
        [1.5, [2]],
    ),
    # The length only sizes the result; iteration decides the items.
    (FailingLength([1, 2]), "Vector([Number(Int(1)), Number(Int(2))])", [1, 2]),
    (AbsurdLength([1]), "Vector([Number(Int(1))])", [1]),
    (UnderstatedLength([1, 2]), "Vector([Number(Int(1)), Number(Int(2))])", [1, 2]),
    (OldStyleSequence(), "Vector([Number(Int(0)), Number(Int(2)), Number(Int(4))])", [0, 2, 4]),
    # Failing to read the type's module only means that it is no numpy boolean.
    (IndexWithUnreadableModule(), "Number(Int(6))", 6),
]


@pytest.mark.parametrize("value, rendered, back", ROUND_TRIPS)
def test_value_round_trip(value, rendered, back):
    k = store(value)
    assert rendering(k) == rendered
    assert_same(k.get("v"), back)


def test_object_message_in_full():
    assert literal_error(object()) == (
        "argument 'value': failed to extract enum PyValue "
        "('Null | Boolean | String | I64 | F64 | Vector')\n"
        "- variant Null (Null): TypeError: failed to extract field PyValue::Null.0, "
        "caused by TypeError: 'object' object cannot be converted to 'NoneType'\n"
        "- variant Boolean (Boolean): TypeError: failed to extract field PyValue::Boolean.0, "
        "caused by TypeError: 'object' object cannot be converted to 'PyBool'\n"
        "- variant String (String): TypeError: failed to extract field PyValue::String.0, "
        "caused by TypeError: 'object' object cannot be converted to 'PyString'\n"
        "- variant I64 (I64): TypeError: failed to extract field PyValue::I64.0, "
        "caused by TypeError: 'object' object cannot be interpreted as an integer\n"
        "- variant F64 (F64): TypeError: failed to extract field PyValue::F64.0, "
        "caused by TypeError: must be real number, not object\n"
        "- variant Vector (Vector): TypeError: failed to extract field PyValue::Vector.0, "
        "caused by TypeError: 'object' object cannot be converted to 'Sequence'"
    )


class Outer:
    class Inner:
        pass


class ChainedIndex:
    def __index__(self):
        raise TypeError("x") from KeyError("k")


class UnprintableError(Exception):
    def __str__(self):
        raise RuntimeError("no text")


class UnprintableIndex:
    def __index__(self):
        raise UnprintableError()


def failing_midway():
    yield 1
    raise ValueError("midway")


def failing_iteration(make_iterator):
    """A sequence of two items whose iterator is whatever `make_iterator` makes or raises."""
    return Items(on_len=lambda: 2, on_iter=make_iterator)


def raise_value_error():
    raise ValueError("no iterator")


FAILURES = [
    (
        10**400,
        value_message(
            "int",
            I64="OverflowError: int too big to convert",
            F64="OverflowError: int too large to convert to float",
        ),
    ),
    (
        -(10**400),
        value_message(
            "int",
            I64="OverflowError: int too big to convert",
            F64="OverflowError: int too large to convert to float",
        ),
    ),
    (
        IndexOnly(10**400),
        value_message(
            "IndexOnly",
            I64="OverflowError: int too big to convert",
            F64="OverflowError: int too large to convert to float",
        ),
    ),
    ({}, value_message("dict")),
    ({1: 2}, value_message("dict")),
    (set(), value_message("set")),
    (frozenset(), value_message("frozenset")),
    ((x for x in []), value_message("generator")),
    (iter([]), value_message("list_iterator")),
    (1j, value_message("complex", F64="TypeError: must be real number, not complex")),
    (
        "\ud800",
        value_message(
            "str",
            String="UnicodeEncodeError: 'utf-8' codec can't encode character '\\ud800' in "
            "position 0: surrogates not allowed",
            Vector=f"TypeError: {STRING_REFUSAL}",
        ),
    ),
    (
        StrSub("a\udfff"),
        value_message(
            "StrSub",
            String="UnicodeEncodeError: 'utf-8' codec can't encode character '\\udfff' in "
            "position 1: surrogates not allowed",
            Vector=f"TypeError: {STRING_REFUSAL}",
        ),
    ),
    # Our mismatch texts use the qualified name, CPython's the short one.
    (Outer.Inner(), value_message("Outer.Inner", "Inner")),
    (
        ChainedIndex(),
        value_message(
            "ChainedIndex",
            I64="TypeError: x, caused by KeyError: 'k'",
            F64="TypeError: x, caused by KeyError: 'k'",
        ),
    ),
    (
        UnprintableIndex(),
        value_message(
            "UnprintableIndex",
            I64="UnprintableError: <exception str() failed>",
            F64="UnprintableError: <exception str() failed>",
        ),
    ),
    (
        failing_iteration(raise_value_error),
        value_message("Items", Vector="ValueError: no iterator"),
    ),
    (
        failing_iteration(failing_midway),
        value_message("Items", Vector="ValueError: midway"),
    ),
    (
        [1, object()],
        value_message("list", Vector="TypeError: " + value_message("object")),
    ),
    (
        ((None, {}),),
        value_message(
            "tuple",
            Vector="TypeError: "
            + value_message("tuple", Vector="TypeError: " + value_message("dict")),
        ),
    ),
]


@pytest.mark.parametrize("value, message", FAILURES)
def test_unconvertible_values(value, message):
    assert literal_error(value) == "argument 'value': " + message


@pytest.mark.parametrize("module", ["numpy", "builtins"])
@pytest.mark.parametrize("name", ["bool_", "bool"])
def test_only_numpy_booleans_are_read_through_their_truth(module, name):
    truthy = type(name, (), {"__module__": module, "__bool__": lambda self: True})
    no_truth = type(name, (), {"__module__": module})
    failing = type(name, (), {"__module__": module, "__bool__": lambda self: 1 / 0})
    if module == "numpy":
        assert rendering(store(truthy())) == "Boolean(true)"
        assert literal_error(no_truth()) == "argument 'value': " + value_message(
            name,
            Boolean=f"TypeError: object of type '<class 'numpy.{name}'>' does not define a "
            "'__bool__' conversion",
        )
        assert literal_error(failing()) == "argument 'value': " + value_message(
            name, Boolean="ZeroDivisionError: division by zero"
        )
    else:
        for value in (truthy(), no_truth(), failing()):
            assert literal_error(value) == "argument 'value': " + value_message(name)


def test_numpy_scalars_and_arrays():
    numpy = pytest.importorskip("numpy")
    assert rendering(store(numpy.True_)) == "Boolean(true)"
    assert rendering(store(numpy.False_)) == "Boolean(false)"
    assert rendering(store(numpy.int64(-5))) == "Number(Int(-5))"
    assert rendering(store(numpy.float64(0.5))) == "Number(Float(0.5))"
    assert store(numpy.array([1, 2])).get("v") == [1, 2]


@pytest.mark.parametrize(
    "make_value",
    [
        lambda hook: type("H", (), {"__index__": hook})(),
        lambda hook: type("H", (), {"__float__": hook})(),
        lambda hook: type(
            "H", (collections.abc.Sequence,), {"__len__": hook, "__getitem__": hook}
        )(),
        lambda hook: failing_iteration(hook),
        lambda hook: [1, type("H", (), {"__index__": hook})()],
        lambda hook: type("bool_", (), {"__module__": "numpy", "__bool__": hook})(),
    ],
    ids=["__index__", "__float__", "__len__", "__iter__", "nested __index__", "numpy __bool__"],
)
def test_abort_in_a_hook_ends_the_call_with_that_abort(make_value):
    with pytest.raises(AbortError) as info:
        Expr.literal(make_value(abort))
    assert info.value.args == (ABORT_MESSAGE,)


def test_abort_in_an_identifier_hook_ends_the_call_with_that_abort():
    for call in (Kiv().get, Expr.ident, lambda i: Statement.let(i, Expr.literal(1))):
        with pytest.raises(AbortError) as info:
            call(AbortingIndex())
        assert info.value.args == (ABORT_MESSAGE,)


# --- Identifiers ---------------------------------------------------------------------------

IDENTIFIERS = [
    (0, "U(0)"),
    (True, "U(1)"),
    (False, "U(0)"),
    (2**64 - 1, "U(18446744073709551615)"),
    (IntSub(9), "U(9)"),
    (IndexOnly(7), "U(7)"),
    ("", 'S("")'),
    ("x", 'S("x")'),
    (StrSub("y"), 'S("y")'),
    ('a"b\n', 'S("a\\"b\\n")'),
]


@pytest.mark.parametrize("ident, rendered", IDENTIFIERS)
def test_identifier_conversion(ident, rendered):
    k = Kiv()
    k.run([Statement.let(ident, Expr.literal(1)), Statement.let("copy", Expr.ident(ident))])
    assert rendered in repr(k)
    assert k.get(ident) == 1
    assert k.get("copy") == 1
    with pytest.raises(AbortError) as info:
        Kiv().get(ident)
    assert info.value.args == (f"Value cannot be found: {rendered}",)


def test_identifier_variants_name_distinct_variables():
    k = Kiv()
    k.run([Statement.let(True, Expr.literal("bool")), Statement.let("1", Expr.literal("str"))])
    assert k.get(1) == "bool"
    assert k.get(IndexOnly(1)) == "bool"
    assert k.get("1") == "str"


def identifier_message(u_cause, s_cause):
    return enum_message("PyIdentifier", ("U", "S"), [u_cause, s_cause])


IDENTIFIER_FAILURES = [
    (-1, "OverflowError: can't convert negative int to unsigned", "int"),
    (2**64, "OverflowError: int too big to convert", "int"),
    (1.5, "TypeError: 'float' object cannot be interpreted as an integer", "float"),
    (None, "TypeError: 'NoneType' object cannot be interpreted as an integer", "NoneType"),
    ([1], "TypeError: 'list' object cannot be interpreted as an integer", "list"),
    (IndexOnly(-3), "OverflowError: can't convert negative int to unsigned", "IndexOnly"),
    (IndexOnly(2**64), "OverflowError: int too big to convert", "IndexOnly"),
    (FailingConversions(ValueError("bad index")), "ValueError: bad index", "FailingConversions"),
]


@pytest.mark.parametrize("ident, u_cause, qualname", IDENTIFIER_FAILURES)
def test_unconvertible_identifiers(ident, u_cause, qualname):
    with pytest.raises(TypeError) as info:
        Kiv().get(ident)
    assert type(info.value) is TypeError
    assert str(info.value) == "argument 'ident': " + identifier_message(
        u_cause, f"TypeError: '{qualname}' object cannot be converted to 'PyString'"
    )


def test_lone_surrogate_identifier():
    with pytest.raises(TypeError) as info:
        Kiv().get("\ud800")
    assert str(info.value) == "argument 'ident': " + identifier_message(
        "TypeError: 'str' object cannot be interpreted as an integer",
        "UnicodeEncodeError: 'utf-8' codec can't encode character '\\ud800' in position 0: "
        "surrogates not allowed",
    )


@pytest.mark.parametrize(
    "call, name",
    [
        (lambda i: Kiv().get(i), "ident"),
        (lambda i: Expr.ident(i), "id"),
        (lambda i: Expr.call(i, Expr.literal(1)), "ident"),
        (lambda i: Statement.let(i, Expr.literal(1)), "ident"),
        (lambda i: Statement.fn(i, lambda v: v), "ident"),
    ],
)
def test_every_identifier_parameter_reports_its_name(call, name):
    with pytest.raises(TypeError) as info:
        call(-1)
    assert str(info.value) == f"argument '{name}': " + identifier_message(
        "OverflowError: can't convert negative int to unsigned",
        "TypeError: 'int' object cannot be converted to 'PyString'",
    )


# --- Values back to Python -----------------------------------------------------------------


# Where a function value sits, and what reading it back raises: the function itself cannot
# become a Python object; inside a vector, the failed conversion aborts the get.
FUNCTION_HOLDERS = {
    "bound by fn": (None, TypeError),
    "alone in a vector": (lambda f: Expr.vector([f]), AbortError),
    "after a number": (lambda f: Expr.vector([Expr.literal(1), f]), AbortError),
    "nested": (
        lambda f: Expr.vector([Expr.literal([]), Expr.vector([Expr.literal("x"), f])]),
        AbortError,
    ),
}


@pytest.mark.parametrize(("hold", "kind"), FUNCTION_HOLDERS.values(), ids=FUNCTION_HOLDERS)
def test_a_function_value_cannot_be_read_back(hold, kind):
    k = Kiv()
    k.run([Statement.fn("f", lambda v: v), Statement.let("w", Expr.literal([1]))])
    name = "f"
    if hold:
        name = "v"
        k.run([Statement.let("v", hold(Expr.ident("f")))])
    # Nothing is left half done: the store and the interpreter stay usable, and a second read
    # fails as the first did.
    for _ in range(2):
        with pytest.raises(BaseException) as info:
            k.get(name)
        assert type(info.value) is kind
        assert info.value.__cause__ is None
        (message,) = info.value.args
        if kind is TypeError:
            assert message == FUNCTION_CONVERSION
        else:
            assert message.startswith(
                f"{UNEXPECTED_ERROR}: PythonError {{ type: <class 'TypeError'>, "
            )
            assert f"value: TypeError('{FUNCTION_CONVERSION}')" in message
        assert k.get("w") == [1]


def test_long_vector_round_trip():
    # Longer than any room reserved in advance.
    items = list(range(10_000))
    assert store(items).get("v") == items
    assert store(tuple(items)).get("v") == items


# A change at any depth of a list that get returned must leave the stored value as it was.
CHANGES_TO_A_LIST_READ_BACK = {
    "append": lambda v: v.append(4),
    "append inside": lambda v: v[0].append(5),
    "clear deepest": lambda v: v[1][1].clear(),
}


@pytest.mark.parametrize(
    "change", CHANGES_TO_A_LIST_READ_BACK.values(), ids=CHANGES_TO_A_LIST_READ_BACK
)
def test_each_get_builds_new_lists(change):
    k = store([[1], [2, [3]]])
    first = k.get("v")
    change(first)
    second = k.get("v")
    assert second == [[1], [2, [3]]]
    assert second is not first and second[0] is not first[0]
    assert second[1] is not first[1] and second[1][1] is not first[1][1]
    assert rendering(k) == (
        "Vector([Vector([Number(Int(1))]), Vector([Number(Int(2)), Vector([Number(Int(3))])])])"
    )


def test_literal_does_not_keep_the_python_list():
    items = [1, [2]]
    e = Expr.literal(items)
    items.append(3)
    items[1].append(4)
    k = Kiv()
    k.run([Statement.let("v", e)])
    assert k.get("v") == [1, [2]]


json_like = st.recursive(
    st.none()
    | st.booleans()
    | st.integers(min_value=-(2**63), max_value=2**63 - 1)
    | st.floats(allow_nan=True, allow_infinity=True)
    | st.text(),
    lambda children: st.lists(children, max_size=5),
    max_leaves=30,
)


@given(json_like)
def test_round_trip_property(value):
    k = store(value)
    assert_same(k.get("v"), value)


@given(st.integers(min_value=-(2**1000), max_value=2**1000))
def test_integers_beyond_64_bits_become_floats(n):
    expected = n if -(2**63) <= n < 2**63 else float(n)
    assert_same(store(n).get("v"), expected)


def test_a_list_freed_by_a_collection_during_conversion_is_not_served_for_its_successor():
    # Converting 2**70 tries it as an I64 first, which makes an OverflowError, and making it can
    # start a collection; a callback of that collection frees the list converted just before and
    # puts a new list, very likely at the same address, where the conversion reads next.
    import gc

    outer = [[1, 2, 3], 2**70, None]
    armed = [True]

    def replace_during_collection(phase, info):
        if phase == "start" and armed[0]:
            armed[0] = False
            outer[0] = None
            outer[2] = [9, 9, 9]

    threshold = gc.get_threshold()
    gc.callbacks.append(replace_during_collection)
    gc.set_threshold(1)
    try:
        k = Kiv()
        k.run([Statement.let("v", Expr.literal(outer))])
    finally:
        gc.callbacks.remove(replace_during_collection)
        gc.set_threshold(*threshold)
    assert not armed[0], "no collection ran"
    if sys.version_info >= (3, 12):
        # CPython 3.12 and later run a collection at the interpreter's next safe point, not in
        # the allocation that calls for it: it runs after the conversion, which read the list
        # as it was.
        assert k.get("v") == [[1, 2, 3], float(2**70), None]
    else:
        assert k.get("v") == [[1, 2, 3], float(2**70), [9, 9, 9]]
