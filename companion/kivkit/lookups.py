"""Lookup tables: the host function most rules call (a rate by country, a limit by tier), held
by the engine itself so that a batch looks keys up with no Python and the GIL released, in
blocks of rows, on every thread.

`lookup(mapping)` takes a copy of the mapping's entries when it is made; calling it is
`copy[key]`, and `lookup(mapping, default=value)` is `copy.get(key, value)`. The engine finds
keys exactly as the dict does: 1, 1.0 and True are one key, a NaN is never found. A key the
table lacks calls the lookup itself, in Python, which raises the dict's own KeyError. Keys of
other types than None, bool, int, float and str (a Decimal, say, which equals the int 1), and
values with no Kiv form, leave the whole table to Python: it works the same, only slower.
"""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from typing import Any, Final

_NO_DEFAULT: Final = object()


class Lookup:
    """A frozen copy of a mapping, called as a host function: `lookup(key)` is the copy's
    `[key]`, or its `get(key, default)` when made with a default."""

    __slots__ = ("_table", "_default")

    def __init__(self, mapping: Mapping[Any, Any], default: Any = _NO_DEFAULT) -> None:
        if not isinstance(mapping, Mapping):
            raise TypeError(f"lookup takes a mapping, not {type(mapping).__name__}")
        self._table = dict(mapping)
        self._default = default

    def __call__(self, key: Any) -> Any:
        if self._default is _NO_DEFAULT:
            return self._table[key]
        return self._table.get(key, self._default)

    def entries(self) -> tuple[list[tuple[Any, Any]], tuple[Any, ...]]:
        """The table as the engine takes it: its (key, value) pairs, and () or (default,)."""
        default = () if self._default is _NO_DEFAULT else (self._default,)
        return list(self._table.items()), default

    def __len__(self) -> int:
        return len(self._table)

    def __repr__(self) -> str:
        more = "" if self._default is _NO_DEFAULT else f", default={self._default!r}"
        return f"lookup({self._table!r}{more})"

    def __reduce__(self) -> tuple[Any, ...]:
        if self._default is _NO_DEFAULT:
            return (Lookup, (self._table,))
        return (Lookup, (self._table, self._default))


def lookup(mapping: Mapping[Any, Any], default: Any = _NO_DEFAULT) -> Lookup:
    """A lookup table for `functions=`: see this module's text."""
    return Lookup(mapping, default)


__all__: Sequence[str] = ["Lookup", "lookup"]
