"""Limits: static ones refuse a run before it starts, and every one ends a run where it is
passed, in the middle of the run; a cancel token trips from another thread."""

from __future__ import annotations

import threading
import time
from typing import Any

import kivkit as kk
import pytest

x = kk.Var("x")


class Calls:
    def __init__(self, result: Any = 1) -> None:
        self.count = 0
        self.result = result

    def __call__(self, argument: Any) -> Any:
        self.count += 1
        return self.result


def calling_twice(functions: dict[str, Any], limits: kk.Limits | None = None) -> kk.Compiled:
    program = kk.Program(
        [
            kk.Let("a", kk.Call("f", x)),
            kk.Let("b", kk.BinaryOp(kk.Var("a"), "+", kk.Call("f", kk.Literal(2)))),
        ]
    )
    return program.compile(functions, limits=limits)


@pytest.mark.parametrize(
    ("limits", "limit", "bound", "allowed"),
    [
        (kk.Limits(max_steps=7), "max_steps", 8, 7),  # 2 statements, 6 expression nodes
        (kk.Limits(max_host_calls=1), "max_host_calls", 2, 1),
    ],
)
def test_a_static_bound_past_its_limit_refuses_the_run_before_it_starts(
    limits: kk.Limits, limit: str, bound: int, allowed: int
) -> None:
    calls = Calls()
    compiled = calling_twice({"f": calls}, limits)
    with pytest.raises(kk.LimitExceededError) as caught:
        compiled.evaluate({"x": "abcd"})
    assert (caught.value.limit, caught.value.bound, caught.value.allowed) == (limit, bound, allowed)
    assert caught.value.path is None and calls.count == 0
    # The same bounds are fine one higher, and a limit given to evaluate replaces the compile's.
    raised = kk.Limits(**{limit: allowed + 1})
    assert compiled.evaluate({"x": "abcd"}, limits=raised) == {"a": 1, "b": 2}


@pytest.mark.parametrize(
    ("program", "fits", "passes", "size"),
    [
        # A joined text of 10 bytes is 11; of 12, 13.
        ([kk.Let("s", kk.BinaryOp(x, "+", x))], "abcde", "abcdef", 13),
        # A vector is 1, plus 1 and the bytes of its text, plus 1 for each of three numbers.
        (
            [kk.Let("v", kk.Vector([x, kk.Literal(1), kk.Literal(2), kk.Literal(3)]))],
            "abcdef",
            "abcdefg",
            12,
        ),
    ],
)
def test_value_sizes_are_checked_as_each_value_is_made(
    program: list[kk.StmtNode], fits: str, passes: str, size: int
) -> None:
    compiled = kk.Program(program).compile(limits=kk.Limits(max_value_size=11))
    assert compiled.evaluate({"x": fits})  # size 11
    with pytest.raises(kk.LimitExceededError, match=f"value of size {size}") as caught:
        compiled.evaluate({"x": passes})
    assert (caught.value.limit, caught.value.bound, caught.value.allowed) == (
        "max_value_size",
        size,
        11,
    )
    assert caught.value.path == ("statements", 0, "expr")


def test_a_host_result_past_its_limit_ends_the_run_at_that_call() -> None:
    compiled = calling_twice({"f": Calls("a" * 20)})
    limits = kk.Limits(max_host_result_size=10)
    with pytest.raises(kk.LimitExceededError) as caught:
        compiled.evaluate({"x": 1}, limits=limits)
    assert (caught.value.limit, caught.value.bound, caught.value.allowed) == (
        "max_host_result_size",
        21,
        10,
    )
    assert caught.value.path == ("statements", 0, "expr")


def test_a_timeout_ends_the_run_when_a_host_call_returns_past_it() -> None:
    def slow(argument: Any) -> Any:
        time.sleep(0.3)
        return argument

    compiled = calling_twice({"f": slow}, kk.Limits(timeout=0.1))
    with pytest.raises(kk.LimitExceededError) as caught:
        compiled.evaluate({"x": 1})
    assert caught.value.limit == "timeout"
    assert caught.value.path == ("statements", 0, "expr")


def test_a_timeout_ends_a_long_run_while_it_runs() -> None:
    # Two to the 30th comparisons unfolded: far longer than the timeout, with no host call.
    doubled: kk.ExprNode = kk.Literal(1)
    for _ in range(30):
        doubled = kk.Equals(kk.Vector([doubled]), kk.Vector([doubled]))
    compiled = kk.Program([kk.Let("e", doubled)]).compile(limits=kk.Limits(timeout=0.05))
    with pytest.raises(kk.LimitExceededError) as caught:
        compiled.evaluate({})
    assert caught.value.limit == "timeout"
    assert caught.value.path is not None and caught.value.path[:2] == ("statements", 0)


def test_the_timeout_holds_while_the_outputs_come_back() -> None:
    # Made in 24 quick steps, the output holds 2**24 integers once unfolded into Python lists:
    # seconds of conversion, all after the run.
    statements: list[kk.StmtNode] = [kk.Let("v0", kk.Vector([kk.Literal(1), kk.Literal(2)]))]
    for i in range(1, 24):
        twice = kk.Vector([kk.Var(f"v{i - 1}"), kk.Var(f"v{i - 1}")])
        statements.append(kk.Let(f"v{i}", twice))
    compiled = kk.Program(statements).compile(outputs=["v23"], limits=kk.Limits(timeout=0.05))
    for call in (compiled.evaluate, compiled.explain):
        with pytest.raises(kk.LimitExceededError) as caught:
            call({})
        assert caught.value.limit == "timeout" and caught.value.path is None
    columns = compiled.evaluate_columns({}, rows=1)
    assert isinstance(columns.errors[0], kk.LimitExceededError) and columns["v23"] == [None]


def test_a_cancel_token_tripped_by_another_thread_ends_the_run_at_its_next_host_call() -> None:
    token = kk.CancelToken()
    entered = threading.Event()

    def waits_for_cancel(argument: Any) -> Any:
        entered.set()
        token.wait(timeout=30)  # lets the GIL go, as a host function doing I/O would
        return argument

    canceller = threading.Thread(target=lambda: entered.wait(30) and token.cancel("shutting down"))
    canceller.start()
    compiled = calling_twice({"f": waits_for_cancel})
    with pytest.raises(kk.CancelledError, match="shutting down") as caught:
        compiled.evaluate({"x": 1}, cancel=token)
    canceller.join()
    # Seen as the call that waited returns.
    assert caught.value.path == ("statements", 0, "expr")
    calls = Calls()
    with pytest.raises(kk.CancelledError):
        calling_twice({"f": calls}).evaluate({"x": 1}, cancel=token)
    assert calls.count == 0  # cancelled before it started


@pytest.mark.parametrize(
    "arguments",
    [{"max_steps": -1}, {"max_value_size": 1.5}, {"max_host_calls": True}, {"timeout": 0}],
)
def test_limits_refuse_nonsense(arguments: dict[str, Any]) -> None:
    with pytest.raises(ValueError):
        kk.Limits(**arguments)
