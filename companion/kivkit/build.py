"""Builds tolm's trees from kivkit nodes, each distinct node once.

tolm's trees are immutable and may share subtrees as kivkit's do, so a compile builds each
distinct node once, children first, and every parent takes its children's objects from what
this compile built, keyed by the node's identity. What is built is kept by the compile, not by
the nodes: a node stays the same whatever is compiled from it, and the statements that hold
host functions (Fn, and an If holding one below it) differ from one compile to the next.
"""

from __future__ import annotations

import sys
import threading
from collections.abc import Callable, Mapping, Sequence
from typing import Any, Final, assert_never, cast

from kivkit.nodes import (
    AnyNode,
    BinaryOp,
    Call,
    Equals,
    Fn,
    GreaterThan,
    If,
    LessThan,
    Let,
    Literal,
    Node,
    Not,
    StmtNode,
    Var,
    Vector,
)
from kivkit.values import Value, height_of
from tolm import Expr, Statement

_literal = Expr.literal
_ident = Expr.ident
_binary_op = Expr.binary_op
_equals = Expr.equals
_not = Expr.not_
_greater_than = Expr.greater_than
_less_than = Expr.less_than
_call = Expr.call
_vector = Expr.vector
_let = Statement.let
_if = Statement.if_
_fn = Statement.fn

# tolm converts a nested value with one Python recursion level per level of nesting, so a value
# nested deeper than this is converted with Python's limit raised by its height. kivkit has
# already bounded it to 1000 levels, and tolm guards its own native stack.
_DEEP_VALUE: Final = 64


def literal(value: Value) -> Expr:
    """tolm's literal of a canonical value, however deep (up to 1000 levels)."""
    if type(value) is not tuple:
        return _literal(value)
    height = height_of(value)
    if height <= _DEEP_VALUE:
        return _literal(value)
    # The limit is the process's: two threads raising and restoring it at once could leave it
    # raised for good.
    with _raising_the_limit:
        limit = sys.getrecursionlimit()
        sys.setrecursionlimit(limit + height + _DEEP_VALUE)
        try:
            return _literal(value)
        finally:
            sys.setrecursionlimit(limit)


_raising_the_limit = threading.Lock()


def build(
    nodes: Callable[[], Sequence[Node]],
    statements: Sequence[StmtNode],
    hosts: Mapping[str, Callable[[Any], Any]],
) -> list[Statement]:
    """tolm statements for `statements`; each Fn takes the host function that its host name
    gives in `hosts`. `nodes` gives the program's distinct nodes, children first."""
    # In the order given, so that every child is built before its parents without recursing:
    # programs nest 1000 levels deep.
    built: dict[int, Any] = {}
    for node in cast(Sequence[AnyNode], nodes()):
        built[id(node)] = _made(node, built, hosts)
    return [built[id(statement)] for statement in statements]


def _made(
    node: AnyNode, built: Mapping[int, Any], hosts: Mapping[str, Callable[[Any], Any]]
) -> Any:
    """The tolm object for `node`, whose children are in `built` already."""
    # Ordered by how often each kind turns up in programs.
    match node:
        case BinaryOp():
            return _binary_op(built[id(node.left)], node.op, built[id(node.right)])
        case Var():
            return _ident(node.name)
        case Literal():
            return literal(node.value)
        case Let():
            return _let(node.name, built[id(node.expr)])
        case Equals():
            return _equals(built[id(node.left)], built[id(node.right)])
        case GreaterThan():
            return _greater_than(built[id(node.left)], built[id(node.right)])
        case LessThan():
            return _less_than(built[id(node.left)], built[id(node.right)])
        case Call():
            return _call(node.name, built[id(node.arg)])
        case If():
            return _if(
                built[id(node.condition)],
                [built[id(s)] for s in node.then],
                [built[id(s)] for s in node.otherwise],
            )
        case Not():
            return _not(built[id(node.item)])
        case Vector():
            return _vector([built[id(item)] for item in node.items])
        case Fn():
            return _fn(node.name, hosts[node.host])
        case _:
            assert_never(node)
