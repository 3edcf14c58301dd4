"""The module object and its three classes as Python classes."""

import gc
import importlib
import inspect
import os
import sys
import weakref

import pytest
from support import raises_exactly, run_apart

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
    raises_exactly(TypeError, message, call)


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
try:
    import _xxsubinterpreters as interpreters
except ImportError:  # CPython 3.13 renamed it
    import _interpreters as interpreters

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
    failed = interpreters.run_string(sub, "import tolm")
except interpreters.RunFailedError as error:
    print("uncaught", error)
else:  # CPython 3.13 returns what went wrong instead of raising it
    print("uncaught", failed.formatted)
interpreters.destroy(sub)

k = tolm.Kiv()
k.run([tolm.Statement.let("x", tolm.Expr.literal(41))])
print("main", k.get("x") + 1, sys.modules["tolm"] is tolm)
"""


def test_import_in_a_sub_interpreter_is_refused():
    path = os.path.dirname(tolm.__file__)
    result = run_apart(SUBINTERPRETER_SCRIPT.format(path=path))
    lines = result.stdout.splitlines()
    assert len(lines) == 4, result.stdout
    # CPython 3.12 and later refuse a single-phase module in a sub-interpreter themselves,
    # before tolm's own check is reached, in their own words.
    refusal = "sub-interpreter" if sys.version_info < (3, 12) else "subinterpreters"
    for line in lines[:2]:
        assert line.startswith("refused ImportError ")
        assert refusal in line
    assert lines[2].startswith("uncaught ")
    assert "ImportError" in lines[2] and refusal in lines[2]
    assert lines[3] == "main 42 True"
