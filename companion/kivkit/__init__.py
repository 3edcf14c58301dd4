"""kivkit: Kiv programs as data, over tolm.

Build programs from plain, immutable nodes; store and load them as versioned JSON; analyse
what they read, write, call and cost before they run; compile them once and evaluate them on
many inputs (or whole columns of them, on every core) with limits and cancellation; explain a
run node by node; and ship them to other processes. Evaluations run on kivkit's own native
engine, with tolm's exact semantics.
"""

from kivkit.analysis import Analysis
from kivkit.compiled import Columns, Compiled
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
)
from kivkit.explain import KIV_FUNCTION, Explanation, Step, Unreadable
from kivkit.limits import DEFAULT_LIMITS, CancelToken, Limits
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
    Name,
    Node,
    Not,
    Path,
    StmtNode,
    Var,
    Vector,
    format_path,
)
from kivkit.program import Program
from kivkit.values import Value, to_value, value_size

__all__ = [
    "DEFAULT_LIMITS",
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
    "MissingFunctionError",
    "MissingInputError",
    "Name",
    "Node",
    "Not",
    "Path",
    "Program",
    "Step",
    "StmtNode",
    "Unreadable",
    "Value",
    "Var",
    "Vector",
    "format_path",
    "to_value",
    "value_size",
]
