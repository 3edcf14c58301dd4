"""`kivkit eval` of a CSV file to Parquet against the same done by hand (pyarrow's reader, then
`evaluate_columns`, then pyarrow's writer), each in a process of its own: the time, the ratio,
and the peak memory, for files of several sizes. The command reads in batches, so its peak
memory should not grow with the file; done by hand, the whole table is in memory.

    python3 bench/eval_files.py [--rows 1000000 10000000]
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

# The rule, and the rates it looks up, of bench/tables.py.
from tables import FEE as RULE
from tables import RATES as RATE_TABLE

RATES = f"""\
import kivkit
FUNCTIONS = {{"rate": kivkit.lookup({RATE_TABLE!r})}}
"""

BY_HAND = """\
import sys
import pyarrow.csv, pyarrow.parquet, kivkit, rates
compiled = kivkit.parse(open("fee.kiv").read()).compile(rates.FUNCTIONS, outputs=["fee"])
table = pyarrow.csv.read_csv(sys.argv[1])
result = compiled.evaluate_columns(table)
pyarrow.parquet.write_table(result.to_arrow(inputs=True), sys.argv[2])
"""


def write_csv(path: Path, rows: int) -> None:
    rng = np.random.default_rng(7)
    with path.open("w") as out:
        out.write("weight,country,express,id\n")
        for start in range(0, rows, 1_000_000):
            n = min(1_000_000, rows - start)
            weight = np.round(rng.random(n) * 10, 2).astype(str)
            country = rng.choice(["fr", "de", "es", "it"], n)
            express = np.where(rng.random(n) > 0.8, "True", "False")
            ids = np.arange(start, start + n).astype(str)
            rows_text = zip(weight, country, express, ids, strict=True)
            out.write("\n".join(",".join(r) for r in rows_text) + "\n")


def timed(command: list[str], cwd: Path) -> tuple[float, float]:
    """Seconds and peak resident megabytes of a command run to its end."""
    script = (
        "import resource, subprocess, sys, time\n"
        "s = time.perf_counter()\n"
        "subprocess.run(sys.argv[1:], check=True, stdout=subprocess.DEVNULL,"
        " stderr=subprocess.DEVNULL)\n"
        "t = time.perf_counter() - s\n"
        "print(t, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024)\n"
    )
    done = subprocess.run(
        [sys.executable, "-c", script, *command],
        cwd=cwd,
        capture_output=True,
        text=True,
        check=True,
    )
    seconds, megabytes = done.stdout.split()
    return float(seconds), float(megabytes)


def main() -> None:
    options = argparse.ArgumentParser()
    options.add_argument("--rows", type=int, nargs="+", default=[1_000_000, 10_000_000])
    options.add_argument("--rounds", type=int, default=3)
    args = options.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        work = Path(folder)
        (work / "fee.kiv").write_text(RULE)
        (work / "rates.py").write_text(RATES)
        (work / "by_hand.py").write_text(BY_HAND)
        command = [sys.executable, "-m", "kivkit", "eval", "fee.kiv", "data.csv"]
        for rows in args.rows:
            write_csv(work / "data.csv", rows)
            best: dict[str, tuple[float, float]] = {}
            for _ in range(args.rounds):
                for name, run in (
                    ("kivkit eval", [*command, "--functions", "rates", "-o", "out.parquet"]),
                    ("by hand", [sys.executable, "by_hand.py", "data.csv", "hand.parquet"]),
                ):
                    seconds, megabytes = timed(run, work)
                    if name not in best or seconds < best[name][0]:
                        best[name] = (seconds, megabytes)
            load = os.getloadavg()[0]
            size = (work / "data.csv").stat().st_size / 1e6
            (eval_s, eval_mb), (hand_s, hand_mb) = best["kivkit eval"], best["by hand"]
            print(
                f"{rows:>11,} rows ({size:.0f} MB CSV), load {load:.1f}: kivkit eval "
                f"{eval_s:.2f} s, {eval_mb:.0f} MB peak; by hand {hand_s:.2f} s, "
                f"{hand_mb:.0f} MB peak; eval / by hand {eval_s / hand_s:.2f}"
            )


if __name__ == "__main__":
    main()
