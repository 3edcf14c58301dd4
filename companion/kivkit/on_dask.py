"""Evaluating a program over the partitions of a Dask bag or dataframe.

Each partition is one task: the worker evaluates its records with the shipment's program,
compiled once per worker process (kivkit.shipping). A failing record raises its
EvaluationError in the worker, which Dask sends back to the client as it is: kivkit's errors
pickle, with their cause, so the client raises it instead of waiting for a result that never
comes. With errors="return", a failing record's error takes its result's place and the other
records go on.

Dask is an optional dependency (``pip install tolm[dask]``): this module imports it only when
one of its functions is called.
"""

from __future__ import annotations

from collections.abc import Iterable
from typing import Any, Literal, TypeAlias

from kivkit.errors import KivkitError
from kivkit.nodes import Inputs, Name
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
    return shipment.evaluate_many(records, errors=errors)


def evaluate_frame(
    frame: DaskFrame,
    shipment: Shipment,
    errors: Literal["raise", "return"] = "raise",
) -> DaskFrame:
    """A dataframe of the outputs, one column per output and one row per row of `frame`,
    with its index. Each row's columns are the inputs, named by the column names. With
    errors="return", a column named "error" holds each failed row's error (None for the rows
    that succeeded), and that row's outputs are None."""
    import pandas  # type: ignore[import-untyped,unused-ignore]

    columns: list[Any] = list(shipment.outputs)
    if errors == "return":
        columns.append(ERROR_COLUMN)
    meta = pandas.DataFrame({name: pandas.Series(dtype=object) for name in columns})
    return frame.map_partitions(evaluate_partition_frame, shipment, errors, meta=meta)


def evaluate_partition_frame(
    frame: PandasFrame,
    shipment: Shipment,
    errors: Literal["raise", "return"] = "raise",
) -> PandasFrame:
    """One partition of a dataframe, evaluated: what `evaluate_frame` runs on each worker."""
    import pandas  # type: ignore[import-untyped,unused-ignore]

    outputs = list(shipment.outputs)
    rows: list[list[object]] = []
    for result in shipment.evaluate_many(frame.to_dict("records"), errors=errors):
        if isinstance(result, KivkitError):
            rows.append([*([None] * len(outputs)), result])
        else:
            values = [result.get(name) for name in outputs]
            rows.append(values + [None] if errors == "return" else values)
    columns: list[Any] = outputs + ([ERROR_COLUMN] if errors == "return" else [])
    return pandas.DataFrame(rows, index=frame.index, columns=columns, dtype=object)
