"""The outputs of a batch (`Compiled.evaluate_columns`), in the form its caller works in: the
columns as they came (numpy arrays and lists), an Arrow table, a pandas or a polars DataFrame,
or a table of the library the inputs came from, with the inputs beside the outputs when asked.

In every table, an output is null where its row failed or did not write it, and two columns say
why a row failed: its error's message, and the path of the node that failed."""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

from kivkit.errors import EvaluationError, KivkitError
from kivkit.names import Name, format_path

# pandas, polars and pyarrow are imported where they are used: none of them is needed to run
# programs, and none ships type information, so the tables they make are typed Any here.


class Columns:
    """The outputs of `Compiled.evaluate_columns`: `columns` maps each output to its column,
    `errors` maps each failed row to its kivkit error, `rows` is the number of rows."""

    __slots__ = ("columns", "errors", "rows", "_given")

    def __init__(
        self,
        columns: dict[Name, Any],
        errors: dict[int, KivkitError],
        rows: int,
        given: object = None,
    ) -> None:
        self.columns = columns
        self.errors = errors
        self.rows = rows
        self._given = given  # the inputs as the caller gave them

    @property
    def failed(self) -> list[bool]:
        """For each row, whether it failed."""
        failed = [False] * self.rows
        for row in self.errors:
            failed[row] = True
        return failed

    def __getitem__(self, name: Name) -> Any:
        return self.columns[name]

    def listed(self, name: Name) -> list[Any]:
        """Output `name` as a list of Python values, None where a row failed (the column's
        array holds 0, NaN or False there)."""
        column = self.columns[name]
        values = column.tolist() if hasattr(column, "tolist") else list(column)
        for row in self.errors:
            values[row] = None
        return values

    def __repr__(self) -> str:
        outputs = list(self.columns)
        return f"<Columns: {self.rows} rows, outputs {outputs!r}, {len(self.errors)} failed>"

    def to_arrow(self, *, inputs: bool = False, error: str | None = "error") -> Any:
        """The outputs as a pyarrow Table: each output an Arrow array, null where its row
        failed or did not write it; then, unless `error` is None, the columns `error` (the
        failed row's message) and `error + "_path"` (where it failed), null where the row
        succeeded. With `inputs`, the input table's columns come first."""
        import pyarrow as pa  # type: ignore[import-untyped,unused-ignore]

        names, arrays = self._arrow_outputs(error)
        table = pa.Table.from_arrays(arrays, names=names)
        if not inputs:
            return table
        given = _given_table(self._given)
        for name in table.column_names:
            if name in given.column_names:
                given = given.drop_columns([name])
        for name, column in zip(table.column_names, table.columns, strict=True):
            given = given.append_column(name, column)
        return given

    def to_pandas(self, *, inputs: bool = False, error: str | None = "error") -> Any:
        """The outputs as a pandas DataFrame, as `to_arrow` gives them: an output with nulls is
        of pandas' nullable type for its kind (Int64, boolean, Float64 stays float64 with NaN
        for missing), and keeps numpy's type where it has none. With `inputs`, the outputs are
        set beside a copy of the input DataFrame (keeping its index) or table."""
        import pandas as pd  # type: ignore[import-untyped,unused-ignore]

        table = self.to_arrow(error=error)
        columns = zip(table.column_names, table.columns, strict=True)
        frame = pd.DataFrame({name: _pandas_column(column) for name, column in columns})
        if not inputs:
            return frame
        if isinstance(self._given, pd.DataFrame):
            given = self._given.copy()
            frame.index = given.index
        else:
            given = _given_table(self._given).to_pandas()
        for name in frame.columns:
            given[name] = frame[name]
        return given

    def to_polars(self, *, inputs: bool = False, error: str | None = "error") -> Any:
        """The outputs as a polars DataFrame, as `to_arrow` gives them; with `inputs`, beside
        the input table's columns."""
        import polars as pl

        frame = pl.from_arrow(self.to_arrow(inputs=inputs, error=error))
        assert isinstance(frame, pl.DataFrame)
        return frame

    def to_frame(self, *, inputs: bool = False, error: str | None = "error") -> Any:
        """The outputs as a table of the library the inputs came in: a pandas DataFrame for
        one, a polars DataFrame for one, else a pyarrow Table."""
        library = type(self._given).__module__.partition(".")[0]
        if library == "pandas":
            return self.to_pandas(inputs=inputs, error=error)
        if library == "polars":
            return self.to_polars(inputs=inputs, error=error)
        return self.to_arrow(inputs=inputs, error=error)

    def __arrow_c_stream__(self, requested_schema: object = None) -> object:
        """The outputs, as `to_arrow` gives them, through the Arrow PyCapsule interface."""
        return self.to_arrow().__arrow_c_stream__(requested_schema)

    def _arrow_outputs(self, error: str | None) -> tuple[list[str], list[Any]]:
        import numpy as np
        import pyarrow as pa

        failed = None
        if self.errors:
            failed = np.zeros(self.rows, dtype=np.bool_)
            failed[list(self.errors)] = True
        names = [str(name) for name in self.columns]
        arrays = [_arrow_output(name, column, failed) for name, column in self.columns.items()]
        if error is not None:
            for name in (error, f"{error}_path"):
                if name in names:
                    raise ValueError(
                        f"an output is named {name!r}: give the error column another name "
                        "(error=...), or None for none"
                    )
            messages: list[str | None] = [None] * self.rows
            paths: list[str | None] = [None] * self.rows
            for row, failure in self.errors.items():
                messages[row] = failure.message
                path = failure.path if isinstance(failure, EvaluationError) else None
                paths[row] = None if path is None else format_path(path)
            names += [error, f"{error}_path"]
            arrays += [pa.array(messages, pa.string()), pa.array(paths, pa.string())]
        return names, arrays


def _arrow_output(name: Name, column: Any, failed: Any) -> Any:
    import numpy as np
    import pyarrow as pa

    if isinstance(column, np.ndarray):
        # A failed row holds a filler (0, NaN, False) in the array: null here.
        return pa.array(column, mask=failed)
    try:
        return pa.array(column)  # failed and unwritten rows are None already
    except (pa.ArrowInvalid, pa.ArrowTypeError) as mixed:
        kinds = sorted({type(value).__name__ for value in column if value is not None})
        raise TypeError(
            f"output {name!r} holds values of several kinds ({', '.join(kinds)}), which one "
            "Arrow column cannot: read it from Columns.columns instead"
        ) from mixed


def _pandas_column(column: Any) -> Any:
    import pandas as pd
    import pyarrow as pa

    if column.null_count == 0:
        return column.to_pandas()
    nullable = {pa.int64(): pd.Int64Dtype(), pa.bool_(): pd.BooleanDtype()}
    return column.to_pandas(types_mapper=nullable.get)


def _given_table(given: object) -> Any:
    """The caller's inputs as a table, read again: a stream, read once already, cannot be."""
    import pyarrow as pa

    if isinstance(given, pa.RecordBatchReader):
        raise ValueError(
            "the inputs were a stream, which was read once: read it into a table first "
            "(pyarrow.table(reader)) to have the inputs beside the outputs"
        )
    if isinstance(given, pa.Table):
        return given
    from kivkit.tables import is_table

    if given is not None and is_table(given):
        return pa.table(given)
    columns = {} if given is None else dict(given)  # type: ignore[call-overload]
    return pa.table({str(name): pa.array(column) for name, column in columns.items()})


__all__: Sequence[str] = ["Columns"]
