"""The modules as shipped (tolm, and kivkit's engine beside it): each exports nothing but its
init function, needs neither Abseil nor utf8proc from the system, and imports and runs with
both hidden.

With TOLM_WHEEL set to a wheel's path (scripts/check-wheel sets it), that wheel is installed in a
fresh virtual environment and imported there; otherwise the module this test imports is used.
"""

import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import kivkit._engine
import pytest

import tolm

MODULES = {"PyInit_tolm": Path(tolm.__file__), "PyInit__engine": Path(kivkit._engine.__file__)}
SYSTEM_LIBRARIES = ("libabsl_", "libutf8proc")
# What a shared object may define in its dynamic symbol table besides what it means to export.
LINKER_DEFINED = {"_init", "_fini"}

# Runs a program whose text shows Abseil's tables (the store) and utf8proc's character data
# (the escapes in a rendered text) at work.
PROGRAM = textwrap.dedent(
    """
    from tolm import Expr, Kiv, Statement
    kiv = Kiv()
    kiv.run([Statement.let("s", Expr.literal("e\\u0301\\x07\\u200b")),
             Statement.let(7, Expr.binary_op(Expr.literal(40), "+", Expr.literal(2)))])
    print(repr(kiv.get("s")), kiv.get(7))
    print(repr(kiv))
    import kivkit
    rule = kivkit.Program([kivkit.Let("s", kivkit.Literal("e\u0301"))]).compile()
    print(repr(rule.evaluate({})["s"]))
    """
)


def tool(name):
    path = shutil.which(name)
    if path is None:
        pytest.skip(f"{name} is not installed (Debian package binutils or libc-bin)")
    return path


@pytest.mark.parametrize("init", sorted(MODULES))
def test_only_the_init_function_is_exported(init):
    listing = subprocess.run(
        [tool("nm"), "-D", "--defined-only", str(MODULES[init])],
        capture_output=True,
        text=True,
        check=True,
    ).stdout
    names = {line.split()[-1] for line in listing.splitlines() if line.strip()}
    assert init in names
    assert names - {init} <= LINKER_DEFINED, listing


@pytest.mark.parametrize("module", sorted(MODULES.values()))
def test_no_system_abseil_or_utf8proc_is_needed(module):
    listing = subprocess.run(
        [tool("ldd"), str(module)], capture_output=True, text=True, check=True
    ).stdout
    assert "libstdc++" in listing  # ldd read the module's dependencies at all
    assert not [line for line in listing.splitlines() if any(s in line for s in SYSTEM_LIBRARIES)]


# The newest symbol versions the modules may need: glibc 2.34 and GCC 11's libstdc++ (3.4.29),
# which make the wheel's manylinux_2_34 tag. One more call of a newer libstdc++ function (GCC
# 12's condition_variable::wait is GLIBCXX_3.4.30) would raise the tag past what some current
# distributions run.
NEWEST = {"GLIBC": (2, 34), "GLIBCXX": (3, 4, 29), "CXXABI": (1, 3, 13)}


@pytest.mark.parametrize("module", sorted(MODULES.values()))
def test_no_symbol_needs_more_than_the_platform_floor(module):
    listing = subprocess.run(
        [tool("objdump"), "-T", str(module)], capture_output=True, text=True, check=True
    ).stdout
    needed = {}
    for line in listing.splitlines():
        if "*UND*" not in line or "(" not in line:
            continue
        version = line.split("(")[1].split(")")[0]  # e.g. GLIBCXX_3.4.29
        family, _, number = version.partition("_")
        if family in NEWEST and number:
            parts = tuple(int(part) for part in number.split("."))
            if parts > NEWEST[family]:
                needed[line.split()[-1]] = version
    assert not needed, f"symbols past the platform floor: {needed}"


def hidden_library_files():
    """The system's Abseil and utf8proc shared objects: real files, not their symlinks."""
    found = set()
    for directory in (
        "/usr/lib/x86_64-linux-gnu",
        "/lib/x86_64-linux-gnu",
        "/usr/lib",
        "/usr/local/lib",
    ):
        root = Path(directory)
        if not root.is_dir():
            continue
        for path in root.iterdir():
            if path.name.startswith(SYSTEM_LIBRARIES) and ".so" in path.name:
                found.add(path.resolve())
    return sorted(found)


@pytest.fixture
def python_to_test(tmp_path):
    """The interpreter that imports the module under test, and the environment to run it in."""
    wheel = os.environ.get("TOLM_WHEEL")
    if not wheel:
        return sys.executable, dict(os.environ)
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(venv)], check=True)
    python = venv / "bin" / "python"
    subprocess.run(
        [
            sys.executable,
            "-m",
            "pip",
            "--python",
            str(python),
            "install",
            "-q",
            "--disable-pip-version-check",
            "--no-deps",
            "--no-index",
            wheel,
        ],
        check=True,
    )
    environment = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "TOLM_WHEEL")}
    return str(python), environment


def test_imports_and_runs_with_the_system_libraries_hidden(python_to_test):
    python, environment = python_to_test
    libraries = hidden_library_files()
    if not libraries:
        pytest.skip("neither Abseil nor utf8proc is installed: there is nothing to hide")
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        pytest.skip("hiding libraries takes a private mount namespace: root and unshare")
    # Each library file is covered by /dev/null, in a mount namespace of the child's own. The
    # child first proves the hiding works: loading the hidden utf8proc must fail.
    mounts = "".join(f'mount --bind /dev/null "{path}" && ' for path in libraries)
    hiding_proof = (
        "import ctypes\n"
        "for name in ('libutf8proc.so.2', 'libabsl_hash.so.20220623'):\n"
        "    try:\n"
        "        ctypes.CDLL(name)\n"
        "    except OSError:\n"
        "        continue\n"
        "    raise SystemExit(name + ' is still loadable')\n"
    )
    script = f'{mounts}exec "$0" -c "$1"'
    result = subprocess.run(
        [
            "unshare",
            "--mount",
            "--propagation",
            "private",
            "sh",
            "-c",
            script,
            python,
            hiding_proof + PROGRAM,
        ],
        check=False,
        capture_output=True,
        text=True,
        env=environment,
        cwd="/",
        timeout=60,
    )
    if "Operation not permitted" in result.stderr and "mount" in result.stderr:
        pytest.skip(f"mount namespaces are not permitted here: {result.stderr.strip()}")
    assert result.returncode == 0, result.stderr
    values, rendering, from_kivkit = result.stdout.splitlines()
    # The same program with the libraries in view gives the same values.
    expected = subprocess.run(
        [python, "-c", PROGRAM],
        capture_output=True,
        text=True,
        env=environment,
        cwd="/",
        check=True,
    ).stdout.splitlines()[0]
    assert values == expected == "'e\u0301\\x07\\u200b' 42"
    # The store's order is its hash table's, which differs from one process to the next.
    assert 'S("s"): String("e\\u{301}\\u{7}\\u{200b}")' in rendering, rendering
    assert "U(7): Number(Int(42))" in rendering, rendering
    assert from_kivkit == "'e\u0301'"
