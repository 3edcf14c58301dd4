"""What a program reads, writes and calls, and how much work it can take, before it runs.

Kiv has no loops, so all of this is computable. Every node carries its own summary, made from
its children's when it is built (kivkit.nodes), so shared subtrees cost their distinct nodes,
not their unfolded size, and analysing a program costs its top-level statements:

- reads before writes: a Let reads its expression's names before it writes its own; a list
  reads what its statements read, less what earlier statements wrote on every path; an If
  reads its condition and both branches.
- writes: on every path (both branches of an If) and on some path (either branch).
- steps: one per statement executed and one per expression node evaluated; an If counts its
  dearer branch. Host calls likewise count Call nodes.

Value sizes depend on the inputs, so the analysis keeps them symbolic: each value's size is
bounded by a linear form, a constant plus a coefficient per input's size and one for the size of
a host function's result. Sizes add under "+" (a joined string is the two texts) and in a
vector; where two paths meet, each coefficient takes the larger of the two, which bounds both
paths because sizes are never negative. The analysis keeps the few forms that no other bounds,
so evaluating them with the actual sizes costs a few multiplications per input, and a limit on
value size is checked before every run without walking the program again. The forms come from
walking the statements as they unfold, within a budget: past it, the bound is unknown (None)
rather than wrong.
"""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Final, cast

from kivkit.document import topological
from kivkit.nodes import (
    BinaryOp,
    Call,
    ExprNode,
    Fn,
    If,
    Let,
    Literal,
    Name,
    StmtNode,
    Var,
    Vector,
)
from kivkit.values import size_of

if TYPE_CHECKING:
    from kivkit.program import Program

# How many statement visits and expression nodes the size walk may take before it gives up.
SIZE_WALK_BUDGET: Final = 1_000_000


class _HostKey:
    """The key of a host function result's size in a size form."""

    def __repr__(self) -> str:
        return "<host result>"


CONSTANT: Final = None
HOST: Final = _HostKey()
_SizeKey = Name | None | _HostKey
SizeForm = dict[_SizeKey, int]


@dataclass(frozen=True)
class Analysis:
    """A program's names, bounds and costs."""

    inputs: frozenset[Name]
    """Names the program may read as values before writing them: the values it needs."""
    unbound: frozenset[Name]
    """Names the program may call before binding them: the functions it needs from outside."""
    calls: frozenset[Name]
    """Every name the program calls."""
    hosts: frozenset[str]
    """The host function names of its Fn statements."""
    always_written: frozenset[Name]
    """Names written on every path through the program."""
    maybe_written: frozenset[Name]
    """Names written on some path (always_written included)."""
    written_order: tuple[Name, ...]
    """maybe_written in the order the program first writes them."""
    height: int
    """The height of the tallest statement."""
    size: int
    """Nodes in the program with every shared subtree copied out."""
    max_steps: int
    """At most this many steps on any path: one per statement run, one per expression node
    evaluated."""
    max_host_calls: int
    """At most this many calls of host functions on any path."""
    _statements: Sequence[StmtNode] = field(repr=False, compare=False)
    _size_forms: list[tuple[SizeForm, ...] | None] = field(
        default_factory=list, repr=False, compare=False
    )

    def value_size_bound(
        self, input_sizes: Mapping[Name, int], host_result_size: int | None = None
    ) -> int | None:
        """An upper bound on the size (see `kivkit.value_size`) of every value a run can make,
        given each input's size and the largest result a host function may return.

        None means unbounded: the program's values grow with host results and no
        `host_result_size` was given, or the program is too large to bound."""
        if not self._size_forms:
            self._size_forms.append(_size_forms(self._statements, self.inputs))
        forms = self._size_forms[0]
        if forms is None:
            return None
        largest = 0
        for form in forms:
            total = 0
            for key, coefficient in form.items():
                if key is CONSTANT:
                    total += coefficient
                elif key is HOST:
                    if host_result_size is None:
                        return None
                    total += coefficient * host_result_size
                else:
                    name = cast(Name, key)
                    if name not in input_sizes:
                        raise KeyError(f"no size given for input {name!r}")
                    total += coefficient * input_sizes[name]
            largest = max(largest, total)
        return largest


def analyse(program: Program) -> Analysis:
    reads, calls, must, may, steps, ncalls, hosts = program._summary
    return Analysis(
        inputs=reads,
        unbound=calls,
        calls=frozenset(node.name for node in program.nodes() if isinstance(node, Call)),
        hosts=hosts,
        always_written=must,
        maybe_written=may,
        written_order=written_order(program.statements),
        height=program.height,
        size=program.size,
        max_steps=steps,
        max_host_calls=ncalls,
        _statements=program.statements,
    )


def written_order(statements: Sequence[StmtNode]) -> tuple[Name, ...]:
    """The names the statements write, in the order they are first written."""
    order: dict[Name, None] = {}  # setting a name again leaves it where it was
    seen: set[int] = set()
    statement: Any
    for statement in statements:
        if type(statement) is not If:
            order[statement._name] = None
            continue
        stack: list[Any] = [statement]  # branches, walked without recursion: If nests deep
        while stack:
            inner = stack.pop()
            if type(inner) is not If:
                order[inner._name] = None
            elif id(inner) not in seen:
                seen.add(id(inner))
                stack.extend(reversed(inner._kids[1:]))
    return tuple(order)


# Value sizes


def _plus(forms: Sequence[SizeForm], constant: int) -> SizeForm:
    total: SizeForm = {CONSTANT: constant}
    for form in forms:
        for key, coefficient in form.items():
            total[key] = total.get(key, 0) + coefficient
    return total


def _join(left: SizeForm, right: SizeForm) -> SizeForm:
    if left is right or not right:
        return left
    if not left:
        return right
    joined = dict(left)
    for key, coefficient in right.items():
        if coefficient > joined.get(key, 0):
            joined[key] = coefficient
    return joined


_ONE: Final[SizeForm] = {CONSTANT: 1}
_HOST_RESULT: Final[SizeForm] = {HOST: 1}


class _OverBudget(Exception):
    pass


class _SizeWalk:
    """Walks the statements as they unfold, keeping a size form for every variable."""

    def __init__(self) -> None:
        self.budget = SIZE_WALK_BUDGET
        self.largest = _Largest()

    def spend(self, amount: int) -> None:
        self.budget -= amount
        if self.budget < 0:
            raise _OverBudget

    def expression(self, root: ExprNode, variables: Mapping[Name, SizeForm]) -> SizeForm:
        nodes = topological([root])
        self.spend(len(nodes))
        forms: dict[int, SizeForm] = {}
        for node in nodes:
            form: SizeForm
            if isinstance(node, Literal):
                form = {CONSTANT: size_of(node.value)}
            elif isinstance(node, Var):
                form = variables.get(node.name, {})  # an unset name ends the run: no value
            elif any(not forms[id(child)] for child in node.child_nodes()):
                form = {}  # an operand that has no value ended the run before this node
            elif isinstance(node, BinaryOp):
                # A number is 1 and a joined string is both texts under one value; both
                # operands are at least 1, so the sum less one bounds either.
                form = _plus([forms[id(node.left)], forms[id(node.right)]], -1)
            elif isinstance(node, Vector):
                form = _plus([forms[id(item)] for item in node.items], 1)
            elif isinstance(node, Call):
                form = _HOST_RESULT
            else:
                form = _ONE  # Equals, Not, GreaterThan, LessThan: a boolean
            forms[id(node)] = form
            self.largest.add(form)
        return forms[id(root)]

    def statements(
        self, statements: Sequence[StmtNode], variables: dict[Name, SizeForm]
    ) -> dict[Name, SizeForm]:
        # Frames of (statements, next index, variables, the If whose branch this is), since If
        # nests up to 1000 levels. A branch works on a copy of the variables; when both are
        # done, their join replaces the variables of the list holding the If.
        stack: list[tuple[Sequence[StmtNode], int, dict[Name, SizeForm], _Branches | None]]
        stack = [(statements, 0, variables, None)]
        while stack:
            body, index, env, branches = stack.pop()
            if index < len(body):
                self.spend(1)
                stack.append((body, index + 1, env, branches))
                statement = body[index]
                if isinstance(statement, Let):
                    env[statement.name] = self.expression(statement.expr, env)
                elif isinstance(statement, Fn):
                    env[statement.name] = _ONE
                else:
                    node = cast(If, statement)
                    self.expression(node.condition, env)
                    stack.append((node.then, 0, dict(env), _Branches(node, env)))
            elif branches is not None:
                branches.done.append(env)
                if len(branches.done) == 1:
                    otherwise = branches.node.otherwise
                    stack.append((otherwise, 0, dict(branches.outer), branches))
                else:
                    then, otherwise_env = branches.done
                    branches.outer.clear()
                    for name in then.keys() | otherwise_env.keys():
                        branches.outer[name] = _join(
                            then.get(name, {}), otherwise_env.get(name, {})
                        )
        return variables


@dataclass
class _Branches:
    """An If whose branches are being walked: the variables of the list that holds it, and
    the variables at the end of each branch walked so far."""

    node: If
    outer: dict[Name, SizeForm]
    done: list[dict[Name, SizeForm]] = field(default_factory=list)


def _size_forms(
    statements: Sequence[StmtNode], inputs: frozenset[Name]
) -> tuple[SizeForm, ...] | None:
    walk = _SizeWalk()
    env: dict[Name, SizeForm] = {name: {name: 1} for name in inputs}
    for form in env.values():
        walk.largest.add(form)
    try:
        walk.statements(statements, env)
    except _OverBudget:
        return None
    return tuple(walk.largest.forms)


class _Largest:
    """The forms that no other form bounds coefficient by coefficient; past a few of them,
    their join, which bounds them all."""

    LIMIT: Final = 16

    def __init__(self) -> None:
        self.forms: list[SizeForm] = []

    def add(self, form: SizeForm) -> None:
        if not form or any(_bounds(known, form) for known in self.forms):
            return
        self.forms = [known for known in self.forms if not _bounds(form, known)]
        self.forms.append(form)
        if len(self.forms) > self.LIMIT:
            joined: SizeForm = {}
            for known in self.forms:
                joined = _join(joined, known)
            self.forms = [joined]


def _bounds(upper: SizeForm, lower: SizeForm) -> bool:
    """True when `upper` is at least `lower` for all sizes (each coefficient at least)."""
    return all(upper.get(key, 0) >= coefficient for key, coefficient in lower.items()) and all(
        coefficient >= 0 or key in lower for key, coefficient in upper.items()
    )
