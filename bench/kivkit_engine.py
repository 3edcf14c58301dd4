"""kivkit's engine against its baselines, as ratios measured in one run.

- `evaluate` of the small rule r = x * 2 + y > 10, against CPython's eval of the same expression
  compiled once, against the same work done by hand with tolm (bind, run, get), and against
  lupa's compiled Lua function when lupa is importable;
- whole columns of the rule on one and on two threads, per row, against evaluate per row and
  against numpy evaluating the same expression on the same arrays;
- a 1000-statement straight-line program on one input row, against CPython's exec of the same
  program compiled once.

Each figure is the best of several interleaved samples; the load average is printed beside it,
since the machines are shared.

Run: python3 bench/kivkit_engine.py
"""

from __future__ import annotations

import os
import time
from collections.abc import Callable

# numpy's BLAS threads spin on a core for a while after numpy's own measure, which would take it
# from the engine's second thread; none of the work here uses BLAS.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import kivkit as kk  # noqa: E402
import numpy as np  # noqa: E402

from tolm import Expr, Kiv, Statement  # noqa: E402

SAMPLES = 7


def best_seconds(run: Callable[[], object], repeat: int) -> float:
    best = float("inf")
    for _ in range(SAMPLES):
        start = time.perf_counter()
        for _ in range(repeat):
            run()
        best = min(best, (time.perf_counter() - start) / repeat)
    return best


def load() -> str:
    return f"load {os.getloadavg()[0]:.2f}"


def rule_program() -> kk.Program:
    x, y = kk.Var("x"), kk.Var("y")
    rule = kk.GreaterThan(kk.BinaryOp(kk.BinaryOp(x, "*", kk.Literal(2)), "+", y), kk.Literal(10))
    return kk.Program([kk.Let("r", rule)])


def straight_line(count: int = 1000) -> tuple[kk.Program, str]:
    statements: list[kk.StmtNode] = [kk.Let("v0", kk.Var("seed"))]
    lines = ["v0 = seed"]
    for i in range(1, count):
        previous = kk.Var(f"v{i - 1}")
        statements.append(kk.Let(f"v{i}", kk.BinaryOp(previous, "+", kk.Literal(i % 7))))
        lines.append(f"v{i} = v{i - 1} + {i % 7}")
    return kk.Program(statements), "\n".join(lines)


def main() -> None:
    pairs = [(x, y) for x in range(-4, 8) for y in (-3, 0, 5, 12)]
    compiled = rule_program().compile(outputs=["r"])
    evaluate = compiled.evaluate

    def kivkit_rule() -> None:
        for x, y in pairs:
            evaluate({"x": x, "y": y})

    code = compile("x * 2 + y > 10", "<rule>", "eval")

    def python_rule() -> None:
        for x, y in pairs:
            eval(code, {"x": x, "y": y})

    kiv = Kiv()
    tree = Statement.let(
        "r",
        Expr.greater_than(
            Expr.binary_op(
                Expr.binary_op(Expr.ident("x"), "*", Expr.literal(2)), "+", Expr.ident("y")
            ),
            Expr.literal(10),
        ),
    )
    let, literal, run, get = Statement.let, Expr.literal, kiv.run, kiv.get

    def tolm_rule() -> None:
        for x, y in pairs:
            run([let("x", literal(x)), let("y", literal(y)), tree])
            get("r")

    rows: list[tuple[str, Callable[[], object]]] = [
        ("kivkit evaluate", kivkit_rule),
        ("CPython eval (compiled once)", python_rule),
        ("tolm by hand", tolm_rule),
    ]
    try:
        import lupa  # type: ignore[import-not-found]

        lua = lupa.LuaRuntime()
        lua_rule = lua.eval("function(x, y) return x * 2 + y > 10 end")

        def lupa_rule() -> None:
            for x, y in pairs:
                lua_rule(x, y)

        rows.append(("lupa compiled function", lupa_rule))
    except ImportError:
        print("(lupa is not installed here: its row is left out)")

    print(f"small rule, per evaluation ({len(pairs)} input pairs)")
    times = {name: best_seconds(fn, 200) / len(pairs) for name, fn in rows}
    base = times["kivkit evaluate"]
    for name, seconds in times.items():
        print(f"  {name:32s} {seconds * 1e9:8.0f} ns  {seconds / base:5.2f}x kivkit  {load()}")

    count = 1_000_000
    xs = np.random.default_rng(1).integers(-10, 10, count)
    ys = np.random.default_rng(2).integers(-10, 10, count)
    columns = {"x": xs, "y": ys}
    one = best_seconds(lambda: compiled.evaluate_columns(columns, threads=1), 1) / count
    two = best_seconds(lambda: compiled.evaluate_columns(columns, threads=2), 1) / count
    numpy_time = best_seconds(lambda: xs * 2 + ys > 10, 3) / count
    print(f"columns of {count} rows, per row")
    print(
        f"  {'one thread':32s} {one * 1e9:8.1f} ns  {base / one:6.1f}x faster than evaluate"
        f"  {load()}"
    )
    print(f"  {'two threads':32s} {two * 1e9:8.1f} ns  {one / two:6.2f}x one thread  {load()}")
    print(
        f"  {'numpy, same expression':32s} {numpy_time * 1e9:8.1f} ns  "
        f"{two / numpy_time:6.1f}x (two threads / numpy)  {load()}"
    )
    if "lupa compiled function" in times:
        lupa_time = times["lupa compiled function"]
        print(f"  one thread is {lupa_time / one:.1f}x faster per row than a lupa call")

    program, python_text = straight_line()
    long = program.compile(outputs=["v999"])
    python_code = compile(python_text, "<straight>", "exec")
    kivkit_long = best_seconds(lambda: long.evaluate({"seed": 1}), 200)
    python_long = best_seconds(lambda: exec(python_code, {"seed": 1}), 200)
    print("1000 statements on one row")
    print(f"  {'kivkit evaluate':32s} {kivkit_long * 1e6:8.1f} us  {load()}")
    print(
        f"  {'CPython exec (compiled once)':32s} {python_long * 1e6:8.1f} us  "
        f"{python_long / kivkit_long:5.2f}x kivkit  {load()}"
    )


if __name__ == "__main__":
    main()
