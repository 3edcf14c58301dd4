"""The program document: a program as JSON data, versioned (docs/kivkit-schema.json).

The document is a flat table, not a nested tree: constants and nodes each sit in a list and
refer to earlier entries by index. That keeps any program, 1000 levels tall or sharing a subtree
a billion times over, within a few levels of JSON nesting (json.loads recurses, and would refuse
a deep document), and it stores every distinct subtree once. Writing merges equal entries;
reading builds each distinct entry once, so that equal subtrees come back as one shared node.

Reading checks everything before it trusts anything, and every refusal names the JSON path of
the bad part, as in "$.nodes[3].left: ...".
"""

from __future__ import annotations

import json
import math
import operator
import sys
from collections.abc import Callable, Iterable, Sequence
from typing import Any, Final, cast

from kivkit.errors import InvalidProgramError
from kivkit.nodes import (
    EXPRESSION_KINDS,
    OPERATORS,
    STATEMENT_KINDS,
    U64_MAX,
    BinaryOp,
    Call,
    Equals,
    ExprNode,
    Fn,
    GreaterThan,
    If,
    LessThan,
    Let,
    Literal,
    Name,
    Node,
    Not,
    StmtNode,
    Var,
    Vector,
)
from kivkit.values import INT_MAX, INT_MIN, Value, float_bits, float_from_bits

FORMAT: Final = "kivkit-program"
VERSION: Final = 1
# The private form that pickles a single node: the same tables, with a root instead of a list
# of statements.
NODE_FORMAT: Final = "kivkit-node"

_TOP_KEYS: Final = ("format", "version", "constants", "nodes")

# The fields of each kind of node, in document order: "node" refers to an expression,
# "nodes"/"statements" to lists of expressions/statements, "name", "op" and "host" are texts or
# names, "constant" an index into the constants.
_FIELDS: Final[dict[str, tuple[tuple[str, str], ...]]] = {
    "literal": (("constant", "constant"),),
    "var": (("name", "name"),),
    "binary_op": (("left", "node"), ("op", "op"), ("right", "node")),
    "equals": (("left", "node"), ("right", "node")),
    "not": (("item", "node"),),
    "greater_than": (("left", "node"), ("right", "node")),
    "less_than": (("left", "node"), ("right", "node")),
    "call": (("name", "name"), ("arg", "node")),
    "vector": (("items", "nodes"),),
    "let": (("name", "name"), ("expr", "node")),
    "if": (("condition", "node"), ("then", "statements"), ("otherwise", "statements")),
    "fn": (("name", "name"), ("host", "host")),
}


# Writing


def encode(roots: Sequence[Node]) -> tuple[list[Any], list[dict[str, Any]], list[int]]:
    """The constants and nodes tables of `roots` and the index of each root."""
    constants: list[Any] = []
    constant_index: dict[object, int] = {}
    constant_of: dict[int, int] = {}  # id of a canonical value -> its index

    def constant(value: Value) -> int:
        # Vectors bottom-up with an explicit stack: values nest up to 1000 levels.
        stack: list[Value] = [value]
        while stack:
            top = stack[-1]
            if type(top) is tuple:
                if id(top) in constant_of:
                    stack.pop()
                    continue
                items = top
                pending = [i for i in items if type(i) is tuple and id(i) not in constant_of]
                if pending:
                    stack.extend(pending)
                    continue
                stack.pop()
                indices = [constant_of[id(i)] if type(i) is tuple else scalar(i) for i in items]
                key: object = ("vector", tuple(indices))
                entry: Any = {"vector": indices}
                constant_of[id(top)] = intern(key, entry)
            else:
                stack.pop()
                return scalar(top)
        return constant_of[id(value)]

    def scalar(value: Value) -> int:
        if type(value) is float:
            number = value
            key: object = ("float", float_bits(number))
            if math.isfinite(number):
                entry: Any = {"float": number}
            elif math.isnan(number):
                entry = {"float": "nan", "bits": f"{float_bits(number):016x}"}
            else:
                entry = {"float": "inf" if number > 0 else "-inf"}
        else:
            key, entry = (type(value).__name__, value), value
        return intern(key, entry)

    def intern(key: object, entry: Any) -> int:
        index = constant_index.get(key)
        if index is None:
            index = constant_index[key] = len(constants)
            constants.append(entry)
        return index

    nodes: list[dict[str, Any]] = []
    node_index: dict[tuple[object, ...], int] = {}
    index_of: dict[int, int] = {}  # id of a node -> its index
    for node in topological(roots):
        entry: dict[str, Any] = {"kind": node.kind}
        for field, role in _FIELDS[node.kind]:
            if role == "constant":
                entry[field] = constant(cast(Literal, node).value)
            elif role == "node":
                entry[field] = index_of[id(getattr(node, field))]
            elif role in ("nodes", "statements"):
                entry[field] = [index_of[id(child)] for child in getattr(node, field)]
            else:
                entry[field] = getattr(node, field)
        key = tuple(
            (type(v).__name__, tuple(v) if isinstance(v, list) else v) for v in entry.values()
        )
        index = node_index.get(key)
        if index is None:
            index = node_index[key] = len(nodes)
            nodes.append(entry)
        index_of[id(node)] = index
    return constants, nodes, [index_of[id(root)] for root in roots]


def topological(roots: Iterable[Node]) -> list[Node]:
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
    return sorted(seen.values(), key=_made)


_made: Final = operator.attrgetter("_serial")


def program_data(statements: Sequence[StmtNode]) -> dict[str, Any]:
    constants, nodes, indices = encode(statements)
    return {
        "format": FORMAT,
        "version": VERSION,
        "constants": constants,
        "nodes": nodes,
        "statements": indices,
    }


def to_text(data: dict[str, Any], indent: int | None = None) -> str:
    separators = (",", ":") if indent is None else (",", ": ")
    return json.dumps(
        data, ensure_ascii=False, allow_nan=False, indent=indent, separators=separators
    )


# Reading


def parse(text: str | bytes | bytearray) -> object:
    """JSON text as data; anything that is not standard JSON is an InvalidProgramError."""

    def refuse_constant(name: str) -> object:
        raise ValueError(f"{name} is not JSON")

    try:
        return json.loads(text, parse_constant=refuse_constant)
    except (ValueError, TypeError, RecursionError) as error:
        raise InvalidProgramError(f"not a JSON document: {error}", "$") from error


class Reader:
    """Builds nodes from a document's tables, checking each part as it goes."""

    def __init__(self, data: object, expected_format: str) -> None:
        self.top = self.expect_object(data, "$")
        keys = (*_TOP_KEYS, "statements" if expected_format == FORMAT else "root")
        self.exact_keys(self.top, keys, "$")
        if self.top["format"] != expected_format:
            raise InvalidProgramError(
                f"format must be {expected_format!r}, got {self.top['format']!r}", "$.format"
            )
        version = self.top["version"]
        if type(version) is not int:
            raise InvalidProgramError("version must be an integer", "$.version")
        if version != VERSION:
            newer = "newer than" if version > VERSION else "not one of"
            raise InvalidProgramError(
                f"version {version} is {newer} the versions this kivkit reads ({VERSION})",
                "$.version",
            )
        self.constants: list[Value] = []
        self.constant_cache: dict[object, Value] = {}
        for index, entry in enumerate(self.expect_array(self.top["constants"], "$.constants")):
            self.constants.append(self.constant(entry, f"$.constants[{index}]"))
        self.names: dict[Name, Name] = {}  # each name held once, however often it is used
        self.nodes: list[Node] = []
        self.node_cache: dict[tuple[object, ...], Node] = {}
        for index, entry in enumerate(self.expect_array(self.top["nodes"], "$.nodes")):
            self.nodes.append(self.node(entry, f"$.nodes[{index}]"))

    # Shapes

    @staticmethod
    def expect_object(data: object, where: str) -> dict[str, Any]:
        if not isinstance(data, dict):
            raise InvalidProgramError(f"expected an object, got {_json_type(data)}", where)
        return cast(dict[str, Any], data)

    @staticmethod
    def expect_array(data: object, where: str) -> list[Any]:
        if not isinstance(data, list):
            raise InvalidProgramError(f"expected an array, got {_json_type(data)}", where)
        return data

    @staticmethod
    def exact_keys(entry: dict[str, Any], keys: Sequence[str], where: str) -> None:
        for key in keys:
            if key not in entry:
                raise InvalidProgramError(f"missing member {key!r}", where)
        for key in entry:
            if key not in keys:
                raise InvalidProgramError(f"unknown member {key!r}", where)

    @staticmethod
    def index(data: object, limit: int, what: str, where: str) -> int:
        if type(data) is not int or not 0 <= data < limit:
            earlier = f"an earlier {what}" if limit else f"a {what}, and there is none before"
            raise InvalidProgramError(f"expected the index of {earlier}, got {data!r}", where)
        return data

    @staticmethod
    def text(data: str, where: str) -> str:
        if not data.isascii():
            try:
                data.encode("utf-8")
            except UnicodeEncodeError as error:
                raise InvalidProgramError("text must be valid Unicode", where) from error
        return data

    @staticmethod
    def name(data: object, where: str) -> Name:
        if type(data) is str:
            # Interned: each name is one object however often the program names it, and its
            # hash is computed here, once, rather than by every later use of the program.
            return sys.intern(Reader.text(data, where))
        if type(data) is int and 0 <= data <= U64_MAX:
            return data
        raise InvalidProgramError(
            f"a name is a string or an integer from 0 to 2**64 - 1, got {data!r}", where
        )

    # Entries

    def constant(self, entry: object, where: str) -> Value:
        if type(entry) is str:
            return self.text(entry, where)
        if entry is None or type(entry) is bool:
            return cast(Value, entry)
        if type(entry) is int:
            if not INT_MIN <= entry <= INT_MAX:
                raise InvalidProgramError("an integer constant must fit 64 bits", where)
            return entry
        if isinstance(entry, dict) and "vector" in entry:
            self.exact_keys(entry, ("vector",), where)
            indices = self.expect_array(entry["vector"], f"{where}.vector")
            items = tuple(
                self.constants[
                    self.index(i, len(self.constants), "constant", f"{where}.vector[{n}]")
                ]
                for n, i in enumerate(indices)
            )
            key: object = ("vector", *map(id, items))
            return self.constant_cache.setdefault(key, items)
        if isinstance(entry, dict) and "float" in entry:
            number = self.float_constant(entry, where)
            return self.constant_cache.setdefault(("float", float_bits(number)), number)
        raise InvalidProgramError(
            'a constant is null, a boolean, a string, an integer, {"float": ...} or '
            f'{{"vector": [...]}}, got {_json_type(entry)}',
            where,
        )

    def float_constant(self, entry: dict[str, Any], where: str) -> float:
        text = entry["float"]
        if text == "nan":
            self.exact_keys(entry, ("float", "bits"), where)
            bits = entry["bits"]
            if type(bits) is str and len(bits) == 16 and all(c in "0123456789abcdef" for c in bits):
                number = float_from_bits(int(bits, 16))
                if math.isnan(number):
                    return number
            raise InvalidProgramError(
                "bits must be the 16 lowercase hexadecimal digits of a NaN", f"{where}.bits"
            )
        self.exact_keys(entry, ("float",), where)
        if text in ("inf", "-inf"):
            return math.inf if text == "inf" else -math.inf
        if type(text) is int:
            return float(text)
        if type(text) is float:
            return text
        raise InvalidProgramError(
            f'a float is a number, "inf", "-inf" or "nan" with its bits, got {text!r}',
            f"{where}.float",
        )

    def node(self, entry: object, where: str) -> Node:
        entry = self.expect_object(entry, where)
        kind = entry.get("kind")
        fields = _FIELDS.get(kind) if isinstance(kind, str) else None
        if fields is None:
            kinds = ", ".join(_FIELDS)
            raise InvalidProgramError(f"kind must be one of {kinds}; got {kind!r}", where)
        self.exact_keys(entry, ("kind", *(field for field, _ in fields)), where)
        arguments: list[Any] = []
        key: list[object] = [kind]
        for field, role in fields:
            value = entry[field]
            at = f"{where}.{field}"
            if role == "constant":
                constant = self.constants[self.index(value, len(self.constants), "constant", at)]
                arguments.append(constant)
                key.append(id(constant))
            elif role == "node":
                child = self.child(value, ExprNode, at)
                arguments.append(child)
                key.append(id(child))
            elif role in ("nodes", "statements"):
                wanted = ExprNode if role == "nodes" else StmtNode
                children = tuple(
                    self.child(item, wanted, f"{at}[{n}]")
                    for n, item in enumerate(self.expect_array(value, at))
                )
                arguments.append(children)
                key.append(tuple(map(id, children)))
            elif role == "name":
                name = self.name(value, at)
                arguments.append(self.names.setdefault(name, name))
                key.append((type(arguments[-1]), arguments[-1]))
            elif role == "op":
                if value not in OPERATORS or type(value) is not str:
                    raise InvalidProgramError(f"op must be one of + - * /, got {value!r}", at)
                arguments.append(value)
                key.append(value)
            else:
                if type(value) is not str:
                    raise InvalidProgramError(f"host must be a string, got {value!r}", at)
                arguments.append(self.text(value, at))
                key.append(value)
        known = self.node_cache.get(tuple(key))
        if known is not None:
            return known
        try:
            node = _BUILDERS[cast(str, kind)](arguments)
        except (RecursionError, MemoryError, TypeError, ValueError) as error:
            raise InvalidProgramError(str(error), where) from error
        self.node_cache[tuple(key)] = node
        return node

    def child(self, data: object, kind: type[Node], where: str) -> Any:
        node = self.nodes[self.index(data, len(self.nodes), "node", where)]
        if not isinstance(node, kind):
            wanted = "an expression" if kind is ExprNode else "a statement"
            raise InvalidProgramError(f"node {data} is a {node.kind}, not {wanted}", where)
        return node

    def statements(self) -> tuple[StmtNode, ...]:
        indices = self.expect_array(self.top["statements"], "$.statements")
        return tuple(
            self.child(index, StmtNode, f"$.statements[{n}]") for n, index in enumerate(indices)
        )

    def root(self) -> Node:
        return self.nodes[self.index(self.top["root"], len(self.nodes), "node", "$.root")]


_BUILDERS: Final[dict[str, Callable[[list[Any]], Node]]] = {
    "literal": lambda a: Literal.of_value(a[0]),
    "var": lambda a: Var(a[0]),
    "binary_op": lambda a: BinaryOp(a[0], a[1], a[2]),
    "equals": lambda a: Equals(a[0], a[1]),
    "not": lambda a: Not(a[0]),
    "greater_than": lambda a: GreaterThan(a[0], a[1]),
    "less_than": lambda a: LessThan(a[0], a[1]),
    "call": lambda a: Call(a[0], a[1]),
    "vector": lambda a: Vector(a[0]),
    "let": lambda a: Let(a[0], a[1]),
    "if": lambda a: If(a[0], a[1], a[2]),
    "fn": lambda a: Fn(a[0], a[1]),
}
assert set(_BUILDERS) == set(_FIELDS) == set(EXPRESSION_KINDS) | set(STATEMENT_KINDS)


def _json_type(data: object) -> str:
    if data is None:
        return "null"
    if isinstance(data, bool):
        return "a boolean"
    if isinstance(data, int | float):
        return "a number"
    if isinstance(data, str):
        return "a string"
    if isinstance(data, list):
        return "an array"
    return "an object"


def node_to_json(node: Node) -> str:
    constants, nodes, (root,) = encode([node])
    return to_text(
        {
            "format": NODE_FORMAT,
            "version": VERSION,
            "constants": constants,
            "nodes": nodes,
            "root": root,
        }
    )


def node_from_json(text: str) -> Node:
    return Reader(parse(text), NODE_FORMAT).root()
