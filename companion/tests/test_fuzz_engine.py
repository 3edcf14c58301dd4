"""The stateful fuzzer of fuzz_engine.py, kept to about half a minute.

Run with -s (or -rP) to see how many rule invocations and evaluations it made.
"""

from fuzz_engine import SHORT_RUN, STATS, EngineFuzz

EngineFuzz.TestCase.settings = SHORT_RUN
TestEngineFuzz = EngineFuzz.TestCase


def teardown_module():
    print(f"\nfuzz_engine: {STATS.summary()}")
