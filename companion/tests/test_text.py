"""Kiv as text: what each form parses to, the canonical formatting read back as the same program
(random programs included), comments kept, errors that point at the text, nesting refused where
it passes the bound, and the spelled comparisons exact against tolm."""

from __future__ import annotations

import math
import pickle
from typing import Any

import kivkit as kk
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from kivkit_programs import programs, values

from tolm import Expr, Kiv, Statement

x, y = kk.Var("x"), kk.Var("y")


def one(text: str) -> kk.ExprNode:
    """The expression of `let r = <text>`."""
    statement = kk.parse(f"let r = {text}").statements[0]
    assert isinstance(statement, kk.Let)
    return statement.expr


@pytest.mark.parametrize(
    ("text", "node"),
    [
        ("1 + 2 * x", kk.BinaryOp(kk.Literal(1), "+", kk.BinaryOp(kk.Literal(2), "*", x))),
        ("(1 + 2) * x", kk.BinaryOp(kk.BinaryOp(kk.Literal(1), "+", kk.Literal(2)), "*", x)),
        ("x - y - 1", kk.BinaryOp(kk.BinaryOp(x, "-", y), "-", kk.Literal(1))),
        ("x / (y / 2)", kk.BinaryOp(x, "/", kk.BinaryOp(y, "/", kk.Literal(2)))),
        (
            "x * 2 + y > 10",
            kk.GreaterThan(kk.BinaryOp(kk.BinaryOp(x, "*", kk.Literal(2)), "+", y), kk.Literal(10)),
        ),
        ("not x == y", kk.Not(kk.Equals(x, y))),
        ("not not x", kk.Not(kk.Not(x))),
        ("x != y", kk.Not(kk.Equals(x, y))),
        ("x >= y", kk.Not(kk.LessThan(x, y))),
        ("x <= y", kk.Not(kk.GreaterThan(x, y))),
        ("(x < y) == true", kk.Equals(kk.LessThan(x, y), kk.Literal(True))),
        ("f(x + 1)", kk.Call("f", kk.BinaryOp(x, "+", kk.Literal(1)))),
        ("[x, [y], []]", kk.Vector([x, kk.Vector([y]), kk.Vector([])])),
        ("[x, y,]", kk.Vector([x, y])),
        ("const [1, [2, null], []]", kk.Literal([1, [2, None], []])),
        ("x - -3", kk.BinaryOp(x, "-", kk.Literal(-3))),
        ("-9223372036854775808", kk.Literal(-(2**63))),
        (
            "[null, true, false, -0.0, 1e300, inf, -inf]",
            kk.Vector(
                [kk.Literal(v) for v in (None, True, False, -0.0, 1e300, math.inf, -math.inf)]
            ),
        ),
        ("nan", kk.Literal(math.nan)),
        ('"a\\"b\\\\\\n\\t\\x00\\u00e9\\U0001F600"', kk.Literal('a"b\\\n\t\x00\u00e9\U0001f600')),
        ("'single'", kk.Literal("single")),
        ('@"total price" + @7', kk.BinaryOp(kk.Var("total price"), "+", kk.Var(7))),
        ('@"odd f"(prix_é)', kk.Call("odd f", kk.Var("prix_é"))),
    ],
)
def test_each_form_parses_to_its_node(text: str, node: kk.ExprNode) -> None:
    assert one(text) == node


def test_statements_blocks_and_host_functions() -> None:
    program = kk.parse(
        """
        fn rate
        fn @3 = "ext.rate"
        if x > 1 {
            let a = 1
        } else if x > 0 {
            let a = 2
        } else {
        }
        if y {}
        """
    )
    assert program == kk.Program(
        [
            kk.Fn("rate"),
            kk.Fn(3, "ext.rate"),
            kk.If(
                kk.GreaterThan(x, kk.Literal(1)),
                [kk.Let("a", kk.Literal(1))],
                [kk.If(kk.GreaterThan(x, kk.Literal(0)), [kk.Let("a", kk.Literal(2))])],
            ),
            kk.If(y),
        ]
    )


CANONICAL = """\
# fees by weight
let total = price * (1 + tax)  # before discounts
let heavy = weight >= 20

fn rate = "rates.v2"
if heavy {
    let fee = 4.5 + weight * rate(country)
    # cheap countries
} else if total <= 100 {
    let fee = const [1, "two", [null]]
} else {
    let fee = (x != y) == false
}
# the end
"""


def test_comments_and_blank_lines_survive_formatting() -> None:
    program = kk.parse(CANONICAL, source="fees.kiv")
    assert program.to_text() == CANONICAL
    messy = CANONICAL.replace("price * (1 + tax)", "price*( 1+tax )").replace("\n\n", "\n\n\n")
    messy = messy.replace("(x != y) == false", "(not (x == y)) == false")
    assert kk.parse(messy).to_text() == CANONICAL
    # Without its source, a program prints bare, and reads back as the same program.
    bare = kk.Program(program.statements).to_text()
    assert "#" not in bare and "\n\n" not in bare
    assert kk.parse(bare) == program


def test_positions_point_at_the_text_and_take_no_part_in_equality() -> None:
    program = kk.parse("let a = 1\nif a > 0 {\n    let b = a / (a - 1)\n}\n", source="t.kiv")
    assert program.position(("statements", 1, "then", 0, "expr")) == kk.Position("t.kiv", 3, 15)
    assert program.position(("statements", 1, "condition", "left")) == kk.Position("t.kiv", 2, 4)
    assert program.position(("statements", 9)) is None
    same = kk.Program(program.statements)
    assert (
        same == program and hash(same) == hash(program) and same.position(("statements", 0)) is None
    )
    assert kk.Program.from_json(program.to_json()).source_map is None
    compiled = program.compile()
    with pytest.raises(kk.EvaluationError) as caught:
        compiled.evaluate({})
    assert caught.value.position == kk.Position("t.kiv", 3, 15)
    assert "t.kiv:3:15" in str(caught.value)
    copy = pickle.loads(pickle.dumps(caught.value))
    assert copy.position == caught.value.position and str(copy) == str(caught.value)
    steps = compiled.explain({}).steps
    assert steps[0].position == kk.Position("t.kiv", 1, 9) and "t.kiv:1:9" in str(steps[0])


@pytest.mark.parametrize(
    ("text", "line", "column", "words"),
    [
        ("let x = ", 1, 9, "expected an expression, found the end of the text"),
        ("let x = 1 +\nlet y = 2", 2, 1, "expected an expression, found 'let'"),
        ("let = 1", 1, 5, "expected a name after 'let'"),
        ("let x 1", 1, 7, "expected '=' after the name, found the number 1"),
        ("x = 1", 1, 1, "expected a statement (let, fn or if), found the name x"),
        ("let x = (1 + 2", 1, 15, "to close the bracket at line 1, column 9"),
        ("let x = [1, 2", 1, 14, "']' to close the bracket at line 1, column 9"),
        ("if x {\n let a = 1\n", 3, 1, "'}' to close the block opened at line 1, column 6"),
        ("}", 1, 1, "this '}' closes no block"),
        ("let x = 1)", 1, 10, "this ')' closes no '('"),
        ("let x = a < b < c", 1, 15, "comparisons do not chain"),
        ("let x = 1 + not y", 1, 13, "'not' cannot follow '+'"),
        ("let x = -y", 1, 9, "a minus sign can only start a number here"),
        ("let x = -3 * -x2", 1, 14, "a minus sign can only start a number here"),
        ("let x = 9223372036854775808", 1, 9, "an integer must lie between"),
        ("let x = 1e999", 1, 9, "write inf"),
        ('let x = "abc', 1, 9, "a string that does not end on its line"),
        ('let x = "\\q"', 1, 10, "unknown escape '\\\\q'"),
        ('let x = "\\x0"', 1, 10, "a \\x escape takes 2 hexadecimal digits"),
        ('let x = "\\ud800"', 1, 9, "valid Unicode"),
        ("let let = 1", 1, 5, "'let' is a keyword; write @\"let\""),
        ("let x = $", 1, 9, "'$', which has no place in Kiv"),
        ("let x = 5(1)", 1, 10, "only a name can be called"),
        ("let x = const [y]", 1, 16, "a constant (constants hold no names)"),
        ("let x = nan(12)", 1, 13, "the 64 bits of the NaN"),
        ("fn @1", 1, 6, "for a numbered name"),
        ("let x = @-1", 1, 10, 'a string or a whole number after "@"'),
    ],
)
def test_errors_say_where_and_what_was_expected(
    text: str, line: int, column: int, words: str
) -> None:
    with pytest.raises(kk.ParseError) as caught:
        kk.parse(text, source="bad.kiv")
    error = caught.value
    assert isinstance(error, SyntaxError) and isinstance(error, kk.KivkitError)
    assert (error.line, error.column) == (line, column), str(error)
    assert words in error.message, str(error)
    lines = str(error).split("\n")
    assert lines[0] == f"bad.kiv:{line}:{column}: {error.message}"
    assert lines[1] == "    " + text.split("\n")[line - 1]
    assert lines[2] == " " * (column + 3) + "^"
    assert (error.filename, error.lineno, error.offset) == ("bad.kiv", line, column)
    assert str(pickle.loads(pickle.dumps(error))) == str(error)


DEEP_TEXTS = {
    "parentheses": "let x = " + "(" * 100_000 + "1" + ")" * 100_000,
    "unclosed parentheses": "let x = " + "(" * 100_000,
    "nots": "let x = " + "not " * 2000 + "y",
    "vectors": "let x = " + "[" * 5000 + "]" * 5000,
    "constant": "let x = const " + "[" * 5000 + "]" * 5000,
    "unclosed blocks": "if x {" * 5000,
    "blocks": "if x {" * 1200 + "}" * 1200,
    "a long sum": "let x = " + " + ".join(["1"] * 50_000),
    "nested operations": "let x = " + "1 - (" * 3000 + "1" + ")" * 3000,
}


@pytest.mark.parametrize("shape", DEEP_TEXTS)
def test_deep_text_is_refused_or_read_without_recursing(shape: str) -> None:
    try:
        program = kk.parse(DEEP_TEXTS[shape])
    except kk.ParseError as error:
        assert "deeper than 1000" in error.message or "to close" in error.message, error.message
    else:
        assert program.height <= 1001


def test_a_program_as_deep_as_may_be_formats_and_reads_back() -> None:
    expression: kk.ExprNode = x
    for i in range(998):
        expression = kk.BinaryOp(kk.Literal(i), "-", expression)
    statement: kk.StmtNode = kk.Let("r", expression)
    program = kk.Program([statement])
    assert kk.parse(program.to_text()) == program
    nested: kk.StmtNode = kk.Let("r", x)
    for _ in range(998):  # with the Let and its Var, 1000 levels
        nested = kk.If(x, [nested])
    deep = kk.Program([nested])
    assert kk.parse(deep.to_text()) == deep


@pytest.mark.slow  # a long property: left out of scripts/test --quick
@settings(max_examples=800, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(programs)
def test_random_programs_read_back_as_themselves_and_format_once(program: kk.Program) -> None:
    text = program.to_text()
    again = kk.parse(text)
    assert again == program, text
    assert again.to_text() == text


# Fuzzing: random text from Kiv's own pieces, and valid programs with a few characters changed.
PIECES = st.sampled_from(
    [
        "let", "fn", "if", "else", "not", "const", "null", "true", "nan", "inf", "x", "@", "f",
        "=", "==", "!=", "<", ">=", "+", "-", "*", "/", "(", ")", "[", "]", "{", "}", ",", "1",
        "2.5", "1e9", '"s"', "'", '"', "\\", "#", "\n", " ", "\t", "\x00", "é", "9" * 25,
        "0x1",
    ]
)  # fmt: skip


def parses_or_refuses(text: str) -> None:
    try:
        program = kk.parse(text)
    except kk.ParseError as error:
        assert error.line >= 1 and error.column >= 1
        str(error)
    else:
        assert kk.parse(program.to_text()) == program


@settings(max_examples=3000, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(st.lists(PIECES, max_size=40).map(" ".join) | st.text(max_size=60))
def test_random_text_parses_or_is_refused_with_a_parse_error(text: str) -> None:
    parses_or_refuses(text)


@pytest.mark.slow  # a long property: left out of scripts/test --quick
@settings(max_examples=600, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(programs, st.lists(st.tuples(st.integers(0, 10_000), PIECES | st.just("")), max_size=4))
def test_mutated_programs_parse_or_are_refused_with_a_parse_error(
    program: kk.Program, edits: list[tuple[int, str]]
) -> None:
    text = program.to_text()
    for at, piece in edits:
        at %= max(len(text), 1)
        text = text[:at] + piece + text[at + 1 :]
    parses_or_refuses(text)


# The spelled comparisons: tolm orders numbers totally, so a < b and b > a agree on every pair
# (failures and their messages included), and a >= b, written not (a < b), is at once b <= a.
def tolm_outcome(node: Any) -> tuple[str, object]:
    kiv = Kiv()
    try:
        kiv.run([Statement.let("r", node)])
        return "value", kiv.get("r")
    except BaseException as error:  # noqa: BLE001 - AbortError is what this looks for
        return "failed", str(error)


@settings(max_examples=600, deadline=None)
@given(values, values)
def test_a_spelled_comparison_is_exact_for_every_pair(left: Any, right: Any) -> None:
    a, b = Expr.literal(left), Expr.literal(right)
    assert tolm_outcome(Expr.less_than(a, b)) == tolm_outcome(Expr.greater_than(b, a))
    at_least = tolm_outcome(Expr.not_(Expr.less_than(a, b)))
    assert at_least == tolm_outcome(Expr.not_(Expr.greater_than(b, a)))
    if at_least[0] == "value":
        after = tolm_outcome(Expr.greater_than(a, b))[1]
        before = tolm_outcome(Expr.less_than(a, b))[1]
        assert at_least[1] is (after or not before)
    parsed = kk.parse("let r = a >= b\nlet s = b <= a").statements
    assert [s.expr for s in parsed] == [  # type: ignore[attr-defined]
        kk.Not(kk.LessThan(kk.Var("a"), kk.Var("b"))),
        kk.Not(kk.GreaterThan(kk.Var("b"), kk.Var("a"))),
    ]
