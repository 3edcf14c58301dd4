"""Random programs, run: evaluate does what the same program written with tolm by hand does,
explain ends exactly as evaluate does, locates every failure and gives every node the value
tolm gives it, and no run goes past the static bounds."""

from __future__ import annotations

import contextlib
from collections.abc import Callable
from typing import Any

import kivkit as kk
import pytest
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


@pytest.mark.slow  # a long property: left out of scripts/test --quick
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


# A name no random program uses, which the replay below evaluates nodes into.
PROBE = "probe, not a program's name"


def tolm_steps(compiled: kk.Compiled, values: dict[kk.Name, object]) -> list[tuple[Any, Any]]:
    """What explain should show, replayed on tolm: each node in evaluation order (its children
    first), each statement after its parts, with the value tolm gives it in the state its
    statement runs in, until the first node that fails. Each node is evaluated on its own into
    PROBE; the host functions are pure, so evaluating one again changes nothing."""
    kiv = Kiv()
    bound = [Statement.fn(name, FUNCTIONS[name]) for name in compiled.analysis.unbound]  # type: ignore[index]
    lets = [Statement.let(name, Expr.literal(values[name])) for name in compiled.inputs]  # type: ignore[arg-type]
    kiv.run(bound + lets)
    steps: list[tuple[Any, Any]] = []

    def probe(node: Any) -> tuple[str, Any]:
        try:
            kiv.run([Statement.let(PROBE, by_hand(node))])
        except BaseException as error:  # noqa: BLE001 - AbortError is what this looks for
            return "failed", abort_text(error)
        try:
            return "value", kiv.get(PROBE)
        except BaseException as error:  # noqa: BLE001 - a vector holding one ends in AbortError
            # A function, or a vector holding one: no Python value.
            if type(error) is TypeError or "Kiv function value cannot be" in str(error):
                return "function", None
            raise

    def expression(node: Any, path: tuple[Any, ...]) -> bool:
        for below, child in node.children():
            if not expression(child, path + below):
                return False
        outcome = probe(node)
        if outcome[0] == "failed":
            return False
        steps.append((path, outcome))
        return True

    def statement(node: Any, path: tuple[Any, ...]) -> bool:
        if isinstance(node, kk.Fn):
            kiv.run([by_hand(node)])
            steps.append((path, ("function", None)))
            return True
        if isinstance(node, kk.Let):
            if not expression(node.expr, (*path, "expr")):
                return False
            kiv.run([by_hand(node)])
            steps.append((path, steps[-1][1]))
            return True
        if not expression(node.condition, (*path, "condition")):
            return False
        condition = steps[-1][1]
        if condition[0] != "value" or type(condition[1]) is not bool:
            return False  # tolm fails at the If
        steps.append((path, condition))
        branch, statements = ("then", node.then) if condition[1] else ("otherwise", node.otherwise)
        return all(statement(s, (*path, branch, j)) for j, s in enumerate(statements))

    for i, node in enumerate(compiled.program.statements):
        if not statement(node, ("statements", i)):
            break
    return steps


def same_step(explained: kk.Step, expected: tuple[Any, Any]) -> bool:
    path, (kind, value) = expected
    if explained.path != path:
        return False
    if kind == "function":
        return explained.value is kk.KIV_FUNCTION or isinstance(explained.value, kk.Unreadable)
    return not isinstance(explained.value, kk.Unreadable) and same_value(
        kk.to_value(explained.value), kk.to_value(value)
    )


@pytest.mark.slow  # a long property: left out of scripts/test --quick
@settings(max_examples=1000, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(programs, inputs)
def test_explain_gives_each_node_the_value_tolm_gives_it(
    program: kk.Program, values: dict[kk.Name, object]
) -> None:
    compiled = program.compile(FUNCTIONS)
    try:
        explanation = compiled.explain(values)
    except kk.EvaluationError:
        return  # an output that has no Python value: the run itself is checked above
    expected = tolm_steps(compiled, values)
    assert len(explanation.steps) == len(expected), (explanation.steps, expected)
    for explained, step in zip(explanation.steps, expected, strict=True):
        assert same_step(explained, step), (explained, step)
