"""Kiv, a small interpreted language, embedded in Python.

Programs are trees built with the static constructors of `Expr` and `Statement` and run on a
`Kiv` interpreter, which keeps its variables between runs. Every failure inside Kiv ends the
run with ``AbortError``, which derives from `BaseException`, not `Exception`.
"""

from collections.abc import Callable, Sequence
from typing import Any, Literal, SupportsFloat, SupportsIndex, TypeAlias, final

# What a Kiv name can be: a text, or a whole number from 0 to 2**64 - 1 (anything with
# __index__).
_Identifier: TypeAlias = str | SupportsIndex

# What converts to a Kiv value: None, a bool, a str, a 64-bit integer (anything with
# __index__), a float (anything with __float__), or a sequence of such values (never a str).
_PyValue: TypeAlias = (
    None | bool | str | int | float | SupportsIndex | SupportsFloat | Sequence[_PyValue]
)

_Operator: TypeAlias = Literal["+", "-", "*", "/"]

@final
class Expr:
    """A Kiv expression: an immutable tree, shared rather than copied.

    Expressions are made only by the static constructors below; calling `Expr` itself raises
    `TypeError`.
    """

    @staticmethod
    def literal(value: _PyValue) -> Expr:
        """An expression whose value is `value`.

        Args:
            value: None, a bool, a str, an integer that fits 64 bits (anything with
                ``__index__``), a float (anything with ``__float__``), or a sequence of such
                values, which becomes a Kiv vector. A str is always text, never a sequence.
                The value is converted now: later changes to a list do not reach the tree.
        """

    @staticmethod
    def ident(id: _Identifier) -> Expr:
        """An expression whose value is the variable named `id` when it runs.

        Args:
            id: The variable's name: a str, or a whole number from 0 to 2**64 - 1.
        """

    @staticmethod
    def binary_op(a: Expr, o: _Operator, b: Expr) -> Expr:
        """Arithmetic on two numbers, or "+" joining two strs; `a` is evaluated first.

        Integers wrap at 64 bits and divide towards zero; dividing an integer by zero ends the
        run with AbortError. An integer with a float gives a float. Operands of any other kind
        end the run with AbortError.

        Args:
            a: The left operand.
            o: The operator: "+", "-", "*" or "/"; any other text raises ValueError.
            b: The right operand.
        """

    @staticmethod
    def equals(a: Expr, b: Expr) -> Expr:
        """True when the values of `a` and `b` are equal: same kind, same content.

        An integer never equals a float, so 1 and 1.0 are not equal.

        Args:
            a: The left operand, evaluated first.
            b: The right operand.
        """

    @staticmethod
    def not_(item: Expr) -> Expr:
        """The negation of a boolean expression.

        Args:
            item: An expression whose value is a bool; any other value ends the run with
                AbortError.
        """

    @staticmethod
    def greater_than(a: Expr, b: Expr) -> Expr:
        """True when the number `a` is greater than the number `b`.

        Values that are not numbers end the run with AbortError.

        Args:
            a: The left operand, evaluated first.
            b: The right operand.
        """

    @staticmethod
    def less_than(a: Expr, b: Expr) -> Expr:
        """True when the number `a` is less than the number `b`.

        Values that are not numbers end the run with AbortError.

        Args:
            a: The left operand, evaluated first.
            b: The right operand.
        """

    @staticmethod
    def call(ident: _Identifier, args: Expr) -> Expr:
        """The result of calling the function bound to `ident` with one argument.

        Args:
            ident: The name the function was bound to with `Statement.fn`.
            args: The single argument, converted to a Python object for the call.
        """

    @staticmethod
    def vector(items: Sequence[Expr]) -> Expr:
        """A vector of the values of `items`, evaluated in order.

        Args:
            items: The element expressions.
        """

@final
class Statement:
    """A Kiv statement: immutable, shared rather than copied.

    Statements are made only by the static constructors below; calling `Statement` itself
    raises `TypeError`.
    """

    @staticmethod
    def let(ident: _Identifier, pxpr: Expr) -> Statement:
        """Stores the value of `pxpr` in the variable `ident`, replacing any earlier value.

        Args:
            ident: The variable's name: a str, or a whole number from 0 to 2**64 - 1.
            pxpr: The expression whose value is stored.
        """

    @staticmethod
    def if_(pxpr: Expr, then: Sequence[Statement], otherwise: Sequence[Statement]) -> Statement:
        """Runs `then` when `pxpr` is true and `otherwise` when it is false.

        Args:
            pxpr: The condition; a value other than a bool ends the run with AbortError.
            then: The statements run when the condition is true.
            otherwise: The statements run when the condition is false.
        """

    @staticmethod
    def fn(ident: _Identifier, item: Callable[[Any], _PyValue]) -> Statement:
        """Binds the Python function `item` to the name `ident`, for `Expr.call`.

        Args:
            ident: The name to bind: a str, or a whole number from 0 to 2**64 - 1.
            item: A plain Python function (made by ``def`` or ``lambda``) taking one
                argument; built-in functions, methods and other callables raise TypeError.
                Its result is converted like `Expr.literal`'s value, and an exception it
                raises ends the run with AbortError.
        """

@final
class Kiv:
    """A Kiv interpreter and its variables, which persist from one run to the next."""

    def __new__(cls) -> Kiv:
        """A new interpreter with no variables."""

    def run(self, stmts: Sequence[Statement]) -> None:
        """Runs `stmts` in order.

        A failure ends the run with AbortError (a `BaseException`); what the statements before
        it stored is kept.

        Args:
            stmts: The statements to run. Every item is checked before any runs.
        """

    def get(self, ident: _Identifier) -> Any:
        """The value of the variable `ident`, converted to Python.

        The result is None, a bool, a str, an int, a float or a list of such values. A variable
        that holds a function raises TypeError; an unknown name raises AbortError.

        Args:
            ident: The variable's name: a str, or a whole number from 0 to 2**64 - 1.
        """

__all__ = ["Kiv", "Statement", "Expr"]  # noqa: RUF022 - the order of the module's own __all__
