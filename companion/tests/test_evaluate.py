"""Compiled programs: inputs in, outputs out, failures as catchable errors that say where."""

from __future__ import annotations

import functools
import gc
import threading
import time
import weakref
from collections.abc import Callable
from typing import Any

import kivkit as kk
import pytest

from tolm import Expr, Kiv, Statement

x, y = kk.Var("x"), kk.Var("y")


def plus(left: kk.ExprNode, right: kk.ExprNode) -> kk.BinaryOp:
    return kk.BinaryOp(left, "+", right)


class Recorder:
    """A host function that records its arguments."""

    def __init__(self, result: Any = None) -> None:
        self.arguments: list[Any] = []
        self.result = result

    def __call__(self, argument: Any) -> Any:
        self.arguments.append(argument)
        return argument if self.result is None else self.result


def test_outputs_are_the_names_written_on_every_path_in_order_of_writing() -> None:
    program = kk.Program(
        [
            kk.Let("sum", plus(x, y)),
            kk.If(kk.GreaterThan(kk.Var("sum"), kk.Literal(10)), [kk.Let("big", kk.Literal(True))]),
            kk.Let("twice", plus(kk.Var("sum"), kk.Var("sum"))),
        ]
    )
    compiled = program.compile()
    assert compiled.inputs == ("x", "y") and compiled.outputs == ("sum", "twice")
    # Entries the program does not read are ignored.
    assert compiled.evaluate({"x": 1, "y": 2, "unused": object()}) == {"sum": 3, "twice": 6}
    chosen = program.compile(outputs=["big", "x"])
    # Written on one path only: present when that path ran, left out otherwise.
    assert chosen.evaluate({"x": 10, "y": 5}) == {"big": True, "x": 10}
    assert chosen.evaluate({"x": 1, "y": 2}) == {"x": 1}
    with pytest.raises(kk.InvalidProgramError, match="'nothing' is never written"):
        program.compile(outputs=["nothing"])


def test_missing_functions_and_inputs_are_reported_before_anything_runs() -> None:
    host = Recorder()
    program = kk.Program(
        [
            kk.Let("a", kk.Call("log", kk.Literal(1))),
            kk.Fn("f", "helper"),
            kk.Let("b", kk.Call(5, x)),
            kk.Let("c", plus(y, kk.Var(3))),
        ]
    )
    with pytest.raises(kk.MissingFunctionError) as missing:
        program.compile({"log": host})
    assert missing.value.names == ("5", "helper")
    program = kk.Program(program.statements[:2] + program.statements[3:])
    compiled = program.compile({"log": host, "helper": host})
    with pytest.raises(kk.MissingInputError) as caught:
        compiled.evaluate({"x": 1})
    assert caught.value.names == (3, "y") and isinstance(caught.value, LookupError)
    with pytest.raises(kk.InputError, match="input 'y'") as bad:
        compiled.evaluate({3: 1, "y": {}})
    assert bad.value.name == "y" and isinstance(bad.value.__cause__, TypeError)
    assert host.arguments == []


def test_any_callable_serves_as_a_host_function() -> None:
    # tolm binds plain functions only; kivkit wraps whatever it is given.
    program = kk.Program(
        [
            kk.Let("n", kk.Call("len", kk.Var("text"))),
            kk.Let("loud", kk.Call("upper", kk.Var("text"))),
            kk.Fn("scale", "times_ten"),
            kk.Let("big", kk.Call("scale", kk.Var("n"))),
        ]
    )
    functions = {"len": len, "upper": str.upper, "times_ten": functools.partial(int.__mul__, 10)}
    compiled = program.compile(functions, outputs=["n", "loud", "big"])
    assert compiled.evaluate({"text": "abc"}) == {"n": 3, "loud": "ABC", "big": 30}


def test_a_failed_run_is_an_exception_saying_what_and_where() -> None:
    program = kk.Program(
        [
            kk.Let("a", kk.Literal(1)),
            kk.If(
                kk.Var("flag"),
                [kk.Let("b", kk.Not(kk.Var("a")))],
                [kk.Let("b", kk.Call("check", x))],
            ),
        ]
    )

    def check(value: Any) -> Any:
        raise ValueError(f"bad {value}")

    compiled = program.compile({"check": check})
    with pytest.raises(kk.EvaluationError) as kiv_failure:
        compiled.evaluate({"flag": True, "x": 1})
    assert isinstance(kiv_failure.value, Exception)
    assert kiv_failure.value.message == "The not expression must be used on a boolean value"
    assert kiv_failure.value.path == ("statements", 1, "then", 0, "expr")
    assert kiv_failure.value.__cause__ is None
    assert str(kiv_failure.value).endswith("(at statements[1].then[0].expr)")

    with pytest.raises(kk.EvaluationError) as host_failure:
        compiled.evaluate({"flag": False, "x": 7})
    assert host_failure.value.message == "host function 'check' raised ValueError: bad 7"
    assert host_failure.value.path == ("statements", 1, "otherwise", 0, "expr")
    assert isinstance(host_failure.value.__cause__, ValueError)

    with pytest.raises(kk.EvaluationError, match="holds a Kiv function"):
        kk.Program([kk.Fn("f")]).compile({"f": len}).evaluate({})


@pytest.mark.parametrize("raised", [KeyboardInterrupt, SystemExit])
def test_ctrl_c_and_exit_inside_a_host_function_stay_what_they_are(raised: type) -> None:
    def host(value: Any) -> Any:
        raise raised

    compiled = kk.Program([kk.Let("a", kk.Call("h", kk.Literal(1)))]).compile({"h": host})
    with pytest.raises(raised):
        compiled.evaluate({})


def test_evaluate_binds_its_arguments_as_its_signature_says() -> None:
    compiled = kk.Program([kk.Let("r", kk.Var("x"))]).compile()
    assert compiled.evaluate(inputs={"x": 1}) == {"r": 1}
    assert compiled.evaluate({"x": 2}, limits=None, cancel=None) == {"r": 2}
    wrong: dict[str, Callable[[], object]] = {
        "missing 1 required positional argument: 'inputs'": lambda: compiled.evaluate(),
        "takes 1 positional arguments but 2 were given": lambda: compiled.evaluate({}, {}),
        "unexpected keyword argument 'limit'": lambda: compiled.evaluate({}, limit=None),
        "multiple values for argument 'inputs'": lambda: compiled.evaluate({}, inputs={}),
    }
    for message, call in wrong.items():
        with pytest.raises(TypeError, match=message):
            call()


def test_a_tolm_failure_inside_a_host_function_fails_its_row_only() -> None:
    def host(value: Any) -> Any:
        Kiv().run([Statement.let("z", Expr.binary_op(Expr.literal(value), "/", Expr.literal(0)))])
        return value

    compiled = kk.Program([kk.Let("a", kk.Call("h", kk.Var("x")))]).compile({"h": host})
    with pytest.raises(kk.EvaluationError, match="raised AbortError: attempt to divide by zero"):
        compiled.evaluate({"x": 1})
    columns = compiled.evaluate_columns({"x": [1, 2, 3]})
    assert sorted(columns.errors) == [0, 1, 2]


def test_a_failed_row_leaves_no_cycle_that_outlives_the_batch() -> None:
    # A row's failure holds its host's exception, whose traceback holds the frames that hold the
    # failures: a cycle, which the collector must see whole to free the columns it holds.
    class Column(list[int]):
        pass

    def host(value: Any) -> Any:
        raise ValueError("no")

    compiled = kk.Program([kk.Let("a", kk.Call("h", kk.Var("x")))]).compile({"h": host})
    column = Column([1, 2])
    held = weakref.ref(column)
    result = compiled.evaluate_columns({"x": column})
    assert sorted(result.errors) == [0, 1]
    del column, result
    gc.collect()
    assert held() is None


@pytest.mark.parametrize("args", [(), ("not a record",)])
def test_a_mapping_that_raises_the_engines_own_failure_gets_it_back_as_it_is(
    args: tuple[str],
) -> None:
    from kivkit import _engine

    class Raising(dict[str, int]):
        def __getitem__(self, key: str) -> int:
            raise _engine.Failure(*args)

    compiled = kk.Program([kk.Let("a", kk.Var("x"))]).compile()
    with pytest.raises(_engine.Failure) as caught:
        compiled.evaluate(Raising(x=1))
    assert caught.value.args == args


def test_each_evaluation_starts_afresh() -> None:
    program = kk.Program([kk.If(kk.Var("set"), [kk.Let("seen", kk.Literal(1))])])
    compiled = program.compile(outputs=["seen"])
    assert compiled.evaluate({"set": True}) == {"seen": 1}
    assert compiled.evaluate({"set": False}) == {}


def test_evaluate_many_reports_the_row_or_returns_the_errors() -> None:
    compiled = kk.Program([kk.Let("q", kk.BinaryOp(kk.Literal(12), "/", x))]).compile()
    rows = [{"x": 3}, {"x": 0}, {"x": 4}, {}]
    with pytest.raises(kk.EvaluationError) as caught:
        compiled.evaluate_many(rows)
    assert caught.value.row == 1 and "(row 1, at statements[0].expr)" in str(caught.value)
    results = compiled.evaluate_many(rows, errors="return")
    assert results[0] == {"q": 4} and results[2] == {"q": 3}
    assert isinstance(results[1], kk.EvaluationError) and results[1].row == 1
    assert isinstance(results[3], kk.MissingInputError) and results[3].row == 3
    with pytest.raises(ValueError, match="errors must be"):
        compiled.evaluate_many(rows, errors="ignore")  # type: ignore[arg-type]


def test_threads_evaluate_one_compiled_program_at_once_and_hosts_may_evaluate_too() -> None:
    inner = kk.Program([kk.Let("sq", kk.BinaryOp(x, "*", x))]).compile()

    def slow_square(value: int) -> int:
        time.sleep(0.001)  # lets the GIL go: other threads run their evaluations meanwhile
        return inner.evaluate({"x": value})["sq"]  # type: ignore[return-value]

    outer = kk.Program(
        [kk.Let("r", plus(kk.Call("square", x), kk.Call("square", plus(x, kk.Literal(1)))))]
    ).compile({"square": slow_square})
    results: dict[int, object] = {}

    def work(start: int) -> None:
        for value in range(start, start + 30):
            results[value] = outer.evaluate({"x": value})["r"]

    threads = [threading.Thread(target=work, args=(n * 30,)) for n in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert results == {v: v * v + (v + 1) * (v + 1) for v in range(120)}


def test_explain_shows_every_value_in_evaluation_order_and_where_the_run_failed() -> None:
    program = kk.Program(
        [
            kk.Let("a", kk.Call("twice", plus(x, kk.Literal(1)))),
            kk.Fn("g", "twice"),
            kk.If(kk.Var("a"), [kk.Let("b", kk.Literal(0))]),
        ]
    )
    compiled = program.compile({"twice": lambda v: v * 2})
    explanation = compiled.explain({"x": 2})
    steps = [(kk.format_path(step.path), step.value) for step in explanation.steps]
    assert steps == [
        ("statements[0].expr.arg.left", 2),
        ("statements[0].expr.arg.right", 1),
        ("statements[0].expr.arg", 3),
        ("statements[0].expr", 6),
        ("statements[0]", 6),
        ("statements[1]", kk.KIV_FUNCTION),
        ("statements[2].condition", 6),
    ]
    assert explanation.outputs is None and explanation.failed_at == ("statements", 2)
    assert explanation.failure is not None
    assert explanation.failure.message == "Expected deduced condition to be a bool, got other type"
    assert "statements[2].condition" in str(explanation) and "failed:" in str(explanation)


def test_a_program_shared_many_times_over_is_explained_and_located_as_it_runs() -> None:
    block: kk.StmtNode = kk.Let("v", kk.Literal(0))
    for _ in range(21):
        block = kk.If(kk.Literal(True), [block, block])
    program = kk.Program(
        [kk.If(kk.Var("run"), [block]), kk.Let("fails", kk.Not(kk.Literal(1)))]
    )  # 2**22 statements unfolded, none of which runs with run=False
    compiled = program.compile()
    explanation = compiled.explain({"run": False})
    assert [step.path for step in explanation.steps] == [
        ("statements", 0, "condition"),
        ("statements", 0),
        ("statements", 1, "expr", "item"),
    ]
    assert explanation.failed_at == ("statements", 1, "expr")
    with pytest.raises(kk.EvaluationError) as caught:
        compiled.evaluate({"run": False})
    assert caught.value.message.startswith("The not expression")
    assert caught.value.path == ("statements", 1, "expr")
    # Inside the shared part, a failure's path is the one the run took there.
    inner: kk.StmtNode = kk.Let("w", kk.Not(kk.Var("v")))
    for _ in range(20):
        inner = kk.If(kk.Var("go"), [inner], [inner])
    located = kk.Program([kk.Let("v", kk.Literal(1)), inner]).compile(outputs=["v"])
    with pytest.raises(kk.EvaluationError) as caught:
        located.evaluate({"go": False})
    assert caught.value.path == ("statements", 1, *(("otherwise", 0) * 20), "expr")
