"""A program lowered to the engine's flat form: instructions over numbered registers.

Every name the program uses gets a register of its own; an expression's value goes to a
temporary, numbered above the names, operands first and in tolm's order of evaluation. A node
reached along several paths (shared subtrees) becomes a block of its own, entered wherever it
occurs, so the code grows with the distinct nodes, not with the tree unfolded. Each instruction
that stands for a node keeps the node and its path within its block; the engine reports where a
run failed as the chain of blocks entered and the instruction that failed, and the path is the
concatenation of theirs.
"""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from dataclasses import dataclass, field
from enum import IntEnum
from typing import Any, TypeAlias, assert_never, cast

from kivkit.nodes import (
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

# Every kind of node, for the exhaustiveness checks of the matches below.
_Expression: TypeAlias = (
    Literal | Var | BinaryOp | Equals | Not | GreaterThan | LessThan | Call | Vector
)
_Statement: TypeAlias = Let | If | Fn


class Op(IntEnum):
    """The engine's instructions (their numbers are the engine's)."""

    CONSTANT = 0
    READ = 1
    ADD = 2
    SUBTRACT = 3
    MULTIPLY = 4
    DIVIDE = 5
    EQUALS = 6
    GREATER = 7
    LESS = 8
    NOT = 9
    CALL = 10
    VECTOR = 11
    LET = 12
    FN = 13
    BRANCH = 14
    JUMP = 15
    ENTER = 16
    RETURN = 17


ARITHMETIC = {"+": Op.ADD, "-": Op.SUBTRACT, "*": Op.MULTIPLY, "/": Op.DIVIDE}

# A shared node this small is copied where it occurs rather than entered: entering costs about
# as much as running a few instructions, and copies of so few cannot add up.
INLINE_SIZE = 4

Instruction = tuple[int, int | None, int, int, int]


@dataclass
class Lowered:
    """A program in the engine's form, with what kivkit needs to read its reports: for every
    instruction, the node it stands for and its path within its block (None for jumps)."""

    code: list[Instruction]
    constants: list[Any]
    variables: list[Name]
    hosts: list[str]
    frame_size: int
    frame_depth: int
    nodes: list[Node | None]
    paths: list[Path]

    def path_of(self, location: Sequence[int]) -> Path:
        """The full path of a location the engine reported: blocks entered, then the
        instruction."""
        path: Path = ()
        for pc in location:
            path += self.paths[pc]
        return path


@dataclass
class _Block:
    code: list[Instruction] = field(default_factory=list)
    nodes: list[Node | None] = field(default_factory=list)
    paths: list[Path] = field(default_factory=list)
    temps: int = 0  # Temporaries used: registers variables .. variables + temps - 1.
    entered: set[int] = field(default_factory=set)  # Blocks this one enters.


class _Lowering:
    def __init__(self, statements: Sequence[StmtNode], variables: Mapping[Name, int]) -> None:
        self.variables = variables
        self.first_temp = len(variables)
        self.constants: list[Any] = []
        self.hosts: dict[str, int] = {}
        self.blocks: list[_Block] = []
        self.block_of: dict[int, int] = {}  # id(node) -> block number
        self.shared = _shared_nodes(statements)

    # Blocks

    def main(self, statements: Sequence[StmtNode]) -> None:
        block = self._new_block()
        for index, statement in enumerate(statements):
            self.statement(block, statement, ("statements", index))
        self._emit(block, Op.RETURN, None, ())

    def _new_block(self) -> _Block:
        block = _Block()
        self.blocks.append(block)
        return block

    def _entered(self, node: Node) -> int:
        """The block that runs `node`, lowered on first need."""
        number = self.block_of.get(id(node))
        if number is None:
            block = self._new_block()
            number = len(self.blocks) - 1
            self.block_of[id(node)] = number
            if isinstance(node, StmtNode):
                self.statement(block, node, (), inline=True)
            else:
                self.expression(block, cast(ExprNode, node), self.first_temp, (), inline=True)
            self._emit(block, Op.RETURN, None, ())
        return number

    def _emit(
        self,
        block: _Block,
        op: Op,
        node: Node | None,
        path: Path,
        a: int = 0,
        b: int = 0,
        c: int = 0,
    ) -> int:
        block.code.append((int(op), 0 if node is not None else None, a, b, c))
        block.nodes.append(node)
        block.paths.append(path)
        return len(block.code) - 1

    def _use(self, block: _Block, register: int) -> int:
        block.temps = max(block.temps, register - self.first_temp + 1)
        return register

    def _enters(self, node: Node, inline: bool) -> bool:
        return not inline and id(node) in self.shared and node.size > INLINE_SIZE

    # Statements and expressions

    def statement(self, block: _Block, node: StmtNode, path: Path, inline: bool = False) -> None:
        if self._enters(node, inline):
            number = self._entered(node)
            block.entered.add(number)
            self._emit(block, Op.ENTER, None, path, self._use(block, self.first_temp), number)
            return
        temp = self.first_temp
        statement = cast(_Statement, node)
        match statement:
            case Let():
                self.expression(block, statement.expr, temp, (*path, "expr"))
                self._emit(block, Op.LET, node, path, self.variables[statement.name], temp)
            case Fn():
                host = self.hosts.setdefault(statement.host, len(self.hosts))
                self._emit(block, Op.FN, node, path, self.variables[statement.name], host)
            case If():
                self.expression(block, statement.condition, temp, (*path, "condition"))
                branch = self._emit(block, Op.BRANCH, node, path, temp)
                for index, inner in enumerate(statement.then):
                    self.statement(block, inner, (*path, "then", index))
                jump = self._emit(block, Op.JUMP, None, ())
                otherwise = len(block.code)
                for index, inner in enumerate(statement.otherwise):
                    self.statement(block, inner, (*path, "otherwise", index))
                end = len(block.code)
                block.code[branch] = (int(Op.BRANCH), 0, temp, otherwise, 0)
                block.code[jump] = (int(Op.JUMP), None, 0, end, 0)
            case _:
                assert_never(statement)

    def expression(
        self, block: _Block, node: ExprNode, target: int, path: Path, inline: bool = False
    ) -> None:
        self._use(block, target)
        if self._enters(node, inline):
            number = self._entered(node)
            block.entered.add(number)
            self._emit(block, Op.ENTER, None, path, target, number)
            return
        expression = cast(_Expression, node)
        match expression:
            case Literal():
                self.constants.append(expression.value)
                self._emit(block, Op.CONSTANT, node, path, target, len(self.constants) - 1)
            case Var():
                self._emit(block, Op.READ, node, path, target, self.variables[expression.name])
            case BinaryOp():
                self._pair(block, expression, ARITHMETIC[expression.op], target, path)
            case Equals():
                self._pair(block, expression, Op.EQUALS, target, path)
            case GreaterThan():
                self._pair(block, expression, Op.GREATER, target, path)
            case LessThan():
                self._pair(block, expression, Op.LESS, target, path)
            case Not():
                self.expression(block, expression.item, target, (*path, "item"))
                self._emit(block, Op.NOT, node, path, target, target)
            case Call():
                self.expression(block, expression.arg, target, (*path, "arg"))
                self._emit(
                    block, Op.CALL, node, path, target, target, self.variables[expression.name]
                )
            case Vector():
                for index, item in enumerate(expression.items):
                    self.expression(block, item, target + index, (*path, "items", index))
                self._emit(block, Op.VECTOR, node, path, target, target, len(expression.items))
            case _:
                assert_never(expression)

    def _pair(
        self,
        block: _Block,
        node: BinaryOp | Equals | GreaterThan | LessThan,
        op: Op,
        target: int,
        path: Path,
    ) -> None:
        self.expression(block, node.left, target, (*path, "left"))
        self.expression(block, node.right, target + 1, (*path, "right"))
        self._emit(block, op, node, path, target, target, target + 1)

    # Layout

    def laid_out(self, variables: list[Name]) -> Lowered:
        """Every block's code, one after the other, with jumps and entries made absolute."""
        starts = []
        at = 0
        for block in self.blocks:
            starts.append(at)
            at += len(block.code)
        code: list[Instruction] = []
        nodes: list[Node | None] = []
        paths: list[Path] = []
        for start, block in zip(starts, self.blocks, strict=True):
            for op, site, a, b, c in block.code:
                if op in (Op.BRANCH, Op.JUMP):
                    b += start
                elif op == Op.ENTER:
                    b = starts[b]
                code.append((op, site, a, b, c))
            nodes += block.nodes
            paths += block.paths
        depth: dict[int, int] = {}
        for number in _after_what_they_enter(self.blocks):
            entered = self.blocks[number].entered
            depth[number] = 1 + max((depth[n] for n in entered), default=0) if entered else 0
        return Lowered(
            code=code,
            constants=self.constants,
            variables=variables,
            hosts=list(self.hosts),
            frame_size=max((block.temps for block in self.blocks), default=0) + 1,
            frame_depth=depth[0] if self.blocks else 0,
            nodes=nodes,
            paths=paths,
        )


def _after_what_they_enter(blocks: Sequence[_Block]) -> list[int]:
    """The block numbers, each after every block it enters (blocks never enter themselves)."""
    order: list[int] = []
    done: set[int] = set()
    for root in range(len(blocks)):
        stack = [(root, iter(sorted(blocks[root].entered)))]
        if root in done:
            continue
        done.add(root)
        while stack:
            number, pending = stack[-1]
            child = next(pending, None)
            if child is None:
                order.append(number)
                stack.pop()
            elif child not in done:
                done.add(child)
                stack.append((child, iter(sorted(blocks[child].entered))))
    return order


def _shared_nodes(statements: Sequence[StmtNode]) -> set[int]:
    """The ids of the nodes that occur more than once in the program unfolded's parents: reached
    from two parents, or twice from one."""
    seen: set[int] = set()
    shared: set[int] = set()
    stack: list[Node] = list(statements)
    for statement in statements:
        if id(statement) in seen:
            shared.add(id(statement))
        seen.add(id(statement))
    visited: set[int] = set()
    while stack:
        node = stack.pop()
        if id(node) in visited:
            continue
        visited.add(id(node))
        for child in node.child_nodes():
            if id(child) in seen:
                shared.add(id(child))
            else:
                seen.add(id(child))
            stack.append(child)
    return shared


def lower(statements: Sequence[StmtNode], names: Sequence[Name], hosts: Sequence[str]) -> Lowered:
    """`statements` in flat form. `names` are the program's variables, inputs and outputs
    first; `hosts` the host functions bound before the run (numbered first)."""
    variables = {name: index for index, name in enumerate(names)}
    lowering = _Lowering(statements, variables)
    for host in hosts:
        lowering.hosts.setdefault(host, len(lowering.hosts))
    lowering.main(statements)
    return lowering.laid_out(list(names))


__all__: Sequence[str] = ["Lowered", "Op", "lower"]
