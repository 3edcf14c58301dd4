"""A Kiv rule evaluated over records on a Dask cluster with worker processes.

The rule is built once, as kivkit nodes, and shipped to the workers as its JSON document with
its host function; each worker process compiles it the first time it needs it and reuses it
for every later partition. Results come back in the records' order and match a local
evaluation. A record the rule cannot take comes back as the EvaluationError it raised, with
the node that failed and the host function's exception as its cause.

    pip install "tolm[dask]"
    python3 examples/kivkit_dask.py
"""

from __future__ import annotations

import logging

import dask.bag
import kivkit as kk
import pandas  # type: ignore[import-untyped,unused-ignore]
from distributed import Client, LocalCluster
from kivkit.on_dask import evaluate_bag, evaluate_frame, from_pandas
from kivkit.shipping import Shipment

# Cost per kilogram by destination. The host function runs on the workers: cloudpickle sends
# functions of a script by value, and those of an installed module by name.
RATES = {"fr": 1.0, "de": 1.25, "nz": 3.5}


def rate(country: str) -> float:
    return RATES[country]


# The rule as Kiv text, and built from nodes: both give the same program.
FEE_TEXT = """\
let fee = 4.5 + weight * rate(country)
if express {
    let fee = fee * 2
}
"""
FEE_RULE = kk.Program(
    [
        kk.Let(
            "fee",
            kk.BinaryOp(
                kk.Literal(4.5),
                "+",
                kk.BinaryOp(kk.Var("weight"), "*", kk.Call("rate", kk.Var("country"))),
            ),
        ),
        kk.If(kk.Var("express"), [kk.Let("fee", kk.BinaryOp(kk.Var("fee"), "*", kk.Literal(2)))]),
    ]
)

assert kk.parse(FEE_TEXT) == FEE_RULE

ORDERS = [
    {"weight": 0.5 + n % 7, "country": ("fr", "de", "nz")[n % 3], "express": n % 4 == 0}
    for n in range(40)
]


def main() -> None:
    shipment = Shipment(FEE_RULE, {"rate": rate}, outputs=["fee"])
    compiled = FEE_RULE.compile({"rate": rate}, outputs=["fee"])
    local = [compiled.evaluate(order)["fee"] for order in ORDERS]
    with (
        LocalCluster(
            n_workers=2,
            threads_per_worker=1,
            processes=True,
            dashboard_address=None,  # pyright: ignore[reportArgumentType] - None: no dashboard
            silence_logs=logging.CRITICAL,
        ) as cluster,
        Client(cluster),
    ):
        fees = evaluate_bag(dask.bag.from_sequence(ORDERS, npartitions=4), shipment).compute()
        assert fees == [{"fee": fee} for fee in local]
        print(f"bag: {len(fees)} fees, the first {fees[:2]}")

        # kivkit's from_pandas keeps Dask from turning columns of Python objects into texts.
        frame = from_pandas(pandas.DataFrame(ORDERS), npartitions=2)
        table = evaluate_frame(frame, shipment).compute()
        assert list(table["fee"]) == local
        print(f"dataframe: {len(table)} rows, fee column total {sum(table['fee']):.2f}")

        unknown = [*ORDERS, {"weight": 1.0, "country": "xx", "express": False}]
        try:
            evaluate_bag(dask.bag.from_sequence(unknown, npartitions=4), shipment).compute()
        except kk.EvaluationError as error:
            print(f"a failing record: {error} (caused by {error.__cause__!r})")
        else:
            raise AssertionError("the unknown country went through")


if __name__ == "__main__":
    main()
