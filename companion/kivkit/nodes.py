"""Kiv syntax as plain, immutable Python data: one class per tolm constructor.

Nodes compare and hash by value, pickle, and print as the Python that builds them. Like tolm's
trees they may share subtrees: a node can be a child of many parents, so a small program can
describe a huge tree. Everything here therefore works on distinct nodes, never on the unfolded
tree: a node's height, unfolded size and hash are computed once, from its children's, when it
is built, and equality and printing walk with their own stacks, so that neither sharing nor the
full height of 1000 levels costs more than the distinct nodes or trips Python's recursion limit.

A node is refused when it is built exactly where tolm would refuse the same constructor call:
taller than 1000 levels (RecursionError) or unfolding to more than 2**32 nodes (MemoryError).
"""

from __future__ import annotations

import math
import operator
from collections.abc import Iterable, Iterator, Sequence
from typing import ClassVar, Final, Self, TypeAlias, TypeVar, cast
from typing import Literal as Exactly

from kivkit.values import MAX_HEIGHT, Value, hash_of, same_value, to_value


Name: TypeAlias = str | int
"""A Kiv variable name: a str, or a whole number from 0 to 2**64 - 1."""

PathPart: TypeAlias = str | int
Path: TypeAlias = tuple[PathPart, ...]
"""Where a node sits in a program, e.g. ("statements", 2, "expr", "left")."""

Operator: TypeAlias = Exactly["+", "-", "*", "/"]
OPERATORS: Final = ("+", "-", "*", "/")

MAX_SIZE: Final = 2**32
U64_MAX: Final = 2**64 - 1
TREE_TOO_TALL: Final = f"Kiv syntax tree would nest deeper than {MAX_HEIGHT} levels"
TREE_TOO_LARGE: Final = "Kiv syntax tree would unfold to more than 2**32 nodes"

# A repr longer than this ends in "...": a shared tree can unfold to billions of nodes.
REPR_LIMIT: Final = 20_000

_set = object.__setattr__


def to_name(obj: object, argument: str = "name") -> Name:
    """`obj` as a Kiv name, accepted as tolm accepts identifiers (bool and __index__ included).

    Raises TypeError naming `argument` for anything else."""
    kind = type(obj)
    if kind is str and cast(str, obj).isascii():
        return cast(str, obj)
    if kind is int and 0 <= cast(int, obj) <= U64_MAX:
        return cast(int, obj)
    try:
        number = int.__index__(operator.index(obj))  # type: ignore[arg-type]
    except Exception:  # noqa: BLE001 - not a number: try it as text
        pass
    else:
        if 0 <= number <= U64_MAX:
            return number
    if isinstance(obj, str):
        try:
            obj.encode("utf-8")
        except UnicodeEncodeError:
            pass
        else:
            return str.__str__(obj)
    raise TypeError(
        f"argument '{argument}': '{kind.__qualname__}' object is no Kiv name: a name is a str "
        "or a whole number from 0 to 2**64 - 1"
    )


def format_path(path: Path) -> str:
    """A path as text: ("statements", 2, "expr", "left") is "statements[2].expr.left"."""
    text: list[str] = []
    for part in path:
        if isinstance(part, int):
            text.append(f"[{part}]")
        else:
            text.append(f".{part}" if text else part)
    return "".join(text)


class Node:
    """A Kiv syntax node. Immutable: its fields are read-only, and it compares by value."""

    __slots__ = ("height", "size", "_hash")

    kind: ClassVar[str]
    height: int
    size: int
    _hash: int

    def _bound(self, children: Sequence[Node], local: object) -> None:
        height = 1 + max((child.height for child in children), default=0)
        size = 1 + sum(child.size for child in children)
        if height > MAX_HEIGHT:
            raise RecursionError(TREE_TOO_TALL)
        if size > MAX_SIZE:
            raise MemoryError(TREE_TOO_LARGE)
        _set(self, "height", height)
        _set(self, "size", size)
        _set(self, "_hash", hash((self.kind, local, *(child._hash for child in children))))

    def child_nodes(self) -> tuple[Node, ...]:
        """The direct children, in evaluation order."""
        return ()

    def children(self) -> Iterator[tuple[Path, Node]]:
        """The direct children in evaluation order, each with its path below this node."""
        return iter(())

    def _same_fields(self, other: Self) -> bool:
        """True when the fields other than the children are equal."""
        raise NotImplementedError

    def _repr_parts(self) -> list[str | Node]:
        raise NotImplementedError

    def __setattr__(self, name: str, value: object) -> None:
        raise AttributeError(f"{type(self).__name__} nodes are immutable")

    def __delattr__(self, name: str) -> None:
        raise AttributeError(f"{type(self).__name__} nodes are immutable")

    def __hash__(self) -> int:
        return self._hash

    def __eq__(self, other: object) -> bool:
        if self is other:
            return True
        if not isinstance(other, Node):
            return NotImplemented
        return same_tree(self, other)

    def __repr__(self) -> str:
        return _render(self)

    def __copy__(self) -> Self:
        return self

    def __deepcopy__(self, memo: object) -> Self:
        return self

    def __reduce__(self) -> tuple[object, ...]:
        # Through the program format: flat, so that a tree 1000 levels tall pickles without
        # recursion, and shared subtrees stay shared.
        from kivkit.document import node_from_json, node_to_json

        return (node_from_json, (node_to_json(self),))


class ExprNode(Node):
    """An expression: evaluates to a Kiv value."""

    __slots__ = ()


class StmtNode(Node):
    """A statement: stores into the interpreter's variables, or chooses which statements run."""

    __slots__ = ()


def same_tree(left: Node, right: Node) -> bool:
    """Structural equality, each pair of distinct nodes compared once."""
    return same_trees([(left, right)])


def same_trees(pairs: Iterable[tuple[Node, Node]]) -> bool:
    """True when every pair is structurally equal; pairs met again are not compared again."""
    seen: set[tuple[int, int]] = set()
    pairs = list(pairs)
    while pairs:
        a, b = pairs.pop()
        if a is b:
            continue
        if type(a) is not type(b) or a._hash != b._hash:
            return False
        key = (id(a), id(b))
        if key in seen:
            continue
        seen.add(key)
        if not a._same_fields(b):
            return False
        a_children, b_children = a.child_nodes(), b.child_nodes()
        if len(a_children) != len(b_children):
            return False
        pairs.extend(zip(a_children, b_children, strict=True))
    return True


_N = TypeVar("_N", bound=Node)


def _child(obj: object, kind: type[_N], argument: str) -> _N:
    if not isinstance(obj, kind):
        wanted = "expression" if kind is ExprNode else "statement"
        raise TypeError(
            f"argument '{argument}': '{type(obj).__qualname__}' object is no kivkit {wanted}"
        )
    return obj


def _children(items: object, kind: type[_N], argument: str) -> tuple[_N, ...]:
    if isinstance(items, str | bytes | bytearray) or not isinstance(items, Sequence):
        raise TypeError(
            f"argument '{argument}': '{type(items).__qualname__}' object is not a list of nodes"
        )
    return tuple(_child(item, kind, argument) for item in items)


class Literal(ExprNode):
    """A constant. `value` is held as tolm converts it: see `kivkit.to_value`."""

    __slots__ = ("value",)
    kind = "literal"
    value: Value

    def __init__(self, value: object) -> None:
        self._hold(to_value(value))

    @classmethod
    def of_value(cls, value: Value) -> Literal:
        """A literal of a value already in canonical form, taken as it is."""
        literal = cls.__new__(cls)
        literal._hold(value)
        return literal

    def _hold(self, value: Value) -> None:
        _set(self, "value", value)
        _set(self, "height", 1)
        _set(self, "size", 1)
        _set(self, "_hash", hash(("literal", hash_of(value))))

    def _same_fields(self, other: Literal) -> bool:
        return same_value(self.value, other.value)

    def _repr_parts(self) -> list[str | Node]:
        return [f"Literal({_value_repr(self.value)})"]


class Var(ExprNode):
    """The current value of the variable `name`."""

    __slots__ = ("name",)
    kind = "var"
    name: Name

    def __init__(self, name: object) -> None:
        name = to_name(name)
        _set(self, "name", name)
        _set(self, "height", 1)
        _set(self, "size", 1)
        _set(self, "_hash", hash(("var", name)))

    def _same_fields(self, other: Var) -> bool:
        return self.name == other.name

    def _repr_parts(self) -> list[str | Node]:
        return [f"Var({self.name!r})"]


class _Pair(ExprNode):
    """An operator on two operands; `left` is evaluated first."""

    __slots__ = ("left", "right")
    left: ExprNode
    right: ExprNode

    def __init__(self, left: ExprNode, right: ExprNode) -> None:
        left = _child(left, ExprNode, "left")
        right = _child(right, ExprNode, "right")
        _set(self, "left", left)
        _set(self, "right", right)
        self._bound((left, right), None)

    def child_nodes(self) -> tuple[Node, ...]:
        return (self.left, self.right)

    def children(self) -> Iterator[tuple[Path, Node]]:
        yield ("left",), self.left
        yield ("right",), self.right

    def _same_fields(self, other: Self) -> bool:
        return True

    def _repr_parts(self) -> list[str | Node]:
        return [f"{type(self).__name__}(", self.left, ", ", self.right, ")"]


class BinaryOp(ExprNode):
    """Arithmetic on two numbers, or "+" joining two strings."""

    __slots__ = ("left", "op", "right")
    kind = "binary_op"
    left: ExprNode
    op: Operator
    right: ExprNode

    def __init__(self, left: ExprNode, op: Operator, right: ExprNode) -> None:
        left = _child(left, ExprNode, "left")
        if not isinstance(op, str):
            raise TypeError(f"argument 'op': '{type(op).__qualname__}' object is no operator")
        right = _child(right, ExprNode, "right")
        if op not in OPERATORS:
            raise ValueError("Expected one of: +, -, *, /")
        _set(self, "left", left)
        _set(self, "op", str.__str__(op))
        _set(self, "right", right)
        self._bound((left, right), op)

    def child_nodes(self) -> tuple[Node, ...]:
        return (self.left, self.right)

    def children(self) -> Iterator[tuple[Path, Node]]:
        yield ("left",), self.left
        yield ("right",), self.right

    def _same_fields(self, other: BinaryOp) -> bool:
        return self.op == other.op

    def _repr_parts(self) -> list[str | Node]:
        return ["BinaryOp(", self.left, f", {self.op!r}, ", self.right, ")"]


class Equals(_Pair):
    """True when both values are equal (an Int never equals a Float)."""

    __slots__ = ()
    kind = "equals"


class GreaterThan(_Pair):
    """True when the left number is greater than the right one."""

    __slots__ = ()
    kind = "greater_than"


class LessThan(_Pair):
    """True when the left number is less than the right one."""

    __slots__ = ()
    kind = "less_than"


class Not(ExprNode):
    """The negation of a boolean."""

    __slots__ = ("item",)
    kind = "not"
    item: ExprNode

    def __init__(self, item: ExprNode) -> None:
        item = _child(item, ExprNode, "item")
        _set(self, "item", item)
        self._bound((item,), None)

    def child_nodes(self) -> tuple[Node, ...]:
        return (self.item,)

    def children(self) -> Iterator[tuple[Path, Node]]:
        yield ("item",), self.item

    def _same_fields(self, other: Not) -> bool:
        return True

    def _repr_parts(self) -> list[str | Node]:
        return ["Not(", self.item, ")"]


class Call(ExprNode):
    """A call of the function stored under `name`, with the value of `arg` as its argument.

    `arg` is evaluated before `name` is looked up."""

    __slots__ = ("name", "arg")
    kind = "call"
    name: Name
    arg: ExprNode

    def __init__(self, name: object, arg: ExprNode) -> None:
        name = to_name(name)
        arg = _child(arg, ExprNode, "arg")
        _set(self, "name", name)
        _set(self, "arg", arg)
        self._bound((arg,), name)

    def child_nodes(self) -> tuple[Node, ...]:
        return (self.arg,)

    def children(self) -> Iterator[tuple[Path, Node]]:
        yield ("arg",), self.arg

    def _same_fields(self, other: Call) -> bool:
        return self.name == other.name

    def _repr_parts(self) -> list[str | Node]:
        return [f"Call({self.name!r}, ", self.arg, ")"]


class Vector(ExprNode):
    """A vector of the items' values, evaluated first to last."""

    __slots__ = ("items",)
    kind = "vector"
    items: tuple[ExprNode, ...]

    def __init__(self, items: Sequence[ExprNode]) -> None:
        items = _children(items, ExprNode, "items")
        _set(self, "items", items)
        self._bound(items, None)

    def child_nodes(self) -> tuple[Node, ...]:
        return self.items

    def children(self) -> Iterator[tuple[Path, Node]]:
        for index, item in enumerate(self.items):
            yield ("items", index), item

    def _same_fields(self, other: Vector) -> bool:
        return True

    def _repr_parts(self) -> list[str | Node]:
        return ["Vector([", *_joined(self.items), "])"]


class Let(StmtNode):
    """Stores the value of `expr` under `name`."""

    __slots__ = ("name", "expr")
    kind = "let"
    name: Name
    expr: ExprNode

    def __init__(self, name: object, expr: ExprNode) -> None:
        name = to_name(name)
        expr = _child(expr, ExprNode, "expr")
        _set(self, "name", name)
        _set(self, "expr", expr)
        self._bound((expr,), name)

    def child_nodes(self) -> tuple[Node, ...]:
        return (self.expr,)

    def children(self) -> Iterator[tuple[Path, Node]]:
        yield ("expr",), self.expr

    def _same_fields(self, other: Let) -> bool:
        return self.name == other.name

    def _repr_parts(self) -> list[str | Node]:
        return [f"Let({self.name!r}, ", self.expr, ")"]


class If(StmtNode):
    """Runs `then` when `condition` is true and `otherwise` when it is false."""

    __slots__ = ("condition", "then", "otherwise")
    kind = "if"
    condition: ExprNode
    then: tuple[StmtNode, ...]
    otherwise: tuple[StmtNode, ...]

    def __init__(
        self,
        condition: ExprNode,
        then: Sequence[StmtNode] = (),
        otherwise: Sequence[StmtNode] = (),
    ) -> None:
        condition = _child(condition, ExprNode, "condition")
        then = _children(then, StmtNode, "then")
        otherwise = _children(otherwise, StmtNode, "otherwise")
        _set(self, "condition", condition)
        _set(self, "then", then)
        _set(self, "otherwise", otherwise)
        self._bound((condition, *then, *otherwise), len(then))

    def child_nodes(self) -> tuple[Node, ...]:
        return (self.condition, *self.then, *self.otherwise)

    def children(self) -> Iterator[tuple[Path, Node]]:
        yield ("condition",), self.condition
        for index, statement in enumerate(self.then):
            yield ("then", index), statement
        for index, statement in enumerate(self.otherwise):
            yield ("otherwise", index), statement

    def _same_fields(self, other: If) -> bool:
        return len(self.then) == len(other.then)

    def _repr_parts(self) -> list[str | Node]:
        return [
            "If(",
            self.condition,
            ", [",
            *_joined(self.then),
            "], [",
            *_joined(self.otherwise),
            "])",
        ]


class Fn(StmtNode):
    """Stores a host function under `name`: the Python function supplied as `host` when the
    program is compiled (by default the same text as `name`)."""

    __slots__ = ("name", "host")
    kind = "fn"
    name: Name
    host: str

    def __init__(self, name: object, host: str | None = None) -> None:
        name = to_name(name)
        if host is None:
            if not isinstance(name, str):
                raise TypeError("argument 'host': a function stored under a number needs a host")
            host = name
        elif not isinstance(host, str):
            raise TypeError(f"argument 'host': '{type(host).__qualname__}' object is no str")
        _set(self, "name", name)
        _set(self, "host", str.__str__(host))
        _set(self, "height", 1)
        _set(self, "size", 1)
        _set(self, "_hash", hash(("fn", name, host)))

    def _same_fields(self, other: Fn) -> bool:
        return self.name == other.name and self.host == other.host

    def _repr_parts(self) -> list[str | Node]:
        if self.host == self.name:
            return [f"Fn({self.name!r})"]
        return [f"Fn({self.name!r}, {self.host!r})"]


EXPRESSION_KINDS: Final[dict[str, type[ExprNode]]] = {
    cls.kind: cls for cls in (Literal, Var, BinaryOp, Equals, Not, GreaterThan, LessThan, Call, Vector)
}
STATEMENT_KINDS: Final[dict[str, type[StmtNode]]] = {cls.kind: cls for cls in (Let, If, Fn)}


def _joined(nodes: Sequence[Node]) -> list[str | Node]:
    parts: list[str | Node] = []
    for index, node in enumerate(nodes):
        if index:
            parts.append(", ")
        parts.append(node)
    return parts


def _render(root: Node) -> str:
    """The Python that builds `root`, cut at REPR_LIMIT characters."""
    out: list[str] = []
    length = 0
    stack: list[Iterator[str | Node]] = [iter([root])]
    while stack:
        item = next(stack[-1], None)
        if item is None:
            stack.pop()
        elif isinstance(item, Node):
            stack.append(iter(item._repr_parts()))
        else:
            out.append(item)
            length += len(item)
            if length > REPR_LIMIT:
                return "".join(out)[:REPR_LIMIT] + "..."
    return "".join(out)


def _value_repr(value: Value) -> str:
    """A value as Python text, cut at REPR_LIMIT characters; a float that is no finite number
    is written float('inf'), float('nan')."""
    out: list[str] = []
    length = 0
    stack: list[Iterator[Value]] = [iter([value])]
    closers: list[str] = [""]
    while stack:
        marker = object()
        item = next(stack[-1], marker)
        if item is marker:
            stack.pop()
            out.append(closers.pop())
            continue
        if len(out) > 0 and out[-1] not in ("(", ""):
            out.append(", ")
        if type(item) is tuple:
            out.append("(")
            stack.append(iter(cast(tuple[Value, ...], item)))
            closers.append(",)" if len(cast(tuple[Value, ...], item)) == 1 else ")")
            continue
        if type(item) is float and not math.isfinite(cast(float, item)):
            text = f"float('{item}')"
        else:
            text = repr(item)
        out.append(text)
        length += len(text)
        if length > REPR_LIMIT:
            return "".join(out)[:REPR_LIMIT] + "..."
    return "".join(out)
