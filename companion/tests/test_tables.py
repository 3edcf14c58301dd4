"""Tables and columns of every library as `evaluate_columns` reads them: Arrow data read in place
gives what each row gives alone, whatever its type, chunks, slices and nulls; missing values
mean one thing on every path; and what cannot be read is refused naming the column."""

from __future__ import annotations

import math
from collections.abc import Callable
from typing import Any

import kivkit as kk
import numpy as np
import pandas as pd
import pyarrow as pa
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

polars = pytest.importorskip("polars")
duckdb = pytest.importorskip("duckdb")

# Programs over one input x: arithmetic, comparisons, strings, branches, and x passed through.
PROGRAMS = [
    "let y = x",
    "let y = x + 1",
    "let y = x * 2.5",
    'let y = x == "fr"',
    "let y = x > 3",
    "let y = not x",
    'if x > 0 {\n    let y = "pos"\n} else {\n    let y = x\n}',
]

# Arrow types and values of each, None for null.
ints = st.integers(-(2**63), 2**63 - 1)
TYPES: list[tuple[pa.DataType, st.SearchStrategy[Any]]] = [
    (pa.int8(), st.integers(-128, 127)),
    (pa.uint16(), st.integers(0, 2**16 - 1)),
    (pa.int32(), st.integers(-(2**31), 2**31 - 1)),
    (pa.uint32(), st.integers(0, 2**32 - 1)),
    (pa.int64(), ints),
    (pa.uint64(), st.integers(0, 2**64 - 1)),
    (pa.float32(), st.floats(width=32)),
    (pa.float64(), st.floats()),
    (pa.bool_(), st.booleans()),
    (pa.string(), st.text(max_size=4)),
    (pa.large_string(), st.sampled_from(["fr", "de", "", "é"])),
    (pa.string_view(), st.text(max_size=14)),
]


def same(column_value: Any, expected: Any) -> bool:
    value = column_value.item() if isinstance(column_value, np.generic) else column_value
    if isinstance(value, float) and isinstance(expected, float):
        return value == expected or (math.isnan(value) and math.isnan(expected))
    return type(value) is type(expected) and value == expected


def assert_as_each_row(compiled: kk.Compiled, result: kk.Columns, rows: list[Any]) -> None:
    expected = compiled.evaluate_many([{"x": value} for value in rows], errors="return")
    assert result.rows == len(rows)
    for index, outcome in enumerate(expected):
        if isinstance(outcome, kk.KivkitError):
            assert result.errors[index].message == outcome.message, index
            continue
        assert index not in result.errors, index
        for name in compiled.outputs:
            if name not in outcome:
                assert result.columns[name][index] is None
            else:
                assert same(result.columns[name][index], outcome[name]), (index, name)


@pytest.mark.slow  # a long property: left out of scripts/test --quick
@settings(max_examples=250, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(
    st.sampled_from(PROGRAMS),
    st.sampled_from(range(len(TYPES))).flatmap(
        lambda t: st.tuples(st.just(t), st.lists(st.none() | TYPES[t][1], min_size=1, max_size=12))
    ),
    st.sampled_from([1, 100]),  # repeated past a block of 1024 rows
    st.integers(0, 3),  # chunks
    st.integers(0, 5),  # rows sliced off the front
    st.booleans(),  # dictionary-encoded
    st.sampled_from([1, 3]),
)
def test_arrow_columns_give_what_each_row_gives(
    source: str,
    typed: tuple[int, list[Any]],
    repeat: int,
    chunks: int,
    sliced: int,
    encoded: bool,
    threads: int,
) -> None:
    arrow_type, values = TYPES[typed[0]][0], typed[1] * repeat
    pieces = np.array_split(np.arange(len(values)), chunks + 1)
    column = pa.chunked_array(
        [pa.array([values[i] for i in piece], arrow_type) for piece in pieces], arrow_type
    ).slice(min(sliced, len(values) - 1))
    if encoded and arrow_type != pa.string_view():
        column = column.dictionary_encode()
    rows = column.to_pylist()
    compiled = kk.parse(source).compile()
    result = compiled.evaluate_columns({"x": column}, threads=threads)
    assert_as_each_row(compiled, result, rows)


def _frames() -> list[tuple[str, Callable[[dict[str, list[Any]]], Any]]]:
    def reader(data: dict[str, list[Any]]) -> Any:
        return pa.RecordBatchReader.from_batches(
            pa.table(data).schema, pa.table(data).to_batches(max_chunksize=2)
        )

    def relation(data: dict[str, list[Any]]) -> Any:
        frame = pa.table(data)  # noqa: F841 (read by DuckDB's query, by name)
        return duckdb.sql("select * from frame")

    return [
        ("pyarrow table", pa.table),
        ("pyarrow record batch", pa.record_batch),
        ("a stream of batches", reader),
        ("pandas", pd.DataFrame),
        ("polars", polars.DataFrame),
        ("duckdb", relation),
    ]


@pytest.mark.parametrize(("library", "make"), _frames(), ids=[name for name, _ in _frames()])
def test_a_table_of_any_library_gives_its_columns_as_inputs(
    library: str, make: Callable[[dict[str, list[Any]]], Any]
) -> None:
    compiled = kk.parse(
        'if country == "fr" {\n    let fee = weight * 2\n} else {\n    let fee = weight\n}'
    ).compile()
    data = {"country": ["fr", "de", None, "fr", "es"], "weight": [1.5, 2.0, 3.0, 4.0, 0.5]}
    result = compiled.evaluate_columns(make(data))
    assert list(result["fee"]) == [3.0, 2.0, 3.0, 8.0, 0.5], library  # null == "fr" is false
    assert not result.errors


NAN = float("nan")

# The missing-value convention, path by path: (what is given, whether x is null, else NaN).
MISSING: list[tuple[str, Callable[[], Any], bool]] = [
    ("record None", lambda: [None], True),
    ("record pd.NA", lambda: [pd.NA], True),
    ("record pd.NaT", lambda: [pd.NaT], True),
    ("record NaN", lambda: [NAN], False),
    ("numpy NaN", lambda: np.array([NAN]), False),
    ("pandas float NaN", lambda: pd.Series([NAN]), True),
    ("pandas nullable NA", lambda: pd.Series([pd.NA], dtype="Float64"), True),
    ("pandas objects", lambda: pd.Series([pd.NA, "a", 1], dtype=object)[:1], True),
    ("pandas objects NaN", lambda: pd.Series([NAN, "a", 1], dtype=object)[:1], True),
    ("arrow null", lambda: pa.array([None], pa.float64()), True),
    ("arrow NaN", lambda: pa.array([NAN], pa.float64()), False),
    ("polars null", lambda: polars.Series([None], dtype=polars.Float64), True),
    ("polars NaN", lambda: polars.Series([NAN]), False),
]


@pytest.mark.parametrize(("given", "make", "null"), MISSING, ids=[m[0] for m in MISSING])
def test_missing_values_are_null_and_nan_stays_nan_on_every_path(
    given: str, make: Callable[[], Any], null: bool
) -> None:
    compiled = kk.parse("let y = x").compile()
    column = make()
    if given.startswith("record"):
        outcome = compiled.evaluate({"x": column[0]})["y"]
    else:
        result = compiled.evaluate_columns({"x": column})
        assert not result.errors
        outcome = result["y"][0]
    if null:
        assert outcome is None, given
    else:
        assert isinstance(outcome, float | np.floating) and math.isnan(outcome), given


def _spoiled(offsets: list[int], data: bytes) -> pa.Array:
    """A string array made well, then changed under pyarrow's feet into `offsets` and `data`,
    as a faulty producer could hand it over. (Offsets past the end of the data cannot be told
    from the arrays alone: the interface carries no buffer sizes.)"""
    offset_bytes = bytearray(np.array([0, 1, 2], dtype=np.int32).tobytes())
    data_bytes = bytearray(b"ab")
    array = pa.Array.from_buffers(
        pa.string(), 2, [None, pa.py_buffer(offset_bytes), pa.py_buffer(data_bytes)]
    )
    offset_bytes[:] = np.array(offsets, dtype=np.int32).tobytes()
    data_bytes[:] = data
    return array


class ExportedTwice:
    """A producer that hands over the same capsules twice."""

    def __init__(self) -> None:
        self.capsules = pa.array([1, 2]).__arrow_c_array__()
        self.length = 2

    def __arrow_c_array__(self, requested_schema: object = None) -> Any:
        return self.capsules

    def __len__(self) -> int:
        return self.length


def test_arrow_data_a_producer_got_wrong_is_refused_naming_the_column() -> None:
    compiled = kk.parse("let y = x").compile()
    twice = ExportedTwice()
    assert compiled.evaluate_columns({"x": twice})["y"].tolist() == [1, 2]
    for column, reason in [
        (_spoiled([0, 2, 1], b"ab"), "size >= 0"),
        (_spoiled([0, 1, 2], b"a\xff"), "UTF-8"),
        (twice, "released already"),
    ]:
        refused = f"input 'x': the column cannot be read: .*{reason}"
        with pytest.raises(kk.InputError, match=refused):
            compiled.evaluate_columns({"x": column})


def test_columns_kiv_cannot_hold_fail_their_rows_naming_column_and_type() -> None:
    compiled = kk.parse("let y = x").compile()
    for column, type_name in [
        (pa.array([{"a": 1}, None]), "struct<a: int64>"),
        (pa.array([b"\x00", b"\x01"]), "binary"),
        (pa.array([[{"k": 1}], []]), "list"),
    ]:
        result = compiled.evaluate_columns({"x": column})
        assert sorted(result.errors) == [0, 1]
        assert all(
            f"input 'x': an Arrow column of type {type_name}" in str(error)
            for error in result.errors.values()
        )


def test_tables_without_an_input_or_with_ragged_columns_are_refused_before_running() -> None:
    compiled = kk.parse("let y = x + z").compile()
    calls = []
    with pytest.raises(kk.MissingInputError, match="missing input 'z'"):
        compiled.evaluate_columns(pa.table({"x": [1, 2]}), progress=lambda *a: calls.append(a))
    with pytest.raises(kk.InputError, match="column 'z' has 3 rows, but column 'x' has 2"):
        compiled.evaluate_columns({"x": pa.array([1, 2]), "z": [1, 2, 3]})
    with pytest.raises(kk.InputError, match="column 'x' has 2 rows, but rows is 5"):
        compiled.evaluate_columns({"x": np.array([1, 2]), "z": [1, 2]}, rows=5)
    with pytest.raises(TypeError, match="not list"):
        compiled.evaluate_columns([[1, 2], [3, 4]])
    assert not calls


def test_an_input_named_by_a_number_reads_the_column_of_its_digits() -> None:
    compiled = kk.Program([kk.Let("y", kk.BinaryOp(kk.Var(0), "+", kk.Literal(1)))]).compile()
    assert compiled.evaluate_columns(pa.table({"0": [1, 2]}))["y"].tolist() == [2, 3]


FEE = kk.parse(
    'if country == "fr" {\n    let fee = weight * 2\n    let note = "eu"\n} else {\n'
    "    let fee = weight / zero\n}"
)


def test_outputs_as_a_table_are_null_where_a_row_failed_or_did_not_write() -> None:
    compiled = FEE.compile(outputs=["fee", "note"])
    given = pd.DataFrame(
        {"country": ["fr", "de", "fr"], "weight": [2, 3, 4], "zero": [1, 0, 1]}, index=[7, 8, 9]
    )
    result = compiled.evaluate_columns(given)
    table = result.to_arrow()
    assert table.column_names == ["fee", "note", "error", "error_path"]
    assert table["fee"].to_pylist() == [4, None, 8]
    assert table["note"].to_pylist() == ["eu", None, "eu"]
    assert table["error"].to_pylist() == [None, "attempt to divide by zero", None]
    assert table["error_path"].to_pylist() == [None, "statements[0].otherwise[0].expr", None]
    # Each library's own form, the inputs' library by default, the inputs beside when asked.
    frame = result.to_frame(inputs=True)
    assert isinstance(frame, pd.DataFrame) and list(frame.index) == [7, 8, 9]
    assert list(frame.columns) == [
        "country",
        "weight",
        "zero",
        "fee",
        "note",
        "error",
        "error_path",
    ]
    assert str(frame["fee"].dtype) == "Int64" and frame["fee"].isna().tolist() == [
        False,
        True,
        False,
    ]
    assert compiled.evaluate_columns(polars.from_pandas(given)).to_frame()["fee"].to_list() == [
        4,
        None,
        8,
    ]
    assert compiled.evaluate_columns(pa.table(given)).to_frame(error=None).column_names == [
        "fee",
        "note",
    ]
    assert pa.table(result).equals(table)  # through the Arrow PyCapsule interface
    # A numpy array stays the caller's form; NaN stays NaN beside a null.
    nan = (
        kk.parse("let q = k / k\nlet y = x / x")
        .compile()
        .evaluate_columns({"k": np.array([1, 0]), "x": np.array([0.0, 1.0])})
    )
    assert isinstance(nan["y"], np.ndarray)
    assert nan.to_arrow()["y"].to_pylist()[1] is None
    assert math.isnan(nan.to_arrow()["y"].to_pylist()[0])


def test_an_output_of_several_kinds_or_named_like_the_errors_is_refused_plainly() -> None:
    mixed = kk.parse('if x > 0 {\n    let y = 1\n} else {\n    let y = "no"\n}').compile()
    with pytest.raises(TypeError, match=r"output 'y' holds values of several kinds \(int, str\)"):
        mixed.evaluate_columns({"x": [1, -1]}).to_arrow()
    named = kk.parse("let error = x").compile().evaluate_columns({"x": [1]})
    with pytest.raises(ValueError, match="an output is named 'error'"):
        named.to_arrow()
    assert named.to_arrow(error="failure").column_names == ["error", "failure", "failure_path"]
    stream = pa.RecordBatchReader.from_batches(pa.schema([("x", pa.int64())]), [])
    with pytest.raises(ValueError, match="the inputs were a stream"):
        kk.parse("let y = x").compile().evaluate_columns(stream).to_arrow(inputs=True)
