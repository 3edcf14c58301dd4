"""Errors cross process boundaries intact; shipments compile once per process."""

from __future__ import annotations

import io
import pickle
import threading
from typing import Any

import kivkit as kk
import pytest
import tblib.pickling_support
from kivkit import shipping


class ExceptionsAsTblib(dict[type, Any]):
    """The dispatch table that tblib installs for every exception class, as Dask does: it
    sends each exception's cause, context and traceback along with it."""

    def get(self, kind: type, default: Any = None) -> Any:
        if issubclass(kind, BaseException):
            return tblib.pickling_support.pickle_exception
        return default


PICKLERS = {"plain": dict[type, Any](), "tblib": ExceptionsAsTblib()}


@pytest.fixture(params=list(PICKLERS))
def round_trip(request: pytest.FixtureRequest) -> Any:
    def through_pickle(error: BaseException) -> Any:
        buffer = io.BytesIO()
        pickler = pickle.Pickler(buffer)
        pickler.dispatch_table = PICKLERS[request.param]
        pickler.dump(error)
        return pickle.loads(buffer.getvalue())

    return through_pickle


def failing(cause: BaseException) -> kk.EvaluationError:
    def host(argument: Any) -> Any:
        raise cause

    program = kk.Program([kk.Let("a", kk.Call("h", kk.Literal(1)))])
    with pytest.raises(kk.EvaluationError) as caught:
        program.compile({"h": host}).evaluate_many([{}])
    return caught.value


class Unpicklable(Exception):
    def __init__(self, text: str) -> None:
        super().__init__(text)
        self.lock = threading.Lock()


def test_an_evaluation_error_keeps_its_fields_and_cause_through_pickling(round_trip: Any) -> None:
    error = failing(ValueError("bad input"))
    copy = round_trip(error)
    assert type(copy) is kk.EvaluationError and str(copy) == str(error)
    assert (copy.message, copy.path, copy.row) == (error.message, ("statements", 0, "expr"), 0)
    assert type(copy.__cause__) is ValueError and str(copy.__cause__) == "bad input"


def test_a_cause_that_cannot_be_pickled_travels_as_its_description(round_trip: Any) -> None:
    error = failing(Unpicklable("holds a lock"))
    assert isinstance(error.__cause__, kk.CapturedException)  # described when it is made
    copy = round_trip(error)
    assert isinstance(copy.__cause__, kk.CapturedException)
    assert copy.__cause__.type_name.endswith("Unpicklable")
    assert copy.__cause__.text == "holds a lock"
    assert "raise cause" in copy.__cause__.traceback_text
    assert round_trip(copy).__cause__.text == "holds a lock"


def missing_input() -> kk.KivkitError:
    compiled = kk.Program([kk.Let("a", kk.Var("x"))]).compile()
    with pytest.raises(kk.MissingInputError) as caught:
        compiled.evaluate({})
    return caught.value


@pytest.mark.parametrize(
    ("make", "fields"),
    [
        (
            lambda: kk.LimitExceededError("max_steps", 9, 8, "too long"),
            ("limit", "bound", "allowed"),
        ),
        (lambda: kk.CancelledError("stop", ("statements", 1)), ("path",)),
        (lambda: kk.InvalidProgramError("bad", "$.nodes[3]"), ("where",)),
        (lambda: kk.MissingFunctionError(["f", "g"]), ("names",)),
        (missing_input, ("names",)),
        (lambda: kk.InputError("input 'x': no", "x"), ("name",)),
    ],
)
def test_every_error_pickles_with_its_fields(
    make: Any, fields: tuple[str, ...], round_trip: Any
) -> None:
    error = make()
    copy = round_trip(error)
    assert type(copy) is type(error) and str(copy) == str(error)
    assert isinstance(copy, Exception)
    assert [getattr(copy, field) for field in fields] == [getattr(error, field) for field in fields]


def test_a_shipment_is_compiled_once_per_process() -> None:
    program = kk.Program([kk.Let("n", kk.Call("len", kk.Var("s")))])
    shipment = shipping.Shipment(program, {"len": len})
    arrived = pickle.loads(pickle.dumps(shipment))
    assert arrived.key == shipment.key and arrived.outputs == ("n",)
    assert arrived.evaluate_many([{"s": "ab"}, {"s": ""}]) == [{"n": 2}, {"n": 0}]
    assert arrived.compiled() is shipment.compiled()
    assert shipping.compilations(arrived) == 1
    with pytest.raises(kk.MissingFunctionError):
        shipping.Shipment(program, {})


def test_a_worker_serving_a_stream_of_shipments_keeps_a_bounded_account(
    monkeypatch: pytest.MonkeyPatch,
) -> None:
    monkeypatch.setattr(shipping, "COUNTS_KEPT", 8)
    program = kk.Program([kk.Let("n", kk.Literal(1))])
    first = shipping.Shipment(program)
    stream = [shipping.Shipment(program) for _ in range(50)]
    assert len(shipping._compilations) <= 8 and len(shipping._compiled) <= shipping.CACHE_SIZE
    assert shipping.compilations(stream[-1]) == 1 and shipping.compilations(first) == 0
    # Compiled again once the cache let it go: counted twice, not once.
    monkeypatch.setattr(shipping, "CACHE_SIZE", 1)
    kept = stream[-2]
    shipping.Shipment(program).compiled()
    kept.compiled()
    assert shipping.compilations(kept) == 2
