"""The Pygments lexer: found by name and by file name once kivkit is installed, and every
program's canonical text lexes into tokens of their kinds, with nothing left as an error."""

from __future__ import annotations

import kivkit as kk
import pytest
from hypothesis import HealthCheck, given, settings
from kivkit_programs import programs

pygments = pytest.importorskip("pygments")
from kivkit.highlight import KivLexer  # noqa: E402 - after Pygments is known to be there
from pygments.lexers import get_lexer_by_name, get_lexer_for_filename  # noqa: E402
from pygments.token import Comment, Error, Keyword, Name, Number, String  # noqa: E402


def test_pygments_finds_the_lexer_through_its_entry_point() -> None:
    assert isinstance(get_lexer_by_name("kiv"), KivLexer)
    assert isinstance(get_lexer_for_filename("rules.kiv"), KivLexer)


def test_each_part_of_a_program_gets_its_kind_of_token() -> None:
    text = 'let @"total price" = rate(x) * 2.5 + 1  # note\nif not done { fn f = "h" }\n'
    kinds = {value: token for token, value in KivLexer().get_tokens(text) if value.strip()}
    assert kinds["let"] is Keyword and kinds["not"] is Keyword and kinds["fn"] is Keyword
    assert kinds["rate"] is Name.Function and kinds["x"] is Name
    assert kinds["2.5"] is Number.Float and kinds["1"] is Number.Integer
    assert kinds["# note"] is Comment.Single and kinds["h"] is String.Double
    assert kinds["total price"] is Name.Variable


@pytest.mark.slow  # a long property: left out of scripts/test --quick
@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(programs)
def test_every_program_lexes_with_no_error(program: kk.Program) -> None:
    text = program.to_text()
    tokens = list(KivLexer().get_tokens(text))
    assert [value for token, value in tokens if token is Error] == []
    assert "".join(value for _, value in tokens) == text
