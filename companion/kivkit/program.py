"""Program: a list of statements as one immutable value that stores, loads and compiles."""

from __future__ import annotations

from collections.abc import Callable, Iterable, Mapping, Sequence
from typing import TYPE_CHECKING, Any

from kivkit import document
from kivkit.analysis import Analysis, Summary, analyse, summarise
from kivkit.names import Names, Path
from kivkit.nodes import AnyNode, StmtNode, distinct_nodes, same_trees
from kivkit.source import Position, SourceMap

if TYPE_CHECKING:
    from kivkit.compiled import Compiled
    from kivkit.limits import Limits


class Program:
    """Statements to run in order, checked when the program is made.

    Programs compare by value, hash, pickle (through their JSON form) and are immutable, so
    one program can be compiled, analysed and shipped any number of times."""

    __slots__ = ("statements", "_hash", "_summarised", "_nodes", "_analysis", "_source")

    statements: tuple[StmtNode, ...]
    _hash: int
    _summarised: Summary | None
    _nodes: Sequence[AnyNode] | None
    _analysis: Analysis | None
    _source: SourceMap | None

    def __init__(self, statements: Iterable[StmtNode] = ()) -> None:
        if isinstance(statements, str | bytes | StmtNode):
            raise TypeError("a program takes a list of statements")
        checked = tuple(statements)
        for index, statement in enumerate(checked):
            if not isinstance(statement, StmtNode):
                raise TypeError(
                    f"statements[{index}]: '{type(statement).__qualname__}' object is no "
                    "kivkit statement"
                )
        object.__setattr__(self, "statements", checked)
        object.__setattr__(self, "_hash", hash(tuple(s._hash for s in checked)))
        object.__setattr__(self, "_summarised", None)
        object.__setattr__(self, "_nodes", None)
        object.__setattr__(self, "_analysis", None)
        object.__setattr__(self, "_source", None)

    def __setattr__(self, name: str, value: object) -> None:
        raise AttributeError("programs are immutable")

    @property
    def height(self) -> int:
        """The height of the tallest statement (0 for an empty program)."""
        return max((s.height for s in self.statements), default=0)

    @property
    def size(self) -> int:
        """The number of nodes the program would have with every shared subtree copied out."""
        return sum(s.size for s in self.statements)

    @property
    def _summary(self) -> Summary:
        """(reads, calls, must, may, steps, host calls, hosts) of the whole program, summarised
        on first use: see kivkit.analysis.Summary."""
        summary = self._summarised
        if summary is None:
            summary = summarise(self.statements, self.nodes())
            object.__setattr__(self, "_summarised", summary)
        return summary

    def nodes(self) -> Sequence[AnyNode]:
        """Every distinct node, each child before its parents."""
        nodes = self._nodes
        if nodes is None:
            nodes = tuple(distinct_nodes(self.statements))
            object.__setattr__(self, "_nodes", nodes)
        return nodes

    def analysis(self) -> Analysis:
        """What the program reads, writes and calls, and how much work it can take."""
        analysis = self._analysis
        if analysis is None:
            analysis = analyse(self)
            object.__setattr__(self, "_analysis", analysis)
        return analysis

    def compile(
        self,
        functions: Mapping[str, Callable[[Any], Any]] | None = None,
        outputs: Names | None = None,
        limits: Limits | None = None,
    ) -> Compiled:
        """The program built for tolm once, ready to evaluate with inputs many times.

        `functions` supplies the host functions by name: those that `Fn` statements name, and
        those the program calls without binding them first. `outputs` are the names to read
        back after each run (by default, every name the program writes on every path).
        `limits` are checked on every evaluation. Raises MissingFunctionError for a missing
        function and InvalidProgramError for an output the program never writes."""
        from kivkit.compiled import Compiled

        return Compiled(self, functions or {}, outputs, limits)

    # The program document (docs/kivkit-schema.json)

    def to_data(self) -> dict[str, Any]:
        """The program as JSON data: plain dicts, lists, strings, numbers."""
        return document.program_data(self.statements)

    def to_json(self, indent: int | None = None) -> str:
        """The program as JSON text."""
        return document.to_text(self.to_data(), indent)

    @classmethod
    def from_data(cls, data: object) -> Program:
        """The program that `data` (as `to_data` gives it) describes. Raises
        InvalidProgramError naming the JSON path of the first bad part."""
        return cls(document.Reader(data, document.FORMAT).statements())

    @classmethod
    def from_json(cls, text: str | bytes | bytearray) -> Program:
        """The program that JSON `text` describes; see `from_data`."""
        return document.load_json(text, cls.from_data)

    # Text (docs/kivkit.md has the syntax)

    @classmethod
    def parse(cls, text: str, *, source: str | None = None) -> Program:
        """The program that Kiv text describes; `source` names where the text came from (a
        file's name, say) in errors and positions. Raises ParseError, which tells where and
        what was expected there. The program keeps where each node was written and the
        comments and blank lines between its statements (see `source_map`)."""
        from kivkit.parsing import parse_statements

        statements, source_map = parse_statements(text, source)
        program = cls(statements)
        object.__setattr__(program, "_source", source_map)
        return program

    def to_text(self) -> str:
        """The program as Kiv text, in canonical form: `Program.parse` reads it back as an
        equal program. A shared subtree is written out at every place it occurs. A program
        that was parsed keeps its comments and blank lines; raises ValueError for a program
        whose text would pass ten million nodes."""
        from kivkit.formatting import program_text

        return program_text(self.statements, self._source)

    @property
    def source_map(self) -> SourceMap | None:
        """Where a parsed program's nodes were written, and its comments; None for a program
        that was not parsed from text. Takes no part in equality, hashing or the document."""
        return self._source

    def position(self, path: Path) -> Position | None:
        """Where the node at `path` was written, when the program was parsed from text."""
        return None if self._source is None else self._source.position(path)

    # Pictures

    def to_svg(self) -> str:
        """The program's tree as an SVG picture."""
        from kivkit.pictures import program_svg

        return program_svg(self)

    def to_dot(self) -> str:
        """The program's tree as a Graphviz DOT graph."""
        from kivkit.pictures import program_dot

        return program_dot(self)

    def _repr_svg_(self) -> str:  # a notebook shows the picture
        return self.to_svg()

    # Value semantics

    def __eq__(self, other: object) -> bool:
        if self is other:
            return True
        if not isinstance(other, Program):
            return NotImplemented
        if self._hash != other._hash or len(self.statements) != len(other.statements):
            return False
        return same_trees(zip(self.statements, other.statements, strict=True))

    def __hash__(self) -> int:
        return self._hash

    def __repr__(self) -> str:
        return f"Program({list(self.statements)!r})"

    def __reduce__(self) -> tuple[Any, ...]:
        return (_program_from_json, (self.to_json(),))

    def __copy__(self) -> Program:
        return self

    def __deepcopy__(self, memo: object) -> Program:
        return self


def _program_from_json(text: str) -> Program:
    return Program.from_json(text)
