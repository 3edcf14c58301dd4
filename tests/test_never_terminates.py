"""The module never ends the process: when even turning a failure into an exception fails, the
call returns with that step's own exception and the module keeps working."""

import subprocess
import sys
import textwrap

import pytest

pytest.importorskip("_testcapi")

SCRIPT = textwrap.dedent(
    """
    import _testcapi
    import tolm

    kiv = tolm.Kiv()
    # Fail the one Python allocation the boundary makes: the str of the abort message.
    _testcapi.set_nomemory(0, 1)
    try:
        kiv.get("missing")
    except BaseException as failure:
        first = failure
    _testcapi.remove_mem_hooks()
    print(type(first).__name__)
    try:
        kiv.get("missing")
    except BaseException as failure:
        print(type(failure).__name__, failure)
    """
)


def test_failed_conversion_of_a_failure_returns_the_memory_error():
    result = subprocess.run(
        [sys.executable, "-c", SCRIPT], check=False, capture_output=True, text=True, timeout=60
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "MemoryError",
        'AbortError Value cannot be found: S("missing")',
    ]
    assert "a failure escaped the boundary" in result.stderr
