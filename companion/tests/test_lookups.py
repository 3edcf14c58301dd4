"""Lookup tables held by the engine give exactly what calling the Python mapping gives: the same
values, found by the same key equality, the same KeyError for a key it lacks, the same bounds,
in records, in columns and in blocks on many threads."""

from __future__ import annotations

import math
import pickle
from decimal import Decimal
from typing import Any

import kivkit as kk
import numpy as np
import pyarrow as pa
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

KEYS = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(-3, 3),
    st.sampled_from([2**63 - 1, -(2**63), 2**64, 2**70 + 1]),
    st.sampled_from([0.5, -0.0, 1.0, math.inf, math.nan, 2.0**64]),
    st.sampled_from(["fr", "de", "", "é", "longer than eight bytes"]),
    st.tuples(st.integers(0, 2)),
)
VALUES = st.one_of(
    st.integers(-5, 5), st.floats(allow_nan=False), st.sampled_from(["a", "", None, True, [1, 2]])
)
ARGUMENTS = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(-3, 3),
    st.sampled_from([2**63 - 1, -(2**63), 0.5, -0.0, 1.0, 2.0, math.inf, math.nan, 2.0**64]),
    st.sampled_from(["fr", "de", "", "é", "xx", "longer than eight bytes"]),
    st.just([1]),
)
RULE = kk.parse('let y = t(x)\nif y == "a" {\n    let z = 1\n} else {\n    let z = 2\n}')


def outcomes(compiled: kk.Compiled, rows: list[Any], **options: Any) -> list[Any]:
    result = compiled.evaluate_columns({"x": rows}, **options)
    shown = []
    for row in range(len(rows)):
        error = result.errors.get(row)
        if error is not None:
            shown.append((type(error).__name__, error.message, type(error.__cause__).__name__))
        else:
            shown.append(kk.to_value(result["y"][row] if "y" in result.columns else None))
    return shown


@settings(max_examples=200, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(
    st.dictionaries(KEYS, VALUES, max_size=8),
    st.lists(ARGUMENTS, min_size=1, max_size=10),
    st.sampled_from([1, 40]),
    st.booleans(),
)
def test_a_lookup_finds_and_fails_as_its_mapping_does(
    mapping: dict[Any, Any], arguments: list[Any], repeat: int, with_default: bool
) -> None:
    rows = arguments * repeat
    python = (lambda key: mapping.get(key, 0)) if with_default else mapping.__getitem__
    native = kk.lookup(mapping, default=0) if with_default else kk.lookup(mapping)
    expected = outcomes(RULE.compile({"t": python}, outputs=["y"]), rows)
    compiled = RULE.compile({"t": native}, outputs=["y"])
    assert outcomes(compiled, rows, threads=3) == expected
    for row, value in enumerate(arguments):
        try:
            got: Any = kk.to_value(compiled.evaluate({"x": value})["y"])
        except kk.EvaluationError as error:
            got = (type(error).__name__, error.message, type(error.__cause__).__name__)
        assert got == expected[row]


def test_a_lookup_in_a_batch_runs_on_every_thread_with_the_python_rows_left_for_last() -> None:
    rates = {"fr": 1.0, "de": 1.25}
    fee = kk.parse("let fee = 4.5 + weight * rate(country)").compile({"rate": kk.lookup(rates)})
    rows = 200_000
    countries = pa.array(np.where(np.arange(rows) % 1000 == 7, "xx", "fr"))
    result = fee.evaluate_columns({"country": countries, "weight": np.ones(rows)}, threads=4)
    assert sorted(result.errors) == list(range(7, rows, 1000))
    first = result.errors[7]
    assert isinstance(first.__cause__, KeyError) and first.__cause__.args == ("xx",)
    assert result["fee"][0] == 5.5 and result["fee"][6] == 5.5


def test_a_lookup_counts_against_the_limits_as_its_call_would() -> None:
    twice = kk.parse("let a = t(x)\nlet b = t(x)")
    mapping = {1: "x" * 50, 2: "y"}
    rows = [1, 2] * 200

    def outcome(function: Any, limits: kk.Limits) -> Any:
        compiled = twice.compile({"t": function}, outputs=["b"])
        try:
            result = compiled.evaluate_columns({"x": rows}, limits=limits)
        except kk.LimitExceededError as refused:
            return str(refused)
        return sorted((row, str(error)) for row, error in result.errors.items())

    for limits in [kk.Limits(max_host_calls=1), kk.Limits(max_host_result_size=10)]:
        expected = outcome(mapping.__getitem__, limits)
        assert expected  # each limit stops something
        assert outcome(kk.lookup(mapping), limits) == expected


def test_keys_of_a_type_with_its_own_equality_leave_the_table_to_python() -> None:
    # Decimal(1) == 1 and hashes alike: only the mapping itself knows such keys.
    table = kk.lookup({Decimal(1): "one", "fr": 2})
    compiled = kk.parse("let y = t(x)").compile({"t": table})
    assert list(compiled.evaluate_columns({"x": [1, "fr"]})["y"]) == ["one", 2]


def test_a_lookup_is_a_frozen_copy_and_pickles() -> None:
    rates = {"fr": 1.0}
    table = kk.lookup(rates)
    rates["fr"] = 9.0
    assert table("fr") == 1.0 and len(table) == 1
    assert pickle.loads(pickle.dumps(kk.lookup(rates, default=0)))("xx") == 0
    with pytest.raises(TypeError, match="lookup takes a mapping, not list"):
        kk.lookup([("fr", 1)])  # type: ignore[arg-type]
