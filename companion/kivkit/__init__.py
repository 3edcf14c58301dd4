"""kivkit: Kiv programs as data, over tolm.

Write programs as text (`kivkit.parse`) or build them from plain, immutable nodes; store and
load them as versioned JSON; analyse what they read, write, call and cost before they run;
compile them once and evaluate them on many inputs (or whole columns of them, on every core)
with limits and cancellation; explain a run node by node; and ship them to other processes.
Evaluations run on kivkit's own native engine, with tolm's exact semantics.
"""

from importlib import metadata as _metadata
from typing import TYPE_CHECKING

from kivkit.analysis import Analysis
from kivkit.compiled import Compiled
from kivkit.document import FORMAT, VERSION
from kivkit.errors import (
    CancelledError,
    CapturedException,
    EvaluationError,
    InputError,
    InvalidProgramError,
    KivkitError,
    LimitExceededError,
    MissingFunctionError,
    MissingInputError,
    ParseError,
)
from kivkit.explain import Explanation, Step
from kivkit.limits import DEFAULT_LIMITS, CancelToken, Limits
from kivkit.lookups import Lookup, lookup
from kivkit.names import Name, Path, format_path
from kivkit.nodes import (
    BinaryOp,
    Call,
    Equals,
    ExprNode,
    Fn,
    GreaterThan,
    If,
    Inputs,
    LessThan,
    Let,
    Literal,
    Node,
    Not,
    StmtNode,
    Var,
    Vector,
)
from kivkit.outputs import Columns
from kivkit.program import Program
from kivkit.source import Position, SourceMap
from kivkit.values import KIV_FUNCTION, Unreadable, Value, to_value, value_size
from kivkit.walking import transform, walk

try:
    __version__: str = _metadata.version("tolm")
    """The version of the tolm distribution kivkit ships in."""
except _metadata.PackageNotFoundError:  # run from a source tree that was never installed
    __version__ = "0+unknown"

if TYPE_CHECKING:
    AbortError: type[BaseException]
    """tolm's AbortError (see kivkit.abort_error), taken on first use."""


def __getattr__(name: str) -> object:
    if name == "AbortError":
        from kivkit.abort_error import abort_error_class

        return abort_error_class()
    raise AttributeError(f"module 'kivkit' has no attribute {name!r}")


def parse(text: str, *, source: str | None = None) -> Program:
    """The program that Kiv text describes (see `Program.parse`)."""
    return Program.parse(text, source=source)


__all__ = [
    "__version__",
    "DEFAULT_LIMITS",
    "AbortError",
    "FORMAT",
    "KIV_FUNCTION",
    "VERSION",
    "Analysis",
    "BinaryOp",
    "Call",
    "CancelToken",
    "CancelledError",
    "CapturedException",
    "Columns",
    "Compiled",
    "EvaluationError",
    "Equals",
    "Explanation",
    "ExprNode",
    "Fn",
    "GreaterThan",
    "If",
    "InputError",
    "Inputs",
    "InvalidProgramError",
    "KivkitError",
    "LessThan",
    "Let",
    "LimitExceededError",
    "Limits",
    "Literal",
    "Lookup",
    "MissingFunctionError",
    "MissingInputError",
    "Name",
    "Node",
    "Not",
    "ParseError",
    "Path",
    "Position",
    "Program",
    "SourceMap",
    "Step",
    "StmtNode",
    "Unreadable",
    "Value",
    "Var",
    "Vector",
    "format_path",
    "lookup",
    "parse",
    "to_value",
    "transform",
    "value_size",
    "walk",
]
