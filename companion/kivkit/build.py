"""Builds tolm's trees from kivkit nodes, each distinct node once.

tolm's trees are immutable and shared, so a node's tolm object is built the first time any
program holding it is compiled and kept on the node (`Node._built`) for every later compile.
Only the statements that hold host functions (Fn, and an If holding one below it) depend on
the compile, and are built anew each time.
"""

from __future__ import annotations

import sys
import threading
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
    # By recursion, one Python call per node that has children, which needs no walk of the
    # program first. A program taller than Python's recursion limit allows (from where this is
    # called) is built by a loop over its nodes in order, starting from what is built already.
    try:
        return [_statement(s, hosts) for s in statements]
    except RecursionError:
        return _build_in_order(nodes(), statements, hosts)


# Leaves are half the nodes of most programs, and a Python call costs about what a tolm
# constructor does, so a parent builds a leaf child in place, with this expression written out:
#
#     child._built or (
#         _ident(child._name) if type(child) is Var
#         else _literal(child._value) if type(child) is Literal and type(child._value) is not tuple
#         else _expression(child)
#     )
#
# A leaf built in place is not kept on the leaf; its parent is, so it is built once per parent.
# (tolm's objects are always true.)


def _expression(node: Any) -> Expr:
    built = node._built
    if built is not None:
        return cast(Expr, built)
    kind = type(node)
    # Ordered by how often each kind turns up in programs.
    if kind is BinaryOp:
        a, b = node._left, node._right
        built = _binary_op(
            a._built
            or (
                _ident(a._name)
                if type(a) is Var
                else _literal(a._value)
                if type(a) is Literal and type(a._value) is not tuple
                else _expression(a)
            ),
            node._op,
            b._built
            or (
                _ident(b._name)
                if type(b) is Var
                else _literal(b._value)
                if type(b) is Literal and type(b._value) is not tuple
                else _expression(b)
            ),
        )
    elif kind is Var:
        built = _ident(node._name)
    elif kind is Literal:
        value = node._value
        built = _literal(value) if type(value) is not tuple else literal(value)
    elif kind is Equals or kind is GreaterThan or kind is LessThan:
        a, b = node._left, node._right
        make = _equals if kind is Equals else _greater_than if kind is GreaterThan else _less_than
        built = make(
            a._built
            or (
                _ident(a._name)
                if type(a) is Var
                else _literal(a._value)
                if type(a) is Literal and type(a._value) is not tuple
                else _expression(a)
            ),
            b._built
            or (
                _ident(b._name)
                if type(b) is Var
                else _literal(b._value)
                if type(b) is Literal and type(b._value) is not tuple
                else _expression(b)
            ),
        )
    elif kind is Call:
        a = node._arg
        built = _call(
            node._name,
            a._built
            or (
                _ident(a._name)
                if type(a) is Var
                else _literal(a._value)
                if type(a) is Literal and type(a._value) is not tuple
                else _expression(a)
            ),
        )
    elif kind is Not:
        built = _not(_expression(node._item))
    else:
        built = _vector([_expression(item) for item in node._items])
    node._built = built
    return built


def _statement(node: Any, hosts: Mapping[str, Callable[[Any], Any]]) -> Statement:
    built: Statement | None = node._built
    if built is not None:
        return built
    kind = type(node)
    if kind is Let:
        a = node._expr
        built = node._built = _let(
            node._name,
            a._built
            or (
                _ident(a._name)
                if type(a) is Var
                else _literal(a._value)
                if type(a) is Literal and type(a._value) is not tuple
                else _expression(a)
            ),
        )
    elif kind is Fn:
        built = _fn(node._name, hosts[node._host])
    else:
        built = _if(
            _expression(node._condition),
            [_statement(s, hosts) for s in node._then],
            [_statement(s, hosts) for s in node._otherwise],
        )
        if not node._hosts:  # holding no Fn, it serves every compile
            node._built = built
    return built


def _build_in_order(
    nodes: Sequence[Node],
    statements: Sequence[StmtNode],
    hosts: Mapping[str, Callable[[Any], Any]],
) -> list[Statement]:
    per_compile: dict[int, Statement] = {}

    def statement(s: Any) -> Statement:
        return cast(Statement, s._built) if s._built is not None else per_compile[id(s)]

    node: Any  # each branch knows the kind; reading private slots directly keeps this fast
    for node in nodes:
        if node._built is not None:
            continue
        kind = type(node)
        if kind is Fn:
            per_compile[id(node)] = _fn(node._name, hosts[node._host])
        elif kind is If:
            then = [statement(s) for s in node._then]
            otherwise = [statement(s) for s in node._otherwise]
            built = _if(node._condition._built, then, otherwise)
            if node._hosts:
                per_compile[id(node)] = built
            else:
                node._built = built
        elif kind is Let:
            node._built = _let(node._name, node._expr._built)
        else:
            _expression(node)  # its children are built already: no recursion
    return [statement(s) for s in statements]
