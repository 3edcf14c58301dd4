"""The stateful fuzzer of fuzz_engine.py, kept to about half a minute.

Run with -s (or -rP) to see how many rule invocations and evaluations it made.
"""

import pytest
from fuzz_engine import SHORT_RUN, STATS, EngineFuzz

EngineFuzz.TestCase.settings = SHORT_RUN
TestEngineFuzz = EngineFuzz.TestCase


# A fuzzer: left out of scripts/test --quick.
pytestmark = pytest.mark.slow


def teardown_module():
    print(f"\nfuzz_engine: {STATS.summary()}")
