"""What loading a program costs, as ratios to building the same program by hand.

1. Loading a 1000-statement program: `Program.from_json(text)` against building the same
   program with kivkit's node classes and `Program(...)`, for two shapes of program: a chain of
   arithmetic statements, and rules mixing every kind of node (with Ifs, calls, vectors and
   shared subtrees).
2. Building nodes: 100,000 `BinaryOp(Var, "+", Literal)` nodes with kivkit's classes against
   the same number of instances of a plain class with slots and a constructor storing its
   arguments, which is what any Python node costs at the least.

Rounds interleave the two sides of each comparison, and each figure is the median of its
rounds, so that a burst of load on the machine hits both sides alike. The machine's load
average is printed beside every figure.

    python3 bench/kivkit_loading.py [--rounds N]
"""

from __future__ import annotations

import argparse
import gc
import os
import statistics
import sys
import time
from collections.abc import Callable

import kivkit as kk  # the installed package: its engine is built with it

STATEMENTS = 1000
NODES = 100_000


def load() -> str:
    one, five, _ = os.getloadavg()
    return f"load {one:.2f} (5 min {five:.2f})"


def timed(work: Callable[[], object]) -> float:
    start = time.perf_counter()
    work()
    return time.perf_counter() - start


def chain() -> kk.Program:
    names = [f"x{i}" for i in range(STATEMENTS + 1)]
    return kk.Program(
        [
            kk.Let(names[i + 1], kk.BinaryOp(kk.Var(names[i]), "+", kk.Literal(i)))
            for i in range(STATEMENTS)
        ]
    )


def rules() -> kk.Program:
    statements: list[kk.StmtNode] = [kk.Fn("rate")]
    for i in range(STATEMENTS - 1):
        total = kk.BinaryOp(kk.Var(f"price{i}"), "*", kk.Call("rate", kk.Var("country")))
        statements.append(
            kk.If(
                kk.GreaterThan(total, kk.Literal(100 + i)),
                [kk.Let(f"fee{i}", kk.Vector([total, kk.Literal("express")]))],
                [kk.Let(f"fee{i}", kk.Not(kk.Equals(total, kk.Literal(float(i)))))],
            )
        )
    return kk.Program(statements)


def loading(shape: Callable[[], kk.Program], rounds: int) -> None:
    text = shape().to_json()
    assert kk.Program.from_json(text) == shape()
    entries = text.count('"kind"')
    by_hand, loaded = [], []
    gc.disable()  # a collection landing in one side's round says nothing about either side
    try:
        for _ in range(rounds):
            by_hand.append(timed(shape))
            loaded.append(timed(lambda: kk.Program.from_json(text)))
            gc.collect()
    finally:
        gc.enable()
    h, k = statistics.median(by_hand), statistics.median(loaded)
    print(
        f"load {shape.__name__}, {STATEMENTS} statements ({entries} nodes):  "
        f"by hand {h * 1e3:.2f} ms  from_json {k * 1e3:.2f} ms  "
        f"({k / entries * 1e6:.2f} us a node)  ratio {k / h:.2f}   {load()}"
    )


class Plain:
    __slots__ = ("left", "op", "right")

    def __init__(self, left: object, op: str, right: object) -> None:
        self.left = left
        self.op = op
        self.right = right


def building(rounds: int) -> None:
    left, right = kk.Var("x"), kk.Literal(1)

    def plain() -> None:
        for _ in range(NODES):
            Plain(left, "+", right)

    def nodes() -> None:
        for _ in range(NODES):
            kk.BinaryOp(left, "+", right)

    baseline, kivkit = [], []
    gc.disable()
    try:
        for _ in range(rounds):
            baseline.append(timed(plain))
            kivkit.append(timed(nodes))
            gc.collect()
    finally:
        gc.enable()
    b, k = statistics.median(baseline), statistics.median(kivkit)
    print(
        f"build {NODES} BinaryOp nodes:  plain class {b * 1e3:.2f} ms  kivkit {k * 1e3:.2f} ms  "
        f"({k / NODES * 1e6:.2f} us a node)  ratio {k / b:.2f}   {load()}"
    )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=21)
    rounds = parser.parse_args().rounds
    print(f"python {sys.version.split()[0]}, {os.cpu_count()} cores   {load()}")
    loading(chain, rounds)
    loading(rules, rounds)
    building(rounds)


if __name__ == "__main__":
    main()
