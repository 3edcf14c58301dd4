"""The program document: a program as JSON data, versioned (docs/kivkit-schema.json).

The document is a flat table, not a nested tree: constants and nodes each sit in a list and
refer to earlier entries by index. That keeps any program, 1000 levels tall or sharing a subtree
a billion times over, within a few levels of JSON nesting (json.loads recurses, and would refuse
a deep document), and it stores every distinct subtree once. Writing merges equal entries;
reading builds each distinct entry once, so that equal subtrees come back as one shared node.

A node's entry holds its kind and one member per field of the kind's declaration
(kivkit.nodes): a child is the index of an earlier node, a list of children a list of them, a
literal's value the index of a constant under "constant", and names, operators and host names
are written as they are.

Reading checks everything before it trusts anything, and every refusal names the JSON path of
the bad part, as in "$.nodes[3].left: ...". A number is taken where the schema takes it: where
an integer is expected, any number with nothing after the point is one (JSON, and JSON Schema,
do not tell 1.0 from 1). Loading is most of what it costs to receive a program, so the checks
are made on the way and the path of a part is only worked out when the part is refused.
"""

from __future__ import annotations

import copyreg
import itertools
import json
import math
import sys
from collections.abc import Callable, Sequence
from typing import Any, Final, NamedTuple, NoReturn, TypeAlias, TypeVar, assert_never, cast

from kivkit.errors import InvalidProgramError
from kivkit.names import Name
from kivkit.nodes import (
    ASSEMBLY_SCOPE,
    KINDS,
    OPERATORS,
    U64_MAX,
    AnyStmt,
    ExprNode,
    Field,
    Node,
    Role,
    StmtNode,
    assembly,
    distinct_nodes,
)
from kivkit.values import INT_MAX, INT_MIN, MAX_HEIGHT, Value, float_bits, float_from_bits

FORMAT: Final = "kivkit-program"
VERSION: Final = 1
# The private form that pickles a single node: the same tables, with a root instead of a list
# of statements.
NODE_FORMAT: Final = "kivkit-node"

_TOP_KEYS: Final = ("format", "version", "constants", "nodes")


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
    for node in distinct_nodes(roots):
        entry: dict[str, Any] = {"kind": node.kind}
        for f in node._fields:
            value = getattr(node, f.name)
            match f.role:
                case Role.EXPRESSION:
                    entry[f.member] = index_of[id(value)]
                case Role.EXPRESSIONS | Role.STATEMENTS:
                    entry[f.member] = [index_of[id(child)] for child in value]
                case Role.VALUE:
                    entry[f.member] = constant(value)
                case Role.NAME | Role.OPERATOR | Role.HOST:
                    entry[f.member] = value
                case _:
                    assert_never(f.role)
        key = tuple(
            (type(v).__name__, tuple(v) if isinstance(v, list) else v) for v in entry.values()
        )
        index = node_index.get(key)
        if index is None:
            index = node_index[key] = len(nodes)
            nodes.append(entry)
        index_of[id(node)] = index
    return constants, nodes, [index_of[id(root)] for root in roots]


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


_Read = TypeVar("_Read")


def _optional_fast_loads() -> Callable[[str | bytes | bytearray], Any] | None:
    try:
        from orjson import loads
    except ImportError:
        return None
    return loads


# orjson, when installed, reads a document in about half the time the standard library takes,
# which is most of what loading costs beyond building the nodes. Where the two differ, the
# standard reader's answer stands: what orjson refuses (NaN, a number past a double's range,
# another encoding than UTF-8, a byte order mark) and every document that the tables' reader
# refuses once orjson read it are read again by the standard reader, so that the refusal, and
# its message, is the standard one's. orjson reads an integer outside [-2**63, 2**64) as the
# nearest float. Where the document wants an integer, any such float is refused (and the text
# read again) but for one: the float -2**63, which a text such as -9223372036854775809 (no
# integer Kiv holds) would pass for the least integer. Every text that orjson rounds to it
# starts with the digits below, so a document holding them goes to the standard reader alone.
# orjson also reads nesting deeper than the standard reader's recursion limit, which the
# tables' reader then judges (a constant deeper than a program may hold is refused).
_fast_loads: Final = _optional_fast_loads()
_ROUNDS_TO_INT_MIN: Final = "-922337203685477"


def load_json(text: str | bytes | bytearray, read: Callable[[object], _Read]) -> _Read:
    """`read(data)` for the data of JSON `text`."""
    if _fast_loads is not None:
        if isinstance(text, str):
            ambiguous = _ROUNDS_TO_INT_MIN in text
        else:
            ambiguous = _ROUNDS_TO_INT_MIN.encode() in text
        if not ambiguous:
            try:
                data = _fast_loads(text)
            except (ValueError, TypeError):
                pass
            else:
                try:
                    return read(data)
                except InvalidProgramError:
                    pass
    return read(parse(text))


def parse(text: str | bytes | bytearray) -> object:
    """JSON text as data; anything that is not standard JSON is an InvalidProgramError."""

    def refuse_constant(name: str) -> object:
        raise ValueError(f"{name} is not JSON")

    try:
        return json.loads(text, parse_constant=refuse_constant)
    except (ValueError, TypeError, RecursionError) as error:
        raise InvalidProgramError(f"not a JSON document: {error}", "$") from error


def whole(data: object) -> int | None:
    """`data` as an integer when it is a JSON number with nothing after the point, else None
    (a boolean is no number)."""
    if type(data) is int:
        return data
    if type(data) is float and data.is_integer():
        return int(data)
    return None


class _Reading(NamedTuple):
    """How to read one member of a kind's entry, checking everything: its name, and the
    function that gives the field's value from the member's."""

    member: str
    read: Callable[[Reader, object, int, str], Any]


class _Plan(NamedTuple):
    """How to read one kind's entries."""

    cls: type[Node]
    members: frozenset[str]
    readings: tuple[_Reading, ...]


def share(node: Node, known: Node, others: list[Node]) -> Node:
    """`node`, or the node read before that equals it. `known` is the first node read of the
    same hash, and `others` holds the few read since whose hash another node had first. Equal
    entries have the very same children, so the fields and the children's identities are
    compared, nothing deeper."""
    if known is node or _same_entry(known, node):
        return known
    for other in others:
        if _same_entry(other, node):
            return other
    others.append(node)
    return node


def _same_entry(known: Node, node: Node) -> bool:
    return (
        type(known) is type(node)
        and known._same_fields(node)
        and len(known._kids) == len(node._kids)
        and all(a is b for a, b in zip(known._kids, node._kids, strict=True))
    )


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
        version = whole(self.top["version"])
        if version is None:
            raise InvalidProgramError("version must be an integer", "$.version")
        if version != VERSION:
            newer = "newer than" if version > VERSION else "not one of"
            raise InvalidProgramError(
                f"version {version} is {newer} the versions this kivkit reads ({VERSION})",
                "$.version",
            )
        self.constants: list[Value] = []
        self.heights: list[int] = []  # of each constant, as height_of counts
        self.vectors: dict[tuple[int, ...], Value] = {}  # by their items' ids: each held once
        for index, entry in enumerate(self.expect_array(self.top["constants"], "$.constants")):
            # The most common constants are taken as they are.
            kind = type(entry)
            if (kind is int and INT_MIN <= entry <= INT_MAX) or (kind is str and entry.isascii()):
                self.constants.append(entry)
                self.heights.append(1)
            elif kind is dict and len(entry) == 1 and type(entry.get("float")) is float:
                self.constants.append(entry["float"])
                self.heights.append(1)
            else:
                self.constant(entry, index)
        self.names: dict[Name, Name] = {}  # each name held once, however often it is used
        self.nodes: list[Node] = []
        self.shared: dict[int, Node] = {}  # the first node read of each hash: see share
        self.others: list[Node] = []
        self.read_nodes(self.expect_array(self.top["nodes"], "$.nodes"))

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
        number = whole(data)
        if number is None or not 0 <= number < limit:
            earlier = f"an earlier {what}" if limit else f"a {what}, and there is none before"
            raise InvalidProgramError(f"expected the index of {earlier}, got {data!r}", where)
        return number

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
        number = whole(data)
        if number is not None and 0 <= number <= U64_MAX:
            return number
        raise InvalidProgramError(
            f"a name is a string or an integer from 0 to 2**64 - 1, got {data!r}", where
        )

    # Constants

    def constant(self, entry: object, index: int) -> None:
        """Reads constant `index` into `constants`, with its height."""
        where = f"$.constants[{index}]"
        height = 1
        value: Value
        if type(entry) is str:
            value = self.text(entry, where)
        elif entry is None or type(entry) is bool:
            value = cast(Value, entry)
        elif (number := whole(entry)) is not None:
            value = number
            if not INT_MIN <= number <= INT_MAX:
                raise InvalidProgramError("an integer constant must fit 64 bits", where)
        elif isinstance(entry, dict) and "vector" in entry:
            self.exact_keys(entry, ("vector",), where)
            indices = self.expect_array(entry["vector"], f"{where}.vector")
            positions = [
                self.index(i, len(self.constants), "constant", f"{where}.vector[{n}]")
                for n, i in enumerate(indices)
            ]
            height = 1 + max((self.heights[p] for p in positions), default=0)
            if height > MAX_HEIGHT:
                # As tolm and Literal would refuse it, and before anything tries to build it.
                raise InvalidProgramError(
                    f"a constant nested deeper than {MAX_HEIGHT} levels is no Kiv value", where
                )
            items = tuple(self.constants[p] for p in positions)
            value = self.vectors.setdefault(tuple(map(id, items)), items)
        elif isinstance(entry, dict) and "float" in entry:
            value = self.float_constant(entry, where)
        else:
            raise InvalidProgramError(
                'a constant is null, a boolean, a string, an integer, {"float": ...} or '
                f'{{"vector": [...]}}, got {_json_type(entry)}',
                where,
            )
        self.constants.append(value)
        self.heights.append(height)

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

    # Nodes

    def read_nodes(self, entries: list[Any]) -> None:
        """Reads every node entry into `nodes`. An entry equal to an earlier one (the same
        kind, children, constants and names) gives the earlier one's node."""
        nodes, count = self.nodes, len(entries)
        n = 0
        while n < count:
            try:
                n = _read_quickly(
                    entries, n, nodes, self.names, self.constants, self.shared, self.others
                )
            except (RecursionError, MemoryError) as error:
                raise InvalidProgramError(str(error), f"$.nodes[{len(nodes)}]") from error
            if n < count:
                nodes.append(self.node(entries[n], n))
                n += 1

    def node(self, entry: object, n: int) -> Node:
        """The node of entry `n`, every part checked, and refused naming the bad part."""
        if not isinstance(entry, dict):
            self.refuse_entry(entry, n)
        kind = entry.get("kind")
        plan = _PLANS.get(kind) if type(kind) is str else None
        if plan is None or entry.keys() != plan.members:
            self.refuse_entry(entry, n)
        fields = [
            reading.read(self, entry[reading.member], n, reading.member)
            for reading in plan.readings
        ]
        try:
            node = plan.cls._assemble(*fields)
        except (RecursionError, MemoryError) as error:
            raise InvalidProgramError(str(error), f"$.nodes[{n}]") from error
        return share(node, self.shared.setdefault(node._hash, node), self.others)

    def refuse_entry(self, entry: object, n: int) -> NoReturn:
        """Raises the error for an entry that is no object, of no kind, or of the wrong
        members."""
        where = f"$.nodes[{n}]"
        entry = self.expect_object(entry, where)
        kind = entry.get("kind")
        plan = _PLANS.get(kind) if type(kind) is str else None
        if plan is None:
            kinds = ", ".join(_PLANS)
            raise InvalidProgramError(f"kind must be one of {kinds}; got {kind!r}", where)
        self.exact_keys(entry, ("kind", *(r.member for r in plan.readings)), where)
        raise AssertionError(f"{where} was refused for no reason")

    def child(self, data: object, kind: type[Node], where: str) -> Any:
        node = self.nodes[self.index(data, len(self.nodes), "node", where)]
        if not isinstance(node, kind):
            wanted = "an expression" if kind is ExprNode else "a statement"
            raise InvalidProgramError(f"node {data} is a {node.kind}, not {wanted}", where)
        return node

    def statements(self) -> tuple[AnyStmt, ...]:
        indices = self.expect_array(self.top["statements"], "$.statements")
        nodes, count = self.nodes, len(self.nodes)
        statements: list[AnyStmt] = []
        for n, index in enumerate(indices):
            node = nodes[index] if type(index) is int and 0 <= index < count else None
            if not isinstance(node, StmtNode):
                node = self.child(index, StmtNode, f"$.statements[{n}]")
            statements.append(cast(AnyStmt, node))
        return tuple(statements)

    def root(self) -> Node:
        return self.nodes[self.index(self.top["root"], len(self.nodes), "node", "$.root")]


# How to read each role's member when every part is checked: the field's value, or the error
# that says what is wrong and where.


def _read_expression(reader: Reader, data: object, n: int, member: str) -> Any:
    return reader.child(data, ExprNode, f"$.nodes[{n}].{member}")


def _read_list(kind: type[Node]) -> Callable[[Reader, object, int, str], Any]:
    def read(reader: Reader, data: object, n: int, member: str) -> Any:
        where = f"$.nodes[{n}].{member}"
        return tuple(
            reader.child(item, kind, f"{where}[{i}]")
            for i, item in enumerate(reader.expect_array(data, where))
        )

    return read


def _read_name(reader: Reader, data: object, n: int, member: str) -> Any:
    name = reader.name(data, f"$.nodes[{n}].{member}")
    return reader.names.setdefault(name, name)


def _read_value(reader: Reader, data: object, n: int, member: str) -> Any:
    constants = reader.constants
    return constants[reader.index(data, len(constants), "constant", f"$.nodes[{n}].{member}")]


def _read_operator(reader: Reader, data: object, n: int, member: str) -> Any:
    if type(data) is not str or data not in OPERATORS:
        where = f"$.nodes[{n}].{member}"
        raise InvalidProgramError(f"op must be one of + - * /, got {data!r}", where)
    return data


def _read_host(reader: Reader, data: object, n: int, member: str) -> Any:
    where = f"$.nodes[{n}].{member}"
    if type(data) is not str:
        raise InvalidProgramError(f"host must be a string, got {data!r}", where)
    return reader.text(data, where)


def _reading(role: Role) -> Callable[[Reader, object, int, str], Any]:
    match role:
        case Role.EXPRESSION:
            return _read_expression
        case Role.EXPRESSIONS:
            return _read_list(ExprNode)
        case Role.STATEMENTS:
            return _read_list(StmtNode)
        case Role.NAME:
            return _read_name
        case Role.VALUE:
            return _read_value
        case Role.OPERATOR:
            return _read_operator
        case Role.HOST:
            return _read_host
        case _:
            assert_never(role)


_PLANS: Final[dict[str, _Plan]] = {
    kind: _Plan(
        cls,
        frozenset(("kind", *(f.member for f in cls._fields))),
        tuple(_Reading(f.member, _reading(f.role)) for f in cls._fields),
    )
    for kind, cls in KINDS.items()
}


# The quick reader. Most entries of most documents are well formed, and reading them is most of
# what loading costs, so one loop, written out from every kind's fields, reads the common forms
# of each member inline (an index in range, a name or an operator as text, ...) and builds the
# node in place, as its constructor would. At anything else it stops and says where:
# Reader.node then reads that entry with every check, and either refuses it, naming the bad part,
# or takes a form the loop leaves to it (an index written 1.0, a name that is not ASCII).

QuickReader: TypeAlias = Callable[
    [list[Any], int, list[Node], dict[Name, Name], list[Value], dict[int, Node], list[Node]], int
]
"""read(entries, start, nodes, names, constants, shared, others) reads entries from `start`
into `nodes` until one it leaves to Reader.node, whose index it answers (len(entries) when
there is none). `shared` and `others` are share's."""


# The kinds most entries are, tried first.
_LIKELY_FIRST: Final = ("var", "literal", "binary_op", "let")


def _quick_reader_source() -> str:
    kinds = sorted(KINDS.items(), key=lambda item: item[0] not in _LIKELY_FIRST)
    lines = [
        "def read(entries, start, nodes, names, constants, shared, others):",
        "    append, known_node = nodes.append, shared.setdefault",
        "    for entry in islice(entries, start, None):",
        "        try:",
        "            kind = entry['kind']",
    ]
    for number, (kind, cls) in enumerate(kinds):
        lines.append(f"            {'if' if number == 0 else 'elif'} kind == {kind!r}:")
        body = [f"if len(entry) != {len(cls._fields) + 1}:", "    return len(nodes)"]
        for f in cls._fields:
            body += _quick_member(f)
        body.append(f"node = new({cls.__name__})")
        body += assembly(kind, cls._fields, "node")
        lines += ["                " + line for line in body]
    lines += [
        "            else:",
        "                return len(nodes)",
        # No object, no such member, no such entry, a member of no hashable type: Reader.node
        # says which.
        "        except (KeyError, IndexError, TypeError):",
        "            return len(nodes)",
        "        known = known_node(node._hash, node)",
        "        if known is not node:",
        "            node = share(node, known, others)",
        "        append(node)",
        "    return len(nodes)",
    ]
    return "\n".join(lines) + "\n"


def _quick_member(f: Field) -> list[str]:
    """The lines that read member `f` of an entry into the variable named after the field."""
    p = f.name
    lines = [f"{p} = entry[{f.member!r}]"]
    match f.role:
        case Role.EXPRESSION:
            lines += [
                f"if type({p}) is not int or {p} < 0:",
                "    return len(nodes)",
                f"{p} = nodes[{p}]",  # past the end: IndexError
                f"if not isinstance({p}, ExprNode):",
                "    return len(nodes)",
            ]
        case Role.EXPRESSIONS | Role.STATEMENTS:
            wanted = "ExprNode" if f.role is Role.EXPRESSIONS else "StmtNode"
            lines += [
                f"if type({p}) is not list:",
                "    return len(nodes)",
                "children = []",
                f"for index in {p}:",
                "    if type(index) is not int or index < 0:",
                "        return len(nodes)",
                "    child = nodes[index]",
                f"    if not isinstance(child, {wanted}):",
                "        return len(nodes)",
                "    children.append(child)",
                f"{p} = tuple(children)",
            ]
        case Role.NAME:
            lines += [
                f"if type({p}) is str:",
                f"    known = names.get({p})",
                "    if known is None:",
                f"        if not {p}.isascii():",
                "            return len(nodes)",
                f"        known = names[{p}] = intern({p})",
                f"    {p} = known",
                f"elif type({p}) is not int or not 0 <= {p} <= U64_MAX:",
                "    return len(nodes)",
            ]
        case Role.VALUE:
            lines += [
                f"if type({p}) is not int or {p} < 0:",
                "    return len(nodes)",
                f"{p} = constants[{p}]",
            ]
        case Role.OPERATOR:
            lines += [
                f"{p} = OPERATOR_TEXT.get({p}) if type({p}) is str else None",
                f"if {p} is None:",
                "    return len(nodes)",
            ]
        case Role.HOST:
            lines += [f"if type({p}) is not str or not {p}.isascii():", "    return len(nodes)"]
        case _:
            assert_never(f.role)
    return lines


def _quick_reader() -> QuickReader:
    scope: dict[str, Any] = {
        **ASSEMBLY_SCOPE,
        **{cls.__name__: cls for cls in KINDS.values()},
        "new": object.__new__,
        "ExprNode": ExprNode,
        "StmtNode": StmtNode,
        "OPERATOR_TEXT": {op: op for op in OPERATORS},
        "intern": sys.intern,
        "islice": itertools.islice,
        "share": share,
        "U64_MAX": U64_MAX,
    }
    exec(_quick_reader_source(), scope)  # noqa: S102 - our own text, made from the kinds
    return cast(QuickReader, scope["read"])


_read_quickly: Final = _quick_reader()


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
    return load_json(text, lambda data: Reader(data, NODE_FORMAT).root())


def _reduce_node(node: Node) -> tuple[Callable[[str], Node], tuple[str]]:
    # Through the node format: flat, so that a tree 1000 levels tall pickles without recursion,
    # and shared subtrees stay shared.
    return (node_from_json, (node_to_json(node),))


# Nodes pickle through this module's format: registered here, so that the nodes know nothing of
# documents.
for _kind in KINDS.values():
    copyreg.pickle(_kind, _reduce_node)
