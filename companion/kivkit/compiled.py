"""A program compiled once to the engine's flat form and evaluated many times.

Each evaluation is one call into kivkit's native engine (kivkit._engine): it reads the inputs
from the mapping, runs the program in registers of its own, and builds the outputs, with tolm's
conversions, operators, bounds and failure messages. A failure comes back as the engine's
Failure, which says what failed and where; it is raised here as kivkit's own error, with the
failing node's path, and nothing is written to stderr.

Limits are counted by the engine as the run goes: steps, host calls, the size of every value
made, the time taken and the cancel token, checked every few thousand steps and at every host
call. Steps and host calls are also bounded statically, before the run.
"""

from __future__ import annotations

import os
from collections.abc import Callable, Iterable, Mapping, Sequence
from typing import TYPE_CHECKING, Any, Final, NoReturn, overload
from typing import Literal as Exactly

from kivkit import _engine
from kivkit.analysis import Analysis, written_order
from kivkit.errors import (
    CancelledError,
    EvaluationError,
    InputError,
    InvalidProgramError,
    KivkitError,
    LimitExceededError,
    MissingFunctionError,
    MissingInputError,
    portable,
)
from kivkit.explain import Explanation, Step
from kivkit.limits import DEFAULT_LIMITS, CancelToken, Limits
from kivkit.lookups import Lookup
from kivkit.lowering import Lowered, lower
from kivkit.names import Name, Names, Path
from kivkit.nodes import Inputs, to_names
from kivkit.outputs import Columns
from kivkit.source import SourceMap
from kivkit.tables import input_columns
from kivkit.values import KIV_FUNCTION, Unreadable

if TYPE_CHECKING:
    from kivkit.program import Program

# Whole columns run in slices of rows, between which the engine reports progress and sees Ctrl-C
# and the token. The first slice is small; each next one is sized from the time the last one
# took per row to take about SLICE_SECONDS, growing at most SLICE_GROWTH times a slice, so that a
# slow program still reports often and a fast one runs nearly all its rows in one large slice,
# on every thread, rather than in a series of growing ones, of which the small ones run on one.
ROWS_PER_SLICE: Final = 1 << 12
MOST_ROWS_PER_SLICE: Final = 1 << 22
SLICE_SECONDS: Final = 0.05
SLICE_GROWTH: Final = 1024


def _limit_arguments(limits: Limits | None) -> _engine.Limits | None:
    """Limits as the engine takes them."""
    if limits is None:
        return None
    return _engine.Limits(
        max_steps=limits.max_steps,
        max_host_calls=limits.max_host_calls,
        max_value_size=limits.max_value_size,
        max_host_result_size=limits.max_host_result_size,
        timeout=limits.timeout,
    )


class Compiled:
    """A program compiled for kivkit's engine, with its host functions bound and its inputs
    and outputs fixed. Evaluate it any number of times, from any number of threads.

    `limits` apply to every evaluation given none of its own: by default DEFAULT_LIMITS, since
    a program loaded from a document may come from anyone."""

    def __init__(
        self,
        program: Program,
        functions: Mapping[str, Callable[[Any], Any]],
        outputs: Names | None,
        limits: Limits | None,
    ) -> None:
        self.program = program
        self.limits: Limits | None = DEFAULT_LIMITS if limits is None else limits
        """The limits of every evaluation given none of its own (None: no limits)."""
        reads, unbound, must, may, _, _, used_hosts = program._summary
        # Names called before any Fn binds them are bound before the program, from `functions`.
        prebound = [
            name for name in _ordered(unbound) if isinstance(name, str) and name in functions
        ]
        missing = [str(name) for name in _ordered(unbound) if name not in prebound]
        missing += sorted(host for host in used_hosts if host not in functions)
        if missing:
            raise MissingFunctionError(missing)
        self.inputs: tuple[Name, ...] = tuple(n for n in _ordered(reads) if n not in prebound)
        """The names each evaluation must be given."""
        defined = set(self.inputs) | set(prebound)
        self.outputs: tuple[Name, ...]
        """The names each evaluation reads back."""
        if outputs is None:
            written = written_order(program.statements)
            self.outputs = (
                written if len(must) == len(may) else tuple(n for n in written if n in must)
            )
        else:
            self.outputs = tuple(dict.fromkeys(to_names(outputs, "outputs")))
            for name in self.outputs:
                if name not in may and name not in defined:
                    raise InvalidProgramError(f"output {name!r} is never written by the program")
        self._functions = {host: functions[host] for host in (*sorted(used_hosts), *prebound)}
        self._prebound = prebound
        self._lowered, self._engine = _build(
            program, self.inputs, self.outputs, prebound, self._functions
        )
        self._evaluate: Callable[..., dict[Name, object]] = self._engine.evaluate
        self._hooks = _Hooks(self._lowered, program._summary, self.limits, program.source_map)
        try:
            defaults = self._hooks.arguments(None)
        except LimitExceededError:
            return  # every evaluation without limits of its own is refused, by `evaluate`
        # Each evaluation is then one native call: the engine's `run` takes evaluate's place on
        # this object, and comes back to the hooks only for a call's own limits or a failure.
        self._engine.set_hooks(defaults, self._hooks)
        setattr(self, "evaluate", self._engine.run)  # noqa: B010 - shadows the method

    @property
    def analysis(self) -> Analysis:
        """The program's analysis (see `Program.analysis`)."""
        return self.program.analysis()

    def __repr__(self) -> str:
        return f"<Compiled program: inputs {list(self.inputs)!r}, outputs {list(self.outputs)!r}>"

    def __reduce__(self) -> NoReturn:
        raise TypeError(
            "a Compiled program cannot be pickled, since its host functions are bound in this "
            "process: ship the Program with kivkit.shipping.Shipment (or pickle the Program) "
            "and compile it where it runs"
        )

    # Evaluating

    def evaluate(
        self,
        inputs: Inputs,
        *,
        limits: Limits | None = None,
        cancel: CancelToken | None = None,
    ) -> dict[Name, object]:
        """Runs the program on `inputs` and returns its outputs.

        Only the names the program reads are bound; other entries of `inputs` are ignored.
        An output written on some paths only is left out when the run did not write it.
        `limits` (by default the compile's) and `cancel` apply to this run.

        Raises MissingInputError or InputError before anything runs; LimitExceededError before
        the run for a static bound past its limit, or where the run passes one; CancelledError
        where the run sees its token tripped; EvaluationError when the run fails."""
        arguments, flag = self._hooks.prepare(limits, cancel)
        try:
            return self._evaluate(inputs, arguments, flag)
        except _engine.Failure as failure:
            error = self._hooks.error(failure.args[0], cancel)
        raise error

    @overload
    def evaluate_many(
        self,
        rows: Iterable[Inputs],
        *,
        limits: Limits | None = None,
        cancel: CancelToken | None = None,
        errors: Exactly["raise"] = "raise",
    ) -> list[dict[Name, object]]: ...

    @overload
    def evaluate_many(
        self,
        rows: Iterable[Inputs],
        *,
        limits: Limits | None = None,
        cancel: CancelToken | None = None,
        errors: Exactly["return"],
    ) -> list[dict[Name, object] | KivkitError]: ...

    def evaluate_many(
        self,
        rows: Iterable[Inputs],
        *,
        limits: Limits | None = None,
        cancel: CancelToken | None = None,
        errors: Exactly["raise", "return"] = "raise",
    ) -> list[dict[Name, object]] | list[dict[Name, object] | KivkitError]:
        """`evaluate` for each row, in order. A failing row raises its error, with the row's
        index as `row`; with errors="return" the error takes the row's place in the result
        instead, and the batch goes on."""
        if errors not in ("raise", "return"):
            raise ValueError(f"errors must be 'raise' or 'return', got {errors!r}")
        arguments = self._hooks.arguments(limits)
        flag = _flag_of(cancel)
        evaluate = self._evaluate
        results: list[dict[Name, object] | KivkitError] = []
        for index, row in enumerate(rows):
            error: KivkitError | None = None
            try:
                if cancel is not None and cancel.cancelled:
                    raise CancelledError(cancel.reason)
                results.append(evaluate(row, arguments, flag))
                continue
            except _engine.Failure as failure:
                error = self._hooks.error(failure.args[0], cancel)
            except KivkitError as failure:
                error = failure
            error.row = index
            error._refresh()
            if errors == "raise":
                raise error
            results.append(error)
        return results

    def evaluate_columns(
        self,
        columns: Any,
        *,
        limits: Limits | None = None,
        cancel: CancelToken | None = None,
        threads: int | None = None,
        progress: Callable[[int, int], object] | bool | None = None,
        rows: int | None = None,
    ) -> Columns:
        """Runs the program once per row of `columns`: a table that exports Arrow data (a
        pyarrow Table or RecordBatch, a pandas or polars DataFrame, a DuckDB relation...), or a
        mapping of input name to column. A column that exports Arrow data (a pyarrow Array or
        ChunkedArray, a pandas or polars Series) and a buffer of int64, float64 or bool (a numpy
        array) are read in place; any other sequence is converted element by element. Arrow
        nulls, and pandas' missing values (None, pd.NA, pd.NaT, NaN in a float column), are Kiv
        null; NaN anywhere else stays NaN.

        Returns the outputs as columns: a numpy array where every row that succeeded gave the
        same kind of scalar and numpy is installed, else a list (None where a row failed or did
        not write the output); `Columns.to_arrow`, `to_pandas`, `to_polars` and `to_frame` (the
        inputs' own library) give them as a table, with the inputs beside them if asked. A
        failing row never ends the batch: `Columns.errors` holds its kivkit error, by row. A
        program that calls no host function runs with the GIL released, on `threads` threads
        (by default, every core this process may use). `progress` is called with (rows done,
        rows in all) as the batch goes, or, when True, drives a tqdm progress bar (tqdm must be
        installed). `rows` is the number of rows, which
        only a program that reads no input needs to be told (the columns tell it otherwise)."""
        arguments = self._hooks.arguments(limits)
        flag = _flag_of(cancel)
        if threads is None:
            threads = len(os.sched_getaffinity(0))
        elif type(threads) is not int or threads < 1:
            raise ValueError(f"threads must be a positive int, got {threads!r}")
        read, nan_missing = input_columns(columns, self.inputs, threads)
        rows = _row_count(read, rows)
        outputs, failures = self._engine.evaluate_columns(
            read,
            rows,
            limits=arguments,
            cancel=flag,
            threads=threads,
            progress=_progress_reporter(progress, rows),
            first_slice=ROWS_PER_SLICE,
            most_slice=MOST_ROWS_PER_SLICE,
            slice_growth=SLICE_GROWTH,
            slice_seconds=SLICE_SECONDS,
            missing_nan=nan_missing,
        )
        errors: dict[int, KivkitError] = {}
        for row, reported in failures:
            errors[row] = _row_error(self._hooks.error(reported, cancel), row)
        return Columns(dict(zip(self.outputs, outputs, strict=True)), errors, rows, columns)

    def explain(
        self,
        inputs: Inputs,
        *,
        limits: Limits | None = None,
        cancel: CancelToken | None = None,
    ) -> Explanation:
        """Evaluates like `evaluate`, keeping every value the run computes: each node's value
        in the order tolm evaluates it, and the node where the run failed. Host functions are
        called exactly as often as `evaluate` calls them.

        Ends as `evaluate` does: the same outputs, or the same error, which is returned in
        `failure` when the run fails and raised when the run does not start."""
        arguments, flag = self._hooks.prepare(limits, cancel)
        try:
            outputs, failed, steps, frames = self._engine.explain(inputs, arguments, flag)
        except _engine.Failure as refused:
            error = self._hooks.error(refused.args[0], cancel)
            raise error from None
        lowered = self._lowered
        frame_paths: list[Path] = []
        for parent, entered_at in frames:
            frame_paths.append(
                () if parent < 0 else frame_paths[parent] + lowered.paths[entered_at]
            )
        explained = []
        source = self._hooks.source
        for pc, frame, kind, value in steps:
            node = lowered.nodes[pc]
            assert node is not None
            shown = value if kind == 0 else KIV_FUNCTION if kind == 1 else Unreadable(value)
            path = frame_paths[frame] + lowered.paths[pc]
            position = None if source is None else source.position(path)
            explained.append(Step(path, node, shown, position))
        failure = None
        if failed is not None:
            reported = self._hooks.error(failed, cancel)
            assert isinstance(reported, EvaluationError), "inputs are bound before the run"
            failure = reported
        outputs = outputs if failure is None else None
        return Explanation(tuple(explained), outputs, failure, self.program)


class _Hooks:
    """What the engine asks of kivkit around an evaluation: the limits and flag of a call given
    its own, and kivkit's error for a failure. It holds nothing that holds the engine's
    program, so no reference cycle runs through the two."""

    __slots__ = ("lowered", "summary", "defaults", "default_arguments", "source")

    def __init__(
        self,
        lowered: Lowered,
        summary: tuple[Any, ...],
        defaults: Limits | None,
        source: SourceMap | None,
    ) -> None:
        self.lowered = lowered
        self.summary = summary
        self.defaults = defaults
        self.source = source
        self.default_arguments: _engine.Limits | None = None

    def arguments(self, limits: Limits | None) -> _engine.Limits | None:
        """The limits in force (the compile's when None) as the engine takes them, once the
        static bounds pass them."""
        if limits is not None and not isinstance(limits, Limits):
            raise TypeError(f"limits must be a kivkit.Limits or None, not {type(limits).__name__}")
        if limits is None:
            if self.default_arguments is None:
                self.check_statically(self.defaults)
                self.default_arguments = _limit_arguments(self.defaults)
            return self.default_arguments
        self.check_statically(limits)
        return _limit_arguments(limits)

    def prepare(
        self, limits: Limits | None, cancel: CancelToken | None
    ) -> tuple[_engine.Limits | None, _engine.CancelFlag | None]:
        """The engine's limits and flag for a call, or the error that refuses it at once."""
        arguments = self.arguments(limits)
        flag = _flag_of(cancel)
        if cancel is not None and cancel.cancelled:
            raise CancelledError(cancel.reason)
        return arguments, flag

    def check_statically(self, limits: Limits | None) -> None:
        if limits is None:
            return
        _, _, _, _, steps, host_calls, _ = self.summary
        for limit, bound in (("max_steps", steps), ("max_host_calls", host_calls)):
            allowed = getattr(limits, limit)
            if allowed is not None and bound > allowed:
                what = limit.removeprefix("max_").replace("_", " ")
                message = f"the program can take {bound} {what}, above the limit of {allowed}"
                raise LimitExceededError(limit, bound, allowed, message)

    def error(self, failure: _engine.FailureRecord, cancel: CancelToken | None) -> KivkitError:
        """The kivkit error for the engine's report of a failed evaluation."""
        error = self._failure_error(failure, cancel)
        if self.source is not None and isinstance(error, EvaluationError) and error.path:
            # A program parsed from text points at where the failing node was written.
            error.position = self.source.position(error.path)
            error._refresh()
        return error

    def _failure_error(
        self, failure: _engine.FailureRecord, cancel: CancelToken | None
    ) -> KivkitError:
        # Each kind's fields are set, the others None: the engine's protocol.
        kind, message, cause, host = failure.kind, failure.message, failure.cause, failure.host
        if kind == "missing":
            return MissingInputError(failure.name)
        if kind == "input":
            assert cause is not None
            return _input_error(failure.name, cause)
        if kind == "output":
            return EvaluationError(f"output {failure.name!r}: {message}")
        # A run's failures name the node they met; a limit passed or a token cancelled while
        # the outputs came back to Python names none.
        path = self.lowered.path_of(failure.location) if failure.location else None
        if kind == "evaluation":
            assert message is not None
            return EvaluationError(message, path)
        if kind == "host":
            assert cause is not None
            error = EvaluationError(
                f"host function {host!r} raised {type(cause).__qualname__}: {_text_of(cause)}",
                path,
            )
            error.__cause__ = portable(cause)
            return error
        if kind == "result":
            assert message is not None
            error = EvaluationError(message, path)
            error.__cause__ = portable(cause)
            return error
        if kind == "limit":
            assert failure.limit is not None and failure.allowed is not None and host is not None
            return _limit_error(failure.limit, failure.reached, failure.allowed, host, path)
        if kind == "cancelled":
            return CancelledError(cancel.reason if cancel is not None else "cancelled", path)
        raise AssertionError(f"unknown failure {failure!r}")


def _flag_of(cancel: CancelToken | None) -> _engine.CancelFlag | None:
    """The flag the engine watches for `cancel`."""
    if cancel is None:
        return None
    if not isinstance(cancel, CancelToken):
        raise TypeError(f"cancel must be a kivkit.CancelToken or None, not {type(cancel).__name__}")
    return cancel._flag


def _text_of(error: BaseException) -> str:
    """str(error), or a stand-in when that fails: a host's exception is anyone's code."""
    try:
        return str(error)
    except Exception:  # noqa: BLE001 - a failing __str__ must not hide the failure it describes
        return "<str() failed>"


def _row_count(columns: Mapping[Name, Any], rows: int | None) -> int:
    """The rows of a batch: every column's length, and `rows` when given, which must agree."""
    counted = rows
    first: Name | None = None
    for name, column in columns.items():
        length = len(column)
        if counted is None:
            counted, first = length, name
        elif length != counted:
            against = f"column {first!r} has {counted}" if first is not None else f"rows is {rows}"
            raise InputError(f"column {name!r} has {length} rows, but {against}", name)
    return counted or 0


def _row_error(error: KivkitError, row: int) -> KivkitError:
    error.row = row
    error._refresh()
    return error


def _build(
    program: Program,
    inputs: Sequence[Name],
    outputs: Sequence[Name],
    prebound: Sequence[Name],
    functions: Mapping[str, Callable[[Any], Any]],
) -> tuple[Lowered, _engine.Program]:
    names = list(dict.fromkeys([*inputs, *outputs, *prebound, *_names_used(program)]))
    hosts = list(functions)
    lowered = lower(program.statements, names, hosts)
    index = {name: number for number, name in enumerate(names)}
    host_index = {host: number for number, host in enumerate(lowered.hosts)}
    engine = _engine.Program(
        code=lowered.code,
        constants=lowered.constants,
        variable_names=names,
        hosts=[_host(host, functions[host]) for host in lowered.hosts],
        inputs=[(name, index[name]) for name in inputs],
        outputs=[(name, index[name]) for name in outputs],
        prebound=[(index[name], host_index[str(name)]) for name in prebound],
        frame_size=lowered.frame_size,
        frame_depth=lowered.frame_depth,
    )
    return lowered, engine


def _host(name: str, function: Callable[[Any], Any]) -> tuple[Any, ...]:
    """A host as the engine takes it: a lookup with its entries, which the engine holds."""
    if isinstance(function, Lookup):
        return (name, function, *function.entries())
    return (name, function)


def _names_used(program: Program) -> list[Name]:
    """Every variable name the program reads, writes or calls, in a stable order."""
    reads, calls, _, may, _, _, _ = program._summary
    names: dict[Name, None] = {}
    for node in program.nodes():
        name = getattr(node, "name", None)
        if name is not None:
            names[name] = None
    names.update(dict.fromkeys(_ordered([*reads, *calls, *may])))
    return list(names)


def _input_error(name: Name, refused: BaseException) -> KivkitError:
    """An input the engine could not convert: its refusal, as `to_value` words it."""
    failure = InputError(f"input {name!r}: {refused}", name)
    failure.__cause__ = portable(refused)
    return failure


def _limit_error(
    limit: str, reached: int | None, allowed: float, host: str, path: Path | None
) -> LimitExceededError:
    whole = int(allowed) if limit != "timeout" else allowed
    if limit == "timeout":
        message = f"the evaluation took longer than its timeout of {allowed:g} s"
    elif limit == "max_host_result_size":
        message = (
            f"host function {host!r} returned a value of size {reached}, above the limit of {whole}"
        )
    elif limit == "max_value_size":
        message = f"the run made a value of size {reached}, above the limit of {whole}"
    elif limit == "max_steps":
        message = f"the run took more than {whole} steps"
    else:
        message = f"the run made more than {whole} host calls"
    return LimitExceededError(limit, reached, whole, message, path)


def _progress_reporter(
    progress: Callable[[int, int], object] | bool | None, rows: int
) -> Callable[[int], None] | None:
    if progress is None or progress is False:
        return None
    if progress is True:
        from tqdm import tqdm  # type: ignore[import-untyped]

        bar = tqdm(total=rows, unit="row")
        done = [0]

        def advance(stop: int) -> None:
            bar.update(stop - done[0])
            done[0] = stop
            if stop >= rows:
                bar.close()

        return advance
    callback = progress
    return lambda stop: None if callback(stop, rows) else None


def _ordered(names: Iterable[Name]) -> list[Name]:
    """Names in a stable order: numbers first, then texts."""
    return sorted(
        names,
        key=lambda name: (isinstance(name, str), name if isinstance(name, int) else 0, str(name)),
    )


__all__: Sequence[str] = ["Columns", "Compiled"]
