"""What names and places are: a variable's name, and where a node sits in a program (its path).

A leaf: every other module of kivkit may read these, and this one reads none of them.
"""

from __future__ import annotations

from typing import TypeAlias

Name: TypeAlias = str | int
"""A Kiv variable name: a str, or a whole number from 0 to 2**64 - 1."""

Names: TypeAlias = list[Name] | tuple[Name, ...] | set[Name] | frozenset[Name]
"""Several names, as a list, tuple or set: never a str, which would read as its letters."""

PathPart: TypeAlias = str | int
Path: TypeAlias = tuple[PathPart, ...]
"""Where a node sits in a program, e.g. ("statements", 2, "expr", "left")."""


def format_path(path: Path) -> str:
    """A path as text: ("statements", 2, "expr", "left") is "statements[2].expr.left"."""
    text: list[str] = []
    for part in path:
        if isinstance(part, int):
            text.append(f"[{part}]")
        else:
            text.append(f".{part}" if text else part)
    return "".join(text)
