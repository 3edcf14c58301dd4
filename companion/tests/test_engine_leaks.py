"""Repeating every main path of the engine, successful or failing, leaves no memory and no
references behind: the same harness as tolm's (tests/test_leaks.py)."""

from __future__ import annotations

import gc
import sys
import tracemalloc
from collections.abc import Callable
from pathlib import Path
from typing import Any

import kivkit as kk
import kivkit.compiled
import numpy as np
import pyarrow as pa
import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests"))
import test_leaks  # noqa: E402 - tolm's harness, beside tolm's tests
from test_leaks import ROUNDS, check_no_growth  # noqa: E402

pytestmark = test_leaks.pytestmark  # the harness runs on CPython 3.11 only: see there


def raising(value: Any) -> Any:
    raise ValueError(value)


def unconvertible(value: Any) -> Any:
    return object()


def doubled(value: Any) -> Any:
    return [value, value]


x, y = kk.Var("x"), kk.Var("y")
JOINED = kk.Program(
    [
        kk.Let("s", kk.BinaryOp(x, "+", kk.Literal("!"))),
        kk.Let("v", kk.Vector([kk.Var("s"), kk.Call("doubled", x)])),
    ]
).compile({"doubled": doubled})
RULE = kk.Program([kk.Let("r", kk.GreaterThan(kk.BinaryOp(x, "*", y), kk.Literal(10)))]).compile()
DIVIDE = kk.Program([kk.Let("q", kk.BinaryOp(x, "/", y))]).compile()
CALLS = kk.Program([kk.Let("r", kk.Call("f", x))])
RAISES = CALLS.compile({"f": raising})
RETURNS_OBJECT = CALLS.compile({"f": unconvertible})
SMALL = kk.Limits(max_value_size=4)
XS = np.arange(600, dtype=np.int64)
YS = np.arange(600, dtype=np.float64) - 300
FEE = kk.parse(
    'if country == "fr" {\n    let fee = rate(country) * 2\n} else {\n    let fee = x\n}'
).compile({"rate": kk.lookup({"fr": 1.5})}, outputs=["fee"])
ORDERS = pa.table(
    {"country": pa.array(["fr", "de", None, "xx"] * 150).dictionary_encode(), "x": XS}
)


def expect(call: Callable[[], object], error: type[BaseException]) -> None:
    with pytest.raises(error):
        call()


PATHS: dict[str, Callable[[], object]] = {
    "evaluate, texts and vectors": lambda: JOINED.evaluate({"x": "ab"}),
    "evaluate, a failure": lambda: expect(
        lambda: DIVIDE.evaluate({"x": 1, "y": 0}), kk.EvaluationError
    ),
    "evaluate, a host raising": lambda: expect(
        lambda: RAISES.evaluate({"x": 1}), kk.EvaluationError
    ),
    "evaluate, a result Kiv cannot hold": lambda: expect(
        lambda: RETURNS_OBJECT.evaluate({"x": 1}), kk.EvaluationError
    ),
    "evaluate, a missing input": lambda: expect(
        lambda: RULE.evaluate({"x": 1}), kk.MissingInputError
    ),
    "evaluate, a limit passed": lambda: expect(
        lambda: JOINED.evaluate({"x": "abcdef"}, limits=SMALL), kk.LimitExceededError
    ),
    "columns, in blocks": lambda: RULE.evaluate_columns({"x": XS, "y": YS}, threads=2),
    "columns, row by row with failures": lambda: DIVIDE.evaluate_columns(
        {"x": [1, "a", 3.5, None], "y": [0, 1, 2, 3]}
    ),
    "columns, with host calls": lambda: JOINED.evaluate_columns({"x": ["a", "b", 3]}),
    "columns, an Arrow table with nulls, branches and a lookup": lambda: FEE.evaluate_columns(
        ORDERS, threads=2
    ).to_arrow(),
    "explain": lambda: JOINED.explain({"x": "ab"}),
    "explain, a failure": lambda: DIVIDE.explain({"x": 1, "y": 0}),
}


@pytest.fixture(autouse=True)
def tolerance_for_kivkit_objects(monkeypatch: pytest.MonkeyPatch) -> None:
    # A batch makes dozens of Python objects a round (errors, their texts, the Columns), and
    # CPython's free lists and caches move by a few bytes a round with them (measured: up to
    # 6.4 a round in one window of four). The smallest object lost a round would add 16.
    monkeypatch.setattr(test_leaks, "MEMORY_TOLERANCE", 12 * ROUNDS)


@pytest.fixture(autouse=True)
def no_round_trip_through_pickle(monkeypatch: pytest.MonkeyPatch) -> None:
    # kivkit checks that a cause survives pickling by pickling it; CPython's own pickling of an
    # exception grows its caches by a few bytes a time (a bare round trip of a TypeError does),
    # which is not the engine's to answer for.
    monkeypatch.setattr(kivkit.compiled, "portable", lambda cause: cause)


@pytest.mark.parametrize("path", sorted(PATHS))
def test_a_path_repeated_leaves_nothing_behind(path: str) -> None:
    watched = [None, True, False, raising, unconvertible, doubled, kk.EvaluationError, XS, YS]
    check_no_growth(PATHS[path], watched)


def test_a_refused_input_repeated_leaves_nothing_behind() -> None:
    # The exceptions that describe a refused input churn CPython's caches: measured in windows
    # of a fresh trace each, as above, the heap seems to grow by 30 KB a window for ever, while
    # in one trace it grows by about 64 KB over the first 10,000 rounds and then stays flat. So
    # this path is measured in one trace, after that warm-up: a lost object a round would add
    # 20,000 objects, 320 KB at the least.
    def refused() -> None:
        try:
            RULE.evaluate({"x": object(), "y": 1})
        except kk.InputError:
            return
        raise AssertionError("the input was taken")

    for _ in range(12_000):
        refused()
    gc.collect()
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        for _ in range(20_000):
            refused()
        gc.collect()
        growth = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    # Under AddressSanitizer the warm-up's plateau comes a little higher (68 KB measured), so
    # the bound is half of what one lost object a round would add.
    assert growth < 160 * 1024, growth


def test_every_array_a_producer_hands_over_is_released() -> None:
    # pyarrow counts what its arrays hold: a table read and dropped a thousand times, each
    # time a fresh export, leaves nothing of it held (a release missed would hold it all; one
    # called twice would free it twice).
    gc.collect()
    before = pa.total_allocated_bytes()
    for _ in range(1000):
        table = pa.table({"country": ["fr", "de", None] * 100, "x": np.arange(300)})
        FEE.evaluate_columns(table)
        FEE.evaluate_columns({"country": table.column("country"), "x": table.column("x")})
        del table
    gc.collect()
    assert pa.total_allocated_bytes() == before
