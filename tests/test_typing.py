"""The stub package: it matches the module (stubtest), accepts what the module accepts, and
rejects what the module refuses, as a type checker sees it."""

import subprocess
import sys
import textwrap

import pytest

mypy_api = pytest.importorskip("mypy.api", reason="mypy is not installed (pip install mypy)")

ACCEPTED = textwrap.dedent(
    """
    from typing import Any
    from tolm import Expr, Kiv, Statement

    def shout(text: str) -> str:
        return text.upper()

    kiv = Kiv()
    kiv.run(
        (
            Statement.fn("shout", shout),
            Statement.fn(3, lambda value: [value, None]),
            Statement.let(0, Expr.call("shout", Expr.literal("a"))),
            Statement.let("v", Expr.literal([1, 2.5, None, True, ("nested", [b"x"])])),
            Statement.if_(
                Expr.not_(Expr.equals(Expr.ident(0), Expr.literal("A"))),
                [Statement.let("x", Expr.vector([Expr.ident("v")]))],
                [],
            ),
        )
    )
    Expr.binary_op(Expr.literal(1), "/", Expr.literal(2))
    result: Any = kiv.get(0)
    """
)

# Each line is one mistake that the module refuses at run time.
REJECTED = [
    'Expr.binary_op(Expr.literal(1), "%", Expr.literal(2))',
    "Expr.literal(object())",
    "Expr.literal({1: 2})",
    "Expr.ident(1.5)",
    'Kiv().run(Statement.let("x", Expr.literal(1)))',
    'Statement.if_(Expr.literal(True), Statement.let("x", Expr.literal(1)), [])',
    'Statement.fn("f", 1)',
    "Expr.vector([1, 2])",
    "Kiv().get(None)",
    "Kiv().missing",
]


def check(source, tmp_path):
    path = tmp_path / "program.py"
    path.write_text(source)
    stdout, stderr, status = mypy_api.run(
        ["--strict", "--no-incremental", "--cache-dir", str(tmp_path / "cache"), str(path)]
    )
    return stdout + stderr, status


def test_stubs_match_the_module():
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "tolm"], check=False, capture_output=True, text=True
    )
    assert result.returncode == 0, result.stdout + result.stderr
    assert "Success" in result.stdout


def test_correct_use_type_checks(tmp_path):
    output, status = check(ACCEPTED, tmp_path)
    assert status == 0, output


def test_each_mistake_is_reported_on_its_line(tmp_path):
    lines = ["from tolm import Expr, Kiv, Statement", *REJECTED]
    output, status = check("\n".join(lines) + "\n", tmp_path)
    assert status == 1, output
    reported = {int(line.split(":")[1]) for line in output.splitlines() if ": error:" in line}
    assert reported == set(range(2, len(lines) + 1)), output
