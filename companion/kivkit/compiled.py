"""A program built for tolm once and evaluated many times.

Each evaluation runs in a fresh interpreter: the inputs are bound with one Let each, the
program's statements (built once, shared by every run) run as they are, and the outputs are
read back. A failed run raises an EvaluationError; to say which node failed, the run is
repeated on the rewritten program (kivkit.rewrite) in a second interpreter, with every host
call answered from what the first run's calls returned, so no host function runs twice.

Host functions are wrapped once, at compile time. The wrappers find the evaluation they serve
in a per-thread slot, set around each run and restored after it, so that one compiled program
can run on many threads at once and a host function may itself evaluate programs.
"""

from __future__ import annotations

import threading
import time
import uuid
from collections.abc import Callable, Iterable, Mapping, Sequence
from typing import Any, Final, NoReturn, cast
from typing import Literal as Exactly

from kivkit.analysis import Analysis, written_order
from kivkit.build import build, literal
from kivkit.errors import (
    CancelledError,
    EvaluationError,
    InputError,
    InvalidProgramError,
    KivkitError,
    LimitExceededError,
    MissingFunctionError,
    MissingInputError,
    portable,
)
from kivkit.explain import KIV_FUNCTION, Explanation, Step, Unreadable
from kivkit.limits import CancelToken, Limits
from kivkit.nodes import Inputs, Name, Path, to_name
from kivkit.program import Program
from kivkit.rewrite import (
    MAX_REWRITE_STEPS,
    Rewrite,
    TooLarge,
    executed,
    reserved_prefix,
    rewrite,
)
from kivkit.values import to_value, value_size
from tolm import Expr, Kiv, Statement

_let = Statement.let
_literal = Expr.literal
_fn = Statement.fn


def is_abort(error: BaseException) -> bool:
    """True for tolm's AbortError, which the module does not export."""
    return type(error).__name__ == "AbortError" and not isinstance(error, Exception)


class _Stop(Exception):
    """Raised inside a host call to end the run; the reason is in the evaluation's failure."""


class _Evaluation:
    """One run as its host calls see it: the limits and token to check, and each call's
    result, kept so that a failure can be located by answering the same calls again."""

    __slots__ = ("deadline", "timeout", "cancel", "max_result", "results", "failure", "replay")

    def __init__(
        self,
        limits: Limits | None,
        cancel: CancelToken | None,
        replay: list[object] | None = None,
    ) -> None:
        self.timeout = limits.timeout if limits is not None else None
        self.deadline = time.monotonic() + self.timeout if self.timeout is not None else None
        self.max_result = limits.host_result_size if limits is not None else None
        self.cancel = cancel
        self.results: list[object] = []
        self.failure: tuple[str, BaseException] | None = None
        self.replay = replay

    def call(self, host: str, function: Callable[[Any], Any], argument: object) -> object:
        replay = self.replay
        if replay is not None:
            index = len(self.results)
            if index == len(replay):
                raise _Stop  # the call that failed the first time
            self.results.append(replay[index])
            return replay[index]
        if self.cancel is not None and self.cancel.cancelled:
            self.stop(host, CancelledError(self.cancel.reason))
        if self.deadline is not None and time.monotonic() > self.deadline:
            message = f"the evaluation took longer than its timeout of {self.timeout} s"
            self.stop(host, LimitExceededError("timeout", None, cast(float, self.timeout), message))
        try:
            result = function(argument)
        except BaseException as error:
            self.failure = (host, error)
            raise
        if self.max_result is not None:
            try:
                size = value_size(result)
            except (TypeError, RecursionError):
                size = None  # tolm refuses the result itself, and says why
            if size is not None and size > self.max_result:
                message = (
                    f"host function {host!r} returned a value of size {size}, "
                    f"above the limit of {self.max_result}"
                )
                self.stop(
                    host, LimitExceededError("max_host_result_size", size, self.max_result, message)
                )
        self.results.append(result)
        return result

    def stop(self, host: str, error: EvaluationError) -> NoReturn:
        self.failure = (host, error)
        raise _Stop


class _Active(threading.local):
    evaluation: _Evaluation | None = None


_active: Final = _Active()


def _host_wrapper(host: str, function: Callable[[Any], Any]) -> Callable[[Any], Any]:
    # tolm binds only plain Python functions, so every host callable gets one of these.
    def call(argument: Any) -> Any:
        evaluation = _active.evaluation
        assert evaluation is not None, "a kivkit host function ran outside an evaluation"
        return evaluation.call(host, function, argument)

    call.__qualname__ = call.__name__ = f"kivkit_host_{host}"
    return call


class Compiled:
    """A program built for tolm, with its host functions bound and its inputs and outputs
    fixed. Evaluate it any number of times, from any number of threads."""

    def __init__(
        self,
        program: Program,
        functions: Mapping[str, Callable[[Any], Any]],
        outputs: Iterable[Name] | None,
        limits: Limits | None,
    ) -> None:
        self.program = program
        self.limits = limits
        reads, unbound, must, may, _, _, used_hosts = program._summary
        # Names called before any Fn binds them are bound before the program, from `functions`.
        prebound = [
            name for name in _ordered(unbound) if isinstance(name, str) and name in functions
        ]
        missing = [str(name) for name in _ordered(unbound) if name not in prebound]
        missing += sorted(host for host in used_hosts if host not in functions)
        if missing:
            raise MissingFunctionError(missing)
        hosts = {host: _host_wrapper(host, functions[host]) for host in (*used_hosts, *prebound)}
        self._hosts = hosts
        self.inputs: tuple[Name, ...] = tuple(n for n in _ordered(reads) if n not in prebound)
        """The names each evaluation must be given."""
        defined = set(self.inputs) | set(prebound)
        self.outputs: tuple[Name, ...]
        """The names each evaluation reads back."""
        if outputs is None:
            written = written_order(program.statements)
            self.outputs = (
                written if len(must) == len(may) else tuple(n for n in written if n in must)
            )
        else:
            self.outputs = tuple(dict.fromkeys(to_name(name, "outputs") for name in outputs))
            for name in self.outputs:
                if name not in may and name not in defined:
                    raise InvalidProgramError(f"output {name!r} is never written by the program")
        # An output written on some paths only starts out holding this text, which no run can
        # make: a name that no path reads before writing it can be set beforehand unseen.
        self._unset = f"\x00kivkit:unset:{uuid.uuid4().hex}"
        # (The default outputs are all written on every path.)
        sometimes = set(self.outputs).difference(must, defined) if outputs is not None else ()
        self._maybe = tuple(n for n in self.outputs if n in sometimes) if sometimes else ()
        self._prelude: list[Statement] = [_fn(name, hosts[name]) for name in prebound]
        self._prelude += [_let(name, _literal(self._unset)) for name in self._maybe]
        self._statements = self._prelude + build(program.nodes, program.statements, hosts)
        self._rewrite: Rewrite | None | Exactly[False] = None

    @property
    def analysis(self) -> Analysis:
        """The program's analysis (see `Program.analysis`)."""
        return self.program.analysis()

    def __repr__(self) -> str:
        return f"<Compiled program: inputs {list(self.inputs)!r}, outputs {list(self.outputs)!r}>"

    # Evaluating

    def evaluate(
        self,
        inputs: Inputs,
        *,
        limits: Limits | None = None,
        cancel: CancelToken | None = None,
    ) -> dict[Name, object]:
        """Runs the program on `inputs` in a fresh interpreter and returns its outputs.

        Only the names the program reads are bound; other entries of `inputs` are ignored.
        An output written on some paths only is left out when the run did not write it.
        `limits` (by default the compile's) and `cancel` apply to this run.

        Raises MissingInputError or InputError before anything runs; LimitExceededError or
        CancelledError before the run or at a host call; EvaluationError when the run fails."""
        kiv, limits = self._start(inputs, limits, cancel)
        evaluation = _Evaluation(limits, cancel) if self._hosts else None
        abort = _run(kiv, self._statements, evaluation)
        if abort is not None:
            raise self._failed(abort, inputs, evaluation)
        return self._read(kiv)

    def evaluate_many(
        self,
        rows: Iterable[Inputs],
        *,
        limits: Limits | None = None,
        cancel: CancelToken | None = None,
        errors: Exactly["raise", "return"] = "raise",
    ) -> list[dict[Name, object] | KivkitError]:
        """`evaluate` for each row, in order. A failing row raises its error, with the row's
        index as `row`; with errors="return" the error takes the row's place in the result
        instead, and the batch goes on."""
        if errors not in ("raise", "return"):
            raise ValueError(f"errors must be 'raise' or 'return', got {errors!r}")
        results: list[dict[Name, object] | KivkitError] = []
        for index, row in enumerate(rows):
            try:
                results.append(self.evaluate(row, limits=limits, cancel=cancel))
            except KivkitError as error:
                error.row = index
                error._refresh()
                if errors == "raise":
                    raise
                results.append(error)
        return results

    def explain(
        self,
        inputs: Inputs,
        *,
        limits: Limits | None = None,
        cancel: CancelToken | None = None,
    ) -> Explanation:
        """Evaluates like `evaluate`, keeping every value the run computes: each node's value
        in the order tolm evaluated it, and the node where the run failed. Host functions are
        called exactly as often as `evaluate` calls them.

        Ends as `evaluate` does: the same outputs, or the same error, which is returned in
        `failure` when the run fails and raised when the run does not start. Raises
        LimitExceededError("max_rewrite_steps") for a program that unfolds past a million
        steps."""
        plan = self._rewritten()
        if plan is None:
            message = "the program unfolds to too many steps to explain"
            raise LimitExceededError("max_rewrite_steps", None, MAX_REWRITE_STEPS, message)
        kiv, limits = self._start(inputs, limits, cancel)
        evaluation = _Evaluation(limits, cancel)
        abort = _run(kiv, self._prelude + plan.statements, evaluation)
        failure = self._error(abort, evaluation) if abort is not None else None
        done, failed = executed(
            plan.layout, kiv.get, cast(int, kiv.get(plan.progress)), failure is not None
        )
        steps = tuple(
            Step(plan.steps[n].path, plan.steps[n].node, _read_step(kiv, plan, n)) for n in done
        )
        if failure is not None:
            failure.path = plan.steps[failed].path if failed is not None else None
            failure._refresh()
            return Explanation(steps, None, failure)
        return Explanation(steps, self._read(kiv), None)

    # Parts of a run

    def _start(
        self, inputs: Inputs, limits: Limits | None, cancel: CancelToken | None
    ) -> tuple[Kiv, Limits | None]:
        """A fresh interpreter holding the inputs, once nothing stands in the way of the run;
        and the limits in force."""
        kiv = Kiv()
        if self.inputs:
            kiv.run(self._bindings(inputs))
        limits = self.limits if limits is None else limits
        if limits is not None:
            self._check_statically(limits, inputs)
        if cancel is not None and cancel.cancelled:
            raise CancelledError(cancel.reason)
        return kiv, limits

    def _bindings(self, inputs: Inputs) -> list[Statement]:
        try:
            return [_let(name, _literal(cast(Any, inputs[name]))) for name in self.inputs]
        except BaseException as error:  # noqa: BLE001 - AbortError too, from a user's __index__
            if isinstance(error, KeyboardInterrupt | SystemExit):
                raise
        missing = [name for name in self.inputs if name not in inputs]
        if missing:
            raise MissingInputError(missing)
        bindings = []
        for name in self.inputs:
            # tolm converts nested values with Python's recursion; kivkit's own conversion takes
            # any value up to 1000 levels, and says what is wrong with the others.
            refused: BaseException | None = None
            try:
                bindings.append(_let(name, literal(to_value(inputs[name]))))
            except BaseException as error:
                if not isinstance(error, TypeError | RecursionError) and not is_abort(error):
                    raise
                refused = error
            if refused is not None:  # raised out here, so that no AbortError is its context
                failure = InputError(f"input {name!r}: {refused}", name)
                failure.__cause__ = portable(refused)
                raise failure
        return bindings

    def _check_statically(self, limits: Limits, inputs: Inputs) -> None:
        _, _, _, _, steps, host_calls, _ = self.program._summary
        for limit, bound in (("max_steps", steps), ("max_host_calls", host_calls)):
            allowed = getattr(limits, limit)
            if allowed is not None and bound > allowed:
                what = limit.removeprefix("max_").replace("_", " ")
                message = f"the program can take {bound} {what}, above the limit of {allowed}"
                raise LimitExceededError(limit, bound, allowed, message)
        if limits.max_value_size is None:
            return
        analysis = self.analysis
        sizes = {name: value_size(inputs[name]) for name in self.inputs}
        sizes.update((name, 1) for name in analysis.inputs if name not in sizes)  # functions
        largest = analysis.value_size_bound(sizes, limits.host_result_size)
        if largest is None or largest > limits.max_value_size:
            shown = "no bound" if largest is None else f"size {largest}"
            message = (
                f"the program can make values of {shown}, "
                f"above the limit of {limits.max_value_size}"
            )
            raise LimitExceededError("max_value_size", largest, limits.max_value_size, message)

    def _read(self, kiv: Kiv) -> dict[Name, object]:
        get = kiv.get
        try:
            outputs = {name: get(name) for name in self.outputs}
        except BaseException as error:  # noqa: BLE001 - AbortError too: read each to say which
            if isinstance(error, KeyboardInterrupt | SystemExit):
                raise
            outputs = None
        if outputs is None:
            outputs = self._read_each(kiv)
        for name in self._maybe:
            value = outputs[name]
            if type(value) is str and value == self._unset:
                del outputs[name]
        return outputs

    def _read_each(self, kiv: Kiv) -> dict[Name, object]:
        outputs = {}
        for name in self.outputs:
            problem: str | None = None
            try:
                outputs[name] = kiv.get(name)
            except TypeError:
                problem = "holds a Kiv function, which has no Python value"
            except BaseException as error:
                if not isinstance(error, MemoryError) and not is_abort(error):
                    raise
                problem = str(error)
            if problem is not None:
                raise EvaluationError(f"output {name!r}: {problem}")
        return outputs

    # Failures

    # Failures. They are raised by the callers, outside any exception handler, so that no error
    # carries tolm's AbortError as its context: some picklers (tblib's, which Dask installs)
    # send the context along, and AbortError cannot be pickled.

    def _error(self, abort: BaseException, evaluation: _Evaluation | None) -> EvaluationError:
        """The error for a run that ended with `abort`, not yet located."""
        failure = evaluation.failure if evaluation is not None else None
        if failure is None:
            return EvaluationError(str(abort))
        host, cause = failure
        if isinstance(cause, EvaluationError):
            return cause
        if not isinstance(cause, Exception) and not is_abort(cause):
            raise cause  # Ctrl-C or an exit inside a host function stays what it is
        error = EvaluationError(
            f"host function {host!r} raised {type(cause).__qualname__}: {cause}"
        )
        error.__cause__ = portable(cause)
        return error

    def _failed(
        self, abort: BaseException, inputs: Inputs, evaluation: _Evaluation | None
    ) -> EvaluationError:
        error = self._error(abort, evaluation)
        error.path = self._locate(inputs, evaluation)
        error._refresh()
        return error

    def _locate(self, inputs: Inputs, evaluation: _Evaluation | None) -> Path | None:
        """The path of the node where a run on `inputs` fails, found by running the rewritten
        program with the same answers to its host calls."""
        plan = self._rewritten()
        if plan is None:
            return None
        kiv = Kiv()
        if self.inputs:
            kiv.run(self._bindings(inputs))
        replay = _Evaluation(None, None, evaluation.results if evaluation is not None else [])
        if _run(kiv, self._prelude + plan.statements, replay) is None:
            return None  # it did not fail again: a limit of the whole process, say
        _, failed = executed(plan.layout, kiv.get, cast(int, kiv.get(plan.progress)), True)
        return plan.steps[failed].path if failed is not None else None

    def _rewritten(self) -> Rewrite | None:
        if self._rewrite is None:
            analysis = self.analysis
            names = [*analysis.maybe_written, *analysis.inputs, *analysis.calls, *self.outputs]
            try:
                self._rewrite = rewrite(
                    self.program.statements, self._hosts, reserved_prefix(names)
                )
            except TooLarge:
                self._rewrite = False
        return self._rewrite or None


def _run(
    kiv: Kiv, statements: list[Statement], evaluation: _Evaluation | None
) -> BaseException | None:
    """Runs `statements`, their host calls served by `evaluation`: tolm's AbortError when the
    run failed, else None."""
    outer = _active.evaluation
    if evaluation is not None:
        _active.evaluation = evaluation
    try:
        kiv.run(statements)
    except BaseException as error:
        if not is_abort(error):
            raise
        return error
    finally:
        _active.evaluation = outer
    return None


def _read_step(kiv: Kiv, plan: Rewrite, number: int) -> object:
    temp = plan.steps[number].temp
    if temp is None:
        return KIV_FUNCTION
    try:
        return kiv.get(temp)
    except TypeError:
        return KIV_FUNCTION
    except MemoryError as error:
        return Unreadable(str(error))
    except BaseException as error:
        if not is_abort(error):
            raise
        return Unreadable(str(error))


def _ordered(names: Iterable[Name]) -> list[Name]:
    """Names in a stable order: numbers first, then texts."""
    return sorted(
        names,
        key=lambda name: (isinstance(name, str), name if isinstance(name, int) else 0, str(name)),
    )


__all__: Sequence[str] = ["Compiled"]
