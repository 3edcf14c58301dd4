"""Rules over tables: kivkit's column engine against polars (eager and lazy), DuckDB and numpy
on the same Arrow data, in one run, per row (lower is better) and as ratios. Each figure is the
best of a few rounds; the machine's load is printed beside them.

    python3 bench/tables.py [--rows 10000000] [--threads 8]

The polars and DuckDB figures need polars and duckdb installed (the test extra has both); the
one-thread polars figures run in a process of their own, since polars fixes its threads when it
is imported.
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import time
from collections.abc import Callable
from typing import Any

import numpy as np
import pyarrow as pa

FEE = """\
let base = 4.5 + weight * rate(country)
if country == "fr" {
    let fee = base * 0.9
} else {
    if weight > 5 {
        let fee = base + 2
    } else {
        let fee = base
    }
}
if express {
    let fee = fee * 2
}
"""
RATES = {"fr": 1.0, "de": 1.25, "es": 1.5, "it": 1.75}
ARITHMETIC = "let score = (a * 3.0 + b * 2.0 - c) / 4.0 > d"
CHOICE = "if express {\n    let y = a * 2\n} else {\n    let y = a\n}"
VECTOR = "let v = [a, a + 1.0]"


def best(run: Callable[[], Any], rows: int, rounds: int = 5) -> float:
    """Nanoseconds a row, the best of `rounds`."""
    fastest = float("inf")
    for _ in range(rounds):
        started = time.perf_counter()
        run()
        fastest = min(fastest, time.perf_counter() - started)
    return fastest / rows * 1e9


def data(rows: int) -> pa.Table:
    rng = np.random.default_rng(3)
    return pa.table(
        {
            "country": pa.array(rng.choice(list(RATES), rows)),
            "weight": rng.random(rows) * 10,
            "express": rng.random(rows) > 0.8,
            "a": rng.random(rows),
            "b": rng.random(rows),
            "c": rng.random(rows),
            "d": rng.random(rows),
        }
    )


def polars_fee(pl: Any) -> Any:
    base = 4.5 + pl.col("weight") * pl.col("country").replace_strict(RATES)
    fee = (
        pl.when(pl.col("country") == "fr")
        .then(base * 0.9)
        .when(pl.col("weight") > 5)
        .then(base + 2)
        .otherwise(base)
    )
    return pl.when(pl.col("express")).then(fee * 2).otherwise(fee).alias("fee")


def polars_figures(rows: int) -> dict[str, float]:
    import polars as pl

    frame = pl.from_arrow(data(rows))
    assert isinstance(frame, pl.DataFrame)
    small = frame.head(rows // 10)
    arithmetic = ((pl.col("a") * 3.0 + pl.col("b") * 2.0 - pl.col("c")) / 4.0 > pl.col("d")).alias(
        "score"
    )
    return {
        "fee, polars eager": best(lambda: frame.select(polars_fee(pl)), rows),
        "fee, polars lazy": best(lambda: frame.lazy().select(polars_fee(pl)).collect(), rows),
        "country == fr, polars lazy": best(
            lambda: small.lazy().select(pl.col("country") == "fr").collect(), rows // 10
        ),
        "arithmetic, polars lazy": best(lambda: frame.lazy().select(arithmetic).collect(), rows),
    }


def one_thread_polars(rows: int) -> dict[str, float]:
    done = subprocess.run(
        [sys.executable, __file__, "--polars-only", "--rows", str(rows)],
        env={**os.environ, "POLARS_MAX_THREADS": "1"},
        capture_output=True,
        text=True,
        check=True,
    )
    figures = {}
    for line in done.stdout.splitlines():
        name, value = line.rsplit(" ", 1)
        figures[name + " (1 thread)"] = float(value)
    return figures


def main() -> None:
    options = argparse.ArgumentParser()
    options.add_argument("--rows", type=int, default=10_000_000)
    options.add_argument("--threads", type=int, default=min(8, len(os.sched_getaffinity(0))))
    options.add_argument("--polars-only", action="store_true")
    args = options.parse_args()
    rows = args.rows
    if args.polars_only:
        for name, value in polars_figures(rows).items():
            print(name, value)
        return
    os.environ.setdefault("POLARS_MAX_THREADS", str(args.threads))
    import duckdb
    import kivkit as kk
    import pandas as pd

    table = data(rows)
    small = table.slice(0, rows // 10)
    fee = kk.parse(FEE).compile({"rate": kk.lookup(RATES)}, outputs=["fee"])
    equals = kk.parse('let fr = country == "fr"').compile()
    arithmetic = kk.parse(ARITHMETIC).compile()
    numbers = {name: table.column(name).to_numpy() for name in "abcd"}
    figures: dict[str, float] = {}
    for threads in (1, args.threads):
        figures[f"fee, kivkit ({threads} threads)"] = best(
            lambda threads=threads: fee.evaluate_columns(table, threads=threads), rows
        )
        figures[f"country == fr, kivkit ({threads} threads)"] = best(
            lambda threads=threads: equals.evaluate_columns(small, threads=threads), rows // 10
        )
    choice = kk.parse(CHOICE).compile()
    vector = kk.parse(VECTOR).compile()
    flags = table.column("express").to_numpy()
    figures["if/else on a bool column, kivkit (1 thread)"] = best(
        lambda: choice.evaluate_columns({"express": flags, "a": numbers["a"]}, threads=1), rows
    )
    figures["if/else on a bool column, numpy.where"] = best(
        lambda: np.where(flags, numbers["a"] * 2, numbers["a"]), rows
    )
    tenth = {"a": numbers["a"][: rows // 10]}
    figures["vector of two, kivkit rows (1 thread)"] = best(
        lambda: vector.evaluate_columns(tenth, threads=1), rows // 10, rounds=2
    )
    figures["arithmetic, kivkit numpy"] = best(
        lambda: arithmetic.evaluate_columns(numbers, threads=args.threads), rows
    )
    for label, columns in (
        ("Arrow", {name: table.column(name) for name in "abcd"}),
        ("pandas", pd.DataFrame(numbers)),
        ("polars", __import__("polars").DataFrame(numbers)),
    ):
        figures[f"arithmetic, kivkit {label}"] = best(
            lambda columns=columns: arithmetic.evaluate_columns(columns, threads=args.threads),
            rows,
        )
    figures.update(polars_figures(rows))
    figures.update(one_thread_polars(rows))
    connection = duckdb.connect()
    connection.execute(f"SET threads = {args.threads}")
    connection.register("orders", table)
    rates = " ".join(f"WHEN '{k}' THEN {v}" for k, v in RATES.items())
    base = f"(4.5 + weight * CASE country {rates} END)"
    query = (
        f"SELECT CASE WHEN express THEN 2 * f ELSE f END FROM (SELECT CASE WHEN country = 'fr' "
        f"THEN {base} * 0.9 WHEN weight > 5 THEN {base} + 2 ELSE {base} END AS f, express "
        "FROM orders)"
    )
    figures["fee, DuckDB"] = best(lambda: connection.sql(query).to_arrow_table(), rows)
    load = os.getloadavg()[0]
    print(
        f"{rows:,} rows ({rows // 10:,} for country == fr), {args.threads} threads, load {load:.1f}"
    )
    for name, value in figures.items():
        print(f"  {name:<42} {value:7.2f} ns/row")
    t = args.threads
    ratios = {
        "fee: kivkit / polars lazy": figures[f"fee, kivkit ({t} threads)"]
        / figures["fee, polars lazy"],
        "fee: kivkit / DuckDB": figures[f"fee, kivkit ({t} threads)"] / figures["fee, DuckDB"],
        "fee, one thread: kivkit / polars eager": figures["fee, kivkit (1 threads)"]
        / figures["fee, polars eager (1 thread)"],
        "country == fr: kivkit / polars lazy": figures[f"country == fr, kivkit ({t} threads)"]
        / figures["country == fr, polars lazy"],
        "country == fr: one thread / all": figures["country == fr, kivkit (1 threads)"]
        / figures[f"country == fr, kivkit ({t} threads)"],
        "if/else, one thread: kivkit / numpy.where": figures[
            "if/else on a bool column, kivkit (1 thread)"
        ]
        / figures["if/else on a bool column, numpy.where"],
        "arithmetic: kivkit / polars lazy": figures["arithmetic, kivkit numpy"]
        / figures["arithmetic, polars lazy"],
    }
    for label in ("Arrow", "pandas", "polars"):
        ratios[f"arithmetic: {label} columns / numpy"] = (
            figures[f"arithmetic, kivkit {label}"] / figures["arithmetic, kivkit numpy"]
        )
    for name, value in ratios.items():
        print(f"  {name:<42} {value:7.2f}")


if __name__ == "__main__":
    main()
