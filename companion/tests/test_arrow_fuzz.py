"""Arrow arrays a producer got wrong, at random: offsets out of order, bitmaps and null counts
that disagree, bytes that are not UTF-8, dictionary indices out of range. The engine reads each
one or refuses it with an InputError naming the column; it never crashes, and what it reads is
what the array says. (Offsets past the end of the data cannot be told from the arrays, which
carry no buffer sizes: the fuzzer keeps every offset within the data.)"""

from __future__ import annotations

from typing import Any

import kivkit as kk
import numpy as np
import pyarrow as pa
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

pytestmark = pytest.mark.slow  # a fuzzer: left out of scripts/test --quick

PASS = kk.parse('let y = x\nlet fr = x == "fr"').compile()
WORDS = ["fr", "de", "", "é", "longer text"]


def spoiled_strings(draw: st.DrawFn) -> Any:
    words = draw(st.lists(st.sampled_from(WORDS), min_size=1, max_size=40))
    data = bytearray("".join(words).encode())
    offsets = np.cumsum([0] + [len(w.encode()) for w in words]).astype(np.int32)
    validity = bytearray(np.packbits(np.ones(len(words), bool), bitorder="little").tobytes())
    offset_bytes = bytearray(offsets.tobytes())
    array = pa.Array.from_buffers(
        pa.string(),
        len(words),
        [pa.py_buffer(validity), pa.py_buffer(offset_bytes), pa.py_buffer(data)],
        null_count=draw(st.sampled_from([-1, 0, 1, len(words)])),
    )
    for _ in range(draw(st.integers(0, 3))):
        where = draw(st.sampled_from(["offset", "validity", "data"]))
        if where == "offset":
            at = draw(st.integers(0, len(words))) * 4
            offset_bytes[at : at + 4] = np.int32(draw(st.integers(0, len(data)))).tobytes()
        elif where == "validity":
            validity[draw(st.integers(0, len(validity) - 1))] = draw(st.integers(0, 255))
        elif data:
            data[draw(st.integers(0, len(data) - 1))] = draw(st.integers(0, 255))
    return array


def spoiled_dictionary(draw: st.DrawFn) -> Any:
    indices = bytearray(
        np.array(
            draw(st.lists(st.integers(-3, len(WORDS) + 2), min_size=1, max_size=40)), np.int32
        ).tobytes()
    )
    count = len(indices) // 4
    index_array = pa.Array.from_buffers(pa.int32(), count, [None, pa.py_buffer(indices)])
    return pa.DictionaryArray.from_buffers(
        pa.dictionary(pa.int32(), pa.string()), count, index_array.buffers(), pa.array(WORDS)
    )


@st.composite
def spoiled(draw: st.DrawFn) -> Any:
    return spoiled_strings(draw) if draw(st.booleans()) else spoiled_dictionary(draw)


@settings(max_examples=400, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(spoiled(), st.sampled_from([1, 20]))
def test_a_spoiled_array_is_read_as_it_says_or_refused(array: Any, repeat: int) -> None:
    column = pa.chunked_array([array] * repeat)
    try:
        result = PASS.evaluate_columns({"x": column}, threads=2)
    except kk.InputError as refused:
        assert str(refused).startswith("input 'x': the column cannot be read: ")
        return
    # Read: the array was sound after all (pyarrow agrees), and its rows are what it holds.
    column.validate(full=True)
    expected = column.to_pylist()
    assert [result["y"][i] for i in range(len(expected))] == expected
