"""Reports what tolm's data costs in memory, beside its budgets: bytes per stored integer
variable and bytes per syntax node. Each figure is measured in a fresh process, as heap in use
after minus before (glibc malloc plus CPython's small-object blocks), divided by the count.

    python3 bench/memory.py
"""

import gc
import json
import os
import subprocess
import sys

from peers import malloc_in_use, pymalloc_in_use

COUNT = 100_000


def heap():
    gc.collect()
    return malloc_in_use() + pymalloc_in_use()


def stored_integer_variables():
    """`v<i> = n + <i>` for COUNT names: each value is made while the program runs, and the
    program is dropped before the second measure, so only the store's entries remain."""
    from tolm import Expr, Kiv, Statement

    kiv = Kiv()
    kiv.run([Statement.let("n", Expr.literal(1)), Statement.let("warm", Expr.literal(0))])
    before = heap()
    program = [
        Statement.let(f"v{i}", Expr.binary_op(Expr.ident("n"), "+", Expr.literal(i)))
        for i in range(COUNT)
    ]
    kiv.run(program)
    del program
    after = heap()
    assert kiv.get(f"v{COUNT - 1}") == COUNT
    return (after - before) / COUNT


def tree_nodes():
    """A balanced tree of 2^17 - 1 nodes that only the core holds: leaves are integer
    literals, each level pairs the one below with `equals` and drops its Python objects, so what
    remains is the nodes and one object."""
    from tolm import Expr

    before = heap()
    level = [Expr.literal(i) for i in range(1 << 16)]  # a power of two: every level pairs up
    nodes = len(level)
    while len(level) > 1:
        level = [Expr.equals(a, b) for a, b in zip(level[::2], level[1::2], strict=True)]
        nodes += len(level)
    after = heap()
    del level
    return (after - before) / nodes


def statements_held_by_python():
    """COUNT `let` statements in a Python list, as a program usually exists before it runs: per
    statement, its node, its expression's node, the Python object and the list's slot."""
    from tolm import Expr, Statement

    one = Expr.literal(1)
    before = heap()
    program = [Statement.let("x", Expr.not_(one)) for _ in range(COUNT)]
    after = heap()
    del program
    return (after - before) / COUNT


MEASURES = {
    "bytes per stored integer variable": (stored_integer_variables, 100),
    "bytes per syntax node (held by the core)": (tree_nodes, 64),
    "bytes per let statement held in a Python list": (statements_held_by_python, None),
}


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--child":
        print(json.dumps(MEASURES[sys.argv[2]][0]()))
        return
    print(f"{'measure':<48} {'bytes':>8} {'budget':>7}")
    for name, (_, budget) in MEASURES.items():
        out = subprocess.run(
            [sys.executable, __file__, "--child", name], capture_output=True, text=True, check=True
        )
        figure = json.loads(out.stdout)
        # To a tenth of a byte: the tree's one Python object adds 0.0002 bytes per node.
        verdict = "" if budget is None else ("ok" if round(figure, 1) <= budget else "OVER")
        shown_budget = "" if budget is None else budget
        print(f"{name:<48} {figure:8.1f} {shown_budget:>7}  {verdict}")
    print(f"load {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
