"""Builds tolm's trees from kivkit nodes, each distinct node once.

tolm's trees are immutable and shared, so a node's tolm object is built the first time any
program holding it is compiled and kept on the node (`Node._built`) for every later compile.
Only the statements that hold host functions (Fn, and an If holding one below it) depend on
the compile, and are built anew each time.
"""

from __future__ import annotations

import sys
from collections.abc import Callable, Mapping, Sequence
from typing import Any, Final, cast

from kivkit.nodes import (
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
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(limit + height + _DEEP_VALUE)
    try:
        return _literal(value)
    finally:
        sys.setrecursionlimit(limit)


def build(
    nodes: Sequence[Node],
    statements: Sequence[StmtNode],
    hosts: Mapping[str, Callable[[Any], Any]],
) -> list[Statement]:
    """tolm statements for `statements`, whose distinct nodes are `nodes` (children first);
    each Fn takes the host function its host name gives in `hosts`."""
    per_compile: dict[int, Statement] = {}
    for node in nodes:
        if node._built is not None:
            continue
        kind = type(node)
        # Ordered by how often each kind turns up in programs.
        if kind is Var:
            node._built = _ident(cast(Var, node)._name)
        elif kind is Literal:
            node._built = literal(cast(Literal, node)._value)
        elif kind is BinaryOp:
            op = cast(BinaryOp, node)
            node._built = _binary_op(op._left._built, op._op, op._right._built)
        elif kind is Let:
            let = cast(Let, node)
            node._built = _let(let._name, let._expr._built)
        elif kind is Call:
            call = cast(Call, node)
            node._built = _call(call._name, call._arg._built)
        elif kind is Equals:
            pair = cast(Equals, node)
            node._built = _equals(pair._left._built, pair._right._built)
        elif kind is GreaterThan:
            greater = cast(GreaterThan, node)
            node._built = _greater_than(greater._left._built, greater._right._built)
        elif kind is LessThan:
            less = cast(LessThan, node)
            node._built = _less_than(less._left._built, less._right._built)
        elif kind is Not:
            node._built = _not(cast(Not, node)._item._built)
        elif kind is Vector:
            node._built = _vector([item._built for item in cast(Vector, node)._items])
        elif kind is Fn:
            fn = cast(Fn, node)
            per_compile[id(node)] = _fn(fn._name, hosts[fn._host])
        else:
            branch = cast(If, node)
            then = [_statement(s, per_compile) for s in branch._then]
            otherwise = [_statement(s, per_compile) for s in branch._otherwise]
            built = _if(branch._condition._built, then, otherwise)
            if any(id(s) in per_compile for s in (*branch._then, *branch._otherwise)):
                per_compile[id(node)] = built
            else:
                node._built = built
    return [_statement(s, per_compile) for s in statements]


def _statement(node: StmtNode, per_compile: Mapping[int, Statement]) -> Statement:
    built = node._built
    return cast(Statement, built) if built is not None else per_compile[id(node)]
