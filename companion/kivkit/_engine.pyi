# kivkit's native engine (private): see companion/engine/.
from collections.abc import Callable, Mapping, Sequence
from typing import Any, Final, final

OPCODES: dict[str, int]

def canonical(obj: object, /) -> Any: ...
def arrow_table(table: object, threads: int = 1, /) -> dict[str, ArrowColumn]: ...
def arrow_column(column: object, threads: int = 1, /) -> ArrowColumn: ...

class ArrowDataError(ValueError): ...

@final
class ArrowColumn:
    def __len__(self) -> int: ...
    @property
    def type(self) -> str: ...

class Failure(Exception): ...

@final
class FailureRecord(tuple[Any, ...]):
    n_fields: int
    n_sequence_fields: int
    n_unnamed_fields: int
    __match_args__: Final = (
        "kind",
        "name",
        "message",
        "host",
        "cause",
        "limit",
        "reached",
        "allowed",
        "location",
    )
    @property
    def kind(self) -> str: ...
    @property
    def name(self) -> Any: ...
    @property
    def message(self) -> str | None: ...
    @property
    def host(self) -> str | None: ...
    @property
    def cause(self) -> BaseException | None: ...
    @property
    def limit(self) -> str | None: ...
    @property
    def reached(self) -> int | None: ...
    @property
    def allowed(self) -> float | None: ...
    @property
    def location(self) -> tuple[int, ...] | None: ...

@final
class Limits:
    def __new__(
        cls,
        *,
        max_steps: int | None = None,
        max_host_calls: int | None = None,
        max_value_size: int | None = None,
        max_host_result_size: int | None = None,
        timeout: float | None = None,
    ) -> Limits: ...

@final
class CancelFlag:
    def __new__(cls) -> CancelFlag: ...
    def raise_flag(self) -> None: ...

@final
class Program:
    def __new__(
        cls,
        *,
        code: Sequence[tuple[int, int | None, int, int, int]],
        constants: Sequence[Any],
        variable_names: Sequence[str | int],
        hosts: Sequence[tuple[Any, ...]],
        inputs: Sequence[tuple[Any, int]],
        outputs: Sequence[tuple[Any, int]],
        prebound: Sequence[tuple[int, int]],
        frame_size: int,
        frame_depth: int,
    ) -> Program: ...
    def evaluate(
        self,
        inputs: Mapping[Any, object],
        limits: Limits | None = None,
        cancel: CancelFlag | None = None,
    ) -> dict[Any, object]: ...
    def explain(
        self,
        inputs: Mapping[Any, object],
        limits: Limits | None = None,
        cancel: CancelFlag | None = None,
    ) -> tuple[
        dict[Any, object] | None,
        FailureRecord | None,
        list[tuple[int, int, int, Any]],
        list[tuple[int, int]],
    ]: ...
    def evaluate_columns(
        self,
        columns: Mapping[Any, Any],
        rows: int,
        *,
        limits: Limits | None,
        cancel: CancelFlag | None,
        threads: int,
        progress: Callable[[int], object] | None,
        first_slice: int,
        most_slice: int,
        slice_growth: int,
        slice_seconds: float,
        missing_nan: Sequence[Any] | None = None,
    ) -> tuple[list[Any], list[tuple[int, FailureRecord]]]: ...
    def set_hooks(self, default_limits: Limits | None, hooks: Any) -> None: ...
    def run(
        self,
        inputs: Mapping[Any, object],
        *,
        limits: Any = None,
        cancel: Any = None,
    ) -> dict[Any, object]: ...
