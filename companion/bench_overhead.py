"""What kivkit adds on top of tolm, as ratios to the same work written by hand with tolm.

1. Evaluating a small rule: `Compiled.evaluate(row)` against a fresh `Kiv()`, one Let per
   input, the rule's statements (built once) and a `get` per output, all by hand. Printed as
   the difference in microseconds per evaluation and as a ratio.
2. Compiling a 1000-statement program: `Program.compile()` against building the same tolm
   statements with the constructors. Each round compiles a program that was never compiled
   before (compiling caches tolm's objects on the nodes), once loaded from JSON and once built
   with kivkit's node classes; building the nodes or loading them is not timed, and is shown on
   its own line.

Rounds interleave the two sides of each comparison, and each figure is the median of its
rounds, so that a burst of load on the machine hits both sides alike. The machine's load
average is printed beside every figure.

    python3 companion/bench_overhead.py [--rounds N]
"""

from __future__ import annotations

import argparse
import gc
import os
import statistics
import sys
import time
from collections.abc import Callable
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import kivkit as kk  # noqa: E402 - after the path to the companion is set

from tolm import Expr, Kiv, Statement  # noqa: E402

literal, ident, binary_op, let = Expr.literal, Expr.ident, Expr.binary_op, Statement.let
STATEMENTS = 1000


def load() -> str:
    one, five, _ = os.getloadavg()
    return f"load {one:.2f} (5 min {five:.2f})"


def timed(work: Callable[[], object], repeat: int = 1) -> float:
    start = time.perf_counter()
    for _ in range(repeat):
        work()
    return (time.perf_counter() - start) / repeat


def evaluate_overhead(rounds: int) -> None:
    rule = kk.Program(
        [
            kk.Let("adult", kk.GreaterThan(kk.Var("age"), kk.Literal(17))),
            kk.Let("local", kk.Equals(kk.Var("country"), kk.Literal("uk"))),
            kk.Let(
                "ok",
                kk.Equals(kk.Vector([kk.Var("adult"), kk.Var("local")]), kk.Literal([True, True])),
            ),
        ]
    )
    compiled = rule.compile()
    statements = [
        let("adult", Expr.greater_than(ident("age"), literal(17))),
        let("local", Expr.equals(ident("country"), literal("uk"))),
        let(
            "ok", Expr.equals(Expr.vector([ident("adult"), ident("local")]), literal([True, True]))
        ),
    ]
    row = {"age": 36, "country": "uk"}

    def by_hand() -> dict[str, object]:
        kiv = Kiv()
        kiv.run([let("age", literal(row["age"])), let("country", literal(row["country"]))])
        kiv.run(statements)
        return {"adult": kiv.get("adult"), "local": kiv.get("local"), "ok": kiv.get("ok")}

    evaluate = compiled.evaluate
    assert by_hand() == evaluate(row)
    batch = 2000
    hand, kit = [], []
    for _ in range(rounds):
        hand.append(timed(by_hand, batch))
        kit.append(timed(lambda: evaluate(row), batch))
    h, k = statistics.median(hand), statistics.median(kit)
    print(
        f"evaluate, small rule:  by hand {h * 1e6:.2f} us  evaluate {k * 1e6:.2f} us  "
        f"overhead {(k - h) * 1e6:+.2f} us  ratio {k / h:.2f}   {load()}"
    )


def compile_overhead(rounds: int) -> None:
    names = [f"x{i}" for i in range(STATEMENTS + 1)]

    def by_hand() -> list[Statement]:
        return [
            let(names[i + 1], binary_op(ident(names[i]), "+", literal(i)))
            for i in range(STATEMENTS)
        ]

    def kivkit_program() -> kk.Program:
        return kk.Program(
            [
                kk.Let(names[i + 1], kk.BinaryOp(kk.Var(names[i]), "+", kk.Literal(i)))
                for i in range(STATEMENTS)
            ]
        )

    text = kivkit_program().to_json()
    hand, loaded, built, loading, building = [], [], [], [], []
    gc.disable()  # a collection landing in one side's round says nothing about either side
    try:
        for _ in range(rounds):
            hand.append(timed(by_hand))
            start = time.perf_counter()
            program = kk.Program.from_json(text)
            loading.append(time.perf_counter() - start)
            loaded.append(timed(program.compile))
            start = time.perf_counter()
            program = kivkit_program()
            building.append(time.perf_counter() - start)
            built.append(timed(program.compile))
            gc.collect()
    finally:
        gc.enable()
    h = statistics.median(hand)
    for label, samples in (("loaded from JSON", loaded), ("built from nodes", built)):
        c = statistics.median(samples)
        print(
            f"compile, {STATEMENTS} statements, {label}:  by hand {h * 1e3:.2f} ms  "
            f"compile {c * 1e3:.2f} ms  ratio {c / h:.2f}   {load()}"
        )
    print(
        f"  not timed above: Program.from_json {statistics.median(loading) * 1e3:.2f} ms, "
        f"building the kivkit nodes {statistics.median(building) * 1e3:.2f} ms   {load()}"
    )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=31)
    rounds = parser.parse_args().rounds
    print(f"python {sys.version.split()[0]}, {os.cpu_count()} cores   {load()}")
    evaluate_overhead(rounds)
    compile_overhead(rounds)


if __name__ == "__main__":
    main()
