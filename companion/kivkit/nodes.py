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

import itertools
import math
import operator
from collections.abc import Iterable, Iterator, Mapping, Sequence
from typing import Any, ClassVar, Final, Self, TypeAlias, TypeVar, cast
from typing import Literal as Exactly

from kivkit.values import MAX_HEIGHT, Value, hash_of, same_value, to_value

Name: TypeAlias = str | int
"""A Kiv variable name: a str, or a whole number from 0 to 2**64 - 1."""

Inputs: TypeAlias = Mapping[Any, object]
"""Values by name, for a program's inputs: any mapping whose keys are names."""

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


EMPTY: Final[frozenset[Any]] = frozenset()
_serials = itertools.count()


class Node:
    """A Kiv syntax node. Immutable: its fields are read-only, and it compares by value.

    Fields live in private slots behind read-only properties. (A __setattr__ that refuses
    would make every store in the constructors a Python call.) Besides its height, unfolded
    size and hash, each node keeps what the analysis needs of it, computed from its children's
    when it is built, so that analysing a program costs its statements, not its nodes:
    `_reads` and `_calls`, the names it reads as values and calls (for a statement, before it
    writes them), and `_ncalls`, the host calls it makes at most. `_kids` are its children,
    `_serial` orders it after them, and `_built` caches the tolm object that compiling made of
    it, for the nodes whose tolm object depends on nothing else: tolm's trees are immutable and
    shared, so one object serves every compile."""

    __slots__ = (
        "_height",
        "_size",
        "_hash",
        "_kids",
        "_serial",
        "_reads",
        "_calls",
        "_ncalls",
        "_built",
    )

    kind: ClassVar[str]
    # The fields holding children (a node or a tuple of them), in evaluation order.
    _child_fields: ClassVar[tuple[str, ...]] = ()
    _height: int
    _size: int
    _hash: int
    _kids: tuple[Node, ...]
    _serial: int
    _reads: frozenset[Name]
    _calls: frozenset[Name]
    _ncalls: int
    _built: Any

    @property
    def height(self) -> int:
        """Levels from this node down to its deepest leaf; a leaf is 1."""
        return self._height

    @property
    def size(self) -> int:
        """Nodes in this tree with every shared subtree copied out."""
        return self._size

    def _bound(self, kids: tuple[Node, ...], local: object) -> None:
        """Sets the fields every node has, refusing what tolm would refuse."""
        count = len(kids)
        if count == 0:
            self._height = 1
            self._size = 1
            self._hash = hash((self.kind, local))
        else:
            if count == 1:
                (kid,) = kids
                height, size = kid._height + 1, kid._size + 1
                hashed = hash((self.kind, local, kid._hash))
            elif count == 2:
                left, right = kids
                height = 1 + (left._height if left._height > right._height else right._height)
                size = 1 + left._size + right._size
                hashed = hash((self.kind, local, left._hash, right._hash))
            else:
                height = 1 + max(kid._height for kid in kids)
                size = 1 + sum(kid._size for kid in kids)
                hashed = hash((self.kind, local, *(kid._hash for kid in kids)))
            if height > MAX_HEIGHT:
                raise RecursionError(TREE_TOO_TALL)
            if size > MAX_SIZE:
                raise MemoryError(TREE_TOO_LARGE)
            self._height = height
            self._size = size
            self._hash = hashed
        self._kids = kids
        self._serial = next(_serials)
        self._built = None

    def child_nodes(self) -> tuple[Node, ...]:
        """The direct children, in evaluation order."""
        return self._kids

    def children(self) -> Iterator[tuple[Path, Node]]:
        """The direct children in evaluation order, each with its path below this node."""
        for field in self._child_fields:
            value = getattr(self, "_" + field)
            if type(value) is tuple:
                for index, child in enumerate(value):
                    yield (field, index), child
            else:
                yield (field,), value

    def _same_fields(self, other: Any) -> bool:
        """True when the fields other than the children are equal; `other` is of this class."""
        raise NotImplementedError

    def _repr_parts(self) -> list[str | Node]:
        raise NotImplementedError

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

    def _summarise(self, reads: frozenset[Name] = EMPTY, calls: frozenset[Name] = EMPTY) -> None:
        """The names this expression reads and calls: its children's and its own."""
        ncalls = 0
        for kid in self._kids:
            reads = _union(reads, kid._reads)
            calls = _union(calls, kid._calls)
            ncalls += kid._ncalls
        self._reads = reads
        self._calls = calls
        self._ncalls = ncalls


class StmtNode(Node):
    """A statement: stores into the interpreter's variables, or chooses which statements run.

    Its `_reads` and `_calls` are the names it may read or call before writing them; `_must`
    and `_may` the names it writes on every path and on some path; `_steps` the statements and
    expression nodes it runs at most; `_hosts` the host function names of its Fn statements."""

    __slots__ = ("_must", "_may", "_steps", "_hosts")

    _must: frozenset[Name]
    _may: frozenset[Name]
    _steps: int
    _hosts: frozenset[str]


def _union(left: frozenset[Any], right: frozenset[Any]) -> frozenset[Any]:
    """left | right, without a new set when one holds the other's names already."""
    if not right or right is left:
        return left
    if not left:
        return right
    return left | right


def compose(statements: Sequence[StmtNode]) -> tuple[Any, ...]:
    """The summary of a statement list run in order: (reads, calls, must, may, steps, ncalls,
    hosts). A later statement's reads count only when no earlier one surely wrote the name."""
    if len(statements) == 1:
        (only,) = statements
        return (
            only._reads,
            only._calls,
            only._must,
            only._may,
            only._steps,
            only._ncalls,
            only._hosts,
        )
    reads: set[Name] = set()
    calls: set[Name] = set()
    must: set[Name] = set()
    may: set[Name] = set()
    hosts: set[str] = set()
    steps = ncalls = 0
    for statement in statements:
        if statement._reads:
            reads.update(statement._reads.difference(must))
        if statement._calls:
            calls.update(statement._calls.difference(must))
        must.update(statement._must)
        may.update(statement._may)
        if statement._hosts:
            hosts.update(statement._hosts)
        steps += statement._steps
        ncalls += statement._ncalls
    return (
        _frozen(reads),
        _frozen(calls),
        _frozen(must),
        _frozen(may),
        steps,
        ncalls,
        _frozen(hosts),
    )


def _frozen(names: set[Any]) -> frozenset[Any]:
    return frozenset(names) if names else EMPTY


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

    __slots__ = ("_value",)
    kind = "literal"

    def __init__(self, value: object) -> None:
        self._value = to_value(value)
        self._bound((), hash_of(self._value))
        self._summarise()

    @classmethod
    def of_value(cls, value: Value) -> Literal:
        """A literal of a value already in canonical form, taken as it is."""
        literal = cls.__new__(cls)
        literal._value = value
        literal._bound((), hash_of(value))
        literal._summarise()
        return literal

    @property
    def value(self) -> Value:
        return self._value

    def _same_fields(self, other: Any) -> bool:
        return same_value(self._value, other._value)

    def _repr_parts(self) -> list[str | Node]:
        return [f"Literal({_value_repr(self._value)})"]


class Var(ExprNode):
    """The current value of the variable `name`."""

    __slots__ = ("_name",)
    kind = "var"

    def __init__(self, name: object) -> None:
        self._name = to_name(name)
        self._bound((), self._name)
        self._summarise(reads=frozenset((self._name,)))

    @property
    def name(self) -> Name:
        return self._name

    def _same_fields(self, other: Any) -> bool:
        return bool(self._name == other._name)

    def _repr_parts(self) -> list[str | Node]:
        return [f"Var({self._name!r})"]


class _Pair(ExprNode):
    """An operator on two operands; `left` is evaluated first."""

    __slots__ = ("_left", "_right")
    _child_fields = ("left", "right")

    def __init__(self, left: ExprNode, right: ExprNode) -> None:
        self._left = _child(left, ExprNode, "left")
        self._right = _child(right, ExprNode, "right")
        self._bound((self._left, self._right), None)
        self._summarise()

    @property
    def left(self) -> ExprNode:
        return self._left

    @property
    def right(self) -> ExprNode:
        return self._right

    def _same_fields(self, other: Any) -> bool:
        return True

    def _repr_parts(self) -> list[str | Node]:
        return [f"{type(self).__name__}(", self._left, ", ", self._right, ")"]


class BinaryOp(ExprNode):
    """Arithmetic on two numbers, or "+" joining two strings; `left` is evaluated first."""

    __slots__ = ("_left", "_op", "_right")
    _child_fields = ("left", "right")
    kind = "binary_op"
    _op: Operator

    def __init__(self, left: ExprNode, op: Operator, right: ExprNode) -> None:
        self._left = _child(left, ExprNode, "left")
        if not isinstance(op, str):
            raise TypeError(f"argument 'op': '{type(op).__qualname__}' object is no operator")
        self._right = _child(right, ExprNode, "right")
        if op not in OPERATORS:
            raise ValueError("Expected one of: +, -, *, /")
        self._op = cast(Operator, str.__str__(op))
        self._bound((self._left, self._right), op)
        self._summarise()

    @property
    def left(self) -> ExprNode:
        return self._left

    @property
    def op(self) -> Operator:
        return self._op

    @property
    def right(self) -> ExprNode:
        return self._right

    def _same_fields(self, other: Any) -> bool:
        return bool(self._op == other._op)

    def _repr_parts(self) -> list[str | Node]:
        return ["BinaryOp(", self._left, f", {self._op!r}, ", self._right, ")"]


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

    __slots__ = ("_item",)
    _child_fields = ("item",)
    kind = "not"

    def __init__(self, item: ExprNode) -> None:
        self._item = _child(item, ExprNode, "item")
        self._bound((self._item,), None)
        self._summarise()

    @property
    def item(self) -> ExprNode:
        return self._item

    def _same_fields(self, other: Any) -> bool:
        return True

    def _repr_parts(self) -> list[str | Node]:
        return ["Not(", self._item, ")"]


class Call(ExprNode):
    """A call of the function stored under `name`, with the value of `arg` as its argument.

    `arg` is evaluated before `name` is looked up."""

    __slots__ = ("_name", "_arg")
    _child_fields = ("arg",)
    kind = "call"

    def __init__(self, name: object, arg: ExprNode) -> None:
        self._name = to_name(name)
        self._arg = _child(arg, ExprNode, "arg")
        self._bound((self._arg,), self._name)
        self._summarise(calls=frozenset((self._name,)))
        self._ncalls += 1

    @property
    def name(self) -> Name:
        return self._name

    @property
    def arg(self) -> ExprNode:
        return self._arg

    def _same_fields(self, other: Any) -> bool:
        return bool(self._name == other._name)

    def _repr_parts(self) -> list[str | Node]:
        return [f"Call({self._name!r}, ", self._arg, ")"]


class Vector(ExprNode):
    """A vector of the items' values, evaluated first to last."""

    __slots__ = ("_items",)
    _child_fields = ("items",)
    kind = "vector"

    def __init__(self, items: Sequence[ExprNode]) -> None:
        self._items = _children(items, ExprNode, "items")
        self._bound(self._items, None)
        self._summarise()

    @property
    def items(self) -> tuple[ExprNode, ...]:
        return self._items

    def _same_fields(self, other: Any) -> bool:
        return True

    def _repr_parts(self) -> list[str | Node]:
        return ["Vector([", *_joined(self._items), "])"]


class Let(StmtNode):
    """Stores the value of `expr` under `name`."""

    __slots__ = ("_name", "_expr")
    _child_fields = ("expr",)
    kind = "let"

    def __init__(self, name: object, expr: ExprNode) -> None:
        self._name = to_name(name)
        self._expr = _child(expr, ExprNode, "expr")
        self._bound((self._expr,), self._name)
        self._reads = self._expr._reads
        self._calls = self._expr._calls
        self._must = self._may = frozenset((self._name,))
        self._steps = 1 + self._expr._size
        self._ncalls = self._expr._ncalls
        self._hosts = EMPTY

    @property
    def name(self) -> Name:
        return self._name

    @property
    def expr(self) -> ExprNode:
        return self._expr

    def _same_fields(self, other: Any) -> bool:
        return bool(self._name == other._name)

    def _repr_parts(self) -> list[str | Node]:
        return [f"Let({self._name!r}, ", self._expr, ")"]


class If(StmtNode):
    """Runs `then` when `condition` is true and `otherwise` when it is false."""

    __slots__ = ("_condition", "_then", "_otherwise")
    _child_fields = ("condition", "then", "otherwise")
    kind = "if"

    def __init__(
        self,
        condition: ExprNode,
        then: Sequence[StmtNode] = (),
        otherwise: Sequence[StmtNode] = (),
    ) -> None:
        self._condition = _child(condition, ExprNode, "condition")
        self._then = _children(then, StmtNode, "then")
        self._otherwise = _children(otherwise, StmtNode, "otherwise")
        self._bound((self._condition, *self._then, *self._otherwise), len(self._then))
        condition = self._condition
        reads, calls, must, may, steps, ncalls, hosts = compose(self._then)
        e_reads, e_calls, e_must, e_may, e_steps, e_ncalls, e_hosts = compose(self._otherwise)
        self._reads = _union(_union(condition._reads, reads), e_reads)
        self._calls = _union(_union(condition._calls, calls), e_calls)
        self._must = must & e_must
        self._may = _union(may, e_may)
        self._steps = 1 + condition._size + max(steps, e_steps)
        self._ncalls = condition._ncalls + max(ncalls, e_ncalls)
        self._hosts = _union(hosts, e_hosts)

    @property
    def condition(self) -> ExprNode:
        return self._condition

    @property
    def then(self) -> tuple[StmtNode, ...]:
        return self._then

    @property
    def otherwise(self) -> tuple[StmtNode, ...]:
        return self._otherwise

    def _same_fields(self, other: Any) -> bool:
        return len(self._then) == len(other._then)

    def _repr_parts(self) -> list[str | Node]:
        return [
            "If(",
            self._condition,
            ", [",
            *_joined(self._then),
            "], [",
            *_joined(self._otherwise),
            "])",
        ]


class Fn(StmtNode):
    """Stores a host function under `name`: the Python function supplied as `host` when the
    program is compiled (by default the same text as `name`)."""

    __slots__ = ("_name", "_host")
    kind = "fn"

    def __init__(self, name: object, host: str | None = None) -> None:
        self._name = to_name(name)
        if host is None:
            if not isinstance(self._name, str):
                raise TypeError("argument 'host': a function stored under a number needs a host")
            host = self._name
        elif not isinstance(host, str):
            raise TypeError(f"argument 'host': '{type(host).__qualname__}' object is no str")
        self._host = str.__str__(host)
        self._bound((), (self._name, self._host))
        self._reads = self._calls = EMPTY
        self._must = self._may = frozenset((self._name,))
        self._steps = 1
        self._ncalls = 0
        self._hosts = frozenset((self._host,))

    @property
    def name(self) -> Name:
        return self._name

    @property
    def host(self) -> str:
        return self._host

    def _same_fields(self, other: Any) -> bool:
        return bool(self._name == other._name and self._host == other._host)

    def _repr_parts(self) -> list[str | Node]:
        if self._host == self._name:
            return [f"Fn({self._name!r})"]
        return [f"Fn({self._name!r}, {self._host!r})"]


EXPRESSION_KINDS: Final[dict[str, type[ExprNode]]] = {
    cls.kind: cls
    for cls in (Literal, Var, BinaryOp, Equals, Not, GreaterThan, LessThan, Call, Vector)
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
        finite = type(item) is not float or math.isfinite(item)
        text = repr(item) if finite else f"float('{item}')"
        out.append(text)
        length += len(text)
        if length > REPR_LIMIT:
            return "".join(out)[:REPR_LIMIT] + "..."
    return "".join(out)
