"""Nodes: bounded as tolm bounds its trees, equal by value, immutable, printable as the Python
that builds them."""

from __future__ import annotations

import copy
import math
import traceback
from collections.abc import Callable
from typing import Any

import kivkit as kk
import pytest
from hypothesis import given, settings
from kivkit_programs import programs

from tolm import Expr, Kiv, Statement

# The same shape built twice: with kivkit's nodes and with tolm's constructors.
Shape = Callable[[bool, int], Any]


def not_chain(tolm: bool, n: int) -> Any:
    node = Expr.literal(True) if tolm else kk.Literal(True)
    for _ in range(n - 1):
        node = Expr.not_(node) if tolm else kk.Not(node)
    return node


def if_chain(tolm: bool, n: int) -> Any:
    condition = Expr.literal(True) if tolm else kk.Literal(True)
    statement = Statement.let("x", condition) if tolm else kk.Let("x", condition)
    for _ in range(n - 2):
        statement = (
            Statement.if_(condition, [statement], []) if tolm else kk.If(condition, [statement])
        )
    return statement


def vector_chain(tolm: bool, n: int) -> Any:
    node = Expr.literal(1) if tolm else kk.Literal(1)
    for _ in range(n - 1):
        node = Expr.vector([node]) if tolm else kk.Vector([node])
    return node


def doubling(tolm: bool, n: int) -> Any:
    node = Expr.literal(1) if tolm else kk.Literal(1)
    for _ in range(n):
        node = Expr.equals(node, node) if tolm else kk.Equals(node, node)
    return node


def outcome(build: Callable[[], Any]) -> tuple[str, str]:
    try:
        build()
    except (RecursionError, MemoryError) as error:
        return type(error).__name__, str(error)
    return "built", ""


@pytest.mark.parametrize(
    ("shape", "n", "kind"),
    [
        (not_chain, 1000, "built"),
        (not_chain, 1001, "RecursionError"),
        (if_chain, 1000, "built"),
        (if_chain, 1001, "RecursionError"),
        (vector_chain, 1001, "RecursionError"),
        (doubling, 31, "built"),  # 2**32 - 1 nodes unfolded
        (doubling, 32, "MemoryError"),
    ],
    ids=lambda value: getattr(value, "__name__", str(value)),
)
def test_trees_are_refused_exactly_where_tolm_refuses_them(shape: Shape, n: int, kind: str) -> None:
    expected = outcome(lambda: shape(True, n))
    assert expected[0] == kind
    assert outcome(lambda: shape(False, n)) == expected


def test_height_and_size_count_shared_subtrees_every_time() -> None:
    node = doubling(False, 20)
    assert (node.height, node.size) == (21, 2**21 - 1)
    assert kk.Program([kk.Let("x", node)]).size == 2**21


@pytest.mark.parametrize(
    ("left", "right"),
    [
        (kk.Literal(1), kk.Literal(1.0)),
        (kk.Literal(1), kk.Literal(True)),
        (kk.Literal(0.0), kk.Literal(-0.0)),
        (kk.Literal([1]), kk.Literal([[1]])),
        (kk.Var("1"), kk.Var(1)),
        (kk.BinaryOp(kk.Var("x"), "+", kk.Var("y")), kk.BinaryOp(kk.Var("x"), "-", kk.Var("y"))),
        (kk.BinaryOp(kk.Var("x"), "+", kk.Var("y")), kk.BinaryOp(kk.Var("y"), "+", kk.Var("x"))),
        (kk.Equals(kk.Var("x"), kk.Var("y")), kk.LessThan(kk.Var("x"), kk.Var("y"))),
        (kk.Call("f", kk.Var("x")), kk.Call("g", kk.Var("x"))),
        (kk.Vector([]), kk.Vector([kk.Vector([])])),
        (kk.Let("x", kk.Literal(1)), kk.Let("y", kk.Literal(1))),
        (kk.Fn("f"), kk.Fn("f", "g")),
        # The same statement in the other branch.
        (kk.If(kk.Var("c"), [kk.Fn("f")], []), kk.If(kk.Var("c"), [], [kk.Fn("f")])),
    ],
)
def test_nodes_that_differ_anywhere_are_unequal(left: kk.Node, right: kk.Node) -> None:
    assert left != right and right != left


@pytest.mark.slow  # a long property: left out of scripts/test --quick
@settings(max_examples=200)
@given(programs)
def test_equal_programs_built_apart_are_equal_and_hash_alike(program: kk.Program) -> None:
    # eval of the repr rebuilds every node anew: nothing is shared with the original.
    rebuilt = eval(repr(program), vars(kk) | {"Program": kk.Program})  # noqa: S307
    assert rebuilt == program and hash(rebuilt) == hash(program)
    assert all(a is not b for a, b in zip(rebuilt.statements, program.statements, strict=True))


def test_equality_of_shared_trees_costs_their_distinct_nodes() -> None:
    # 2**31 nodes each when unfolded; compared pairwise, this would not finish.
    assert doubling(False, 30) == doubling(False, 30)
    assert doubling(False, 30) != kk.Equals(doubling(False, 29), kk.Literal(2))


def test_nodes_are_immutable() -> None:
    node = kk.BinaryOp(kk.Var("x"), "+", kk.Literal(1))
    for name in ("left", "op", "right", "height", "size"):
        with pytest.raises(AttributeError):
            setattr(node, name, None)
    with pytest.raises(AttributeError):
        node.extra = 1  # type: ignore[attr-defined]
    assert copy.copy(node) is node


def test_repr_is_the_python_that_builds_the_node() -> None:
    node = kk.If(
        kk.Not(kk.Var(3)),
        [kk.Let("s", kk.Call("f", kk.Vector([kk.Literal(math.nan), kk.Literal((1,))])))],
        [kk.Fn("f"), kk.Fn(4, "g")],
    )
    assert repr(node) == (
        "If(Not(Var(3)), [Let('s', Call('f', Vector([Literal(float('nan')), Literal((1,))])))], "
        "[Fn('f'), Fn(4, 'g')])"
    )
    huge = repr(doubling(False, 30))
    assert len(huge) == kk.nodes.REPR_LIMIT + 3 and huge.endswith("...")


@pytest.mark.parametrize(
    ("build", "error", "message"),
    [
        (lambda: kk.BinaryOp(kk.Var("x"), "%", kk.Var("y")), ValueError, "Expected one of"),
        (lambda: kk.BinaryOp(kk.Var("x"), 1, kk.Var("y")), TypeError, "argument 'op'"),
        (lambda: kk.Not(1), TypeError, "argument 'item'"),
        (lambda: kk.Let("x", kk.Let("y", kk.Literal(1))), TypeError, "argument 'expr'"),
        (lambda: kk.If(kk.Var("c"), [kk.Var("x")]), TypeError, "argument 'then'"),
        (lambda: kk.If(kk.Var("c"), "x"), TypeError, "argument 'then'"),
        (lambda: kk.Vector({kk.Var("x")}), TypeError, "argument 'items'"),
        (lambda: kk.Fn(3), TypeError, "argument 'host'"),
        (lambda: kk.Literal({}), TypeError, "cannot become a Kiv value"),
        (lambda: kk.Program([kk.Var("x")]), TypeError, r"statements\[0\]"),
    ],
)
def test_constructors_refuse_bad_arguments(
    build: Callable[[], object], error: type, message: str
) -> None:
    with pytest.raises(error, match=message):
        build()


@pytest.mark.parametrize(
    "name", ["x", "", "é\x00", 0, 2**64 - 1, True, -1, 2**64, 1.5, "\ud800", None]
)
def test_names_are_taken_as_tolm_takes_identifiers(name: object) -> None:
    try:
        Expr.ident(name)  # type: ignore[arg-type]
    except TypeError:
        with pytest.raises(TypeError):
            kk.Var(name)
        return
    # The name kivkit keeps is the same Kiv identifier: tolm finds the variable under it.
    kiv = Kiv()
    kiv.run([Statement.let(name, Expr.literal(1))])  # type: ignore[arg-type]
    assert kiv.get(kk.Var(name).name) == 1
    assert type(kk.Var(name).name) in (int, str)


x, one = kk.Var("x"), kk.Literal(1)
# One node of every kind.
SAMPLES = [
    kk.Literal((1, "a")),
    kk.Var(7),
    kk.BinaryOp(x, "-", one),
    kk.Equals(x, one),
    kk.Not(x),
    kk.GreaterThan(x, one),
    kk.LessThan(x, one),
    kk.Call("f", x),
    kk.Vector([x, one, x]),
    kk.Let("y", x),
    kk.If(x, [kk.Let("y", one), kk.Fn("f")], [kk.Fn(3, "g")]),
    kk.Fn(3, "g"),
]


def test_the_samples_hold_every_kind() -> None:
    assert sorted(node.kind for node in SAMPLES) == sorted(kk.nodes.KINDS)


@pytest.mark.parametrize("node", SAMPLES, ids=lambda node: node.kind)
def test_a_node_is_its_fields(node: kk.Node) -> None:
    fields = [getattr(node, name) for name in type(node).__match_args__]
    rebuilt = type(node)(*fields)
    assert rebuilt == node and hash(rebuilt) == hash(node) and rebuilt is not node
    assert [child for _, child in node.children()] == list(node.child_nodes())
    for path, child in node.children():  # each path leads to its child
        place: Any = node
        for part in path:
            place = getattr(place, part) if isinstance(part, str) else place[part]
        assert place is child


def test_a_kind_must_take_its_fields_as_declared() -> None:
    from kivkit.nodes import Role, field, node_kind

    with pytest.raises(TypeError, match="must take"):

        @node_kind
        class Twice(kk.ExprNode):
            kind = "twice"
            item: kk.ExprNode = field(Role.EXPRESSION)

            def __init__(self, other: kk.ExprNode) -> None:
                """Names its argument other than its field."""

    assert "twice" not in kk.nodes.KINDS


def test_a_constructors_traceback_shows_its_source() -> None:
    with pytest.raises(ValueError) as caught:
        kk.BinaryOp(kk.Var("x"), "%", kk.Literal(1))
    innermost = traceback.extract_tb(caught.value.__traceback__)[-1]
    assert innermost.filename == "<kivkit constructor of BinaryOp>"
    assert innermost.line == "raise ValueError('Expected one of: +, -, *, /')"


x, y = kk.Var("x"), kk.Var("y")


def shared_tree(levels: int) -> kk.ExprNode:
    """A tree of `levels` + 1 distinct nodes over x that unfolds to about 2**levels."""
    tree: kk.ExprNode = kk.BinaryOp(x, "+", kk.Literal(1))
    for _ in range(levels):
        tree = kk.Equals(tree, tree)
    return tree


def test_walk_meets_each_distinct_node_once_parents_first() -> None:
    tree = shared_tree(30)  # 2**31 nodes unfolded
    met = list(kk.walk(tree))
    assert len(met) == len({id(node) for node in met}) == 33
    assert met[0] is tree and met[1] is tree.left  # type: ignore[attr-defined]
    rule = kk.If(kk.GreaterThan(x, kk.Literal(2)), [kk.Let("a", y)], [kk.Let("a", x)])
    assert [node.kind for node in kk.walk(rule)] == [
        "if", "greater_than", "var", "literal", "let", "var", "let",
    ]  # fmt: skip


def test_transform_changes_every_place_once_and_keeps_what_it_does_not_change() -> None:
    tree = shared_tree(30)
    calls: list[kk.Node] = []

    def x_to_y(node: kk.Node) -> kk.Node:
        calls.append(node)
        return y if node == x else node

    changed = kk.transform(tree, x_to_y)
    assert len(calls) == 33  # each distinct node once, not 2**31 times
    assert y in list(kk.walk(changed)) and x not in list(kk.walk(changed))
    assert changed.size == tree.size and len(list(kk.walk(changed))) == 33  # still shared
    untouched = kk.Let("b", kk.Literal(3))
    program = kk.If(x, [kk.Let("a", x), untouched], [])
    again = kk.transform(program, x_to_y)
    assert again == kk.If(y, [kk.Let("a", y), untouched], [])
    assert again.then[1] is untouched
    assert kk.transform(untouched, lambda node: node) is untouched


def test_transform_refuses_a_change_of_the_wrong_kind_or_too_tall_a_tree() -> None:
    with pytest.raises(TypeError, match="must be a kivkit expression"):
        kk.transform(kk.Not(x), lambda node: kk.Let("a", x) if node == x else node)
    tall: kk.ExprNode = x
    for _ in range(999):
        tall = kk.Not(tall)
    # A thousand levels go without recursion; one more level is refused as a constructor would.
    assert kk.transform(tall, lambda node: node) is tall
    with pytest.raises(RecursionError, match="deeper than 1000"):
        kk.transform(tall, lambda node: kk.Not(node) if node == x else node)
