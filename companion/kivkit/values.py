"""Kiv values as plain Python data, converted exactly as tolm converts them.

A literal's value is held in a canonical form: ``None``, ``bool``, ``str``, ``int`` (64-bit),
``float`` or a ``tuple`` of such values for a Kiv vector. Every type is exact (no subclasses),
so the form says which Kiv value it is: ``1`` is an Int and ``1.0`` a Float, and ``True`` is
no number. tolm turns the canonical form back into the very same Kiv value.

The conversion tries the kinds in tolm's order (Null, Boolean, String, Int, Float, Vector) and
uses CPython's own number and sequence protocols through ``ctypes.pythonapi``, so that objects
with ``__index__``, ``__float__`` or ``__getitem__`` land where tolm puts them. It walks nested
sequences with its own stack rather than recursing, and converts a list or tuple met twice only
once, so shared values stay shared and cost what their distinct parts cost.
"""

from __future__ import annotations

import ctypes
import struct
from collections.abc import Callable, Iterator
from typing import Final, TypeAlias, cast

Value: TypeAlias = None | bool | str | int | float | tuple["Value", ...]
"""A Kiv value in canonical form."""

MAX_HEIGHT: Final = 1000
"""How deep syntax trees and values may nest; tolm refuses anything taller."""

INT_MIN: Final = -(2**63)
INT_MAX: Final = 2**63 - 1

VALUE_TOO_DEEP: Final = (
    f"Python value nested deeper than {MAX_HEIGHT} levels cannot become a Kiv value"
)

# CPython's protocols as tolm calls them: the error they set is raised here, as in tolm.
_as_long_long = ctypes.pythonapi.PyLong_AsLongLong
_as_long_long.restype = ctypes.c_longlong
_as_long_long.argtypes = [ctypes.py_object]
_as_double = ctypes.pythonapi.PyFloat_AsDouble
_as_double.restype = ctypes.c_double
_as_double.argtypes = [ctypes.py_object]
_is_sequence = ctypes.pythonapi.PySequence_Check
_is_sequence.restype = ctypes.c_int
_is_sequence.argtypes = [ctypes.py_object]

_PLAIN_SEQUENCES = (list, tuple)


class _VectorMark:
    """What a trial answers for an object that only a vector can hold."""


_VECTOR: Final = _VectorMark()


def _refusal(obj: object) -> TypeError:
    return TypeError(
        f"'{type(obj).__qualname__}' object cannot become a Kiv value: it is none of None, a "
        "bool, a str, a 64-bit integer, a float or a sequence of such values"
    )


def _numpy_truth(obj: object) -> bool | None:
    """The truth of a numpy boolean, None when `obj` is not one (or its truth fails)."""
    kind = type(obj)
    try:
        module = kind.__module__
    except Exception:  # noqa: BLE001 - an unreadable module means "not numpy"
        return None
    if not isinstance(module, str) or module != "numpy" or kind.__name__ not in ("bool_", "bool"):
        return None
    truth = getattr(kind, "__bool__", None)
    if truth is None:
        return None
    try:
        result = truth(obj)
    except Exception:  # noqa: BLE001 - tolm takes a failing truth as "not a boolean"
        return None
    return result if type(result) is bool else None


def _trial(obj: object) -> Value | _VectorMark:
    """The scalar value `obj` converts to, or _VECTOR when it can only be a vector.

    Raises TypeError when no kind fits."""
    if obj is None:
        return None
    kind = type(obj)
    if kind is bool:
        return cast(bool, obj)
    truth = _numpy_truth(obj)
    if truth is not None:
        return truth
    if isinstance(obj, str):
        try:
            obj.encode("utf-8")
        except UnicodeEncodeError:
            pass  # a lone surrogate: no Kiv string, and no vector either (below)
        else:
            return str.__str__(obj)
    try:
        return int(_as_long_long(obj))
    except Exception:  # noqa: BLE001 - each kind's failure only moves on to the next kind
        pass
    if kind is float:
        return cast(float, obj)
    try:
        return float(_as_double(obj))
    except Exception:  # noqa: BLE001
        pass
    if isinstance(obj, str) or not _is_sequence(obj):
        raise _refusal(obj)
    return _VECTOR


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
    first = _trial(obj)
    if first is not _VECTOR:
        return cast(Value, first)
    return _convert_sequence(obj)


class _Frame:
    """One sequence being converted: its source, iterator, items so far and their height."""

    __slots__ = ("source", "iterator", "items", "depth", "tallest")

    def __init__(self, source: object, depth: int) -> None:
        self.source = source
        try:
            self.iterator: Iterator[object] = iter(source)  # type: ignore[call-overload]
        except Exception as error:  # noqa: BLE001 - a failing iter() refuses the value
            raise _refusal(source) from error
        self.items: list[Value] = []
        self.depth = depth
        self.tallest = 0


def _convert_sequence(top: object) -> tuple[Value, ...]:
    # A plain list or tuple met again is taken from `done`, which also keeps every source alive
    # so that no id is reused while the conversion runs.
    done: dict[int, tuple[object, tuple[Value, ...], int]] = {}
    stack = [_Frame(top, 1)]
    while True:
        frame = stack[-1]
        try:
            item = next(frame.iterator)
        except StopIteration:
            value = tuple(frame.items)
            height = frame.tallest + 1
            stack.pop()
            if type(frame.source) in _PLAIN_SEQUENCES:
                done[id(frame.source)] = (frame.source, value, height)
            if not stack:
                return value
            parent = stack[-1]
            parent.items.append(value)
            parent.tallest = max(parent.tallest, height)
            continue
        except Exception as error:  # noqa: BLE001 - a failing iteration refuses the value
            raise _refusal(top) from error
        if frame.depth + 1 > MAX_HEIGHT:
            raise RecursionError(VALUE_TOO_DEEP)
        known = done.get(id(item)) if type(item) in _PLAIN_SEQUENCES else None
        if known is not None:
            _, value, height = known
            if frame.depth + height > MAX_HEIGHT:
                raise RecursionError(VALUE_TOO_DEEP)
            frame.items.append(value)
            frame.tallest = max(frame.tallest, height)
            continue
        try:
            converted = _trial(item)
        except TypeError as error:
            raise _refusal(top) from error
        if converted is _VECTOR:
            stack.append(_Frame(item, frame.depth + 1))
        else:
            frame.items.append(cast(Value, converted))
            frame.tallest = max(frame.tallest, 1)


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
