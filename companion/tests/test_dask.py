"""The Dask recipe on a LocalCluster with two worker processes: results as a local evaluation
gives them, one compile per worker, and a failing record back as its error, not a hang."""

from __future__ import annotations

import logging
import math
import subprocess
import sys
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import dask.bag
import dask.dataframe
import kivkit as kk
import pandas
import pytest
from distributed import Client, LocalCluster
from kivkit import shipping
from kivkit.on_dask import ERROR_COLUMN, evaluate_bag, evaluate_frame, from_pandas

# Seconds to wait for a result: far beyond what the work takes, so that a hang fails the test
# instead of stalling the suite.
PATIENCE = 120

# Host functions from the standard library pickle by name: the workers import them.
FUNCTIONS = {"sqrt": math.sqrt}
PROGRAM = kk.Program(
    [
        kk.Let("root", kk.Call("sqrt", kk.Var("x"))),
        kk.Let("label", kk.BinaryOp(kk.Var("name"), "+", kk.Literal("!"))),
        kk.If(
            kk.GreaterThan(kk.Var("root"), kk.Literal(2)),
            [kk.Let("big", kk.Literal(True))],
            [kk.Let("big", kk.Literal(False))],
        ),
    ]
)
RECORDS = [{"x": float(n), "name": f"r{n}"} for n in range(60)]
BAD = {"x": -1.0, "name": "bad"}


@pytest.fixture(scope="module")
def client() -> Iterator[Client]:
    with (
        LocalCluster(
            n_workers=2,
            threads_per_worker=1,
            processes=True,
            dashboard_address=None,  # pyright: ignore[reportArgumentType]
            silence_logs=logging.CRITICAL,
        ) as cluster,
        Client(cluster) as client,
    ):
        yield client


def local(records: list[dict[str, Any]]) -> list[Any]:
    return PROGRAM.compile(FUNCTIONS).evaluate_many(records, errors="return")


def test_a_bag_gives_the_local_results_and_each_worker_compiles_once(client: Client) -> None:
    shipment = shipping.Shipment(PROGRAM, FUNCTIONS)
    partitions = 6
    bag = evaluate_bag(dask.bag.from_sequence(RECORDS, npartitions=partitions), shipment)
    assert client.compute(bag).result(timeout=PATIENCE) == local(RECORDS)
    compiled = client.run(shipping.compilations, shipment)
    assert len(compiled) == 2 and set(compiled.values()) <= {0, 1}
    assert 0 < sum(compiled.values()) < partitions


def test_a_dataframe_gives_the_local_results_row_by_row(client: Client) -> None:
    shipment = shipping.Shipment(PROGRAM, FUNCTIONS, outputs=["root", "big"])
    records = [*RECORDS, BAD]
    frame = dask.dataframe.from_pandas(pandas.DataFrame(records), npartitions=3)
    table = client.compute(evaluate_frame(frame, shipment, errors="return")).result(
        timeout=PATIENCE
    )
    expected = local(records)
    assert list(table.index) == list(range(len(records)))
    assert list(table["root"][:-1]) == [row["root"] for row in expected[:-1]]
    assert list(table["big"][:-1]) == [row["big"] for row in expected[:-1]]
    failed = table[ERROR_COLUMN].iloc[-1]
    assert isinstance(failed, kk.EvaluationError) and table["root"].iloc[-1] is None
    assert table[ERROR_COLUMN][:-1].isna().all()


def test_a_mixed_column_reaches_the_program_as_it_is(client: Client) -> None:
    # Dask would turn a column of numbers and texts into texts: every row would then fail.
    doubled = kk.Program([kk.Let("d", kk.BinaryOp(kk.Var("v"), "+", kk.Var("v")))])
    shipment = shipping.Shipment(doubled, {})
    values = [1, "ab", 2.5, None, 4]
    frame = from_pandas(pandas.DataFrame({"v": values}), npartitions=2)
    table = client.compute(evaluate_frame(frame, shipment, errors="return")).result(
        timeout=PATIENCE
    )
    assert list(table["d"]) == [2, "abab", 5.0, None, 8]
    assert [type(error) for error in table[ERROR_COLUMN]] == [
        type(None),
        type(None),
        type(None),
        kk.EvaluationError,
        type(None),
    ]


def test_a_failing_record_comes_back_as_its_evaluation_error(client: Client) -> None:
    shipment = shipping.Shipment(PROGRAM, FUNCTIONS)
    records = [*RECORDS, BAD]
    bag = dask.bag.from_sequence(records, npartitions=3)
    with pytest.raises(kk.EvaluationError) as caught:
        client.compute(evaluate_bag(bag, shipment)).result(timeout=PATIENCE)
    error = caught.value
    assert error.message == "host function 'sqrt' raised ValueError: math domain error"
    # The row counts within the record's partition: the bad record ends the last one.
    sizes = client.compute(bag.map_partitions(lambda part: [len(part)])).result(timeout=PATIENCE)
    assert error.path == ("statements", 0, "expr") and error.row == sizes[-1] - 1
    assert isinstance(error.__cause__, ValueError)
    returned = client.compute(evaluate_bag(bag, shipment, errors="return")).result(timeout=PATIENCE)
    assert returned[:-1] == local(RECORDS)
    assert isinstance(returned[-1], kk.EvaluationError) and returned[-1].message == error.message


def test_the_example_runs() -> None:
    example = Path(__file__).resolve().parents[2] / "examples" / "kivkit_dask.py"
    done = subprocess.run(
        [sys.executable, str(example)], capture_output=True, text=True, timeout=PATIENCE * 2
    )
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0].startswith("bag: 40 fees") and lines[1].startswith("dataframe: 40 rows")
    assert "a failing record: host function 'rate' raised KeyError: 'xx'" in lines[2]


def test_a_partition_means_missing_values_as_every_table_does(client: Client) -> None:
    # NaN in a pandas float column and pandas' NA are null, as in evaluate_columns on the frame.
    passed = kk.Program([kk.Let("y", kk.Var("x"))])
    shipment = shipping.Shipment(passed, {})
    given = pandas.DataFrame({"x": [1.5, math.nan, 2.5]})
    frame = from_pandas(given, npartitions=2)
    table = client.compute(evaluate_frame(frame, shipment)).result(timeout=PATIENCE)
    assert list(table["y"]) == [1.5, None, 2.5]
    local = passed.compile().evaluate_columns(given)
    assert [local["y"][i] for i in range(3)] == list(table["y"])
