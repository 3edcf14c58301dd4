"""What users trip over, caught early: names where a list is meant refused by the type checker
and at run time, evaluate_many typed by its errors=, and tolm's AbortError catchable by name."""

from __future__ import annotations

import subprocess
import sys
import textwrap
from pathlib import Path

import kivkit as kk
import pytest

from tolm import Kiv

mypy_api = pytest.importorskip("mypy.api", reason="mypy is not installed (pip install mypy)")


def check(source: str, tmp_path: Path) -> tuple[str, int]:
    path = tmp_path / "program.py"
    path.write_text(textwrap.dedent(source))
    stdout, stderr, status = mypy_api.run(
        ["--strict", "--no-incremental", "--cache-dir", str(tmp_path / "cache"), str(path)]
    )
    return stdout + stderr, status


def test_the_checker_accepts_right_uses_and_types_results_by_errors(tmp_path: Path) -> None:
    report, status = check(
        """
        import kivkit as kk
        from typing import assert_type

        compiled = kk.parse("let total = a + 1").compile(outputs=["total"])
        kk.parse("let t = 1").compile(outputs=("t",))
        kk.parse("let t = 1").compile(outputs={"t"})
        raised = compiled.evaluate_many([{"a": 1}])
        assert_type(raised, list[dict[kk.Name, object]])
        returned = compiled.evaluate_many([{"a": 1}], errors="return")
        assert_type(returned, list[dict[kk.Name, object] | kk.KivkitError])
        failure: type[BaseException] = kk.AbortError
        """,
        tmp_path,
    )
    assert status == 0, report


@pytest.mark.parametrize(
    "mistake",
    [
        'kk.parse("let total = 1").compile(outputs="total")',
        'kk.parse("let total = 1").compile({}, "total")',
        'kk.parse("let t = 1").compile().evaluate_many([{}], errors="ignore")',
    ],
)
def test_the_checker_refuses_what_kivkit_refuses(mistake: str, tmp_path: Path) -> None:
    report, status = check(f"import kivkit as kk\n{mistake}\n", tmp_path)
    assert status == 1, report


def test_names_where_a_list_is_meant_are_refused_with_the_fix() -> None:
    program = kk.parse("let total = 1")
    with pytest.raises(TypeError, match=r"outputs must be a list of names, not a str: "
                       r"write outputs=\['total'\]"):  # fmt: skip
        program.compile(outputs="total")  # type: ignore[arg-type]
    with pytest.raises(TypeError, match="outputs must be a list of names, not int"):
        program.compile(outputs=5)  # type: ignore[arg-type]
    assert program.compile(outputs={"total"}).outputs == ("total",)


def test_abort_error_is_tolms_class_and_taking_it_writes_nothing() -> None:
    try:
        Kiv().get("missing")
    except BaseException as failure:  # noqa: BLE001 - the class is what this looks for
        taken = type(failure)
    assert kk.AbortError is taken and issubclass(kk.AbortError, BaseException)
    with pytest.raises(kk.AbortError):
        Kiv().get("missing")
    # In a fresh process, taking the class writes no failure report.
    fresh = subprocess.run(
        [sys.executable, "-c", "import kivkit; print(kivkit.AbortError.__name__)"],
        capture_output=True,
        text=True,
        timeout=60,
        check=True,
    )
    assert (fresh.stdout, fresh.stderr) == ("AbortError\n", "")
