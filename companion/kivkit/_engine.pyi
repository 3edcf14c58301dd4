# kivkit's native engine (private): see companion/engine/.
from collections.abc import Callable, Mapping, Sequence
from typing import Any

class Failure(Exception): ...

OPCODES: dict[str, int]

def canonical(obj: object, /) -> Any: ...

class CancelFlag:
    def __init__(self) -> None: ...
    def raise_flag(self) -> None: ...

class Program:
    def __init__(
        self,
        code: Sequence[tuple[int, int | None, int, int, int]],
        constants: Sequence[Any],
        variable_names: Sequence[str | int],
        hosts: Sequence[tuple[str, Callable[[Any], Any]]],
        inputs: Sequence[tuple[Any, int]],
        outputs: Sequence[tuple[Any, int]],
        prebound: Sequence[tuple[int, int]],
        frame_size: int,
        frame_depth: int,
        /,
    ) -> None: ...
    def evaluate(
        self,
        inputs: Mapping[Any, object],
        limits: tuple[int, int, int, int, float] | None,
        cancel: CancelFlag | None,
        /,
    ) -> dict[Any, object]: ...
    def explain(
        self,
        inputs: Mapping[Any, object],
        limits: tuple[int, int, int, int, float] | None,
        cancel: CancelFlag | None,
        /,
    ) -> tuple[
        dict[Any, object] | None,
        tuple[Any, ...] | None,
        list[tuple[int, int, int, Any]],
        list[tuple[int, int]],
    ]: ...
    def evaluate_columns(
        self,
        columns: Mapping[Any, Any],
        rows: int,
        limits: tuple[int, int, int, int, float] | None,
        cancel: CancelFlag | None,
        threads: int,
        progress: Callable[[int], object] | None,
        slicing: tuple[int, int, int, float],
        /,
    ) -> tuple[list[Any], list[tuple[int, tuple[Any, ...]]]]: ...
