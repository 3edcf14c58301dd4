"""The engine's own promises: whole columns give what row-by-row evaluation gives, with or
without threads; numeric columns go in and come out as arrays; failures stay silent and keep
their causes; and shared programs compile to their distinct nodes."""

from __future__ import annotations

import _thread
import gc
import math
import pickle
import sys
import threading
import time
from collections.abc import Callable
from typing import Any

import kivkit as kk
import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from kivkit.values import same_value
from kivkit_programs import HOSTS, echo, programs, shout
from kivkit_programs import values as kiv_values

FUNCTIONS: dict[str, Any] = {**HOSTS, "a": echo, "nowhere": shout}

x, y = kk.Var("x"), kk.Var("y")
SMALL_RULE = kk.Program(
    [
        kk.Let(
            "r",
            kk.GreaterThan(kk.BinaryOp(kk.BinaryOp(x, "*", kk.Literal(2)), "+", y), kk.Literal(10)),
        )
    ]
)


def same_result(column_value: Any, row: dict[kk.Name, object], name: kk.Name) -> bool:
    if name not in row:
        return column_value is None
    value = column_value.item() if isinstance(column_value, np.generic) else column_value
    return same_value(kk.to_value(value), kk.to_value(row[name]))


def row_by_row(compiled: kk.Compiled, rows: list[dict[kk.Name, object]]) -> list[Any]:
    return compiled.evaluate_many(rows, errors="return")


@pytest.mark.slow  # a long property: left out of scripts/test --quick
@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(
    programs,
    st.lists(st.dictionaries(st.sampled_from("abc"), kiv_values), max_size=6),
    st.sampled_from([1, 2]),
)
def test_columns_give_what_each_row_gives(
    program: kk.Program, partial_rows: list[dict[str, object]], threads: int
) -> None:
    compiled = program.compile(FUNCTIONS)
    rows: list[dict[kk.Name, object]] = [
        {name: row.get(str(name), 1) for name in compiled.inputs} for row in partial_rows
    ]
    expected = row_by_row(compiled, rows)
    columns = {name: [row[name] for row in rows] for name in compiled.inputs}
    if not compiled.inputs:
        return  # no column says how many rows there are
    result = compiled.evaluate_columns(columns, threads=threads)
    assert result.rows == len(rows)
    for index, outcome in enumerate(expected):
        if isinstance(outcome, kk.KivkitError):
            error = result.errors[index]
            assert type(error) is type(outcome) and error.message == outcome.message
            assert getattr(error, "path", None) == getattr(outcome, "path", None)
            assert error.row == index
        else:
            assert index not in result.errors
            for name in compiled.outputs:
                assert same_result(result.columns[name][index], outcome, name)


def test_a_batch_that_calls_no_host_lets_other_threads_run() -> None:
    # Each row joins a text to itself twenty times and compares the result (a megabyte): a
    # small batch, on one thread, that still takes a while. It runs with the GIL released, so a
    # Python thread goes on meanwhile; were the GIL held, it could run at neither end only.
    doubled: list[kk.StmtNode] = [kk.Let("s0", kk.Var("x"))]
    for i in range(1, 21):
        doubled.append(kk.Let(f"s{i}", kk.BinaryOp(kk.Var(f"s{i - 1}"), "+", kk.Var(f"s{i - 1}"))))
    doubled.append(kk.Let("r", kk.Equals(kk.Var("s20"), kk.Var("s20"))))
    compiled = kk.Program(doubled).compile(outputs=["r"])
    seen: list[float] = []
    done = threading.Event()

    def note_the_time() -> None:
        while not done.is_set():
            seen.append(time.monotonic())
            time.sleep(0.001)

    noting = threading.Thread(target=note_the_time)
    noting.start()
    try:
        started = time.monotonic()
        result = compiled.evaluate_columns({"x": ["ab"] * 2000}, threads=1)
        ended = time.monotonic()
    finally:
        done.set()
        noting.join()
    assert result.errors == {} and result["r"].all()
    assert ended - started > 0.1, "the batch ran too fast to tell"
    middle = [t for t in seen if started + 0.03 < t < ended - 0.03]
    assert len(middle) > 10, (len(middle), ended - started)


def test_numeric_columns_are_read_in_place_and_come_back_as_arrays() -> None:
    compiled = SMALL_RULE.compile()
    rows = 10_000
    xs = np.arange(rows, dtype=np.int64)
    ys = np.linspace(-5.0, 5.0, rows)
    for threads in (1, 2):
        result = compiled.evaluate_columns({"x": xs, "y": ys}, threads=threads)
        assert result.errors == {}
        assert result["r"].dtype == np.bool_
        np.testing.assert_array_equal(result["r"], xs * 2 + ys > 10)
    sums = kk.Program([kk.Let("s", kk.BinaryOp(x, "+", y))]).compile()
    both = sums.evaluate_columns({"x": xs, "y": xs[::-1]})["s"]
    assert both.dtype == np.int64 and (both == rows - 1).all()  # a strided view, read as such
    flags = kk.Program([kk.Let("n", kk.Not(x))]).compile()
    assert flags.evaluate_columns({"x": np.array([True, False])})["n"].tolist() == [False, True]


def test_output_arrays_are_the_callers_own() -> None:
    # An output array takes the rows the batch wrote, without a copy: it must be writable and
    # outlive the program, its result and the next batch, which writes arrays of its own.
    halves = kk.Program([kk.Let("h", kk.BinaryOp(x, "/", kk.Literal(2.0)))]).compile()
    xs = np.arange(100_000, dtype=np.int64)
    first = halves.evaluate_columns({"x": xs})["h"]
    second = halves.evaluate_columns({"x": xs})["h"]
    del halves
    gc.collect()
    assert first.dtype == np.float64 and first.flags.writeable and first.flags.c_contiguous
    first[:] = -1.0
    np.testing.assert_array_equal(second, xs / 2.0)
    assert (first == -1.0).all()
    view = memoryview(second)
    assert view.format == "d" and view.shape == (100_000,) and not view.readonly


def test_failing_rows_are_reported_beside_the_columns() -> None:
    divide = kk.Program([kk.Let("q", kk.BinaryOp(x, "/", y))]).compile()
    result = divide.evaluate_columns(
        {"x": np.array([6, 1, 8], dtype=np.int64), "y": np.array([3, 0, 2], dtype=np.int64)}
    )
    assert list(result.errors) == [1] and result.failed == [False, True, False]
    error = result.errors[1]
    assert isinstance(error, kk.EvaluationError)
    assert error.message == "attempt to divide by zero" and error.row == 1
    assert error.path == ("statements", 0, "expr")
    assert result["q"].tolist() == [2, 0, 4]  # the failed row holds a filler
    # Rows of different kinds come back as a list.
    mixed = divide.evaluate_columns({"x": [6, 1.5, "a"], "y": [3, 0.5, 1]})
    assert mixed["q"][:2] == [2, 3.0] and mixed["q"][2] is None and list(mixed.errors) == [2]
    with pytest.raises(kk.MissingInputError):
        divide.evaluate_columns({"x": [1]})


def test_a_row_failing_at_a_later_output_keeps_no_output() -> None:
    # Row 1 ends with `b` holding a function, which has no Python value: the row fails as its
    # evaluation alone does, and `a`, a text and a number it computed first, is dropped too.
    compiled = kk.Program(
        [
            kk.Let("a", kk.Literal("text")),
            kk.Let("n", x),
            kk.If(kk.GreaterThan(x, kk.Literal(0)), [kk.Fn("b", "f")], [kk.Let("b", x)]),
        ]
    ).compile({"f": abs})
    result = compiled.evaluate_columns({"x": np.array([0, 5, 0], dtype=np.int64)})
    expected = compiled.evaluate_many([{"x": 0}, {"x": 5}, {"x": 0}], errors="return")
    assert isinstance(expected[1], kk.EvaluationError)
    assert result.failed == [False, True, False] and list(result.errors) == [1]
    assert str(result.errors[1]) == str(expected[1])
    assert result["a"] == ["text", None, "text"] and result["n"].tolist() == [0, 0, 0]
    assert result["b"] == [0, None, 0]


def test_failures_write_nothing_to_stderr(capfd: pytest.CaptureFixture[str]) -> None:
    divide = kk.Program([kk.Let("q", kk.BinaryOp(x, "/", kk.Literal(0)))]).compile()
    with pytest.raises(kk.EvaluationError):
        divide.evaluate({"x": 1})
    divide.evaluate_many([{"x": 1}] * 3, errors="return")
    divide.evaluate_columns({"x": [1, 2, 3]})
    assert capfd.readouterr().err == ""


def test_a_host_result_kiv_cannot_hold_fails_with_its_cause() -> None:
    compiled = kk.Program([kk.Let("r", kk.Call("f", kk.Literal(1)))]).compile(
        {"f": lambda _: object()}
    )
    with pytest.raises(kk.EvaluationError) as caught:
        compiled.evaluate({})
    assert caught.value.message.startswith("Running the Python call while holding the GIL")
    assert isinstance(caught.value.__cause__, TypeError)
    assert caught.value.path == ("statements", 0, "expr")


def test_host_functions_may_evaluate_programs_themselves() -> None:
    inner = SMALL_RULE.compile()
    outer = kk.Program([kk.Let("r", kk.Call("check", x))]).compile(
        {"check": lambda value: inner.evaluate({"x": value, "y": 1})["r"]}
    )
    assert outer.evaluate({"x": 5}) == {"r": True}
    assert outer.evaluate_columns({"x": [1, 5]})["r"].tolist() == [False, True]


def test_a_compiled_program_points_to_shipping_when_pickled() -> None:
    with pytest.raises(TypeError, match="Shipment"):
        pickle.dumps(SMALL_RULE.compile())


def test_shared_subtrees_compile_once() -> None:
    doubled: kk.ExprNode = kk.BinaryOp(x, "+", kk.Literal(1))
    for _ in range(25):
        doubled = kk.Equals(kk.Vector([doubled]), kk.Vector([doubled]))
    compiled = kk.Program([kk.Let("e", doubled)]).compile(limits=kk.Limits())
    # Far fewer instructions than the 2**27 nodes unfolded.
    assert len(compiled._lowered.code) < 10 * 25
    with pytest.raises(kk.EvaluationError) as caught:
        compiled.evaluate({"x": "a"})
    assert caught.value.path == ("statements", 0, "expr", *(("left", "items", 0) * 25))


def test_default_limits_are_visible_and_can_be_lifted() -> None:
    assert SMALL_RULE.compile().limits == kk.DEFAULT_LIMITS
    assert kk.DEFAULT_LIMITS.timeout is not None and kk.DEFAULT_LIMITS.max_value_size is not None
    assert SMALL_RULE.compile(limits=kk.Limits()).limits == kk.Limits()


def _numeric_expressions() -> st.SearchStrategy[kk.ExprNode]:
    leaves = st.one_of(
        st.sampled_from([kk.Var("x"), kk.Var("y"), kk.Var("b")]),
        st.builds(
            kk.Literal,
            st.sampled_from([0, 1, -1, 2, 2**63 - 1, -(2**63), 0.5, -0.0, math.nan, True]),
        ),
    )

    def grow(inner: st.SearchStrategy[kk.ExprNode]) -> st.SearchStrategy[kk.ExprNode]:
        return st.one_of(
            st.builds(kk.BinaryOp, inner, st.sampled_from(["+", "-", "*", "/"]), inner),
            st.builds(kk.Equals, inner, inner),
            st.builds(kk.GreaterThan, inner, inner),
            st.builds(kk.LessThan, inner, inner),
            st.builds(kk.Not, inner),
        )

    return st.recursive(leaves, grow, max_leaves=6)


EDGES = st.sampled_from([0, 1, -1, 3, 2**63 - 1, -(2**63)])


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(
    st.lists(_numeric_expressions(), min_size=1, max_size=3),
    st.lists(st.tuples(EDGES, st.floats(allow_nan=True), st.booleans()), min_size=1, max_size=40),
    st.sampled_from(["int64", "float64"]),
)
def test_numeric_columns_run_a_block_at_a_time_as_each_row_runs(
    expressions: list[kk.ExprNode], rows: list[tuple[int, float, bool]], y_kind: str
) -> None:
    # Straight-line numeric programs over arrays take the block-at-a-time path; a block that
    # meets a failure or a kind it does not take goes row by row, with the same results.
    statements: list[kk.StmtNode] = [kk.Let(f"v{i}", e) for i, e in enumerate(expressions)]
    compiled = kk.Program(statements).compile()
    xs = np.array([row[0] for row in rows], dtype=np.int64)
    ys = np.array([row[1] for row in rows], dtype=np.float64)
    if y_kind == "int64":
        ys = np.nan_to_num(ys).clip(-1e6, 1e6).astype(np.int64)
    bs = np.array([row[2] for row in rows], dtype=np.bool_)
    names = set(compiled.inputs)
    columns = {n: c for n, c in (("x", xs), ("y", ys), ("b", bs)) if n in names}
    if not columns:
        return
    result = compiled.evaluate_columns(columns)
    for index in range(len(rows)):
        row = {n: c[index].item() for n, c in columns.items()}
        try:
            expected = compiled.evaluate(row)
        except kk.EvaluationError as error:
            assert result.errors[index].message == error.message
            assert result.errors[index].path == error.path
            continue
        assert index not in result.errors
        for name in compiled.outputs:
            assert same_result(result.columns[name][index], expected, name)


def test_a_long_batch_reports_its_progress_and_sees_its_token(
    monkeypatch: pytest.MonkeyPatch,
) -> None:
    import kivkit.compiled

    monkeypatch.setattr(kivkit.compiled, "ROWS_PER_SLICE", 4)
    monkeypatch.setattr(kivkit.compiled, "MOST_ROWS_PER_SLICE", 4)
    compiled = SMALL_RULE.compile()
    seen: list[tuple[int, int]] = []
    xs = np.arange(10, dtype=np.int64)
    result = compiled.evaluate_columns(
        {"x": xs, "y": xs}, progress=lambda done, total: seen.append((done, total))
    )
    assert seen == [(4, 10), (8, 10), (10, 10)]
    assert result["r"].tolist() == (xs * 3 > 10).tolist()
    token = kk.CancelToken()
    calls = 0

    def cancel_after_the_first_slice(done: int, total: int) -> None:
        nonlocal calls
        calls += 1
        token.cancel("enough")

    cancelled = compiled.evaluate_columns(
        {"x": xs, "y": xs}, cancel=token, progress=cancel_after_the_first_slice
    )
    assert calls == 1 and sorted(cancelled.errors) == list(range(4, 10))
    assert all(isinstance(cancelled.errors[row], kk.CancelledError) for row in range(4, 10))
    assert cancelled.errors[4].message == "enough"
    # The rows that ran were all booleans: an array, whose cancelled rows hold False.
    assert cancelled["r"].tolist() == [False] * 10


def test_ctrl_c_ends_a_batch_between_slices(monkeypatch: pytest.MonkeyPatch) -> None:
    import kivkit.compiled

    monkeypatch.setattr(kivkit.compiled, "ROWS_PER_SLICE", 1000)
    monkeypatch.setattr(kivkit.compiled, "MOST_ROWS_PER_SLICE", 1000)
    xs = np.arange(100_000, dtype=np.int64)
    seen: list[int] = []

    def interrupt_at_the_second_slice(done: int, total: int) -> None:
        seen.append(done)
        if done == 2000:
            _thread.interrupt_main()

    with pytest.raises(KeyboardInterrupt):
        SMALL_RULE.compile().evaluate_columns(
            {"x": xs, "y": xs}, threads=1, progress=interrupt_at_the_second_slice
        )
    assert seen[:2] == [1000, 2000] and seen[-1] <= 3000


# Programs as tall as a program may be (1000 levels, counting the statement), one of each kind
# of nesting, with the value each gives for x = 5 and b = True.
LEVELS = 998


def nested(wrap: Callable[[Any], Any], start: Any, levels: int = LEVELS) -> Any:
    node = start
    for _ in range(levels):
        node = wrap(node)
    return node


b = kk.Var("b")
TALL_EXPRESSIONS: dict[str, tuple[Any, object]] = {
    "left sum": (nested(lambda e: kk.BinaryOp(e, "+", kk.Literal(1)), x), 5 + LEVELS),
    "right difference": (nested(lambda e: kk.BinaryOp(kk.Literal(1), "-", e), x), 5),
    "products": (nested(lambda e: kk.BinaryOp(e, "*", kk.Literal(1)), x), 5),
    "quotients": (nested(lambda e: kk.BinaryOp(e, "/", kk.Literal(1)), x), 5),
    "not": (nested(kk.Not, b), True),
    "equals": (nested(lambda e: kk.Equals(e, kk.Literal(True)), b), True),
    "comparison over a tall sum": (
        kk.GreaterThan(
            nested(lambda e: kk.BinaryOp(e, "-", kk.Literal(1)), x, LEVELS - 1), kk.Literal(0)
        ),
        False,
    ),
    "less over a tall sum": (
        kk.LessThan(
            kk.Literal(0), nested(lambda e: kk.BinaryOp(kk.Literal(1), "+", e), x, LEVELS - 1)
        ),
        True,
    ),
    "calls": (nested(lambda e: kk.Call("h", e), x), 5),
    "vectors": (nested(lambda e: kk.Vector([e]), x), nested(lambda v: [v], 5)),
}
TALL_PROGRAMS: dict[str, tuple[kk.Program, object]] = {
    **{
        kind: (kk.Program([kk.Fn("h"), kk.Let("r", expression)]), value)
        for kind, (expression, value) in TALL_EXPRESSIONS.items()
    },
    "ifs": (kk.Program([nested(lambda s: kk.If(b, [s]), kk.Let("r", x))]), 5),
    "ifs in else": (
        kk.Program([nested(lambda s: kk.If(kk.Not(b), [], [s]), kk.Let("r", x))]),
        5,
    ),
}


@pytest.mark.parametrize(("program", "value"), TALL_PROGRAMS.values(), ids=TALL_PROGRAMS)
def test_a_program_as_tall_as_may_be_compiles_and_runs_every_way(
    program: kk.Program, value: object
) -> None:
    assert program.height <= 1000
    compiled = program.compile({"h": echo}, outputs=["r"], limits=kk.Limits())
    inputs = {"x": 5, "b": True}

    def gives_the_value(outputs: dict[kk.Name, object] | None) -> bool:
        # Compared as Kiv values: Python's own == recurses on a vector 999 levels deep.
        return outputs is not None and same_result(outputs["r"], {"r": value}, "r")

    assert gives_the_value(compiled.evaluate(inputs))
    explained = compiled.explain(inputs)
    assert gives_the_value(explained.outputs) and explained.failure is None
    columns = compiled.evaluate_columns({"x": [5, 5], "b": [True, True]})
    assert not columns.errors
    assert all(same_result(item, {"r": value}, "r") for item in columns["r"])


def test_kivkit_numbers_the_instructions_as_the_engine_does() -> None:
    from kivkit import _engine
    from kivkit.lowering import Op

    assert {op.name: op.value for op in Op} == _engine.OPCODES


def interrupt_at_the_tenth_call(calls: list[int]) -> Callable[[Any], Any]:
    def host(value: Any) -> Any:
        calls.append(value)
        if len(calls) == 10:
            _thread.interrupt_main()
        return value

    return host


def exit_at_the_tenth_call(calls: list[int]) -> Callable[[Any], Any]:
    def host(value: Any) -> Any:
        calls.append(value)
        if len(calls) == 10:
            raise SystemExit(3)
        return value

    return host


@pytest.mark.parametrize(
    ("make_host", "raised"),
    [(interrupt_at_the_tenth_call, KeyboardInterrupt), (exit_at_the_tenth_call, SystemExit)],
)
@pytest.mark.parametrize("evaluation", ["columns", "many"])
def test_ctrl_c_or_an_exit_inside_a_host_function_ends_the_whole_batch(
    make_host: Callable[[list[int]], Callable[[Any], Any]], raised: type, evaluation: str
) -> None:
    calls: list[int] = []
    compiled = kk.Program([kk.Let("r", kk.Call("h", x))]).compile({"h": make_host(calls)})
    xs = np.arange(200_000, dtype=np.int64)
    with pytest.raises(raised):
        if evaluation == "columns":
            compiled.evaluate_columns({"x": xs}, threads=1)
        else:
            compiled.evaluate_many({"x": int(n)} for n in xs)
    # Within a few calls of the one that raised, not after the rest of the batch.
    assert 10 <= len(calls) <= 12, len(calls)


def test_a_column_changed_by_its_own_conversion_is_read_as_it_was() -> None:
    class ClearsItsColumn:
        def __init__(self, column: list[Any]) -> None:
            self.column = column

        def __index__(self) -> int:
            self.column.clear()  # frees the list's items while they are being read
            return 5

    column: list[Any] = [None, 1, 2]
    column[0] = ClearsItsColumn(column)
    result = SMALL_RULE.compile().evaluate_columns({"x": column, "y": [1, 1, 9]})
    assert result.errors == {} and result["r"].tolist() == [True, False, True]


@pytest.mark.parametrize("source", ["input", "host result"])
def test_a_deep_value_is_taken_however_deep_the_caller(source: str) -> None:
    nested: Any = 1
    for _ in range(900):
        nested = [nested]
    if source == "input":
        compiled = kk.Program([kk.Let("v", kk.Var("x"))]).compile()
    else:
        compiled = kk.Program([kk.Let("v", kk.Call("deep", kk.Var("x")))]).compile(
            {"deep": lambda _: nested}
        )

    def from_depth(frames: int) -> Any:
        if frames:
            return from_depth(frames - 1)
        return compiled.evaluate({"x": nested})["v"], compiled.evaluate_columns({"x": [nested]})

    # Close to Python's recursion limit, tolm's conversion would refuse the value.
    got, columns = from_depth(sys.getrecursionlimit() - 200)
    assert same_value(kk.to_value(got), kk.to_value(nested))
    assert columns.errors == {} and same_value(kk.to_value(columns["v"][0]), kk.to_value(nested))


def test_a_token_a_host_trips_cancels_every_later_row_of_a_batch() -> None:
    token = kk.CancelToken()

    def trip(value: Any) -> Any:
        if value == 2:
            token.cancel("tripped")
        return value

    compiled = kk.Program(
        [kk.If(kk.GreaterThan(x, kk.Literal(0)), [kk.Let("t", kk.Call("trip", x))])]
    ).compile({"trip": trip}, outputs=["t"])
    result = compiled.evaluate_columns({"x": [1, 2, -1, 3]}, cancel=token)
    # Row 1 sees it as its call returns; row 2 calls no host function and is cancelled all the
    # same, as evaluate_many cancels it.
    assert sorted(result.errors) == [1, 2, 3]
    assert all(isinstance(error, kk.CancelledError) for error in result.errors.values())


class NoText(Exception):
    def __str__(self) -> str:
        raise RuntimeError("no text")


@pytest.mark.parametrize(
    ("call", "error"),
    [
        (lambda c: c.evaluate({"x": 1}, limits={"max_steps": 1}), TypeError),
        (lambda c: c.evaluate({"x": 1}, cancel=object()), TypeError),
        (lambda c: c.evaluate_columns({"x": [1]}, cancel=object()), TypeError),
        (lambda c: c.evaluate_many([{"x": 1}], limits=3), TypeError),
    ],
)
def test_arguments_of_the_wrong_kind_are_refused_plainly(
    call: Callable[[kk.Compiled], object], error: type[BaseException]
) -> None:
    with pytest.raises(error):
        call(kk.Program([kk.Let("r", kk.Call("f", x))]).compile({"f": abs}))


@pytest.mark.parametrize("not_a_mapping", ["ab", [1, 2], (1,), b"x"])
def test_inputs_by_position_are_refused(not_a_mapping: Any) -> None:
    # A numeric name can subscript a text or a list; those are still no inputs.
    compiled = kk.Program([kk.Let("r", kk.Var(0))]).compile()
    for call in (compiled.evaluate, compiled.evaluate_columns, compiled.explain):
        with pytest.raises(TypeError, match="must be a mapping"):
            call(not_a_mapping)
    with pytest.raises(TypeError, match="must be a mapping"):
        compiled.evaluate_many([not_a_mapping], errors="return")


def test_a_host_exception_without_a_text_is_reported_all_the_same() -> None:
    def fails(value: Any) -> Any:
        raise NoText

    compiled = kk.Program([kk.Let("r", kk.Call("f", x))]).compile({"f": fails})
    with pytest.raises(kk.EvaluationError, match="raised NoText: <str.. failed>"):
        compiled.evaluate({"x": 1})


def _block_statements() -> st.SearchStrategy[list[kk.StmtNode]]:
    """Programs of what a block runs: numbers, strings, null, booleans, every operator, and
    if/else nested, writing a few variables on some paths only."""
    leaves = st.one_of(
        st.sampled_from([kk.Var("x"), kk.Var("s"), kk.Var("v"), kk.Var("w")]),
        st.builds(kk.Literal, st.sampled_from([0, 1, 2, -1, 2.5, math.nan, True, "fr", "", None])),
    )
    expressions = st.recursive(
        leaves,
        lambda inner: st.one_of(
            st.builds(kk.BinaryOp, inner, st.sampled_from(["+", "-", "*", "/"]), inner),
            st.builds(kk.Equals, inner, inner),
            st.builds(kk.GreaterThan, inner, inner),
            st.builds(kk.LessThan, inner, inner),
            st.builds(kk.Not, inner),
        ),
        max_leaves=4,
    )
    lets = st.builds(kk.Let, st.sampled_from(["v", "w", "out"]), expressions)
    return st.recursive(
        st.lists(lets, min_size=1, max_size=3),
        lambda inner: st.lists(
            st.one_of(lets, st.builds(kk.If, expressions, inner, inner)), min_size=1, max_size=3
        ),
        max_leaves=6,
    )


# Columns as callers give them: numpy arrays, lists of mixed kinds, Arrow with nulls.
_X = [
    lambda n: np.arange(n, dtype=np.int64) % 7 - 3,
    lambda n: np.linspace(-2, 2, n),
    lambda n: [None if i % 5 == 0 else i % 4 for i in range(n)],
    lambda n: pa_array([None if i % 9 == 0 else float(i % 3) for i in range(n)]),
    lambda n: ([True, 1, "fr", None, 2.5] * (n // 5 + 1))[:n],
]
_S = [
    lambda n: ["fr" if i % 3 else "de" for i in range(n)],
    lambda n: pa_array((["fr", None, "de", ""] * (n // 4 + 1))[:n]),
    lambda n: pa_array((["fr", "de", "x"] * (n // 3 + 1))[:n], dictionary=True),
]


def pa_array(values: list[Any], dictionary: bool = False) -> Any:
    import pyarrow as pa

    array = pa.array(values)
    return array.dictionary_encode() if dictionary else array


@settings(max_examples=200, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(
    _block_statements(),
    st.sampled_from(range(len(_X))),
    st.sampled_from(range(len(_S))),
    st.sampled_from([1, 7, 1100]),  # a block is 1024 rows
)
def test_blocks_with_branches_strings_and_nulls_give_what_each_row_gives(
    statements: list[kk.StmtNode], x_kind: int, s_kind: int, rows: int
) -> None:
    # A block runs both branches of an if/else for the rows each chose, strings and nulls in
    # its lanes; a row it cannot take (a null among numbers, a division by zero, a variable its
    # branch left unset) runs alone. Whichever way a row went, it ends as it ends alone.
    program = kk.Program(statements)
    compiled = program.compile(outputs=sorted(program.analysis().maybe_written, key=str))
    given = {"x": _X[x_kind](rows), "s": _S[s_kind](rows)}
    # A variable read before any write is an input too: a column of small ints.
    columns = {name: given.get(str(name), np.arange(rows) % 3) for name in compiled.inputs}
    if not columns:
        return
    result = compiled.evaluate_columns(columns, threads=2)
    listed = {
        name: column.to_pylist() if hasattr(column, "to_pylist") else list(column)
        for name, column in columns.items()
    }
    for index in range(rows):
        row = {name: values[index] for name, values in listed.items()}
        row = {n: v.item() if isinstance(v, np.generic) else v for n, v in row.items()}
        try:
            expected = compiled.evaluate(row)
        except kk.EvaluationError as error:
            assert result.errors[index].message == error.message, index
            assert result.errors[index].path == error.path
            continue
        assert index not in result.errors, index
        for name in compiled.outputs:
            assert same_result(result.columns[name][index], expected, name), (index, name)


@pytest.mark.parametrize(
    "limits",
    [None, kk.Limits(max_value_size=6), kk.Limits(max_value_size=5000)],
    ids=["unlimited", "short values", "long values"],
)
def test_texts_joined_in_blocks_are_what_each_row_joins(limits: kk.Limits | None) -> None:
    # Short texts are joined a block at a time, in storage of the block's; long ones, and those
    # past the largest value allowed, a row at a time, which fails them as it should.
    import pyarrow as pa

    words = ["fr", "", "de", "x" * 4090, None, "ab", "é" * 3000] * 300
    compiled = kk.parse('let joined = s + "-" + t\nlet same = joined == "fr-ab"').compile()
    others = words[3:] + words[:3]
    result = compiled.evaluate_columns(
        {"s": pa.array(words), "t": pa.array(others)}, limits=limits, threads=3
    )
    for index, (s, t) in enumerate(zip(words, others, strict=True)):
        try:
            expected = compiled.evaluate({"s": s, "t": t}, limits=limits)
        except kk.EvaluationError as error:
            assert result.errors[index].message == error.message, index
            continue
        assert index not in result.errors, index
        assert result.columns["joined"][index] == expected["joined"]
        assert result.columns["same"][index] == expected["same"]


@pytest.mark.parametrize("op", ["+", "-", "*", "/"])
@pytest.mark.parametrize(
    "left, right", [(3, 0.5), (0.5, 3), (0, -0.0), (math.nan, 2), (2, math.nan), (2.5, 4.0)]
)
def test_constants_on_both_sides_give_every_row_what_one_row_gives(
    op: str, left: float, right: float
) -> None:
    # A constant is read once, an Int one converted once: every row of the block must get it.
    compiled = kk.Program(
        [
            kk.Let("r", kk.BinaryOp(kk.Literal(left), op, kk.Literal(right))),
            kk.Let("y", kk.Var("x")),
        ]
    ).compile()
    expected = compiled.evaluate({"x": 0})["r"]
    result = compiled.evaluate_columns({"x": np.zeros(3000, dtype=np.int64)}, threads=2)
    assert all(same_value(value, expected) for value in result["r"].tolist())
