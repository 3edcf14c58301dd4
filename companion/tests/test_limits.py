"""Limits: static ones refuse a run before it starts, the others end it at a host call; a
cancel token trips from another thread."""

from __future__ import annotations

import threading
from typing import Any

import kivkit as kk
import kivkit.compiled as compiled_module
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
        # "x" is 4 bytes; a result of up to 10 joined with another: 10 + 10 - 1.
        (kk.Limits(max_value_size=18, max_host_result_size=10), "max_value_size", 19, 18),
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
    raised = kk.Limits(**{limit: allowed + 1, "max_host_result_size": limits.max_host_result_size})
    assert compiled.evaluate({"x": "abcd"}, limits=raised) == {"a": 1, "b": 2}


def test_value_size_bounds_follow_the_inputs_at_hand() -> None:
    compiled = kk.Program([kk.Let("s", kk.BinaryOp(x, "+", x))]).compile(
        limits=kk.Limits(max_value_size=11)
    )
    assert compiled.evaluate({"x": "abcde"}) == {"s": "abcdeabcde"}  # size 11
    with pytest.raises(kk.LimitExceededError, match="values of size 13"):
        compiled.evaluate({"x": "abcdef"})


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


class Clock:
    """Stands in for the time module where kivkit reads the clock: time passes only when a
    host function says so, whatever the load on the machine."""

    def __init__(self) -> None:
        self.now = 100.0

    def monotonic(self) -> float:
        return self.now


def test_a_timeout_ends_the_run_at_the_first_host_call_after_it(
    monkeypatch: pytest.MonkeyPatch,
) -> None:
    clock = Clock()
    monkeypatch.setattr(compiled_module, "time", clock)

    def slow(argument: Any) -> Any:
        clock.now += 5
        return argument

    compiled = calling_twice({"f": slow}, kk.Limits(timeout=1))
    with pytest.raises(kk.LimitExceededError) as caught:
        compiled.evaluate({"x": 1})
    assert caught.value.limit == "timeout"
    assert caught.value.path == ("statements", 1, "expr", "right")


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
    assert caught.value.path == ("statements", 1, "expr", "right")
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
