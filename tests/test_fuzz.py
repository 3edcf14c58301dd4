"""The stateful fuzzer of fuzz_api.py, kept to about half a minute.

Run with -s (or -rP) to see how many rule invocations it made.
"""

from fuzz_api import SHORT_RUN, STATS, ApiFuzz

ApiFuzz.TestCase.settings = SHORT_RUN
TestApiFuzz = ApiFuzz.TestCase


def teardown_module():
    print(f"\nfuzz_api: {STATS.summary()}")
