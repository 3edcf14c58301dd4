"""Kiv syntax as plain, immutable Python data: one class per tolm constructor.

Nodes compare and hash by value, pickle, and print as the Python that builds them. Like tolm's
trees they may share subtrees: a node can be a child of many parents, so a small program can
describe a huge tree. Everything here therefore works on distinct nodes, never on the unfolded
tree: a node's height, unfolded size and hash are computed once, from its children's, when it
is built, and equality and printing walk with their own stacks, so that neither sharing nor the
full height of 1000 levels costs more than the distinct nodes or trips Python's recursion limit.

A node is refused when it is built exactly where tolm would refuse the same constructor call:
taller than 1000 levels (RecursionError) or unfolding to more than 2**32 nodes (MemoryError).

Each kind of node is declared once, as a class whose fields say what they hold (`field`, with
a `Role`): its constructor, equality, printing, paths to its children and its entry in the
program document (kivkit.document) all follow from that declaration. A pass that treats each
kind differently matches on `AnyExpr` / `AnyStmt` and ends in `assert_never`, so that the type
checkers name every pass a new kind is missing from. What a pass computes about a node lives
with the pass, keyed by the node's identity, never on the node: nodes hold their fields and
nothing else that could change.
"""

from __future__ import annotations

import enum
import inspect
import itertools
import linecache
import math
import operator
from collections.abc import Iterable, Iterator, Mapping, Sequence
from dataclasses import dataclass
from typing import (
    Any,
    ClassVar,
    Final,
    Self,
    TypeAlias,
    TypeVar,
    assert_never,
    cast,
    dataclass_transform,
)
from typing import Literal as Exactly

from kivkit.names import Name, Path
from kivkit.values import MAX_HEIGHT, Value, hash_of, same_value, to_value

Inputs: TypeAlias = Mapping[Any, object]
"""Values by name, for a program's inputs: any mapping whose keys are names."""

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


def to_names(names: object, argument: str) -> list[Name]:
    """`names` (any iterable of names) as a list, each taken as `to_name` takes it. A str or
    bytes is refused with TypeError: it would read as one name a letter."""
    if isinstance(names, str | bytes | bytearray):
        raise TypeError(
            f"{argument} must be a list of names, not a {type(names).__name__}: "
            f"write {argument}=[{names!r}]"
        )
    try:
        items = list(names)  # type: ignore[call-overload]
    except TypeError:
        raise TypeError(f"{argument} must be a list of names, not {type(names).__name__}") from None
    return [to_name(item, argument) for item in items]


# Declaring a kind


class Role(enum.Enum):
    """What a field of a node holds."""

    EXPRESSION = "expression"
    """A child: one expression."""
    EXPRESSIONS = "expressions"
    """Children: a tuple of expressions."""
    STATEMENTS = "statements"
    """Children: a tuple of statements."""
    NAME = "name"
    """A Kiv name."""
    VALUE = "value"
    """A literal's value, in canonical form; in the document, the index of a constant."""
    OPERATOR = "operator"
    """One of OPERATORS."""
    HOST = "host"
    """The name of a host function: by default, the node's name, which must then be a str."""


CHILD_ROLES: Final = frozenset((Role.EXPRESSION, Role.EXPRESSIONS, Role.STATEMENTS))


class _Required:
    def __repr__(self) -> str:
        return "<required>"


REQUIRED: Final = _Required()


@dataclass(frozen=True)
class Field:
    """A field of a kind of node: its name (also its argument's), what it holds, its member in
    the program document, and its default (REQUIRED for none)."""

    name: str
    role: Role
    member: str
    default: object = REQUIRED

    @property
    def slot(self) -> str:
        return "_" + self.name


@dataclass(frozen=True)
class _Declared:
    role: Role
    default: object
    member: str | None


def field(role: Role, *, default: Any = REQUIRED, member: str | None = None) -> Any:
    """Declares a field of a node class: `name: type = field(Role.X)`. `member` is its name in
    the program document when that is not the field's own."""
    return _Declared(role, default, member)


_N = TypeVar("_N", bound="Node")


@dataclass_transform(frozen_default=True, field_specifiers=(field,))
def node_kind(declared: type[_N]) -> type[_N]:
    """Makes a kind of node from its declaration: a class with a `kind` (its name in the program
    document) and fields declared with `field`, in the order of the constructor's arguments.

    From them come a slot per field behind a read-only property, `__match_args__`, and a
    constructor that converts and checks each argument as tolm would. The class may state its
    arguments' types with an `__init__` whose body is only a docstring: it must take the fields,
    in order, with their defaults, and is replaced by the constructor made here. (The class is
    made anew with the slots, as dataclasses does: slots cannot be added to a class. A decorator
    rather than a metaclass keeps isinstance on node classes at its fastest.)"""
    namespace = dict(declared.__dict__)
    fields = tuple(
        Field(key, spec.role, spec.member or key, spec.default)
        for key, spec in namespace.items()
        if isinstance(spec, _Declared)
    )
    for key in (*(f.name for f in fields), "__dict__", "__weakref__"):
        namespace.pop(key, None)
    namespace["__slots__"] = tuple(f.slot for f in fields)
    stated = namespace.pop("__init__", None)
    cls = cast(type[_N], type(declared.__name__, declared.__bases__, namespace))
    if stated is not None:
        parameters = list(inspect.signature(stated).parameters.values())[1:]
        wanted = [(f.name, f.default) for f in fields]
        got = [(p.name, REQUIRED if p.default is p.empty else p.default) for p in parameters]
        if got != wanted:
            raise TypeError(f"{cls.__name__}.__init__ must take {wanted}, not {got}")
    cls._fields = fields
    cls._child_fields = tuple(f for f in fields if f.role in CHILD_ROLES)
    setattr(cls, "__match_args__", tuple(f.name for f in fields))  # noqa: B010 - typed as ()
    for f in fields:
        setattr(cls, f.name, property(operator.attrgetter(f.slot), doc=f"The node's {f.name}."))
    scope: dict[str, Any] = dict(_CONSTRUCTOR_SCOPE)
    source = _constructor_source(cls.kind, fields)
    # A traceback through a constructor shows its lines, as for any code read from a file.
    filename = f"<kivkit constructor of {cls.__qualname__}>"
    linecache.cache[filename] = (len(source), None, source.splitlines(keepends=True), filename)
    exec(compile(source, filename, "exec"), scope)  # noqa: S102 - made from the fields
    made_init, assemble = scope["__init__"], scope["_assemble"]
    made_init.__qualname__ = f"{cls.__qualname__}.__init__"
    made_init.__doc__ = getattr(stated, "__doc__", None)
    assemble.__qualname__ = f"{cls.__qualname__}._assemble"
    setattr(cls, "__init__", made_init)  # noqa: B010 - the checkers take the stated one
    setattr(cls, "_assemble", classmethod(assemble))  # noqa: B010
    if issubclass(cls, ExprNode):
        EXPRESSION_KINDS[cls.kind] = cls
    else:
        STATEMENT_KINDS[cls.kind] = cast(type[StmtNode], cls)
    KINDS[cls.kind] = cls
    return cls


# The constructors. Building nodes is the bulk of loading and of building programs by hand, so
# each kind's constructor is written out from its fields, as dataclasses writes its __init__:
# no loop over the fields, no call per field for the common arguments.


def _constructor_source(kind: str, fields: tuple[Field, ...]) -> str:
    """The text of a kind's `__init__` (converts and checks its arguments) and `_assemble`
    (takes them as they are), both ending in the same stores and measures."""
    names = [f.name for f in fields]
    signature = ", ".join(
        f.name if f.default is REQUIRED else f"{f.name}={f.default!r}" for f in fields
    )
    accept: list[str] = []
    for f in fields:
        accept += _accepting(f, fields)
    for f in fields:
        if f.role is Role.OPERATOR:
            accept += [
                f"{f.name} = _OPERATOR_TEXT.get({f.name})",
                f"if {f.name} is None:",
                "    raise ValueError('Expected one of: +, -, *, /')",
            ]
    tail = assembly(kind, fields, "self")
    lines = [f"def __init__(self, {signature}):", *_indented(accept + tail)]
    lines += [f"def _assemble(cls, {', '.join(names)}):", "    self = _new(cls)"]
    lines += [*_indented(tail), "    return self"]
    return "\n".join(lines) + "\n"


def _indented(lines: list[str]) -> list[str]:
    return ["    " + line for line in lines]


def _accepting(f: Field, fields: tuple[Field, ...]) -> list[str]:
    """The lines that convert and check argument `f`, raising what tolm raises."""
    p = f.name
    match f.role:
        case Role.EXPRESSION:
            return [f"if not isinstance({p}, ExprNode):", f"    raise _no_node({p}, {p!r})"]
        case Role.EXPRESSIONS:
            return [f"{p} = _node_tuple({p}, ExprNode, {p!r})"]
        case Role.STATEMENTS:
            return [f"{p} = _node_tuple({p}, StmtNode, {p!r})"]
        case Role.NAME:
            return [
                f"if type({p}) is not str or not {p}.isascii():",
                f"    {p} = to_name({p}, {p!r})",
            ]
        case Role.VALUE:
            return [f"{p} = to_value({p})"]
        case Role.OPERATOR:
            return [f"if not isinstance({p}, str):", f"    raise _no_operator({p}, {p!r})"]
        case Role.HOST:
            (named,) = (other.name for other in fields if other.role is Role.NAME)
            return [
                f"if {p} is None:",
                f"    {p} = _default_host({named}, {p!r})",
                f"elif type({p}) is not str:",
                f"    {p} = _host_text({p}, {p!r})",
            ]
        case _:
            assert_never(f.role)


def assembly(kind: str, fields: tuple[Field, ...], target: str) -> list[str]:
    """Lines of Python that fill in `target`, a new node of `kind` (from object.__new__), from
    variables named after its `fields`, already converted and checked: its fields, height,
    size, hash, children and serial, refusing it as tolm would. They end every constructor and
    the document's quick reader (kivkit.document); they need ASSEMBLY_SCOPE, and set the
    variables height, size, other and kids."""
    own: list[str] = [repr(kind)]
    for f in fields:
        match f.role:
            case Role.NAME | Role.OPERATOR | Role.HOST:
                own.append(f.name)
            case Role.VALUE:
                # hash_of's own answer for an int, without its call: most constants are ints.
                own.append(
                    f"(hash((int, {f.name})) if type({f.name}) is int else hash_of({f.name}))"
                )
            case Role.EXPRESSIONS | Role.STATEMENTS:
                own.append(f"len({f.name})")  # where one list ends and the next starts
            case Role.EXPRESSION:
                pass
            case _:
                assert_never(f.role)
    children = [f for f in fields if f.role in CHILD_ROLES]
    lines = [f"{target}.{f.slot} = {f.name}" for f in fields]
    if not children:
        lines += [f"{target}._height = 1", f"{target}._size = 1", f"{target}._kids = ()"]
        lines.append(f"{target}._hash = hash(({', '.join(own)},))")
    elif all(f.role is Role.EXPRESSION for f in children):
        kids = [f.name for f in children]
        if len(kids) == 1:
            lines.append(f"height = {kids[0]}._height + 1")
        elif len(kids) == 2:
            lines += [
                f"height, other = {kids[0]}._height, {kids[1]}._height",
                "height = (height if height > other else other) + 1",
            ]
        else:
            lines.append(f"height = 1 + max({', '.join(f'{k}._height' for k in kids)})")
        lines.append(f"size = 1 + {' + '.join(f'{k}._size' for k in kids)}")
        lines.append(f"{target}._kids = ({', '.join(kids)},)")
        own += [f"{k}._hash" for k in kids]
        lines.append(f"{target}._hash = hash(({', '.join(own)}))")
    else:
        parts = [f.name if f.role is Role.EXPRESSION else f"*{f.name}" for f in children]
        together = "(" + ", ".join(parts) + ",)" if len(parts) > 1 else children[0].name
        lines.append(f"{target}._kids = kids = {together}")
        lines.append("height, size = _measure(kids)")
        lines.append(f"{target}._hash = hash(({', '.join(own)}, *map(_hash_of_node, kids)))")
    if children:
        lines += [
            "if height > MAX_HEIGHT:",
            "    raise RecursionError(TREE_TOO_TALL)",
            "if size > MAX_SIZE:",
            "    raise MemoryError(TREE_TOO_LARGE)",
            f"{target}._height = height",
            f"{target}._size = size",
        ]
    lines.append(f"{target}._serial = next(_serials)")
    return lines


_serials = itertools.count()
_OPERATOR_TEXT: Final[dict[str, Operator]] = {op: op for op in OPERATORS}


def _measure(kids: tuple[Node, ...]) -> tuple[int, int]:
    """The height and unfolded size of a node with these children."""
    height = size = 0
    for kid in kids:
        if kid._height > height:
            height = kid._height
        size += kid._size
    return height + 1, size + 1


def _no_node(obj: object, argument: str, wanted: str = "expression") -> TypeError:
    return TypeError(
        f"argument '{argument}': '{type(obj).__qualname__}' object is no kivkit {wanted}"
    )


def _node_tuple(items: object, kind: type[Node], argument: str) -> tuple[Node, ...]:
    if (
        type(items) is not tuple
        and type(items) is not list
        and (isinstance(items, str | bytes | bytearray) or not isinstance(items, Sequence))
    ):
        raise TypeError(
            f"argument '{argument}': '{type(items).__qualname__}' object is not a list of nodes"
        )
    nodes = tuple(cast(Sequence[Node], items))
    for node in nodes:
        if not isinstance(node, kind):
            raise _no_node(node, argument, "expression" if kind is ExprNode else "statement")
    return nodes


def _default_host_slot(fields: tuple[Field, ...]) -> str:
    """The slot of the name that a host field takes by default."""
    (named,) = (f.slot for f in fields if f.role is Role.NAME)
    return named


def _no_operator(obj: object, argument: str) -> TypeError:
    return TypeError(f"argument '{argument}': '{type(obj).__qualname__}' object is no operator")


def _default_host(name: Name, argument: str) -> str:
    if not isinstance(name, str):
        raise TypeError(f"argument '{argument}': a function stored under a number needs a host")
    return name


def _host_text(obj: object, argument: str) -> str:
    if not isinstance(obj, str):
        raise TypeError(f"argument '{argument}': '{type(obj).__qualname__}' object is no str")
    return str.__str__(obj)


# The nodes


class Node:
    """A Kiv syntax node. Immutable: its fields are read-only, and it compares by value.

    Fields live in private slots behind read-only properties. (A __setattr__ that refuses
    would make every store in the constructors a Python call.) Besides its fields, every node
    holds what is set when it is built: its height, its unfolded size, its hash, its children
    in evaluation order, and a serial that orders it after them."""

    __slots__ = ("_height", "_size", "_hash", "_kids", "_serial")

    _height: int
    _size: int
    _hash: int
    _kids: tuple[Node, ...]
    _serial: int
    kind: ClassVar[str]
    """The node's name in the program document."""
    _fields: ClassVar[tuple[Field, ...]] = ()
    _child_fields: ClassVar[tuple[Field, ...]] = ()

    @classmethod
    def _assemble(cls, *fields: Any) -> Self:
        """The node of these fields, taken as they are (already converted and checked)."""
        raise TypeError(f"{cls.__name__} is no kind of node")

    @property
    def height(self) -> int:
        """Levels from this node down to its deepest leaf; a leaf is 1."""
        return self._height

    @property
    def size(self) -> int:
        """Nodes in this tree with every shared subtree copied out."""
        return self._size

    def child_nodes(self) -> tuple[Node, ...]:
        """The direct children, in evaluation order."""
        return self._kids

    def children(self) -> Iterator[tuple[Path, Node]]:
        """The direct children in evaluation order, each with its path below this node."""
        for f in self._child_fields:
            value = getattr(self, f.slot)
            if f.role is Role.EXPRESSION:
                yield (f.name,), value
            else:
                for index, child in enumerate(value):
                    yield (f.name, index), child

    def _same_fields(self, other: Node) -> bool:
        """True when the fields other than the children are equal, and the lists of children
        equally long; `other` is of this class."""
        for f in self._fields:
            mine, theirs = getattr(self, f.slot), getattr(other, f.slot)
            match f.role:
                case Role.VALUE:
                    if not same_value(mine, theirs):
                        return False
                case Role.NAME | Role.OPERATOR | Role.HOST:
                    if mine != theirs:
                        return False
                case Role.EXPRESSIONS | Role.STATEMENTS:
                    if len(mine) != len(theirs):
                        return False
                case Role.EXPRESSION:
                    pass
                case _:
                    assert_never(f.role)
        return True

    def _repr_parts(self) -> list[str | Node]:
        """The Python that builds this node, with its children left as nodes."""
        parts: list[str | Node] = [type(self).__name__ + "("]
        for f in self._fields:
            value = getattr(self, f.slot)
            shown: list[str | Node]
            match f.role:
                case Role.EXPRESSION:
                    shown = [value]
                case Role.EXPRESSIONS | Role.STATEMENTS:
                    shown = ["[", *_joined(value), "]"]
                case Role.VALUE:
                    shown = [_value_repr(value)]
                case Role.NAME | Role.OPERATOR:
                    shown = [repr(value)]
                case Role.HOST:
                    if value == getattr(self, _default_host_slot(self._fields)):
                        continue  # the default: the node's name
                    shown = [repr(value)]
                case _:
                    assert_never(f.role)
            if len(parts) > 1:
                parts.append(", ")
            parts += shown
        parts.append(")")
        return parts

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


class ExprNode(Node):
    """An expression: evaluates to a Kiv value."""

    __slots__ = ()


class StmtNode(Node):
    """A statement: stores into the interpreter's variables, or chooses which statements run."""

    __slots__ = ()


EXPRESSION_KINDS: Final[dict[str, type[ExprNode]]] = {}
STATEMENT_KINDS: Final[dict[str, type[StmtNode]]] = {}
KINDS: Final[dict[str, type[Node]]] = {}
"""Every kind of node by its name in the document, in the order they are declared."""

ASSEMBLY_SCOPE: Final[Mapping[str, Any]] = {
    "hash_of": hash_of,
    "MAX_HEIGHT": MAX_HEIGHT,
    "MAX_SIZE": MAX_SIZE,
    "TREE_TOO_TALL": TREE_TOO_TALL,
    "TREE_TOO_LARGE": TREE_TOO_LARGE,
    "_serials": _serials,
    "_measure": _measure,
    "_hash_of_node": operator.attrgetter("_hash"),
}
"""What the lines of `assembly` refer to."""

_CONSTRUCTOR_SCOPE: Final[dict[str, Any]] = {
    **ASSEMBLY_SCOPE,
    "ExprNode": ExprNode,
    "StmtNode": StmtNode,
    "to_name": to_name,
    "to_value": to_value,
    "_new": object.__new__,
    "_no_node": _no_node,
    "_node_tuple": _node_tuple,
    "_no_operator": _no_operator,
    "_OPERATOR_TEXT": _OPERATOR_TEXT,
    "_default_host": _default_host,
    "_host_text": _host_text,
}


@node_kind
class Literal(ExprNode):
    """A constant. `value` is held as tolm converts it: see `kivkit.to_value`."""

    kind = "literal"
    value: Value = field(Role.VALUE, member="constant")

    def __init__(self, value: object) -> None:
        """Raises TypeError for a value tolm refuses, RecursionError for one nested deeper than
        1000 levels."""

    @classmethod
    def of_value(cls, value: Value) -> Literal:
        """A literal of a value already in canonical form, taken as it is."""
        return cls._assemble(value)


@node_kind
class Var(ExprNode):
    """The current value of the variable `name`."""

    kind = "var"
    name: Name = field(Role.NAME)

    def __init__(self, name: object) -> None:
        """`name` is taken as tolm takes an identifier (see `to_name`)."""


@node_kind
class BinaryOp(ExprNode):
    """Arithmetic on two numbers, or "+" joining two strings; `left` is evaluated first."""

    kind = "binary_op"
    left: AnyExpr = field(Role.EXPRESSION)
    op: Operator = field(Role.OPERATOR)
    right: AnyExpr = field(Role.EXPRESSION)

    def __init__(self, left: ExprNode, op: Operator, right: ExprNode) -> None:
        """Raises TypeError for an operand that is no expression or an `op` that is no str, and
        ValueError for any other operator than "+", "-", "*" and "/"."""


@node_kind
class Equals(ExprNode):
    """True when both values are equal (an Int never equals a Float)."""

    kind = "equals"
    left: AnyExpr = field(Role.EXPRESSION)
    right: AnyExpr = field(Role.EXPRESSION)

    def __init__(self, left: ExprNode, right: ExprNode) -> None:
        """Raises TypeError for an operand that is no expression."""


@node_kind
class Not(ExprNode):
    """The negation of a boolean."""

    kind = "not"
    item: AnyExpr = field(Role.EXPRESSION)

    def __init__(self, item: ExprNode) -> None:
        """Raises TypeError for an `item` that is no expression."""


@node_kind
class GreaterThan(ExprNode):
    """True when the left number is greater than the right one."""

    kind = "greater_than"
    left: AnyExpr = field(Role.EXPRESSION)
    right: AnyExpr = field(Role.EXPRESSION)

    def __init__(self, left: ExprNode, right: ExprNode) -> None:
        """Raises TypeError for an operand that is no expression."""


@node_kind
class LessThan(ExprNode):
    """True when the left number is less than the right one."""

    kind = "less_than"
    left: AnyExpr = field(Role.EXPRESSION)
    right: AnyExpr = field(Role.EXPRESSION)

    def __init__(self, left: ExprNode, right: ExprNode) -> None:
        """Raises TypeError for an operand that is no expression."""


@node_kind
class Call(ExprNode):
    """A call of the function stored under `name`, with the value of `arg` as its argument.

    `arg` is evaluated before `name` is looked up."""

    kind = "call"
    name: Name = field(Role.NAME)
    arg: AnyExpr = field(Role.EXPRESSION)

    def __init__(self, name: object, arg: ExprNode) -> None:
        """`name` is taken as tolm takes an identifier (see `to_name`)."""


@node_kind
class Vector(ExprNode):
    """A vector of the items' values, evaluated first to last."""

    kind = "vector"
    items: tuple[AnyExpr, ...] = field(Role.EXPRESSIONS)

    def __init__(self, items: Sequence[ExprNode]) -> None:
        """`items` is any sequence of expressions, held as a tuple."""


@node_kind
class Let(StmtNode):
    """Stores the value of `expr` under `name`."""

    kind = "let"
    name: Name = field(Role.NAME)
    expr: AnyExpr = field(Role.EXPRESSION)

    def __init__(self, name: object, expr: ExprNode) -> None:
        """`name` is taken as tolm takes an identifier (see `to_name`)."""


@node_kind
class If(StmtNode):
    """Runs `then` when `condition` is true and `otherwise` when it is false."""

    kind = "if"
    condition: AnyExpr = field(Role.EXPRESSION)
    then: tuple[AnyStmt, ...] = field(Role.STATEMENTS, default=())
    otherwise: tuple[AnyStmt, ...] = field(Role.STATEMENTS, default=())

    def __init__(
        self,
        condition: ExprNode,
        then: Sequence[StmtNode] = (),
        otherwise: Sequence[StmtNode] = (),
    ) -> None:
        """`then` and `otherwise` are any sequences of statements, held as tuples."""


@node_kind
class Fn(StmtNode):
    """Stores a host function under `name`: the Python function supplied as `host` when the
    program is compiled (by default the same text as `name`)."""

    kind = "fn"
    name: Name = field(Role.NAME)
    host: str = field(Role.HOST, default=None)

    def __init__(self, name: object, host: str | None = None) -> None:
        """`host` defaults to `name`, which must then be a str."""


AnyExpr: TypeAlias = (
    Literal | Var | BinaryOp | Equals | Not | GreaterThan | LessThan | Call | Vector
)
"""An expression node of any kind: what a pass matches on, ending in assert_never."""
AnyStmt: TypeAlias = Let | If | Fn
"""A statement node of any kind."""
AnyNode: TypeAlias = AnyExpr | AnyStmt


# Walking


def distinct_nodes(roots: Iterable[Node]) -> list[AnyNode]:
    """The distinct nodes under `roots` (by identity), every child before its parents: a node
    is always made after its children, so the order they were made in will do."""
    seen: dict[int, Node] = {}
    stack = list(roots)
    pop, push = stack.pop, stack.extend
    while stack:
        node = pop()
        if id(node) not in seen:
            seen[id(node)] = node
            push(node._kids)
    return cast(list[AnyNode], sorted(seen.values(), key=_made))


_made: Final = operator.attrgetter("_serial")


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
        a_children, b_children = a._kids, b._kids
        if len(a_children) != len(b_children):
            return False
        pairs.extend(zip(a_children, b_children, strict=True))
    return True


# Printing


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
