"""Memory that the module used to keep for the life of the process once the work that needed it
was over. Each scenario runs in a fresh process and measures its resident memory."""

import os
import subprocess
import sys
import textwrap

import pytest

MIB = 1 << 20


def run_measured(code):
    """Runs `code` in a fresh process, with `rss()` at hand, and returns what it printed.

    AddressSanitizer keeps freed memory in quarantine (256 MiB by default), which would look like
    memory kept: the scenario runs without it.
    """
    prelude = textwrap.dedent(
        """
        import gc, os
        from tolm import Expr, Kiv, Statement

        def rss():
            with open("/proc/self/statm") as statm:
                return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
        """
    )
    env = dict(os.environ)
    env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "quarantine_size_mb=0"]))
    process = subprocess.run(
        [sys.executable, "-c", prelude + textwrap.dedent(code)],
        check=False,
        capture_output=True,
        text=True,
        timeout=300,
        env=env,
    )
    assert process.returncode == 0, (process.returncode, process.stderr[-3000:])
    return process.stdout


@pytest.mark.parametrize(
    "use",
    [
        "Expr.ident(name)",
        # Statement.let converts the name as an identifier, Kiv.get as a variable's name.
        "kiv = Kiv(); kiv.run([Statement.let(name, Expr.literal(1))]); kiv.get(name)",
    ],
)
def test_long_names_used_once_are_not_kept(use):
    # 4096 distinct names of 100 kB: kept by a cache of names, they held hundreds of MiB for good.
    grown = run_measured(
        f"""
        before = rss()
        for i in range(4096):
            name = f"{{i:06}}" + "x" * 100_000
            {use}
        del name
        gc.collect()
        print(rss() - before)
        """
    )
    assert int(grown) < 64 * MIB
