"""A short tour of tolm: build a Kiv program, run it, read variables, bind a Python function,
and catch a failure. Every one of the twelve constructors appears below."""

from tolm import Expr, Kiv, Statement


def show(what: str, value: object) -> None:
    print(f"{what:<44} {value!r}")


def abort_error_class() -> type[BaseException]:
    """The class of every failure inside Kiv.

    It derives from BaseException, like SystemExit, and tolm does not export it: take it from a
    failure once, then catch it by name. The failure taken here writes one report line to stderr.
    """
    try:
        Kiv().get("missing")
    except BaseException as failure:  # noqa: BLE001 - the only way to reach the class
        return type(failure)
    raise AssertionError("reading a missing variable did not fail")


AbortError = abort_error_class()

kiv = Kiv()

# Programs are trees built with static constructors; there is no source text to parse.
one_plus_two = Expr.binary_op(Expr.literal(1), "+", Expr.literal(2))
kiv.run([Statement.let("x", one_plus_two)])
show("x = 1 + 2", kiv.get("x"))

# Variables persist between runs, and a tree can be used as often as you like.
kiv.run([Statement.let("y", Expr.binary_op(Expr.ident("x"), "*", Expr.literal(2.5)))])
show("y = x * 2.5", kiv.get("y"))

# Branches and comparisons; integers wrap at 64 bits, Int and Float stay distinct.
kiv.run(
    [
        Statement.if_(
            Expr.greater_than(Expr.ident("y"), Expr.ident("x")),
            [Statement.let("bigger", Expr.literal("y"))],
            [Statement.let("bigger", Expr.literal("x"))],
        ),
        Statement.let("items", Expr.vector([Expr.ident("x"), Expr.literal([True, None, "text"])])),
        Statement.let("small", Expr.not_(Expr.less_than(Expr.literal(100), Expr.ident("y")))),
        Statement.let("same", Expr.equals(Expr.ident("x"), Expr.literal(3.0))),
    ]
)
show("bigger of x and y", kiv.get("bigger"))
show("items", kiv.get("items"))
show("small = not (100 < y)", kiv.get("small"))
show("same = x == 3.0 (an Int is never a Float)", kiv.get("same"))


# A Python function bound to a Kiv name is called with one argument.
def shout(text: str) -> str:
    return text.upper() + "!"


kiv.run(
    [
        Statement.fn("shout", shout),
        Statement.let("greeting", Expr.call("shout", Expr.literal("hello"))),
    ]
)
show("greeting = shout('hello')", kiv.get("greeting"))

# A failure ends the run with AbortError; `except Exception` would not catch it.
try:
    kiv.run([Statement.let("z", Expr.binary_op(Expr.literal(1), "/", Expr.literal(0)))])
except AbortError as failure:
    show(f"1 / 0 raised {type(failure).__name__}", str(failure))

# The interpreter's representation shows its whole store (in no particular order).
print(repr(kiv))
