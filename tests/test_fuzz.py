"""The stateful fuzzer of fuzz_api.py, kept to about half a minute.

Run with -s (or -rP) to see how many rule invocations it made.
"""

import pytest
from fuzz_api import SHORT_RUN, STATS, ApiFuzz

ApiFuzz.TestCase.settings = SHORT_RUN
TestApiFuzz = ApiFuzz.TestCase


# A fuzzer: left out of scripts/test --quick.
pytestmark = pytest.mark.slow


def teardown_module():
    print(f"\nfuzz_api: {STATS.summary()}")
