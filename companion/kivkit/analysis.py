"""What a program reads, writes and calls, and how much work it can take, before it runs.

Kiv has no loops, so all of this is computable. Everything here is computed once per distinct
node, children before parents, each node's result made from its children's and kept by the
node's identity for as long as the analysis runs. So a subtree shared many times over costs
its distinct nodes, not its unfolded size; what tells the paths apart is carried in each
result (an If counts its dearer branch, say), never found by walking the paths.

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
paths because sizes are never negative. A statement's effect on sizes is itself a set of forms
over the sizes its variables had before it ran: the forms it stores, and the forms of the values
it makes. A list's effect is its statements' effects, each put through what the statements
before it stored; a program's is its list's over its inputs. The analysis keeps the few forms
that no other bounds, so evaluating them with the actual sizes costs a few multiplications per
input, and a limit on value size is checked before every run without walking the program again.
The work is metered: past a budget (far beyond what a program's distinct nodes need, unless
their forms grow very wide), the bound is unknown (None) rather than wrong.
"""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Final, NamedTuple, assert_never, cast

from kivkit.names import Name
from kivkit.nodes import (
    AnyExpr,
    AnyNode,
    AnyStmt,
    BinaryOp,
    Call,
    Equals,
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
    distinct_nodes,
)
from kivkit.values import size_of

if TYPE_CHECKING:
    from kivkit.program import Program

EMPTY: Final[frozenset[Any]] = frozenset()


class Summary(NamedTuple):
    """What a node or a statement list reads, calls and writes, and what it can cost."""

    reads: frozenset[Name]
    """Names it may read as values before writing them."""
    calls: frozenset[Name]
    """Names it may call before writing them."""
    must: frozenset[Name]
    """Names it writes on every path."""
    may: frozenset[Name]
    """Names it writes on some path."""
    steps: int
    """Statements run and expression nodes evaluated, at most."""
    host_calls: int
    """Host calls made, at most."""
    hosts: frozenset[str]
    """The host function names of its Fn statements."""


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
    _nodes: Sequence[AnyNode] = field(repr=False, compare=False)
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
            self._size_forms.append(size_forms(self._statements, self.inputs, self._nodes))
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
                    # Every value has a size of at least 1, as the forms assume.
                    total += coefficient * max(host_result_size, 1)
                else:
                    name = cast(Name, key)
                    if name not in input_sizes:
                        raise KeyError(f"no size given for input {name!r}")
                    total += coefficient * max(input_sizes[name], 1)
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
        _nodes=program.nodes(),
    )


def written_order(statements: Sequence[StmtNode]) -> tuple[Name, ...]:
    """The names the statements write, in the order they are first written."""
    order: dict[Name, None] = {}  # setting a name again leaves it where it was
    seen: set[int] = set()
    # Statements still to visit, the next on top: walked without recursion, since If nests
    # up to 1000 levels, and each If's branches once, however often it is shared.
    stack = list(reversed(cast(Sequence[AnyStmt], statements)))
    while stack:
        statement = stack.pop()
        match statement:
            case Let() | Fn():
                order[statement.name] = None
            case If():
                if id(statement) not in seen:
                    seen.add(id(statement))
                    stack.extend(reversed((*statement.then, *statement.otherwise)))
            case _:
                assert_never(statement)
    return tuple(order)


# Names and costs


def summarise(statements: Sequence[StmtNode], nodes: Sequence[AnyNode] | None = None) -> Summary:
    """The summary of `statements` run in order, each distinct node summarised once. `nodes`
    are their distinct nodes, children first, when they are known already."""
    known: dict[int, Summary] = {}
    for node in distinct_nodes(statements) if nodes is None else nodes:
        known[id(node)] = _summary_of(node, known)
    return _in_order([known[id(statement)] for statement in statements])


def _summary_of(node: AnyNode, known: Mapping[int, Summary]) -> Summary:
    """The summary of `node`, from its children's in `known`."""
    match node:
        case Literal():
            return _LEAF
        case Var():
            return _LEAF._replace(reads=frozenset((node.name,)))
        case BinaryOp() | Equals() | Not() | GreaterThan() | LessThan() | Vector():
            return _gathered(node, known, EMPTY, 0)
        case Call():
            return _gathered(node, known, frozenset((node.name,)), 1)
        case Let():
            expr = known[id(node.expr)]
            written = frozenset((node.name,))
            return Summary(
                expr.reads, expr.calls, written, written, 1 + expr.steps, expr.host_calls, EMPTY
            )
        case If():
            condition = known[id(node.condition)]
            then = _in_order([known[id(s)] for s in node.then])
            otherwise = _in_order([known[id(s)] for s in node.otherwise])
            return Summary(
                _union(_union(condition.reads, then.reads), otherwise.reads),
                _union(_union(condition.calls, then.calls), otherwise.calls),
                then.must & otherwise.must,
                _union(then.may, otherwise.may),
                1 + condition.steps + max(then.steps, otherwise.steps),
                condition.host_calls + max(then.host_calls, otherwise.host_calls),
                _union(then.hosts, otherwise.hosts),
            )
        case Fn():
            written = frozenset((node.name,))
            return Summary(EMPTY, EMPTY, written, written, 1, 0, frozenset((node.host,)))
        case _:
            assert_never(node)


_LEAF: Final = Summary(EMPTY, EMPTY, EMPTY, EMPTY, 1, 0, EMPTY)


def _gathered(
    node: AnyExpr, known: Mapping[int, Summary], calls: frozenset[Name], own_calls: int
) -> Summary:
    """An expression's summary: its children's names and host calls, and its own."""
    reads: frozenset[Name] = EMPTY
    host_calls = own_calls
    for child in node.child_nodes():
        summary = known[id(child)]
        reads = _union(reads, summary.reads)
        calls = _union(calls, summary.calls)
        host_calls += summary.host_calls
    return Summary(reads, calls, EMPTY, EMPTY, node.size, host_calls, EMPTY)


def _in_order(summaries: Sequence[Summary]) -> Summary:
    """The summary of statements run in order. A later statement's reads count only when no
    earlier one surely wrote the name."""
    if len(summaries) == 1:
        return summaries[0]
    reads: set[Name] = set()
    calls: set[Name] = set()
    must: set[Name] = set()
    may: set[Name] = set()
    hosts: set[str] = set()
    steps = host_calls = 0
    for summary in summaries:
        if summary.reads:
            reads.update(summary.reads.difference(must))
        if summary.calls:
            calls.update(summary.calls.difference(must))
        must.update(summary.must)
        may.update(summary.may)
        if summary.hosts:
            hosts.update(summary.hosts)
        steps += summary.steps
        host_calls += summary.host_calls
    return Summary(
        _frozen(reads),
        _frozen(calls),
        _frozen(must),
        _frozen(may),
        steps,
        host_calls,
        _frozen(hosts),
    )


def _union(left: frozenset[Any], right: frozenset[Any]) -> frozenset[Any]:
    """left | right, without a new set when one holds the other's names already."""
    if not right or right is left:
        return left
    if not left:
        return right
    return left | right


def _frozen(names: set[Any]) -> frozenset[Any]:
    return frozenset(names) if names else EMPTY


# Value sizes

# How many coefficients the size analysis may write before it gives up: some seconds of work.
# A program needs about its distinct nodes times the inputs a value's size depends on.
SIZE_BUDGET: Final = 50_000_000


class _HostKey:
    """The key of a host function result's size in a size form."""

    def __repr__(self) -> str:
        return "<host result>"


CONSTANT: Final = None
HOST: Final = _HostKey()
_SizeKey = Name | None | _HostKey
SizeForm = dict[_SizeKey, int]
"""A linear bound on a size: a coefficient per key. Within a statement's effect, a name stands
for the size its variable's value had when the statement started. Forms are never changed once
made."""

_ONE: Final[SizeForm] = {CONSTANT: 1}
_HOST_RESULT: Final[SizeForm] = {HOST: 1}


class _OverBudget(Exception):
    pass


class _Effect(NamedTuple):
    """What running a node does to sizes: for a statement (or a list of them), the forms it
    stores by name; for an expression, the form of its value. Both come with the forms of the
    values it makes, all over the sizes its variables had before it ran."""

    stores: Mapping[Name, SizeForm]
    value: SizeForm
    made: tuple[SizeForm, ...]


class _SizeAnalysis:
    """Each distinct node's effect, children first; then the program's, over its inputs."""

    def __init__(self) -> None:
        self.budget = SIZE_BUDGET
        self.effects: dict[int, _Effect] = {}

    def spend(self, amount: int) -> None:
        self.budget -= amount
        if self.budget < 0:
            raise _OverBudget

    def node(self, node: AnyNode) -> _Effect:
        effects = self.effects
        match node:
            case Literal():
                return self.value({CONSTANT: size_of(node.value)}, ())
            case Var():
                return self.value({node.name: 1}, ())
            case BinaryOp():
                # A number is 1 and a joined string is both texts under one value; both
                # operands are at least 1, so the sum less one bounds either.
                left, right = effects[id(node.left)], effects[id(node.right)]
                return self.value(self.plus([left.value, right.value], -1), (left, right))
            case Vector():
                items = [effects[id(item)] for item in node.items]
                return self.value(self.plus([item.value for item in items], 1), items)
            case Call():
                return self.value(_HOST_RESULT, (effects[id(node.arg)],))
            case Equals() | GreaterThan() | LessThan():
                return self.value(_ONE, (effects[id(node.left)], effects[id(node.right)]))
            case Not():
                return self.value(_ONE, (effects[id(node.item)],))
            case Let():
                expr = effects[id(node.expr)]
                return _Effect({node.name: expr.value}, {}, expr.made)
            case Fn():
                return _Effect({node.name: _ONE}, {}, ())
            case If():
                condition = effects[id(node.condition)]
                then = self.in_order([effects[id(s)] for s in node.then])
                otherwise = self.in_order([effects[id(s)] for s in node.otherwise])
                stores: dict[Name, SizeForm] = {}
                for name in then.stores.keys() | otherwise.stores.keys():
                    # A branch that does not store the name leaves the value it had.
                    unchanged: SizeForm = {name: 1}
                    stores[name] = self.join(
                        then.stores.get(name, unchanged), otherwise.stores.get(name, unchanged)
                    )
                made = self.largest(condition.made, then.made, otherwise.made)
                return _Effect(stores, {}, made)
            case _:
                assert_never(node)

    def value(self, form: SizeForm, operands: Sequence[_Effect]) -> _Effect:
        if not operands:
            return _Effect({}, form, (form,))
        return _Effect({}, form, self.largest((form,), *(operand.made for operand in operands)))

    def in_order(self, effects: Sequence[_Effect]) -> _Effect:
        """The effect of statements run in order: each statement's forms put through what the
        statements before it stored."""
        if len(effects) == 1:
            return effects[0]
        stores: dict[Name, SizeForm] = {}
        made: tuple[SizeForm, ...] = ()
        for effect in effects:
            # A Let stores the very form it makes: put through once.
            through: dict[int, SizeForm] = {}
            for form in (*effect.made, *effect.stores.values()):
                if id(form) not in through:
                    through[id(form)] = self.through(form, stores)
            made = self.largest(made, [through[id(form)] for form in effect.made])
            stores.update((name, through[id(form)]) for name, form in effect.stores.items())
        return _Effect(stores, {}, made)

    def through(self, form: SizeForm, stores: Mapping[Name, SizeForm]) -> SizeForm:
        """`form`, with each name that `stores` holds replaced by the form stored."""
        if not stores or stores.keys().isdisjoint(form):
            return form
        result: SizeForm = {}
        for key, coefficient in form.items():
            stored = stores.get(cast(Name, key))
            if stored is None:
                result[key] = result.get(key, 0) + coefficient
            else:
                for inner, times in stored.items():
                    result[inner] = result.get(inner, 0) + coefficient * times
        self.spend(len(result))
        return result

    def plus(self, forms: Sequence[SizeForm], constant: int) -> SizeForm:
        total: SizeForm = {CONSTANT: constant}
        for form in forms:
            for key, coefficient in form.items():
                total[key] = total.get(key, 0) + coefficient
        self.spend(len(total))
        return total

    def join(self, left: SizeForm, right: SizeForm) -> SizeForm:
        """The least form at least both, for every size: each size's coefficient is the larger
        of the two, and the constant is as low as it can be while the join is at least each
        form where every size is 1 (see _bounds)."""
        if left is right or left == right:
            return left
        joined = dict(left)
        for key, coefficient in right.items():
            if coefficient > joined.get(key, 0):
                joined[key] = coefficient
        joined[CONSTANT] = max(_at_one(left), _at_one(right)) - (
            _at_one(joined) - joined.get(CONSTANT, 0)
        )
        self.spend(len(joined))
        return joined

    def largest(self, *groups: Sequence[SizeForm]) -> tuple[SizeForm, ...]:
        """The forms of `groups` that no other form bounds; past a few of them, their join,
        which bounds them all."""
        if len(groups) == 1 and len(groups[0]) == 1:
            return tuple(groups[0])
        kept: list[SizeForm] = []
        for group in groups:
            for form in group:
                if any(known is form or _bounds(known, form) for known in kept):
                    continue
                kept = [known for known in kept if not _bounds(form, known)]
                kept.append(form)
                self.spend(len(kept))
                if len(kept) > LARGEST_KEPT:
                    joined = kept[0]
                    for known in kept[1:]:
                        joined = self.join(joined, known)
                    kept = [joined]
        return tuple(kept)


# How many forms a node's effect keeps before joining them into one.
LARGEST_KEPT: Final = 16


def _at_one(form: SizeForm) -> int:
    """The form where every size is 1: the least it can be."""
    return sum(form.values())


def _bounds(upper: SizeForm, lower: SizeForm) -> bool:
    """True when `upper` is at least `lower` for all sizes: every size is at least 1 (the size
    of a scalar), so it is enough that each coefficient but the constant is at least the other's
    and that the forms compare so where every size is 1."""
    margin = 0
    for key, coefficient in lower.items():
        above = upper.get(key, 0) - coefficient
        if above < 0 and key is not CONSTANT:
            return False
        margin += above
    for key, coefficient in upper.items():
        if key not in lower:
            if coefficient < 0 and key is not CONSTANT:
                return False
            margin += coefficient
    return margin >= 0


def size_forms(
    statements: Sequence[StmtNode],
    inputs: frozenset[Name],
    nodes: Sequence[AnyNode] | None = None,
) -> tuple[SizeForm, ...] | None:
    """The forms that bound every value a run of `statements` makes, over the sizes of
    `inputs` (the names the statements read before writing them); None past the budget.
    `nodes` are their distinct nodes, children first, when they are known already."""
    analysis = _SizeAnalysis()
    try:
        for node in distinct_nodes(statements) if nodes is None else nodes:
            analysis.effects[id(node)] = analysis.node(node)
        program = analysis.in_order([analysis.effects[id(s)] for s in statements])
        given = [{name: 1} for name in inputs]
        # A name that is no input stands for a variable that no path reads before writing it,
        # so no value made depends on it: it counts for nothing.
        made = [
            {key: c for key, c in form.items() if key in inputs or not isinstance(key, str | int)}
            for form in program.made
        ]
        return analysis.largest(cast(list[SizeForm], given), made)
    except _OverBudget:
        return None
