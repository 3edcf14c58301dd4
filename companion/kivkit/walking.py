"""Passes over a program's nodes, as ast.walk and ast.NodeTransformer give them for Python's:
every distinct node in turn, and the same tree with some nodes replaced.

Trees share subtrees (a node reached along several paths is one object), and may be a thousand
levels tall, so both go by an explicit stack, never recursion, and meet each distinct node once:
a pass over a tree that unfolds to billions of nodes costs what its distinct nodes cost, and a
shared subtree that is replaced stays shared.
"""

from __future__ import annotations

from collections.abc import Callable, Iterator
from typing import Any, TypeVar

from kivkit.nodes import ExprNode, Node, Role, StmtNode

_N = TypeVar("_N", bound=Node)


def walk(root: Node) -> Iterator[Node]:
    """`root` and every distinct node below it, each once, a parent before its children and
    children in evaluation order (for paths, see Node.children)."""
    seen: set[int] = set()
    stack: list[Node] = [root]
    while stack:
        node = stack.pop()
        if id(node) in seen:
            continue
        seen.add(id(node))
        yield node
        stack.extend(reversed(node.child_nodes()))


def transform(root: _N, change: Callable[[Node], Node]) -> _N:
    """The tree `root` with `change` applied to each distinct node, children first: `change`
    gets each node with its children already changed (the node itself when none was) and
    returns it, or what stands in its place. An expression must give an expression and a
    statement a statement; a tree that grows too tall or too large is refused as the
    constructors refuse it (RecursionError, MemoryError)."""
    done: dict[int, Node] = {}
    keep: list[Node] = []  # every node met, so that no id is reused while `done` holds it
    stack: list[Node] = [root]
    while stack:
        node = stack[-1]
        if id(node) in done:
            stack.pop()
            continue
        waiting: list[Node] = [kid for kid in node.child_nodes() if id(kid) not in done]
        if waiting:
            stack.extend(waiting[::-1])
            continue
        stack.pop()
        keep.append(node)
        rebuilt = _with_children(node, done)
        changed = change(rebuilt)
        wanted = ExprNode if isinstance(node, ExprNode) else StmtNode
        if not isinstance(changed, wanted):
            raise TypeError(
                f"transform: the change of a {type(node).__name__} must be a kivkit "
                f"{'expression' if wanted is ExprNode else 'statement'}, not "
                f"{type(changed).__qualname__}"
            )
        done[id(node)] = changed
    return done[id(root)]  # type: ignore[return-value]


def _with_children(node: Node, done: dict[int, Node]) -> Node:
    """`node` with its children as `done` changed them: the node itself when none changed."""
    if all(done[id(kid)] is kid for kid in node.child_nodes()):
        return node
    values: list[Any] = []
    for f in node._fields:
        value = getattr(node, f.slot)
        if f.role is Role.EXPRESSION:
            value = done[id(value)]
        elif f.role in (Role.EXPRESSIONS, Role.STATEMENTS):
            value = tuple(done[id(kid)] for kid in value)
        values.append(value)
    return type(node)._assemble(*values)


__all__ = ["transform", "walk"]
