"""Where a parsed program came from: each node's line and column in its text, and the comments
and blank lines around its statements, so that errors and explanations can point at the text
and formatting keeps what the writer added.

A source map belongs to one Program and is keyed by path, never by node: nodes are values,
equal wherever they occur, and take no part in where they were written. Programs compare,
hash and store as JSON without their source maps.
"""

from __future__ import annotations

import bisect
from collections.abc import Mapping, Sequence
from typing import NamedTuple

from kivkit.names import Path
from kivkit.nodes import (
    Node,
)


class Position(NamedTuple):
    """A place in a program's text: its source's name (None when it had none), and the
    1-based line and column of the node's first character (an operator's own for an
    operation)."""

    source: str | None
    line: int
    column: int

    def __str__(self) -> str:
        return f"{self.source if self.source is not None else '<text>'}:{self.line}:{self.column}"


class SourceMap:
    """What parsing a text kept beside the program: where each node was written, the comment
    lines before each statement, a comment after a statement on its line, the statements with
    a blank line before them, and the comments before each block's end (keyed by the block's
    path: (*if_path, "then"), (*if_path, "otherwise"), or ("statements",) for the program's)."""

    __slots__ = ("source", "leading", "trailing", "blank_before", "closing", "_roots", "_at")

    def __init__(
        self,
        source: str | None,
        roots: Sequence[Node],
        offsets: Mapping[int, int],
        line_starts: Sequence[int],
        leading: Mapping[Path, tuple[str, ...]],
        trailing: Mapping[Path, str],
        blank_before: frozenset[Path],
        closing: Mapping[Path, tuple[str, ...]],
    ) -> None:
        self.source = source
        self.leading = leading
        self.trailing = trailing
        self.blank_before = blank_before
        self.closing = closing
        self._roots = roots
        self._at = (offsets, line_starts)  # id(node) -> offset, and where each line starts

    def position(self, path: Path) -> Position | None:
        """Where the node at `path` was written, or None for a path that leads to no node."""
        node = node_at(self._roots, path)
        if node is None:
            return None
        offsets, line_starts = self._at
        offset = offsets[id(node)]
        line = bisect.bisect_right(line_starts, offset)
        return Position(self.source, line, offset - line_starts[line - 1] + 1)


def node_at(roots: Sequence[Node], path: Path) -> Node | None:
    """The node at `path` ("statements", i, then field names and indices), or None."""
    if len(path) < 2 or path[0] != "statements" or not isinstance(path[1], int):
        return None
    if not 0 <= path[1] < len(roots):
        return None
    node = roots[path[1]]
    rest = path[2:]
    while rest:
        for below, child in node.children():
            if rest[: len(below)] == below:
                node, rest = child, rest[len(below) :]
                break
        else:
            return None
    return node
