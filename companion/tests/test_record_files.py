"""A CSV column read at once holds what reading its fields one by one gives: the same values of
the same kinds (an integer stays an integer beside floats), whether its fields are few and
repeated or all distinct."""

from __future__ import annotations

import io
import math
from typing import Any

import pyarrow as pa
from hypothesis import example, given, settings
from hypothesis import strategies as st
from kivkit.record_files import Spellings, csv_batches, field_value, text_column

FIELDS = st.one_of(
    st.sampled_from(
        [
            "",
            "0",
            "7",
            "-3",
            "+5",
            "007",
            "0x10",
            "2.5",
            "-0.0",
            ".5",
            "5.",
            "1e3",
            "1E-2",
            "inf",
            "-inf",
            "nan",
            "NaN",
            "Infinity",
            "True",
            "false",
            "TRUE",
            "fr",
            "x",
            " 1",
        ]
    ),  # fmt: skip
    st.integers(-(2**70), 2**70).map(str),
    st.floats(allow_nan=False).map(repr),
    st.text(alphabet="0123456789.-+eEx", max_size=5),
)


def same(a: Any, b: Any) -> bool:
    if isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b):
        return True
    return type(a) is type(b) and a == b


@settings(max_examples=300, deadline=None)
@given(st.lists(FIELDS, min_size=1, max_size=30), st.sampled_from([1, 300]), st.booleans())
@example(["", "True"], 1, False)  # an empty field among booleans is null, not False
def test_a_column_holds_what_its_fields_read_one_by_one_give(
    fields: list[str], repeat: int, distinct: bool
) -> None:
    spellings = Spellings()
    texts = fields * repeat
    if distinct:  # thousands of distinct fields: read through pyarrow's parsers where it can
        texts = [f"{text}{i}" for i, text in enumerate(texts * 20)]
    column = text_column(pa.array(texts, pa.string()), "x", spellings)
    got = column.to_pylist() if hasattr(column, "to_pylist") else list(column)
    expected = [field_value(text, spellings) for text in texts]
    assert len(got) == len(expected)
    for text, a, b in zip(texts, got, expected, strict=True):
        assert same(a, b), (text, a, b)


def test_short_records_come_back_in_their_places_across_batches() -> None:
    # The reader meets short records of later batches before their batch is made: each must
    # come back in its own place, its missing fields null, whatever the batches' edges.
    lines = ["x,y"] + ["1,2"] * 250_000 + ["1,2" if i % 2 else "5" for i in range(2000)]
    data = ("\n".join(lines) + "\n").encode()
    rows: list[dict[str, Any]] = []
    for batch in csv_batches("data.csv", io.BytesIO(data), ["x", "y"], Spellings(), False):
        rows.extend(batch.given.to_pylist())
    assert len(rows) == len(lines) - 1
    for index, line in enumerate(lines[1:]):
        expected = dict(zip(["x", "y"], line.split(",") + [None], strict=False))
        assert rows[index] == expected, index
