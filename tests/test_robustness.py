"""Inputs that try to get around the constructors or smuggle odd text through messages."""

import pytest
from support import raising_iteration, run_apart

from tolm import Expr, Kiv, Statement

# Each case replaces a class's __new__ with one that skips the module's own, then uses the
# half-made instance. The classes are process-wide, so each case runs in a fresh interpreter.
BYPASSED_CONSTRUCTORS = {
    "Expr": ("Expr", "Expr.not_(Expr())"),
    "Statement": ("Statement", "Kiv().run([Statement()])"),
    "Kiv.run": ("Kiv", "Kiv().run([])"),
    "Kiv.get": ("Kiv", "Kiv().get('x')"),
    "Kiv.repr": ("Kiv", "repr(Kiv())"),
}


@pytest.mark.parametrize(("cls", "use"), BYPASSED_CONSTRUCTORS.values(), ids=BYPASSED_CONSTRUCTORS)
def test_instances_made_without_the_constructor_are_refused(cls, use):
    result = run_apart(
        f"""
        from tolm import Expr, Kiv, Statement
        {cls}.__new__ = staticmethod(lambda c: object.__new__(c))
        try:
            {use}
        except TypeError as error:
            print(error)
        """
    )
    assert f"'{cls}' object cannot be converted to '{cls}'" in result.stdout


def test_nul_in_an_abort_message_travels_whole():
    def fail_inside(_):
        try:
            Kiv().get("nope")
        except BaseException as abort:  # noqa: BLE001 - to get hold of the AbortError class
            raise type(abort)("a\0b") from None

    kiv = Kiv()
    kiv.run([Statement.fn("f", fail_inside)])
    with pytest.raises(BaseException) as caught:
        kiv.run([Statement.let("x", Expr.call("f", Expr.literal(None)))])
    assert caught.value.args == ("a\0b",)


def test_nul_in_an_inner_error_keeps_the_whole_enumeration():
    class Index:
        def __index__(self):
            raise ValueError("left\0right")

    with pytest.raises(TypeError) as caught:
        Expr.literal(Index())
    lines = str(caught.value).split("\n")
    assert lines[4].endswith("caused by ValueError: left\0right")
    assert len(lines) == 7
    assert lines[6].startswith("- variant Vector (Vector): ")


def test_refusals_keep_cpythons_text_when_user_code_changes_the_class_meanwhile():
    class Shifty:
        def __len__(self):
            return 1

        def __getitem__(self, index):
            # Runs during the Vector attempt, after I64 and F64 have refused the object.
            type(self).__index__ = lambda _: 7
            raise ValueError(index)

    with pytest.raises(TypeError) as caught:
        Expr.literal(Shifty())
    text = str(caught.value)
    assert "'Shifty' object cannot be interpreted as an integer" in text
    assert "must be real number, not Shifty" in text
    assert "SystemError" not in text


def test_a_type_error_whose_text_cannot_be_read_passes_unprefixed():
    class Unprintable:
        def __str__(self):
            raise RuntimeError("no text")

    original = TypeError(Unprintable())
    with pytest.raises(TypeError) as caught:
        Expr.vector(raising_iteration(original, length=0))
    assert caught.value is original
