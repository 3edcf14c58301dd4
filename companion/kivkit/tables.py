"""What `Compiled.evaluate_columns` reads: tables and columns of any library, as the engine reads
them. Anything that exports Arrow data through the Arrow PyCapsule interface (a pyarrow Table,
RecordBatch, Array or ChunkedArray, a pandas or polars DataFrame or Series, a DuckDB relation)
is handed over to the engine, which reads its arrays in place; a numpy array is read in place as
a buffer; any other sequence is converted element by element."""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from typing import Any

from kivkit import _engine
from kivkit.errors import InputError, KivkitError, MissingInputError
from kivkit.names import Name


def exports_arrow(data: object) -> bool:
    """Whether `data` hands over Arrow data (a table, a batch, a column)."""
    kind = type(data)
    return hasattr(kind, "__arrow_c_stream__") or hasattr(kind, "__arrow_c_array__")


def is_table(data: object) -> bool:
    """Whether `data` is a table of named columns, rather than a mapping of columns."""
    return not isinstance(data, Mapping) and exports_arrow(data)


def input_columns(
    data: object, inputs: Sequence[Name], threads: int = 1
) -> tuple[dict[Name, Any], list[Name]]:
    """The column of each input in `data`, a table or a mapping of input name to column, in the
    form the engine reads, and the inputs whose NaN means a missing value (a pandas float
    column's, read in place). Raises MissingInputError for an input `data` has no column for,
    and InputError for a column whose Arrow data cannot be read (naming it). What a producer
    hands over is checked on up to `threads` threads."""
    table: Mapping[Any, Any]
    if type(data) is dict:  # the common case first: a call on a short batch pays for each check
        table = data
    elif _is_pandas(data) and hasattr(data, "columns") and hasattr(data, "__getitem__"):
        # A pandas DataFrame column by column: most are numpy arrays, read in place.
        frame: Any = data
        table = {name: frame[name] for name in frame.columns if isinstance(name, str | int)}
    elif is_table(data):
        try:
            table = _engine.arrow_table(data, threads)
        except (_engine.ArrowDataError, TypeError) as refused:
            raise _refusal(None, refused) from None
    elif isinstance(data, Mapping):
        table = data
    elif isinstance(data, Sequence):  # a numeric name would read it by position
        raise TypeError(
            "columns must be a mapping of input name to column or a table, "
            f"not {type(data).__name__}"
        )
    else:
        raise TypeError(
            "columns must be a mapping of input name to column, or a table that exports Arrow "
            f"data (__arrow_c_stream__), not {type(data).__name__}"
        )
    given = {name: _get(table, name) for name in inputs if _has(table, name)}
    if len(given) != len(inputs):
        raise MissingInputError([name for name in inputs if name not in given])
    columns = {name: _column(name, column, threads) for name, column in given.items()}
    nan_missing = [
        name
        for name, column in given.items()
        if _is_pandas(column) and getattr(columns[name], "dtype", None) == "float64"
    ]
    return columns, nan_missing


def _has(table: Mapping[Any, Any], name: Name) -> bool:
    return name in table or (isinstance(name, int) and str(name) in table)


def _get(table: Mapping[Any, Any], name: Name) -> Any:
    """A table's columns are named by text; an input named by a number reads the column of
    its digits there."""
    return table[name] if name in table else table[str(name)]


def _column(name: Name, column: Any, threads: int) -> Any:
    if isinstance(column, _engine.ArrowColumn) or not exports_arrow(column):
        return column
    if _is_pandas(column):
        in_place = _numpy_of(column)
        if in_place is not None:
            return in_place
    try:
        return _engine.arrow_column(column, threads)
    except _engine.ArrowDataError as refused:
        raise _refusal(name, refused) from None
    except Exception as refused:
        # The producer could not make Arrow of it, as pyarrow cannot of a pandas column of
        # Python objects of several kinds: such a column is read element by element instead,
        # with its NaN missing, as pandas and pyarrow count it.
        if _is_pandas(column):
            return [None if type(item) is float and item != item else item for item in column]
        raise _refusal(name, refused) from refused


def _numpy_of(series: Any) -> Any:
    """A pandas column's own numpy array, for a column of int64, float64 or bool (its NaN the
    engine reads as missing, as pandas means it: see input_columns)."""
    import numpy

    dtype = getattr(series, "dtype", None)
    if (
        not isinstance(dtype, numpy.dtype)
        or dtype.kind not in "bif"
        or dtype.itemsize != 8
        and (dtype.kind != "b")
    ):
        return None
    return series.to_numpy(copy=False)


def _is_pandas(column: object) -> bool:
    return type(column).__module__.partition(".")[0] == "pandas"


def _refusal(name: Name | None, refused: BaseException) -> KivkitError:
    if name is None:
        return InputError(f"the table cannot be read: {refused}")
    return InputError(f"input {name!r}: the column cannot be read: {refused}", name)


__all__: Sequence[str] = ["exports_arrow", "input_columns", "is_table"]
