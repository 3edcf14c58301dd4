"""Random programs, run: evaluate does what the same program written with tolm by hand does,
explain ends exactly as evaluate does and locates every failure, and no run goes past the
static bounds."""

from __future__ import annotations

import contextlib
from collections.abc import Callable
from typing import Any

import kivkit as kk
from hypothesis import HealthCheck, given, settings
from kivkit.values import same_value
from kivkit_programs import HOSTS, echo, inputs, programs, shout

from tolm import Expr, Kiv, Statement

# Names the random programs call without always binding them first.
FUNCTIONS: dict[str, Callable[[Any], Any]] = {**HOSTS, "a": echo, "nowhere": shout}


def by_hand(node: Any) -> Any:
    """The tolm constructors' tree for a kivkit node: the oracle."""
    kind = type(node)
    if kind is kk.Literal:
        return Expr.literal(node.value)
    if kind is kk.Var:
        return Expr.ident(node.name)
    if kind is kk.BinaryOp:
        return Expr.binary_op(by_hand(node.left), node.op, by_hand(node.right))
    if kind in (kk.Equals, kk.GreaterThan, kk.LessThan):
        make = {
            kk.Equals: Expr.equals,
            kk.GreaterThan: Expr.greater_than,
            kk.LessThan: Expr.less_than,
        }
        return make[kind](by_hand(node.left), by_hand(node.right))
    if kind is kk.Not:
        return Expr.not_(by_hand(node.item))
    if kind is kk.Call:
        return Expr.call(node.name, by_hand(node.arg))
    if kind is kk.Vector:
        return Expr.vector([by_hand(item) for item in node.items])
    if kind is kk.Let:
        return Statement.let(node.name, by_hand(node.expr))
    if kind is kk.Fn:
        return Statement.fn(node.name, FUNCTIONS[node.host])
    return Statement.if_(
        by_hand(node.condition),
        [by_hand(s) for s in node.then],
        [by_hand(s) for s in node.otherwise],
    )


def abort_text(error: BaseException) -> str:
    assert type(error).__name__ == "AbortError", error
    return str(error)


def run_by_hand(
    compiled: kk.Compiled, values: dict[kk.Name, object]
) -> tuple[dict[kk.Name, object] | None, str | None]:
    """The program run on tolm directly: its outputs, or the text it failed with."""
    kiv = Kiv()
    analysis = compiled.analysis
    bound = [Statement.fn(name, FUNCTIONS[name]) for name in analysis.unbound]  # type: ignore[index]
    lets = [Statement.let(name, Expr.literal(values[name])) for name in compiled.inputs]  # type: ignore[arg-type]
    try:
        kiv.run(bound + lets + [by_hand(s) for s in compiled.program.statements])
    except BaseException as error:  # noqa: BLE001 - AbortError is what this looks for
        return None, abort_text(error)
    outputs: dict[kk.Name, object] = {}
    for name in compiled.outputs:
        try:
            outputs[name] = kiv.get(name)
        except TypeError:
            return None, "output holds a function"
        except BaseException as error:  # noqa: BLE001
            return None, "output: " + abort_text(error)
    return outputs, None


def same_outputs(left: dict[kk.Name, object], right: dict[kk.Name, object]) -> bool:
    return left.keys() == right.keys() and all(
        same_value(kk.to_value(left[name]), kk.to_value(right[name])) for name in left
    )


class Counting:
    """The host functions, counting their calls and the largest result they gave."""

    def __init__(self) -> None:
        self.calls = 0
        self.largest = 1

    def wrap(self, function: Callable[[Any], Any]) -> Callable[[Any], Any]:
        def counted(argument: Any) -> Any:
            self.calls += 1
            result = function(argument)
            with contextlib.suppress(TypeError):  # tolm refuses it, and the run fails there
                self.largest = max(self.largest, kk.value_size(result))
            return result

        return counted


@settings(max_examples=2000, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(programs, inputs)
def test_random_programs_run_as_tolm_runs_them_within_their_bounds(
    program: kk.Program, values: dict[kk.Name, object]
) -> None:
    counting = Counting()
    compiled = program.compile({name: counting.wrap(f) for name, f in FUNCTIONS.items()})
    expected_outputs, expected_failure = run_by_hand(compiled, values)

    calls_before = counting.calls
    try:
        outputs = compiled.evaluate(values)
        failure = None
    except kk.EvaluationError as error:
        outputs, failure = None, error
    calls = counting.calls - calls_before

    # What tolm does by hand.
    if expected_failure is None:
        assert failure is None and outputs is not None and expected_outputs is not None
        assert same_outputs(outputs, expected_outputs)
    elif expected_failure.startswith("output"):
        assert failure is not None and failure.message.startswith("output ")
        assert failure.path is None
    else:
        assert failure is not None, expected_failure
        if expected_failure.startswith("Failed while executing Python function with Kiv: "):
            assert failure.message.startswith("host function ") and failure.__cause__ is not None
        else:
            assert failure.message == expected_failure and failure.__cause__ is None
        assert failure.path is not None  # located

    # explain ends as evaluate ends, calling each host function exactly as often.
    calls_before = counting.calls
    try:
        explanation = compiled.explain(values)
    except kk.EvaluationError as error:  # only reading an output fails outside the run
        assert failure is not None and failure.path is None
        assert (type(error), error.message) == (type(failure), failure.message)
        return
    assert counting.calls - calls_before == calls
    if failure is None:
        assert explanation.failure is None and explanation.outputs is not None
        assert same_outputs(explanation.outputs, outputs)  # type: ignore[arg-type]
    else:
        assert explanation.failure is not None and explanation.outputs is None
        assert type(explanation.failure) is type(failure)
        assert (explanation.failure.message, explanation.failure.path) == (
            failure.message,
            failure.path,
        )
        assert type(explanation.failure.__cause__) is type(failure.__cause__)
        failed = explanation.steps[-1].path if explanation.steps else None
        assert failed != failure.path  # the failing node has no value

    # No run goes past the static bounds.
    analysis = compiled.analysis
    assert len(explanation.steps) <= analysis.max_steps
    assert calls <= analysis.max_host_calls
    sizes = {name: kk.value_size(values[name]) for name in compiled.inputs}
    sizes.update((name, 1) for name in analysis.inputs if name not in sizes)
    bound = analysis.value_size_bound(sizes, counting.largest)
    for step in explanation.steps:
        if step.value is not kk.KIV_FUNCTION and not isinstance(step.value, kk.Unreadable):
            assert bound is not None and kk.value_size(step.value) <= bound, step
