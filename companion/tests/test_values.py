"""Literal values are held exactly as tolm converts them: every kind tolm tries, in its order,
checked against tolm itself."""

from __future__ import annotations

import collections
import math
import types
from typing import Any

import kivkit as kk
import numpy
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from kivkit.values import float_bits, float_from_bits, hash_of, height_of, same_value, size_of

from tolm import Expr, Kiv, Statement


def canonical(python: Any) -> Any:
    """What tolm gives back, with vectors as tuples."""
    return tuple(canonical(item) for item in python) if isinstance(python, list) else python


def through_tolm(obj: object) -> Any:
    kiv = Kiv()
    kiv.run([Statement.let(0, Expr.literal(obj))])  # type: ignore[arg-type]
    return canonical(kiv.get(0))


def same_outcome(obj: object) -> None:
    """kivkit's conversion gives what tolm gives, or fails with the same exception type."""
    try:
        expected = through_tolm(obj)
    except (TypeError, RecursionError, OverflowError) as error:
        with pytest.raises(type(error)):
            kk.to_value(obj)
        return
    value = kk.to_value(obj)
    assert same_value(value, expected), (value, expected)
    assert repr(value) == repr(expected)  # the same Python types throughout


class Index:
    def __init__(self, n: int) -> None:
        self.n = n

    def __index__(self) -> int:
        return self.n


class FloatOnly:
    def __float__(self) -> float:
        return 2.5


class FailingIndex:
    def __index__(self) -> int:
        raise ValueError("no")


class Items:
    """A sequence by __getitem__ alone, ended by IndexError."""

    def __getitem__(self, index: int) -> int:
        if index >= 3:
            raise IndexError(index)
        return index * 10


class BrokenIteration:
    def __getitem__(self, index: int) -> int:
        raise ValueError("broken")


class Text(str):
    def __str__(self) -> str:
        return "not the text"


class Whole(int):
    pass


class Real(float):
    pass


CASES: list[Any] = [
    None,
    True,
    False,
    numpy.bool_(True),
    0,
    -1,
    2**63 - 1,
    -(2**63),
    2**63,  # past 64 bits: a float
    -(2**63) - 1,
    10**400,  # past every float: refused
    1.5,
    -0.0,
    math.inf,
    math.nan,
    Whole(5),
    Real(2.25),
    Index(7),
    Index(2**70),
    FloatOnly(),
    FailingIndex(),
    numpy.int64(-4),
    numpy.float64(0.125),
    "",
    "é\x00",
    Text("text"),
    "\ud800",  # a lone surrogate: neither a string nor a vector
    b"ab",
    bytearray(b"\x01"),
    range(3),
    (1, "a"),
    [],
    [[], [[]]],
    [1, [2.0, [None, True]]],
    Items(),
    BrokenIteration(),
    numpy.array([1, 2]),
    collections.deque([1]),
    {1: 2},
    {1},
    (i for i in range(2)),
    types.MappingProxyType({}),
    object(),
    [1, object()],
]


@pytest.mark.parametrize("obj", CASES, ids=lambda obj: type(obj).__name__)
def test_each_kind_converts_as_tolm_converts_it(obj: object) -> None:
    same_outcome(obj)


scalars = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(-(2**64), 2**64),
    st.floats(allow_nan=True),
    st.text(max_size=4),
    st.builds(Whole, st.integers(-5, 5)),
    st.builds(Real, st.floats(allow_nan=False)),
)
nested = st.recursive(
    scalars, lambda inner: st.lists(inner, max_size=3) | st.tuples(inner, inner), max_leaves=10
)


@settings(max_examples=300)
@given(nested)
def test_nested_values_convert_as_tolm_converts_them(obj: object) -> None:
    same_outcome(obj)


@pytest.mark.parametrize("bits", [0x7FF8000000000001, 0xFFF8000000000000, 0x8000000000000000])
def test_a_float_keeps_its_bits(bits: int) -> None:
    # The sign and payload of a NaN order it in Kiv's comparisons; -0.0 is not 0.0 there.
    number = float_from_bits(bits)
    assert float_bits(kk.to_value(number)) == bits == float_bits(through_tolm(number))
    assert kk.Literal(number) == kk.Literal(float_from_bits(bits))
    assert kk.Literal(number) != kk.Literal(float_from_bits(bits ^ 1))


def chain(height: int) -> list[Any]:
    value: list[Any] = []
    for _ in range(height - 1):
        value = [value]
    return value


def test_values_nest_up_to_a_thousand_levels() -> None:
    deep = kk.to_value(chain(1000))
    assert height_of(deep) == 1000
    with pytest.raises(RecursionError, match="nested deeper than 1000 levels"):
        kk.to_value(chain(1001))
    with pytest.raises(RecursionError, match="nested deeper than 1000 levels"):
        kk.to_value([chain(1000)])
    cyclic: list[Any] = []
    cyclic.append(cyclic)
    with pytest.raises(RecursionError):
        kk.to_value(cyclic)


def test_a_deep_literal_reaches_tolm_whatever_python_recursion_allows() -> None:
    # tolm itself would meet Python's recursion limit on this value.
    compiled = kk.Program([kk.Let("v", kk.Literal(chain(990)))]).compile()
    assert same_value(kk.to_value(compiled.evaluate({})["v"]), kk.to_value(chain(990)))


def test_shared_values_cost_their_distinct_parts() -> None:
    doubled: list[Any] = [1]
    for _ in range(60):
        doubled = [doubled, doubled]  # 2**60 leaves when unfolded
    value = kk.to_value(doubled)
    assert size_of(value) == 3 * 2**60 - 1  # each level: 1 + twice the level below
    again = kk.to_value(doubled)
    assert value is not again and same_value(value, again) and hash_of(value) == hash_of(again)
    assert kk.Literal(doubled) == kk.Literal(again)


@pytest.mark.parametrize(
    ("obj", "size"),
    [(None, 1), (3, 1), (2.5, 1), ("", 1), ("abc", 4), ("é", 3), ([], 1), ([1, "ab"], 5)],
)
def test_value_size_counts_values_and_text_bytes(obj: object, size: int) -> None:
    assert kk.value_size(obj) == size
