"""A Pygments lexer for Kiv text, registered under the name "kiv" (and for *.kiv files), so
that documentation tools and editors built on Pygments highlight Kiv code blocks.

It needs Pygments, which kivkit itself does not: only importing this module does.
"""

from __future__ import annotations

import re
from typing import ClassVar

from pygments.lexer import RegexLexer, bygroups, words
from pygments.token import (
    Comment,
    Keyword,
    Name,
    Number,
    Operator,
    Punctuation,
    String,
    Text,
    Whitespace,
)

from kivkit.syntax import (
    CONSTANT_WORDS,
    ESCAPE_PATTERN,
    IDENTIFIER_PATTERN,
    KEYWORDS,
    OPERATOR_PATTERN,
    PUNCTUATION,
)

_CALL = bygroups(Name.Function, Whitespace, Punctuation)  # type: ignore[no-untyped-call]


class KivLexer(RegexLexer):
    """Kiv, the small language that kivkit programs are written in."""

    name = "Kiv"
    aliases = ("kiv",)
    filenames = ("*.kiv",)
    mimetypes = ("text/x-kiv",)
    url = "docs/kivkit.md"

    tokens: ClassVar[dict[str, list[object]]] = {
        "root": [
            (r"[ \t\r\f\v]+", Whitespace),
            (r"\n", Whitespace),
            (r"#[^\n]*", Comment.Single),
            (words(CONSTANT_WORDS, suffix=r"\b"), Keyword.Constant),
            (words(sorted(KEYWORDS - set(CONSTANT_WORDS)), suffix=r"\b"), Keyword),
            (r"\d+(?:\.\d+(?:[eE][+-]?\d+)?|[eE][+-]?\d+)", Number.Float),
            (r"0[xX][0-9a-fA-F]+", Number.Hex),
            (r"\d+", Number.Integer),
            (r'@"', Name.Variable, "name-string"),
            (r"@\d+", Name.Variable),
            (r'"', String.Double, "double"),
            (r"'", String.Single, "single"),
            (rf"({IDENTIFIER_PATTERN})(\s*)(\()", _CALL),
            (IDENTIFIER_PATTERN, Name),
            (rf"{OPERATOR_PATTERN}|=", Operator),
            (f"[{re.escape(PUNCTUATION)}]", Punctuation),
            (r".", Text),
        ],
        "name-string": [
            (ESCAPE_PATTERN, String.Escape),
            (r'"', Name.Variable, "#pop"),
            (r'[^"\\\n]+', Name.Variable),
            (r"\n", Text, "#pop"),
        ],
        "double": [
            (ESCAPE_PATTERN, String.Escape),
            (r'"', String.Double, "#pop"),
            (r'[^"\\\n]+', String.Double),
            (r"\n", Text, "#pop"),
        ],
        "single": [
            (ESCAPE_PATTERN, String.Escape),
            (r"'", String.Single, "#pop"),
            (r"[^'\\\n]+", String.Single),
            (r"\n", Text, "#pop"),
        ],
    }
