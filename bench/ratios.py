"""Measures tolm against a CPython baseline in the same run and prints each ratio beside its
budget. Ratios, not seconds: the machine is shared and noisy, so the two sides run in turns,
short repeats interleaved, and each takes the best of its repeats."""

import os
import timeit
from array import array

from tolm import Expr, Kiv, Statement

REPEATS = 21


def paired(ours, baseline, setup_globals, number):
    """Best time per run of each statement, their repeats interleaved so that both see the same
    moments of the machine's load."""
    timers = [timeit.Timer(statement, globals=setup_globals) for statement in (ours, baseline)]
    times = [[], []]
    for _ in range(REPEATS):
        for timer, kept in zip(timers, times, strict=True):
            kept.append(timer.timeit(number) / number)
    return min(times[0]), min(times[1])


# Each constructor with small arguments, called through a name bound beforehand, as the
# baseline is: neither side pays an attribute lookup.
CONSTRUCTOR_CALLS = {
    "Expr.literal": "literal(1)",
    "Expr.ident": "ident('x')",
    "Expr.binary_op": "binary_op(one, '+', one)",
    "Expr.equals": "equals(one, one)",
    "Expr.not_": "not_(one)",
    "Expr.greater_than": "greater_than(one, one)",
    "Expr.less_than": "less_than(one, one)",
    "Expr.call": "call('f', one)",
    "Expr.vector": "vector([one])",
    "Statement.let": "let('x', one)",
    "Statement.if_": "if_(true, [], [])",
    "Statement.fn": "fn('f', identity)",
}


def constructor_measure(call):
    def measure():
        g = {
            "literal": Expr.literal,
            "ident": Expr.ident,
            "binary_op": Expr.binary_op,
            "equals": Expr.equals,
            "not_": Expr.not_,
            "greater_than": Expr.greater_than,
            "less_than": Expr.less_than,
            "call": Expr.call,
            "vector": Expr.vector,
            "let": Statement.let,
            "if_": Statement.if_,
            "fn": Statement.fn,
            "one": Expr.literal(1),
            "true": Expr.literal(True),
            "hex": float.fromhex,
            "identity": lambda value: value,
        }
        return paired(call, "hex('1')", g, 50_000)

    return measure


def tree_building():
    def chain(n):
        e = Expr.literal(1)
        for _ in range(n):
            e = Expr.not_(e)
        return e

    g = {"chain": chain}
    ours, half = paired("chain(900)", "chain(450)", g, 100)
    return ours, half * 2


def straight_line_run():
    kiv = Kiv()
    statements = [Statement.let("a", Expr.literal(1))]
    source = ["a = 1"]
    for i in range(200):
        name = f"v{i}"
        statements.append(
            Statement.let(name, Expr.binary_op(Expr.ident("a"), "+", Expr.literal(i)))
        )
        source.append(f"{name} = a + {i}")
    code = compile("\n".join(source), "<bench>", "exec")
    g = {"kiv": kiv, "statements": statements, "code": code}
    return paired("kiv.run(statements)", "exec(code, {})", g, 1_000)


def function_call():
    def identity(v):
        return v

    kiv = Kiv()
    kiv.run([Statement.fn("f", identity)])
    calls = [Statement.let("r", Expr.call("f", Expr.literal(i))) for i in range(100)]
    g = {"kiv": kiv, "calls": calls, "identity": identity}
    direct = "for i in range(100): identity(i)"
    # The direct side also stores its result, as each Kiv statement does.
    return paired("kiv.run(calls)", direct.replace("identity(i)", "r = identity(i)"), g, 1_000)


def vector_read_back():
    values = list(range(10_000))
    kiv = Kiv()
    kiv.run([Statement.let("v", Expr.literal(values))])
    packed = array("q", values)
    g = {"kiv": kiv, "packed": packed}
    return paired("kiv.get('v')", "packed.tolist()", g, 200)


BUDGETS = [
    *(
        (f"{name} vs float.fromhex('1'), both bound", constructor_measure(call), 1.25)
        for name, call in CONSTRUCTOR_CALLS.items()
    ),
    ("tree of 900 vs 2x tree of 450 (linear)", tree_building, 1.25),
    ("run 201 lets vs exec of compiled code", straight_line_run, 2.0),
    ("Kiv call of a function vs direct call", function_call, 3.0),
    ("get of 10k ints vs array('q').tolist()", vector_read_back, 1.5),
]


def main():
    # The machine is shared: the load beside each figure says how much to trust it.
    print(f"{'measure':<48} {'ratio':>7} {'budget':>7}  {'':<4}  load (1 min)")
    for name, measure, budget in BUDGETS:
        ours, baseline = measure()
        ratio = ours / baseline
        verdict = "ok" if ratio <= budget else "OVER"
        load = os.getloadavg()[0]
        print(f"{name:<48} {ratio:7.2f} {budget:7.2f}  {verdict:<4}  {load:.2f}")


if __name__ == "__main__":
    main()
