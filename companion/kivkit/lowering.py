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

from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass, field
from enum import IntEnum
from typing import Any, TypeAlias, assert_never, cast

from kivkit.names import Name, Path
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
    Node,
    Not,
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
    """The engine's instructions, numbered as the engine numbers them (its `OPCODES`, from the
    one list of instructions in flat_program.hpp; a test holds the two together)."""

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

# A step of lowering, which returns the steps that follow it, in order.
_Task: TypeAlias = "Callable[[], list[_Task]]"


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
    #
    # Programs may be as tall as any node may be (a thousand levels), far past what Python's own
    # recursion allows here, so nothing recurses: each node's work is a list of tasks (lower a
    # child, emit an instruction, patch a jump) run in order off one stack. The instructions come
    # out exactly as a walk in tolm's order of evaluation would emit them.

    def _run(self, task: _Task) -> None:
        stack = [task]
        while stack:
            tasks = stack.pop()()
            stack.extend(reversed(tasks))

    def statement(self, block: _Block, node: StmtNode, path: Path, inline: bool = False) -> None:
        self._run(lambda: self._statement(block, node, path, inline))

    def expression(
        self, block: _Block, node: ExprNode, target: int, path: Path, inline: bool = False
    ) -> None:
        self._run(lambda: self._expression(block, node, target, path, inline))

    def _enter(self, block: _Block, node: Node, target: int, path: Path) -> list[_Task]:
        """The tasks that run a shared `node` from its own block, lowered on first need."""
        number = self.block_of.get(id(node))
        block.entered.add(number if number is not None else len(self.blocks))

        def emit_enter() -> list[_Task]:
            self._emit(block, Op.ENTER, None, path, target, self.block_of[id(node)])
            return []

        if number is not None:
            return [emit_enter]
        entered = self._new_block()
        self.block_of[id(node)] = len(self.blocks) - 1
        if isinstance(node, StmtNode):
            statement = node
            body: _Task = lambda: self._statement(entered, statement, (), True)  # noqa: E731
        else:
            expression = cast(ExprNode, node)
            body = lambda: self._expression(  # noqa: E731
                entered, expression, self.first_temp, (), True
            )
        return [body, self._emitting(entered, Op.RETURN, None, ()), emit_enter]

    def _emitting(
        self,
        block: _Block,
        op: Op,
        node: Node | None,
        path: Path,
        a: int = 0,
        b: int = 0,
        c: int = 0,
    ) -> _Task:
        def emit() -> list[_Task]:
            self._emit(block, op, node, path, a, b, c)
            return []

        return emit

    def _statement(self, block: _Block, node: StmtNode, path: Path, inline: bool) -> list[_Task]:
        if self._enters(node, inline):
            return self._enter(block, node, self._use(block, self.first_temp), path)
        temp = self.first_temp
        statement = cast(_Statement, node)
        match statement:
            case Let():
                return [
                    lambda: self._expression(block, statement.expr, temp, (*path, "expr"), False),
                    self._emitting(block, Op.LET, node, path, self.variables[statement.name], temp),
                ]
            case Fn():
                host = self.hosts.setdefault(statement.host, len(self.hosts))
                self._emit(block, Op.FN, node, path, self.variables[statement.name], host)
                return []
            case If():
                return self._if(block, statement, temp, path)
            case _:
                assert_never(statement)

    def _if(self, block: _Block, node: If, temp: int, path: Path) -> list[_Task]:
        at: dict[str, int] = {}

        def branch() -> list[_Task]:
            at["branch"] = self._emit(block, Op.BRANCH, node, path, temp)
            return []

        def jump() -> list[_Task]:
            at["jump"] = self._emit(block, Op.JUMP, None, ())
            at["otherwise"] = len(block.code)
            return []

        def patch() -> list[_Task]:
            block.code[at["branch"]] = (int(Op.BRANCH), 0, temp, at["otherwise"], 0)
            block.code[at["jump"]] = (int(Op.JUMP), None, 0, len(block.code), 0)
            return []

        return [
            lambda: self._expression(block, node.condition, temp, (*path, "condition"), False),
            branch,
            *self._statements(block, node.then, (*path, "then")),
            jump,
            *self._statements(block, node.otherwise, (*path, "otherwise")),
            patch,
        ]

    def _statements(self, block: _Block, statements: Sequence[StmtNode], path: Path) -> list[_Task]:
        def task(index: int, inner: StmtNode) -> _Task:
            return lambda: self._statement(block, inner, (*path, index), False)

        return [task(index, inner) for index, inner in enumerate(statements)]

    def _expression(
        self, block: _Block, node: ExprNode, target: int, path: Path, inline: bool
    ) -> list[_Task]:
        self._use(block, target)
        if self._enters(node, inline):
            return self._enter(block, node, target, path)
        expression = cast(_Expression, node)
        match expression:
            case Literal():
                self.constants.append(expression.value)
                self._emit(block, Op.CONSTANT, node, path, target, len(self.constants) - 1)
                return []
            case Var():
                self._emit(block, Op.READ, node, path, target, self.variables[expression.name])
                return []
            case BinaryOp():
                return self._pair(block, expression, ARITHMETIC[expression.op], target, path)
            case Equals():
                return self._pair(block, expression, Op.EQUALS, target, path)
            case GreaterThan():
                return self._pair(block, expression, Op.GREATER, target, path)
            case LessThan():
                return self._pair(block, expression, Op.LESS, target, path)
            case Not():
                return [
                    self._operand(block, expression.item, target, (*path, "item")),
                    self._emitting(block, Op.NOT, node, path, target, target),
                ]
            case Call():
                variable = self.variables[expression.name]
                return [
                    self._operand(block, expression.arg, target, (*path, "arg")),
                    self._emitting(block, Op.CALL, node, path, target, target, variable),
                ]
            case Vector():
                items = expression.items
                return [
                    *(
                        self._operand(block, item, target + index, (*path, "items", index))
                        for index, item in enumerate(items)
                    ),
                    self._emitting(block, Op.VECTOR, node, path, target, target, len(items)),
                ]
            case _:
                assert_never(expression)

    def _operand(self, block: _Block, node: ExprNode, target: int, path: Path) -> _Task:
        return lambda: self._expression(block, node, target, path, False)

    def _pair(
        self,
        block: _Block,
        node: BinaryOp | Equals | GreaterThan | LessThan,
        op: Op,
        target: int,
        path: Path,
    ) -> list[_Task]:
        return [
            self._operand(block, node.left, target, (*path, "left")),
            self._operand(block, node.right, target + 1, (*path, "right")),
            self._emitting(block, op, node, path, target, target, target + 1),
        ]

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
