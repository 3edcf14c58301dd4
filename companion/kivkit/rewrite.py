"""A program rewritten so that tolm keeps every intermediate value.

Every expression node, as it unfolds, becomes a step of its own that stores its value in a
reserved temporary, in the order tolm evaluates (operands left to right, a call's argument
before the call, the items of a vector first to last):

    x + f(y)   becomes   t0 = x; t1 = y; t2 = f(t1); t3 = t0 + t2

Each operator then reads its operands from temporaries, which hold the very values the original
operands had, so the rewritten program computes exactly what the original does, calls each host
function exactly as often, and fails at the same node with the same message. After every step a
progress variable records the step's number. When a run fails, the step after the last one
recorded, on the path the run took (told by the If conditions it kept), is the one that failed.

The rewrite is as large as the program unfolded, so it is built only up to a size limit.
"""

from __future__ import annotations

from collections.abc import Callable, Iterable, Mapping, Sequence
from dataclasses import dataclass
from typing import Any, Final, assert_never, cast

from kivkit.build import literal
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
    Name,
    Node,
    Not,
    Path,
    StmtNode,
    Var,
    Vector,
)
from tolm import Expr, Statement

MAX_REWRITE_STEPS: Final = 1_000_000
"""The most steps a rewrite may take: beyond it, explain refuses and a failure is not located."""


class TooLarge(Exception):
    """The program unfolds to more steps than a rewrite may take."""


@dataclass(frozen=True)
class StepInfo:
    """One step of the rewrite: the node it evaluates or runs, where it sits, and the
    temporary that holds its value (for an If, its condition's; none for an Fn)."""

    path: Path
    node: Node
    temp: str | None


@dataclass(frozen=True)
class Branch:
    """An If in the layout: its own step, its condition's temporary, and both branches."""

    step: int
    condition: str
    then: list[int | Branch]
    otherwise: list[int | Branch]


@dataclass(frozen=True)
class Rewrite:
    statements: list[Statement]
    steps: list[StepInfo]
    layout: list[int | Branch]
    progress: str


def reserved_prefix(names: Iterable[Name]) -> str:
    """A prefix that no name in `names` starts with, for temporaries."""
    texts = [name for name in names if isinstance(name, str)]
    prefix = "\x00kivkit:"
    while any(text.startswith(prefix) for text in texts):
        prefix += "\x00"
    return prefix


def rewrite(
    statements: Sequence[StmtNode],
    hosts: Mapping[str, Callable[[Any], Any]],
    prefix: str,
    limit: int = MAX_REWRITE_STEPS,
) -> Rewrite:
    """The rewrite of `statements` (whose nodes are built already: see kivkit.build)."""
    # Every node, as it unfolds, is one step.
    if sum(statement.size for statement in statements) > limit:
        raise TooLarge
    return _Writer(hosts, prefix, limit).program(statements)


class _Writer:
    def __init__(self, hosts: Mapping[str, Callable[[Any], Any]], prefix: str, limit: int) -> None:
        self.hosts = hosts
        self.prefix = prefix
        self.limit = limit
        self.steps: list[StepInfo] = []
        self.progress = prefix + "step"
        self.idents: dict[str, Expr] = {}
        self.literals: dict[int, Expr] = {}  # by the id of the Literal: a shared one is made once

    def read(self, temp: str) -> Expr:
        ident = self.idents.get(temp)
        if ident is None:
            ident = self.idents[temp] = Expr.ident(temp)
        return ident

    def step(self, path: Path, node: Node, temp: str | None, out: list[Statement]) -> int:
        number = len(self.steps)
        if number >= self.limit:
            raise TooLarge
        self.steps.append(StepInfo(path, node, temp))
        out.append(Statement.let(self.progress, Expr.literal(number)))
        return number

    def expression(
        self, root: ExprNode, path: Path, out: list[Statement], layout: list[int | Branch]
    ) -> str:
        """Appends the steps of `root` to `out`; the temporary that holds its value."""
        temps: list[str] = []
        stack: list[tuple[ExprNode, Path, bool]] = [(root, path, False)]
        while stack:
            node, where, expanded = stack.pop()
            if not expanded:
                stack.append((node, where, True))
                children = list(node.children())
                stack.extend(
                    (cast(ExprNode, child), where + sub, False) for sub, child in reversed(children)
                )
                continue
            arity = len(node.child_nodes())
            operands = [self.read(temp) for temp in temps[len(temps) - arity :]]
            del temps[len(temps) - arity :]
            temp = f"{self.prefix}{len(self.steps)}"
            out.append(Statement.let(temp, self.evaluate(cast(AnyExpr, node), operands)))
            layout.append(self.step(where, node, temp, out))
            temps.append(temp)
        return temps[0]

    def program(self, statements: Sequence[StmtNode]) -> Rewrite:
        out: list[Statement] = [Statement.let(self.progress, Expr.literal(-1))]
        layout: list[int | Branch] = []
        # Frames: a statement list being written (with the next index), or an If whose two
        # branches are being written. If nests up to 1000 levels.
        top = _ListFrame(cast(Sequence[AnyStmt], statements), ("statements",), out, layout)
        stack: list[_ListFrame | _IfFrame] = [top]
        while stack:
            frame = stack[-1]
            if isinstance(frame, _IfFrame):
                stack.pop()
                frame.out.append(
                    Statement.if_(self.read(frame.condition), frame.then, frame.otherwise)
                )
                frame.layout.append(
                    Branch(frame.step, frame.condition, frame.then_layout, frame.otherwise_layout)
                )
                continue
            if frame.index == len(frame.statements):
                stack.pop()
                continue
            statement = frame.statements[frame.index]
            where = (*frame.path, frame.index)
            frame.index += 1
            match statement:
                case Let():
                    temp = self.expression(
                        statement.expr, (*where, "expr"), frame.out, frame.layout
                    )
                    frame.out.append(Statement.let(statement.name, self.read(temp)))
                    frame.layout.append(self.step(where, statement, temp, frame.out))
                case Fn():
                    frame.out.append(Statement.fn(statement.name, self.hosts[statement.host]))
                    frame.layout.append(self.step(where, statement, None, frame.out))
                case If():
                    condition = self.expression(
                        statement.condition, (*where, "condition"), frame.out, frame.layout
                    )
                    # The If's own step is recorded at the start of whichever branch runs.
                    then: list[Statement] = []
                    number = self.step(where, statement, condition, then)
                    otherwise = [then[0]]
                    sub = _IfFrame(number, condition, then, otherwise, frame.out, frame.layout)
                    stack.append(sub)
                    stack.append(
                        _ListFrame(
                            statement.otherwise,
                            (*where, "otherwise"),
                            otherwise,
                            sub.otherwise_layout,
                        )
                    )
                    stack.append(
                        _ListFrame(statement.then, (*where, "then"), then, sub.then_layout)
                    )
                case _:
                    assert_never(statement)
        return Rewrite(out, self.steps, layout, self.progress)

    def evaluate(self, node: AnyExpr, operands: list[Expr]) -> Expr:
        """The tolm expression for `node` over its operands' temporaries."""
        match node:
            case Literal():
                made = self.literals.get(id(node))
                if made is None:
                    made = self.literals[id(node)] = literal(node.value)
                return made
            case Var():
                return Expr.ident(node.name)
            case BinaryOp():
                return Expr.binary_op(operands[0], node.op, operands[1])
            case Equals():
                return Expr.equals(operands[0], operands[1])
            case GreaterThan():
                return Expr.greater_than(operands[0], operands[1])
            case LessThan():
                return Expr.less_than(operands[0], operands[1])
            case Not():
                return Expr.not_(operands[0])
            case Call():
                return Expr.call(node.name, operands[0])
            case Vector():
                return Expr.vector(operands)
            case _:
                assert_never(node)


class _ListFrame:
    __slots__ = ("statements", "path", "out", "layout", "index")

    def __init__(
        self,
        statements: Sequence[AnyStmt],
        path: Path,
        out: list[Statement],
        layout: list[int | Branch],
    ) -> None:
        self.statements = statements
        self.path = path
        self.out = out
        self.layout = layout
        self.index = 0


class _IfFrame:
    __slots__ = (
        "step",
        "condition",
        "then",
        "otherwise",
        "out",
        "layout",
        "then_layout",
        "otherwise_layout",
    )

    def __init__(
        self,
        step: int,
        condition: str,
        then: list[Statement],
        otherwise: list[Statement],
        out: list[Statement],
        layout: list[int | Branch],
    ) -> None:
        self.step = step
        self.condition = condition
        self.then = then
        self.otherwise = otherwise
        self.out = out
        self.layout = layout
        self.then_layout: list[int | Branch] = []
        self.otherwise_layout: list[int | Branch] = []


def executed(
    layout: Sequence[int | Branch],
    condition: Callable[[str], object],
    last: int,
    failed: bool,
) -> tuple[list[int], int | None]:
    """The steps a run completed, in the order it ran them, and the step it failed at (None
    when it did not fail, or the failure cannot be placed).

    `last` is the progress the run recorded (-1 for none); `condition` reads an If's condition
    from its temporary, for the Ifs the run went past."""
    done: list[int] = []
    stack = [iter(layout)]
    while stack:
        item = next(stack[-1], None)
        if item is None:
            stack.pop()
            continue
        number = item if isinstance(item, int) else item.step
        if failed and (done[-1] if done else -1) == last:
            return done, number
        done.append(number)
        if isinstance(item, Branch):
            stack.append(iter(item.then if condition(item.condition) is True else item.otherwise))
    return done, None
