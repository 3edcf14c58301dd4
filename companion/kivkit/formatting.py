"""Kiv as text: the canonical formatting, which parsing reads back as the same program.

One statement a line, blocks indented by four spaces, operators spaced, brackets only where
the order of operations needs them. `not (a == b)`, `not (a < b)` and `not (a > b)` are written
`a != b`, `a >= b` and `a <= b`. A program parsed from text keeps its comments and single blank
lines between statements. Text spells every occurrence of a shared subtree out in full.

Everything here walks with explicit stacks: programs nested as deep as a program may be format
as well as flat ones.
"""

from __future__ import annotations

import math
import struct
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass
from typing import Final, TypeAlias, assert_never

from kivkit.names import Name, Path
from kivkit.nodes import (
    AnyExpr,
    AnyStmt,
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
    Not,
    StmtNode,
    Var,
    Vector,
)
from kivkit.source import SourceMap
from kivkit.syntax import COMPARISON_SPELLING, IDENTIFIER, KEYWORDS, NEGATED_SPELLING, quoted
from kivkit.values import Value

# Text past this many nodes, every shared subtree spelled out, is refused rather than made.
MOST_NODES_AS_TEXT: Final = 10_000_000

_PLAIN_NAN_BITS: Final = 0x7FF8000000000000
_INDENT: Final = "    "

# How tightly each form binds: an operand that binds less tightly than its place needs is
# put in parentheses.
_NOT, _COMPARISON, _SUM, _PRODUCT, _ATOM = range(5)

_Part: TypeAlias = str | tuple[ExprNode, int]


def name_text(name: Name) -> str:
    if isinstance(name, int):
        return f"@{name}"
    if IDENTIFIER.fullmatch(name) and name not in KEYWORDS:
        return name
    return "@" + quoted(name)


def host_text(host: str) -> str:
    if IDENTIFIER.fullmatch(host) and host not in KEYWORDS:
        return host
    return quoted(host)


def value_text(value: Value) -> str:
    """A literal's value as text: a vector as a `const [...]`."""
    if type(value) is tuple:
        return "const " + _constant_text(value)
    return _scalar_text(value)


def _scalar_text(value: Value) -> str:
    if value is None:
        return "null"
    if value is True:
        return "true"
    if value is False:
        return "false"
    if type(value) is int:
        return str(value)
    if type(value) is float:
        if math.isnan(value):
            bits: int = struct.unpack("<Q", struct.pack("<d", value))[0]
            return "nan" if bits == _PLAIN_NAN_BITS else f"nan(0x{bits:016x})"
        if math.isinf(value):
            return "inf" if value > 0 else "-inf"
        return repr(value)
    assert type(value) is str
    return quoted(value)


def _constant_text(value: tuple[Value, ...]) -> str:
    out: list[str] = []
    stack: list[Iterator[Value]] = [iter((value,))]
    first = [True]
    while stack:
        marker = object()
        item = next(stack[-1], marker)
        if item is marker:
            stack.pop()
            first.pop()
            if stack:
                out.append("]")
            continue
        if len(stack) > 1:
            if not first[-1]:
                out.append(", ")
            first[-1] = False
        if type(item) is tuple:
            out.append("[")
            stack.append(iter(item))
            first.append(True)
        else:
            out.append(_scalar_text(item))  # type: ignore[arg-type]
    return "".join(out)


def _binding(node: ExprNode) -> int:
    if isinstance(node, BinaryOp):
        return _PRODUCT if node.op in ("*", "/") else _SUM
    if isinstance(node, Equals | LessThan | GreaterThan):
        return _COMPARISON
    if isinstance(node, Not):
        return _COMPARISON if type(node.item) in NEGATED_SPELLING else _NOT
    return _ATOM


def _parts(node: AnyExpr) -> list[_Part]:
    match node:
        case Literal():
            return [value_text(node.value)]
        case Var():
            return [name_text(node.name)]
        case BinaryOp():
            level = _binding(node)
            return [(node.left, level), f" {node.op} ", (node.right, level + 1)]
        case Equals() | LessThan() | GreaterThan():
            return [(node.left, _SUM), f" {COMPARISON_SPELLING[type(node)]} ", (node.right, _SUM)]
        case Not():
            inner = node.item
            if isinstance(inner, Equals | LessThan | GreaterThan):
                spelled = NEGATED_SPELLING[type(inner)]
                return [(inner.left, _SUM), f" {spelled} ", (inner.right, _SUM)]
            return ["not ", (inner, _NOT)]
        case Call():
            return [name_text(node.name), "(", (node.arg, _NOT), ")"]
        case Vector():
            parts: list[_Part] = ["["]
            for index, item in enumerate(node.items):
                if index:
                    parts.append(", ")
                parts.append((item, _NOT))
            parts.append("]")
            return parts
        case _:
            assert_never(node)


def expression_text(root: ExprNode) -> str:
    out: list[str] = []
    stack: list[Iterator[_Part]] = [iter([(root, _NOT)])]
    while stack:
        part = next(stack[-1], None)
        if part is None:
            stack.pop()
        elif isinstance(part, str):
            out.append(part)
        else:
            node, needed = part
            if _binding(node) < needed:
                stack.append(iter(["(", (node, _NOT), ")"]))
            else:
                stack.append(iter(_parts(node)))  # type: ignore[arg-type]
    return "".join(out)


@dataclass
class _Frame:
    """A block being written: its statements, the next one's index, its path and depth, and
    the If whose block it is (None for the program itself)."""

    statements: Sequence[StmtNode]
    path: Path
    depth: int
    owner: If | None = None
    owner_path: Path = ()
    trailing_path: Path = ()  # whose trailing comment goes after the closing brace
    index: int = 0


def program_text(statements: Sequence[StmtNode], source: SourceMap | None = None) -> str:
    """The canonical text of `statements`, with the comments and blank lines of `source`."""
    size = sum(statement.size for statement in statements)
    if size > MOST_NODES_AS_TEXT:
        raise ValueError(
            f"the program spells out to {size} nodes as text, every shared part written in "
            f"full (at most {MOST_NODES_AS_TEXT}); its JSON document keeps each part once"
        )
    out: list[str] = []
    frames = [_Frame(statements, ("statements",), 0)]

    def trailing(path: Path) -> str:
        comment = source.trailing.get(path) if source is not None else None
        return f"  {comment}" if comment else ""

    while frames:
        frame = frames[-1]
        pad = _INDENT * frame.depth
        if frame.index < len(frame.statements):
            index = frame.index
            frame.index += 1
            node = frame.statements[index]
            path = (*frame.path, index)
            if source is not None:
                if index > 0 and path in source.blank_before:
                    out.append("")
                out.extend(pad + comment for comment in source.leading.get(path, ()))
            _statement(node, path, frame, frames, out, trailing)  # type: ignore[arg-type]
            continue
        frames.pop()
        if source is not None:
            out.extend(pad + comment for comment in source.closing.get(frame.path, ()))
        if frame.owner is None:
            continue
        outer = _INDENT * (frame.depth - 1)
        owner, owner_path = frame.owner, frame.owner_path
        if frame.path[-1] == "then" and owner.otherwise:
            branch = owner.otherwise
            inner_path = (*owner_path, "otherwise", 0)
            if len(branch) == 1 and isinstance(branch[0], If) and _plain(inner_path, source):
                chained = branch[0]
                out.append(f"{outer}}} else if {expression_text(chained.condition)} {{")
                frames.append(
                    _Frame(
                        chained.then,
                        (*inner_path, "then"),
                        frame.depth,
                        chained,
                        inner_path,
                        frame.trailing_path,
                    )
                )
            else:
                out.append(f"{outer}}} else {{")
                frames.append(
                    _Frame(
                        branch,
                        (*owner_path, "otherwise"),
                        frame.depth,
                        owner,
                        owner_path,
                        frame.trailing_path,
                    )
                )
            continue
        out.append(f"{outer}}}{trailing(frame.trailing_path)}")
    return "\n".join(out) + "\n" if out else ""


def _plain(path: Path, source: SourceMap | None) -> bool:
    """Whether nothing of the source's sits before the statement at `path`."""
    return source is None or (path not in source.leading and path not in source.blank_before)


def _statement(
    node: AnyStmt,
    path: Path,
    frame: _Frame,
    frames: list[_Frame],
    out: list[str],
    trailing: Callable[[Path], str],
) -> None:
    pad = _INDENT * frame.depth
    after = trailing(path)
    match node:
        case Let():
            out.append(f"{pad}let {name_text(node.name)} = {expression_text(node.expr)}{after}")
        case Fn():
            if isinstance(node.name, str) and node.host == node.name:
                out.append(f"{pad}fn {name_text(node.name)}{after}")
            else:
                out.append(f"{pad}fn {name_text(node.name)} = {host_text(node.host)}{after}")
        case If():
            condition = expression_text(node.condition)
            if not node.then and not node.otherwise:
                out.append(f"{pad}if {condition} {{}}{after}")
                return
            out.append(f"{pad}if {condition} {{")
            frames.append(_Frame(node.then, (*path, "then"), frame.depth + 1, node, path, path))
        case _:
            assert_never(node)
