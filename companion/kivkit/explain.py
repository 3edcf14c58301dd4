"""What an explained run computed: every node's value, in the order tolm evaluated them."""

from __future__ import annotations

from dataclasses import dataclass
from typing import TYPE_CHECKING

from kivkit.errors import EvaluationError
from kivkit.names import Name, Path, format_path
from kivkit.nodes import Node
from kivkit.source import Position

if TYPE_CHECKING:
    from kivkit.program import Program


@dataclass(frozen=True)
class Step:
    """One node evaluated, or one statement run, and its value: for a Let the value stored,
    for an If its condition, for an Fn the function (KIV_FUNCTION)."""

    path: Path
    node: Node
    value: object
    # Where the node was written, for a program parsed from text.
    position: Position | None = None

    def __str__(self) -> str:
        shown = repr(self.node)
        if len(shown) > 60:
            shown = shown[:57] + "..."
        where = format_path(self.path)
        if self.position is not None:
            where = f"{self.position}  {where}"
        return f"{where}  {shown}  -> {self.value!r}"


@dataclass(frozen=True)
class Explanation:
    """A run step by step. `outputs` is what `evaluate` returns, or None when the run failed,
    and then `failure` is the error `evaluate` raises, whose `path` is the failing node's."""

    steps: tuple[Step, ...]
    outputs: dict[Name, object] | None
    failure: EvaluationError | None
    program: Program | None = None  # the program explained

    def to_svg(self) -> str:
        """The program's tree as SVG, with each evaluated node's value and the failing node
        marked."""
        from kivkit.pictures import explanation_svg

        if self.program is None:
            raise ValueError("this explanation does not know its program")
        return explanation_svg(self.program, self)

    def to_dot(self) -> str:
        """The same as a Graphviz DOT graph."""
        from kivkit.pictures import program_dot

        if self.program is None:
            raise ValueError("this explanation does not know its program")
        return program_dot(self.program, self)

    def _repr_svg_(self) -> str | None:  # a notebook shows the picture
        return None if self.program is None else self.to_svg()

    @property
    def failed_at(self) -> Path | None:
        """Where the run failed, if it did and the place is known."""
        return self.failure.path if self.failure is not None else None

    def __str__(self) -> str:
        lines = [str(step) for step in self.steps]
        if self.failure is not None:
            lines.append(f"failed: {self.failure}")
        else:
            lines.append(f"outputs: {self.outputs!r}")
        return "\n".join(lines)
