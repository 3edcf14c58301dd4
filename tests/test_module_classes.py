"""The module object, its three classes as Python classes, and reference hygiene of the calls."""

import contextlib
import gc
import importlib
import inspect
import os
import subprocess
import sys
import tracemalloc
import weakref

import pytest

import tolm
from tolm import Expr, Kiv, Statement

CLASSES = [Kiv, Statement, Expr]

Py_TPFLAGS_IMMUTABLETYPE = 1 << 8


def make_instance(cls):
    if cls is Kiv:
        return Kiv()
    if cls is Expr:
        return Expr.literal(1)
    return Statement.let("x", Expr.literal(1))


def test_module_contents():
    assert type(tolm.__all__) is list
    assert tolm.__all__ == ["Kiv", "Statement", "Expr"]
    assert tolm.__doc__ == ""
    assert {name for name in vars(tolm) if not name.startswith("__")} == {
        "Kiv",
        "Statement",
        "Expr",
    }
    assert (tolm.Kiv, tolm.Statement, tolm.Expr) == (Kiv, Statement, Expr)


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_classes_live_in_builtins_under_their_bare_name(cls):
    name = {Kiv: "Kiv", Statement: "Statement", Expr: "Expr"}[cls]
    assert cls.__module__ == "builtins"
    assert cls.__name__ == name
    assert cls.__qualname__ == name
    assert repr(cls) == f"<class 'builtins.{name}'>"
    assert cls.__bases__ == (object,)
    # Not marked immutable, unlike static built-in types.
    assert not cls.__flags__ & Py_TPFLAGS_IMMUTABLETYPE


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_classes_cannot_be_subclassed(cls):
    with pytest.raises(TypeError):

        class Derived(cls):
            pass

    with pytest.raises(TypeError):
        type("Derived", (cls,), {})


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_instances_are_plain_untracked_objects(cls):
    instance = make_instance(cls)
    assert type(instance) is cls
    with pytest.raises(TypeError):
        weakref.ref(instance)
    assert not hasattr(instance, "__dict__")
    with pytest.raises(AttributeError):
        instance.attribute = 1
    assert not gc.is_tracked(instance)


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_instances_compare_and_hash_by_identity(cls):
    first, second = make_instance(cls), make_instance(cls)
    assert first != second
    assert hash(first) == object.__hash__(first)
    assert cls.__eq__ is object.__eq__
    assert cls.__init__ is object.__init__


def test_syntax_instances_use_object_repr_and_kiv_str_is_its_repr():
    e = Expr.literal(1)
    assert repr(e) == object.__repr__(e)
    k = Kiv()
    k.run([Statement.let("x", Expr.literal(1))])
    assert str(k) == repr(k) == 'Machine { vars: {S("x"): Number(Int(1))} }'


def test_docstrings():
    assert Kiv.__doc__ == ""
    assert Kiv.__text_signature__ == "()"
    assert str(inspect.signature(Kiv)) == "()"
    assert Expr.__doc__ is None
    assert Statement.__doc__ is None


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: Expr(), "No constructor defined for Expr"),
        (lambda: Statement(), "No constructor defined for Statement"),
        # Arguments are not even looked at.
        (lambda: Statement(1, x=2), "No constructor defined for Statement"),
        (lambda: Expr(object(), **{"\ud800": 1}), "No constructor defined for Expr"),
        (lambda: Expr.__new__(Expr), "No constructor defined for Expr"),
    ],
)
def test_syntax_classes_have_no_constructor(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert type(info.value) is TypeError
    assert str(info.value) == message


def test_reimport_yields_the_same_module():
    saved = sys.modules.pop("tolm")
    try:
        again = importlib.import_module("tolm")
        assert again is saved
        # Initialising again must not add the classes a second time.
        assert again.__all__ == ["Kiv", "Statement", "Expr"]
        assert again.Kiv is Kiv and again.Expr is Expr and again.Statement is Statement
    finally:
        sys.modules["tolm"] = saved
    k = Kiv()
    k.run([Statement.let("x", Expr.literal(2))])
    assert k.get("x") == 2


SUBINTERPRETER_SCRIPT = """
import sys
sys.path.insert(0, {path!r})
import tolm
import _xxsubinterpreters as interpreters

attempt = '''
try:
    import tolm
except ImportError as error:
    print("refused", type(error).__name__, str(error))
else:
    print("imported")
'''
sub = interpreters.create()
interpreters.run_string(sub, attempt)
interpreters.run_string(sub, attempt)  # a second try is refused too
try:
    interpreters.run_string(sub, "import tolm")
except interpreters.RunFailedError as error:
    print("uncaught", error)
interpreters.destroy(sub)

k = tolm.Kiv()
k.run([tolm.Statement.let("x", tolm.Expr.literal(41))])
print("main", k.get("x") + 1, sys.modules["tolm"] is tolm)
"""


def test_import_in_a_sub_interpreter_is_refused():
    path = os.path.dirname(tolm.__file__)
    result = subprocess.run(
        [sys.executable, "-c", SUBINTERPRETER_SCRIPT.format(path=path)],
        capture_output=True,
        text=True,
        check=False,
    )
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert len(lines) == 4, result.stdout
    for line in lines[:2]:
        assert line.startswith("refused ImportError ")
        assert "sub-interpreter" in line
    assert lines[2].startswith("uncaught ")
    assert "ImportError" in lines[2] and "sub-interpreter" in lines[2]
    assert lines[3] == "main 42 True"


# --- Reference hygiene ---------------------------------------------------------------------


class RaisingIteration:
    def __init__(self, error):
        self.error = error

    def __len__(self):
        raise ValueError("no length")

    def __getitem__(self, index):
        raise IndexError(index)

    def __iter__(self):
        raise self.error


GENERATED_CODE = """
def identity(value):
    return value

def failing(value):
    raise ValueError(value)

def returns_dict(value):
    return {}

class AbortingIndex:
    def __index__(self):
        Kiv().get("nope")
        return 0
"""


def make_workload():
    """Return (objects to watch, one round of failing and succeeding calls)."""
    k = Kiv()
    item = object()
    name = f"name {id(k)}"  # not interned: its count is ours alone
    e = Expr.literal([1, "two", 3.0])
    stmt = Statement.let(name, e)
    stmts = [stmt]
    error = TypeError("x")
    error.__cause__ = KeyError("k")
    raising = RaisingIteration(error)

    # The bound functions come from generated code: a traceback through a real source file
    # makes CPython read and tokenise that file, whose caches blur the memory figures.
    generated = {"Kiv": Kiv}
    exec(compile(GENERATED_CODE, "<generated>", "exec"), generated)  # noqa: S102
    identity, failing, returns_dict = (
        generated[n] for n in ("identity", "failing", "returns_dict")
    )

    program = [
        Statement.fn("f", identity),
        Statement.fn("g", failing),
        Statement.fn("h", returns_dict),
        stmt,
        Statement.let("r", Expr.call("f", Expr.ident(name))),
    ]
    k.run(program)
    aborting = generated["AbortingIndex"]()

    calls = [
        lambda: k.run(stmts, stmts),
        lambda: k.run(stmts, stmts=stmts),
        lambda: k.run(stmts, other=stmts),
        lambda: k.run(stmts),
        lambda: k.run(program),
        lambda: k.run([Statement.let("x", Expr.call("g", e))]),
        lambda: k.run([Statement.let("x", Expr.call("h", e))]),
        lambda: k.run([Statement.let("x", Expr.call("f", Expr.ident("f")))]),
        lambda: k.run([stmt, 1]),
        lambda: k.get(name),
        lambda: k.get("r"),
        lambda: k.get("f"),
        lambda: k.get("missing"),
        lambda: k.get(item),
        lambda: k.get(-1),
        lambda: k.get(aborting),
        lambda: Expr.literal(item),
        lambda: Expr.literal([1, [item]]),
        lambda: Expr.literal([1, "two", 3.0, None, True, 2**70]),
        lambda: Expr.literal("\ud800"),
        lambda: Expr.literal(aborting),
        lambda: Expr.vector(raising),
        lambda: Expr.vector([e, e]),
        lambda: Expr.vector([e, item]),
        lambda: Expr.binary_op(e, "%", e),
        lambda: Expr.binary_op(e, "+", e),
        lambda: Statement.fn(name, identity),
        lambda: Statement.fn(name, len),
        lambda: Statement.if_(e, stmts, raising),
        lambda: Expr(),
        lambda: Statement(item),
        lambda: Kiv(item),
        lambda: repr(k),
    ]

    def one_round():
        for call in calls:
            try:
                call()
            except BaseException:  # noqa: BLE001, S110 - failures are part of the workload
                pass

    watched = {
        "kiv": k,
        "item": item,
        "name": name,
        "expr": e,
        "statement": stmt,
        "list": stmts,
        "error": error,
        "cause": error.__cause__,
        "sequence": raising,
        "identity": identity,
        "failing": failing,
        "returns_dict": returns_dict,
        "Kiv": Kiv,
        "Expr": Expr,
        "Statement": Statement,
    }
    return watched, one_round


def test_repeated_calls_leak_no_references_and_no_memory():
    watched, one_round = make_workload()
    rounds = 1000
    # Nested aborts print their traceback to sys.stderr; keep that out of memory.
    with open(os.devnull, "w") as sink, contextlib.redirect_stderr(sink):
        # Warming up fills CPython's free lists and caches, so that what grows afterwards is
        # what the calls keep.
        for _ in range(rounds):
            one_round()
        gc.collect()
        before = {key: sys.getrefcount(obj) for key, obj in watched.items()}
        tracemalloc.start()
        try:
            for _ in range(rounds // 5):
                one_round()
            gc.collect()
            settled, _ = tracemalloc.get_traced_memory()
            for _ in range(rounds):
                one_round()
            gc.collect()
            end, _ = tracemalloc.get_traced_memory()
        finally:
            tracemalloc.stop()
        after = {key: sys.getrefcount(obj) for key, obj in watched.items()}
    # One leaked reference per round would show as a thousand.
    grown = {key: after[key] - before[key] for key in watched if after[key] - before[key] > 5}
    assert grown == {}
    # No Python object is smaller than 16 bytes: one kept per round would pass this bound.
    assert end - settled < 16 * rounds
