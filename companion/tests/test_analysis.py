"""What the analysis says a program reads, writes, calls and costs (that the bounds hold on real
runs is checked on random programs in test_runs.py)."""

from __future__ import annotations

import kivkit as kk
import pytest

x, y, z = kk.Var("x"), kk.Var("y"), kk.Var("z")
one = kk.Literal(1)


def plus(left: kk.ExprNode, right: kk.ExprNode) -> kk.BinaryOp:
    return kk.BinaryOp(left, "+", right)


# (statements, inputs, unbound, always written, maybe written)
CASES = [
    ([kk.Let("y", plus(x, one))], {"x"}, set(), {"y"}, {"y"}),
    # Reading a name before writing it makes it an input, even the name being written.
    ([kk.Let("x", plus(x, one))], {"x"}, set(), {"x"}, {"x"}),
    # Written on every path before being read: no input.
    ([kk.Let("x", one), kk.Let("y", plus(x, x))], set(), set(), {"x", "y"}, {"x", "y"}),
    # Written on one branch only: a later read still needs it from outside.
    (
        [kk.If(z, [kk.Let("x", one)], []), kk.Let("y", x)],
        {"z", "x"},
        set(),
        {"y"},
        {"x", "y"},
    ),
    # Written on both branches: surely written.
    (
        [kk.If(z, [kk.Let("x", one)], [kk.Let("x", y)]), kk.Let("w", x)],
        {"z", "y"},
        set(),
        {"x", "w"},
        {"x", "w"},
    ),
    # Calls: bound first by Fn, or needed from outside.
    (
        [kk.Fn("f"), kk.Let("a", kk.Call("f", x)), kk.Let("b", kk.Call("g", one))],
        {"x"},
        {"g"},
        {"f", "a", "b"},
        {"f", "a", "b"},
    ),
    # The argument is evaluated before the name is looked up; both are reads.
    ([kk.Let("a", kk.Call("a", kk.Var("a")))], {"a"}, {"a"}, {"a"}, {"a"}),
    ([kk.Let(3, kk.Var(4))], {4}, set(), {3}, {3}),
]


@pytest.mark.parametrize(("statements", "inputs", "unbound", "always", "maybe"), CASES)
def test_names_read_before_written_and_written_on_every_or_some_path(
    statements: list[kk.StmtNode],
    inputs: set[kk.Name],
    unbound: set[kk.Name],
    always: set[kk.Name],
    maybe: set[kk.Name],
) -> None:
    analysis = kk.Program(statements).analysis()
    assert (analysis.inputs, analysis.unbound) == (inputs, unbound)
    assert (analysis.always_written, analysis.maybe_written) == (always, maybe)
    assert set(analysis.written_order) == maybe


def test_calls_hosts_and_order_of_writes() -> None:
    program = kk.Program(
        [
            kk.Let("b", kk.Call("g", one)),
            kk.If(x, [kk.Fn("f", "host_f"), kk.Let("a", kk.Call("f", one))], [kk.Let("b", one)]),
        ]
    )
    analysis = program.analysis()
    assert analysis.calls == {"f", "g"} and analysis.hosts == {"host_f"}
    assert analysis.written_order == ("b", "f", "a")


def test_steps_and_host_calls_take_the_dearer_branch() -> None:
    call = kk.Call("f", one)  # 2 nodes, 1 host call
    program = kk.Program(
        [
            kk.Let("a", call),  # 1 + 2 steps
            kk.If(x, [kk.Let("b", kk.Vector([call, call]))], [kk.Let("c", one)]),  # 1 + 1 + 6
        ]
    )
    analysis = program.analysis()
    assert (analysis.max_steps, analysis.max_host_calls) == (11, 3)


def test_shared_subtrees_count_every_time_they_run() -> None:
    statement: kk.StmtNode = kk.Let("v", kk.Call("f", one))
    for _ in range(29):
        statement = kk.If(kk.Var("c"), [statement, statement], [])
    # A level takes 2 steps (the If, its condition) and twice the level below; the Let takes 3.
    # So s(n) + 2 = 2 * (s(n - 1) + 2), with s(0) + 2 = 5.
    analysis = kk.Program([statement]).analysis()
    assert analysis.max_steps == 5 * 2**29 - 2 and analysis.max_host_calls == 2**29


@pytest.mark.parametrize(
    ("statements", "sizes", "host", "bound"),
    [
        ([kk.Let("s", plus(x, x))], {"x": 10}, None, 19),  # "x" + "x": 9 + 9 bytes
        ([kk.Let("v", kk.Vector([x, kk.Literal("ab")]))], {"x": 4}, None, 8),
        ([kk.Let("x", plus(x, x))] * 3, {"x": 2}, None, 9),  # doubled three times
        ([kk.Let("b", kk.Equals(x, x))], {"x": 1000}, None, 1000),  # x itself is a value
        ([kk.Let("r", kk.Call("f", x))], {"x": 1}, 50, 50),
        ([kk.Let("r", kk.Call("f", x))], {"x": 1}, None, None),  # grows with host results
    ],
)
def test_value_size_bounds(
    statements: list[kk.StmtNode], sizes: dict[kk.Name, int], host: int | None, bound: int | None
) -> None:
    assert kk.Program(statements).analysis().value_size_bound(sizes, host) == bound


def test_a_value_size_bound_needs_every_input_size() -> None:
    with pytest.raises(KeyError, match="'x'"):
        kk.Program([kk.Let("s", x)]).analysis().value_size_bound({})


def nested_ifs(levels: int, then_copies: int, otherwise_copies: int) -> kk.Program:
    """`levels` Ifs, each branch running the If below it so many times over: a few dozen
    distinct nodes, and paths that run the Let at the bottom max(copies) ** levels times."""
    # Each run of the Let grows x by a host result and one.
    statement: kk.StmtNode = kk.Let("x", kk.Vector([x, kk.Call("f", x)]))
    for _ in range(levels):
        statement = kk.If(kk.Var("c"), [statement] * then_copies, [statement] * otherwise_copies)
    return kk.Program([statement])


# As many levels as each shape takes before it unfolds past 2**32 nodes.
@pytest.mark.parametrize(
    ("levels", "then_copies", "otherwise_copies"),
    [(29, 1, 1), (14, 2, 2), (29, 2, 0), (14, 1, 3)],
)
def test_shared_branches_are_bounded_by_their_distinct_nodes(
    levels: int, then_copies: int, otherwise_copies: int, monkeypatch: pytest.MonkeyPatch
) -> None:
    program = nested_ifs(levels, then_copies, otherwise_copies)
    # A budget that grows with the distinct nodes, not with the paths through them: walking
    # the branches as they unfold would run out of it and answer None.
    monkeypatch.setattr(kk.analysis, "SIZE_BUDGET", 100 * len(program.nodes()))
    runs = max(then_copies, otherwise_copies) ** levels
    sizes = {"x": 3, "c": 1}
    assert program.analysis().value_size_bound(sizes, host_result_size=5) == 3 + runs * (5 + 1)
    # The Let takes 5 steps; each If, 2 and its dearer branch.
    steps = 5
    for _ in range(levels):
        steps = 2 + max(then_copies, otherwise_copies) * steps
    assert (program.analysis().max_steps, program.analysis().max_host_calls) == (steps, runs)
