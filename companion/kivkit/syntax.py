"""The words and signs of Kiv's text syntax, declared once: the parser reads text by them, the
formatter writes text by them, and the highlighter colours text by them.

Each binary operator's spelling names the nodes it stands for; the spellings of a negated
comparison stand for a Not over the comparison they negate (`a != b` is `not (a == b)`).
"""

from __future__ import annotations

import re
from typing import Final

from kivkit.nodes import BinaryOp, Equals, ExprNode, GreaterThan, LessThan, Not

# The constants' words, and every word that can never be a plain name.
CONSTANT_WORDS: Final = ("null", "true", "false", "inf", "nan")
KEYWORDS: Final = frozenset({"let", "fn", "if", "else", "not", "const", *CONSTANT_WORDS})

IDENTIFIER_PATTERN: Final = r"[^\W\d]\w*"
IDENTIFIER: Final = re.compile(IDENTIFIER_PATTERN)

# An escape in a quoted text, and what each one-character escape stands for.
ESCAPE_PATTERN: Final = r"\\(?:x[0-9a-fA-F]{2}|u[0-9a-fA-F]{4}|U[0-9a-fA-F]{8}|.)"
ESCAPES: Final = {"\\": "\\", '"': '"', "'": "'", "n": "\n", "t": "\t", "r": "\r", "0": "\0"}

# Each binary operator's spelling: its node, and for a negated comparison the comparison that
# the Not holds.
OPERATIONS: Final[dict[str, tuple[type[ExprNode], type[ExprNode] | None]]] = {
    "+": (BinaryOp, None),
    "-": (BinaryOp, None),
    "*": (BinaryOp, None),
    "/": (BinaryOp, None),
    "==": (Equals, None),
    "<": (LessThan, None),
    ">": (GreaterThan, None),
    "!=": (Not, Equals),
    ">=": (Not, LessThan),
    "<=": (Not, GreaterThan),
}
COMPARISONS: Final = frozenset(
    spelling for spelling, (node, _) in OPERATIONS.items() if node is not BinaryOp
)
# How tightly each operator binds: comparisons, then sums, then products.
BINDING_POWER: Final = {**dict.fromkeys(COMPARISONS, 1), "+": 2, "-": 2, "*": 3, "/": 3}
# The spelling of each comparison, and of its negation.
COMPARISON_SPELLING: Final = {
    node: spelling
    for spelling, (node, negated) in OPERATIONS.items()
    if negated is None and spelling in COMPARISONS
}
NEGATED_SPELLING: Final = {
    negated: spelling for spelling, (_, negated) in OPERATIONS.items() if negated is not None
}
# Every operator, the longest spellings first, as one alternation; and the punctuation.
OPERATOR_PATTERN: Final = "|".join(
    re.escape(spelling) for spelling in sorted(OPERATIONS, key=len, reverse=True)
)
PUNCTUATION: Final = "(){}[],"


def quoted(text: str) -> str:
    """`text` as a double-quoted string: backslash, quote and what does not print escaped."""
    out = ['"']
    for char in text:
        if char == "\\" or char == '"':
            out.append("\\" + char)
        elif char.isprintable():
            out.append(char)
        elif char in "\n\t\r":
            out.append({"\n": "\\n", "\t": "\\t", "\r": "\\r"}[char])
        else:
            code = ord(char)
            out.append(
                f"\\x{code:02x}"
                if code < 0x100
                else f"\\u{code:04x}"
                if code < 0x10000
                else f"\\U{code:08x}"
            )
    out.append('"')
    return "".join(out)
