"""A program packed to travel to other processes, and compiled once in each.

tolm's objects cannot be pickled, so a compiled program cannot travel; its source can. A
Shipment holds the program's JSON document, the host functions (pickled the way the engine
pickles functions: by reference for those a module defines), the outputs and the limits, and a
key drawn when it is made. In each process, the first use compiles the document and keeps the
result under that key; every later task of the same shipment in that process uses it again.
"""

from __future__ import annotations

import threading
import uuid
from collections import OrderedDict
from collections.abc import Callable, Iterable, Mapping
from typing import Any, Final, Literal, overload

from kivkit.compiled import Compiled
from kivkit.errors import KivkitError
from kivkit.limits import Limits
from kivkit.names import Name, Names
from kivkit.nodes import Inputs
from kivkit.program import Program

# Compiled shipments of this process, the most recently used last. A worker that serves many
# programs over its life keeps only this many.
CACHE_SIZE: Final = 64
# How often each shipment was compiled here, for the shipments used most recently: a worker that
# serves a stream of programs keeps a count for this many, the most recently compiled last.
COUNTS_KEPT: Final = 16 * CACHE_SIZE

_compiled: OrderedDict[str, Compiled] = OrderedDict()
_compilations: OrderedDict[str, int] = OrderedDict()
_lock = threading.Lock()


class Shipment:
    """A program with its host functions, outputs and limits, ready to send to workers.

    Making one compiles the program here, so that a missing function or a bad output is
    reported at once, not on a worker."""

    __slots__ = ("document", "functions", "outputs", "limits", "key")

    def __init__(
        self,
        program: Program,
        functions: Mapping[str, Callable[[Any], Any]] | None = None,
        outputs: Names | None = None,
        limits: Limits | None = None,
    ) -> None:
        compiled = program.compile(functions, outputs, limits)
        self.document = program.to_json()
        self.functions = dict(functions or {})
        self.outputs = compiled.outputs
        self.limits = limits
        self.key = uuid.uuid4().hex
        _keep(self.key, compiled)

    def compiled(self) -> Compiled:
        """The program compiled in this process: the first call compiles it."""
        with _lock:
            compiled = _compiled.get(self.key)
            if compiled is not None:
                _compiled.move_to_end(self.key)
                return compiled
        program = Program.from_json(self.document)
        compiled = program.compile(self.functions, self.outputs, self.limits)
        _keep(self.key, compiled)
        return compiled

    @overload
    def evaluate_many(
        self, rows: Iterable[Inputs], errors: Literal["raise"] = "raise"
    ) -> list[dict[Name, object]]: ...

    @overload
    def evaluate_many(
        self, rows: Iterable[Inputs], errors: Literal["return"]
    ) -> list[dict[Name, object] | KivkitError]: ...

    def evaluate_many(
        self, rows: Iterable[Inputs], errors: Literal["raise", "return"] = "raise"
    ) -> list[dict[Name, object]] | list[dict[Name, object] | KivkitError]:
        """`Compiled.evaluate_many` on this process's compiled program."""
        compiled = self.compiled()
        if errors == "return":
            return compiled.evaluate_many(rows, errors="return")
        return compiled.evaluate_many(rows, errors=errors)

    def __getstate__(self) -> dict[str, Any]:
        return {name: getattr(self, name) for name in self.__slots__}

    def __setstate__(self, state: dict[str, Any]) -> None:
        for name, value in state.items():
            setattr(self, name, value)

    def __repr__(self) -> str:
        return f"<Shipment {self.key[:8]}: outputs {list(self.outputs)!r}>"


def compilations(shipment: Shipment) -> int:
    """How many times this process compiled `shipment`: one once it has been used here (or
    made here), unless the cache let it go in between. A shipment not compiled here since
    COUNTS_KEPT others were counts as never compiled (0)."""
    with _lock:
        return _compilations.get(shipment.key, 0)


def _keep(key: str, compiled: Compiled) -> None:
    with _lock:
        if key not in _compiled:
            _compilations[key] = _compilations.pop(key, 0) + 1
            while len(_compilations) > COUNTS_KEPT:
                _compilations.popitem(last=False)
        _compiled[key] = compiled
        _compiled.move_to_end(key)
        while len(_compiled) > CACHE_SIZE:
            _compiled.popitem(last=False)
