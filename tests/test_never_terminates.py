"""The module never ends the process: when even turning a failure into an exception fails, the
call returns with that step's own exception and the module keeps working."""

import pytest
from support import run_apart

pytest.importorskip("_testcapi")

SCRIPT = """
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


def test_failed_conversion_of_a_failure_returns_the_memory_error():
    result = run_apart(SCRIPT)
    assert result.stdout.splitlines() == [
        "MemoryError",
        'AbortError Value cannot be found: S("missing")',
    ]
    assert "a failure escaped the boundary" in result.stderr
