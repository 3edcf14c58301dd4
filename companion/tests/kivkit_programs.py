"""Random Kiv programs and inputs for property tests, and the host functions they call.

Programs draw from a few names so that variables are often read before they are written,
written on one branch only, or called when they hold no function; literals include the values
that make operators fail (NaN, mixed kinds, the ends of the integer range); expressions reuse
a drawn subtree now and then, so that programs share nodes.
"""

from __future__ import annotations

import math
from collections.abc import Callable
from typing import Any

import kivkit as kk
from hypothesis import strategies as st

NAMES: list[kk.Name] = ["a", "b", "c", 0, 7]


def echo(value: Any) -> Any:
    return value


def shout(value: Any) -> str:
    return f"{value}!".upper()


def check(value: Any) -> Any:
    if isinstance(value, int | float) and not isinstance(value, bool) and value < 0:
        raise ValueError(f"negative: {value}")
    return value


def pair(value: Any) -> list[Any]:
    return [value, value]


HOSTS: dict[str, Callable[[Any], Any]] = {
    "echo": echo,
    "shout": shout,
    "check": check,
    "pair": pair,
}

scalars = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(-3, 3),
    st.sampled_from([2**63 - 1, -(2**63), 0.5, -0.0, math.inf, math.nan]),
    st.floats(-10, 10, allow_nan=False),
    st.text(alphabet="ab\u00e9\x00", max_size=3),
)
# Mostly numbers, so that many runs go through; the rest make operators fail.
numbers = st.one_of(st.integers(-3, 3), st.floats(-5, 5, allow_nan=False))
values = st.one_of(
    numbers,
    numbers,
    numbers,
    scalars,
    st.lists(scalars, max_size=3),
    st.sampled_from([[[]], [[1, "a"], [None]]]),
)


def _expressions() -> st.SearchStrategy[kk.ExprNode]:
    leaves: st.SearchStrategy[kk.ExprNode] = st.one_of(
        st.builds(kk.Literal, values),
        st.builds(kk.Var, st.sampled_from(NAMES)),
    )

    def grow(inner: st.SearchStrategy[kk.ExprNode]) -> st.SearchStrategy[kk.ExprNode]:
        pairs = st.tuples(inner, inner)
        return st.one_of(
            st.builds(kk.BinaryOp, inner, st.sampled_from(["+", "-", "*", "/"]), inner),
            pairs.map(lambda p: kk.Equals(*p)),
            pairs.map(lambda p: kk.GreaterThan(*p)),
            pairs.map(lambda p: kk.LessThan(*p)),
            st.builds(kk.Not, inner),
            st.builds(kk.Call, st.sampled_from([*HOSTS, "a", "nowhere"]), inner),
            st.builds(kk.Vector, st.lists(inner, max_size=3)),
            # The same node twice: shared, as tolm shares it.
            inner.map(lambda e: kk.Vector([e, e])),
            inner.map(lambda e: kk.Equals(e, e)),
        )

    return st.recursive(leaves, grow, max_leaves=8)


expressions = _expressions()
# Arithmetic on numbers, which mostly goes through.
arithmetic = st.recursive(
    st.builds(kk.Literal, numbers) | st.builds(kk.Var, st.sampled_from(NAMES)),
    lambda inner: st.builds(kk.BinaryOp, inner, st.sampled_from(["+", "-", "*"]), inner),
    max_leaves=4,
)
# Mostly comparisons, which give the booleans an If needs.
conditions = st.one_of(
    st.builds(kk.GreaterThan, arithmetic, arithmetic),
    st.builds(kk.LessThan, arithmetic, expressions),
    expressions,
)


def _statements() -> st.SearchStrategy[kk.StmtNode]:
    simple: st.SearchStrategy[kk.StmtNode] = st.one_of(
        st.builds(kk.Let, st.sampled_from(NAMES), arithmetic),
        st.builds(kk.Let, st.sampled_from(NAMES), expressions),
        st.builds(kk.Fn, st.sampled_from(NAMES), st.sampled_from(list(HOSTS))),
    )

    def grow(inner: st.SearchStrategy[kk.StmtNode]) -> st.SearchStrategy[kk.StmtNode]:
        block = st.lists(inner, max_size=3)
        return st.builds(kk.If, conditions, block, block)

    return st.recursive(simple, grow, max_leaves=6)


statements = _statements()
programs = st.lists(statements, min_size=1, max_size=5).map(kk.Program)
inputs = st.fixed_dictionaries({name: st.one_of(numbers, values) for name in NAMES})
