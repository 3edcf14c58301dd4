"""Kiv values as plain Python data, converted exactly as tolm converts them.

A literal's value is held in a canonical form: ``None``, ``bool``, ``str``, ``int`` (64-bit),
``float`` or a ``tuple`` of such values for a Kiv vector. Every type is exact (no subclasses),
so the form says which Kiv value it is: ``1`` is an Int and ``1.0`` a Float, and ``True`` is
no number. tolm turns the canonical form back into the very same Kiv value.

The conversion is tolm's own, run by kivkit's engine: it tries the kinds in tolm's order (Null,
Boolean, String, Int, Float, Vector), so that objects with ``__index__``, ``__float__`` or
``__getitem__`` land where tolm puts them, takes values as deep as a Kiv value may nest however
deep the caller is, and converts a list or tuple met twice only once, so shared values stay
shared and cost what their distinct parts cost.
"""

from __future__ import annotations

import struct
from collections.abc import Callable
from dataclasses import dataclass
from typing import Final, TypeAlias, cast

from kivkit import _engine

Value: TypeAlias = None | bool | str | int | float | tuple["Value", ...]
"""A Kiv value in canonical form."""

MAX_HEIGHT: Final = 1000
"""How deep syntax trees and values may nest; tolm refuses anything taller."""

INT_MIN: Final = -(2**63)
INT_MAX: Final = 2**63 - 1


# What an explained step holds where its value has no Python form.


class _KivFunction:
    """The value of a step that holds a Kiv function, which has no Python value."""

    __slots__ = ()

    def __repr__(self) -> str:
        return "<Kiv function>"

    def __reduce__(self) -> str:
        return "KIV_FUNCTION"


KIV_FUNCTION: Final = _KivFunction()


@dataclass(frozen=True)
class Unreadable:
    """The value of a step that could not come back to Python (a vector holding a function,
    or a value past the memory limit), with tolm's reason."""

    reason: str

    def __repr__(self) -> str:
        return f"<unreadable: {self.reason}>"


def to_value(obj: object) -> Value:
    """`obj` as the Kiv value tolm would make of it, in canonical form.

    Raises TypeError for an object no Kiv value fits, and RecursionError for one nested deeper
    than 1000 levels."""
    kind = type(obj)
    # The common exact types first: every kind tried before theirs refuses them at once.
    if obj is None or kind is bool or kind is float:
        return cast(Value, obj)
    if kind is int:
        if INT_MIN <= cast(int, obj) <= INT_MAX:
            return cast(int, obj)
    elif kind is str and cast(str, obj).isascii():
        return cast(str, obj)
    return cast(Value, _engine.canonical(obj))


def float_bits(number: float) -> int:
    """The 64 bits of a float as an unsigned integer: NaN payloads and the sign of zero kept."""
    return cast(int, struct.unpack("<Q", struct.pack("<d", number))[0])


def float_from_bits(bits: int) -> float:
    return cast(float, struct.unpack("<d", struct.pack("<Q", bits))[0])


def text_size(text: str) -> int:
    """The size of a Kiv string: one for the value and one per UTF-8 byte."""
    return 1 + (len(text) if text.isascii() else len(text.encode("utf-8")))


def _fold(value: Value, leaf: Callable[[Value], int], node: Callable[[list[int]], int]) -> int:
    """Folds a value bottom-up, each distinct tuple once, without recursing."""
    if type(value) is not tuple:
        return leaf(value)
    results: dict[int, int] = {}
    stack: list[tuple[Value, ...]] = [value]
    while stack:
        top = stack[-1]
        if id(top) in results:
            stack.pop()
            continue
        pending = [item for item in top if type(item) is tuple and id(item) not in results]
        if pending:
            stack.extend(pending)
            continue
        stack.pop()
        results[id(top)] = node(
            [results[id(item)] if type(item) is tuple else leaf(item) for item in top]
        )
    return results[id(value)]


def _leaf_size(value: Value) -> int:
    return text_size(value) if type(value) is str else 1


def size_of(value: Value) -> int:
    """The size of a canonical value: 1 for a scalar, 1 plus the UTF-8 length for a string,
    1 plus the sizes of the items for a vector, each shared item counted every time."""
    return _fold(value, _leaf_size, lambda sizes: 1 + sum(sizes))


def value_size(obj: object) -> int:
    """The size of the Kiv value that `obj` converts to (see `size_of`)."""
    return size_of(to_value(obj))


def height_of(value: Value) -> int:
    """How many levels a canonical value nests: 1 for a scalar or an empty vector."""
    return _fold(value, lambda _: 1, lambda heights: 1 + max(heights, default=0))


def _leaf_hash(value: Value) -> int:
    kind = type(value)
    if kind is float:
        return hash((float, float_bits(cast(float, value))))
    return hash((kind, value))


def hash_of(value: Value) -> int:
    """A hash that agrees with `same_value`."""
    kind = type(value)
    if kind is tuple:
        return _fold(value, _leaf_hash, lambda hashes: hash((tuple, *hashes)))
    if kind is float:
        return hash((float, float_bits(cast(float, value))))
    return hash((kind, value))  # as _leaf_hash, without its calls: literals are hashed often


def same_value(left: Value, right: Value) -> bool:
    """True when two canonical values are the same Kiv value: same kinds throughout, floats
    bit for bit (so NaN is the same as itself and 0.0 is not -0.0)."""
    seen: set[tuple[int, int]] = set()
    pairs: list[tuple[Value, Value]] = [(left, right)]
    while pairs:
        a, b = pairs.pop()
        if a is b:
            continue
        kind = type(a)
        if kind is not type(b):
            return False
        if kind is float:
            if float_bits(cast(float, a)) != float_bits(cast(float, b)):
                return False
        elif kind is tuple:
            a_items, b_items = cast(tuple[Value, ...], a), cast(tuple[Value, ...], b)
            if len(a_items) != len(b_items):
                return False
            if (id(a), id(b)) not in seen:
                seen.add((id(a), id(b)))
                pairs.extend(zip(a_items, b_items, strict=True))
        elif a != b:
            return False
    return True
