"""Evaluating a program over the partitions of a Dask bag or dataframe.

Each partition is one task: the worker evaluates its records with the shipment's program,
compiled once per worker process (kivkit.shipping); a dataframe's partition goes through the
engine's columnar entry, a column at a time. A failing record raises its
EvaluationError in the worker, which Dask sends back to the client as it is: kivkit's errors
pickle, with their cause, so the client raises it instead of waiting for a result that never
comes. With errors="return", a failing record's error takes its result's place and the other
records go on.

Dask is an optional dependency (``pip install tolm[dask]``): this module imports it only when
one of its functions is called.

Dask turns a pandas column of Python objects into a column of strings by default (its
"dataframe.convert-string" setting): a column mixing numbers and texts would reach the
program as texts only, and every row would fail or compute something else. `from_pandas`
makes a dataframe with that conversion off, and `evaluate_frame` keeps it off for the frame of
outputs, whose columns hold whatever the program gives.
"""

from __future__ import annotations

from collections.abc import Iterable
from typing import Any, Literal, TypeAlias

from kivkit.errors import KivkitError
from kivkit.names import Name
from kivkit.nodes import (
    Inputs,
)
from kivkit.shipping import Shipment

# Dask and pandas are optional, and their typing varies between releases: their objects are
# typed by name only.
Bag: TypeAlias = Any
"""A dask.bag.Bag."""
DaskFrame: TypeAlias = Any
"""A dask.dataframe.DataFrame."""
PandasFrame: TypeAlias = Any
"""A pandas.DataFrame."""

ERROR_COLUMN = "error"
"""The column of a dataframe result that holds each failed record's error (errors="return")."""


def evaluate_bag(bag: Bag, shipment: Shipment, errors: Literal["raise", "return"] = "raise") -> Bag:
    """A bag of each record's outputs (a dict per record, or with errors="return" the
    record's KivkitError), in the records' order. The records are mappings from names to
    values."""
    return bag.map_partitions(evaluate_records, shipment, errors)


def evaluate_records(
    records: Iterable[Inputs],
    shipment: Shipment,
    errors: Literal["raise", "return"] = "raise",
) -> list[dict[Name, object] | KivkitError]:
    """One partition of records, evaluated: what `evaluate_bag` runs on each worker."""
    if errors == "return":
        return shipment.evaluate_many(records, errors="return")
    return list(shipment.evaluate_many(records, errors=errors))


def from_pandas(frame: PandasFrame, npartitions: int) -> DaskFrame:
    """`dask.dataframe.from_pandas`, with every column's values kept as they are (see above)."""
    import dask.config
    import dask.dataframe

    with dask.config.set({"dataframe.convert-string": False}):
        return dask.dataframe.from_pandas(frame, npartitions=npartitions)


def evaluate_frame(
    frame: DaskFrame,
    shipment: Shipment,
    errors: Literal["raise", "return"] = "raise",
) -> DaskFrame:
    """A dataframe of the outputs, one column per output and one row per row of `frame`,
    with its index. Each row's columns are the inputs, named by the column names (make the
    frame with `from_pandas`, so that Dask leaves mixed columns as they are). With
    errors="return", a column named "error" holds each failed row's error (None for the rows
    that succeeded), and that row's outputs are None."""
    import dask.config
    import pandas  # type: ignore[import-untyped,unused-ignore]

    columns: list[Any] = list(shipment.outputs)
    if errors == "return":
        columns.append(ERROR_COLUMN)
    with dask.config.set({"dataframe.convert-string": False}):
        meta = pandas.DataFrame({name: pandas.Series(dtype=object) for name in columns})
        return frame.map_partitions(evaluate_partition_frame, shipment, errors, meta=meta)


def evaluate_partition_frame(
    frame: PandasFrame,
    shipment: Shipment,
    errors: Literal["raise", "return"] = "raise",
) -> PandasFrame:
    """One partition of a dataframe, evaluated a column at a time: what `evaluate_frame` runs on
    each worker. The worker's own threads are Dask's to schedule, so the partition runs on one."""
    import pandas  # type: ignore[import-untyped,unused-ignore]

    if errors not in ("raise", "return"):
        raise ValueError(f"errors must be 'raise' or 'return', got {errors!r}")
    compiled = shipment.compiled()
    # The partition's own columns, as a pandas table is read anywhere: numbers in place, NaN in
    # a float column missing, Python objects one by one.
    inputs = {name: frame[name] for name in compiled.inputs if name in frame.columns}
    result = compiled.evaluate_columns(inputs, threads=1, rows=len(frame))
    if result.errors and errors == "raise":
        raise result.errors[min(result.errors)]
    data: dict[Any, list[object]] = {}
    for name in shipment.outputs:
        data[name] = result.listed(name)
    if errors == "return":
        data[ERROR_COLUMN] = [result.errors.get(row) for row in range(len(frame))]
    columns: list[Any] = [*shipment.outputs, *([ERROR_COLUMN] if errors == "return" else [])]
    return pandas.DataFrame(data, index=frame.index, columns=columns, dtype=object)
