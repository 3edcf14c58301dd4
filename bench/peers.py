"""Compares tolm with other embeddable languages on the same workloads, with CPython as the
floor, prints a table of ratios to tolm and draws bench/peers.png from it. kivkit (the rule
evaluated through its engine, and whole columns of it on one and on two threads) and numpy (the
same expression on the same arrays) have rows of their own.

    python3 bench/peers.py            # the whole thing: venv, peers, table, chart
    python3 bench/peers.py --rounds 5 # quicker and noisier

It runs itself again inside build/peers-venv (made with --system-site-packages, so the tolm
already installed for this Python is the one measured) after installing the peers listed in
bench/peers-requirements.txt there. A peer that does not install is skipped, with the reason.

Times are ratios to tolm from one run: every round runs every engine once on every workload,
rounds repeat, and each engine's median is divided by tolm's. The machine is shared, so the
load average is printed beside each row: it says how far to trust that row."""

import argparse
import ctypes
import gc
import importlib
import importlib.metadata
import importlib.util
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time
from array import array
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
VENV = ROOT / "build" / "peers-venv"
VENV_PYTHON = VENV / "bin" / "python"
REQUIREMENTS = HERE / "peers-requirements.txt"
CHART = HERE / "peers.png"

# What each distribution is imported as, to tell whether it is there without asking pip.
IMPORT_NAMES = {
    "lupa": "lupa",
    "simpleeval": "simpleeval",
    "asteval": "asteval",
    "starlark-pyo3": "starlark",
    "common-expression-language": "cel",
    "matplotlib": "matplotlib",
}

TARGET_SAMPLE = 0.02  # seconds per sample: long enough for the clock, short enough to interleave
MEMORY_VARIABLES = 100_000


# --------------------------------------------------------------------------------------------
# The venv


def bootstrap(argv):
    """Makes the venv if it is missing and runs this script again inside it."""
    if not VENV_PYTHON.exists():
        print(f"making {VENV.relative_to(ROOT)} (with the system's site-packages, for tolm)")
        subprocess.run(
            [sys.executable, "-m", "venv", "--system-site-packages", str(VENV)], check=True
        )
    os.execv(str(VENV_PYTHON), [str(VENV_PYTHON), str(Path(__file__).resolve()), *argv])


def requirements():
    for line in REQUIREMENTS.read_text().splitlines():
        line = line.split("#", 1)[0].strip()
        if line:
            yield line, re.split(r"[=<>!~ ;\[]", line, maxsplit=1)[0]


def installed(distribution, requirement):
    try:
        have = importlib.metadata.version(distribution)
    except importlib.metadata.PackageNotFoundError:
        return False
    wanted = requirement.partition("==")[2]
    return not wanted or have == wanted


def pip_install(args):
    """Runs pip quietly; returns None, or the reason it failed in one line."""
    result = subprocess.run(
        [sys.executable, "-m", "pip", "install", "--disable-pip-version-check", "-q", *args],
        capture_output=True,
        text=True,
    )
    if result.returncode == 0:
        return None
    lines = [line.strip() for line in (result.stderr + result.stdout).splitlines()]
    errors = [line for line in lines if line.startswith("ERROR")] or [
        line for line in lines if line
    ]
    return errors[-1] if errors else f"pip exited with {result.returncode}"


def install_peers():
    """Installs what is missing, one package at a time, so that one failure skips one peer."""
    skipped = {}
    for requirement, distribution in requirements():
        if installed(distribution, requirement):
            continue
        print(f"installing {requirement} ...", flush=True)
        reason = pip_install([requirement])
        if reason:
            skipped[distribution] = reason
    importlib.invalidate_caches()
    if importlib.util.find_spec("tolm") is None:
        # Only when the system Python has no tolm: building it takes minutes.
        print("installing tolm from this checkout (it compiles) ...", flush=True)
        reason = pip_install(["--no-build-isolation", str(ROOT)])
        if reason:
            sys.exit(f"tolm itself did not install: {reason}")
    for distribution, module in IMPORT_NAMES.items():
        if distribution not in skipped and importlib.util.find_spec(module) is None:
            skipped[distribution] = "not importable after installing"
    return skipped


# --------------------------------------------------------------------------------------------
# The programs, written once and rendered for each engine so that every engine runs the same one


def let(name, expr):
    return ("let", name, expr)


def if_(cond, then, otherwise):
    return ("if", cond, then, otherwise)


def lit(value):
    return ("lit", value)


def var(name):
    return ("var", name)


def op(a, o, b):
    return ("op", a, o, b)


def gt(a, b):
    return ("gt", a, b)


def call(name, arg):
    return ("call", name, arg)


def straight_line_program(count=1000):
    """`count` top-level statements: lets of `a op b`, nested ops and if/else. The values stay
    small integers, so that 64-bit wrapping, big integers and LuaJIT's doubles all agree."""
    program = [let("a", lit(3)), let("b", lit(7))]
    for i in range(count - 2):
        name = f"v{i}"
        kind = i % 4
        if kind == 0:
            program.append(let(name, op(var("a"), "+", lit(i))))
        elif kind == 1:
            nested = op(op(var(f"v{i - 1}"), "-", var("b")), "*", lit(2))
            program.append(let(name, op(nested, "+", var("a"))))
        elif kind == 2:
            x, y = var(f"v{i - 1}"), var(f"v{i - 2}")
            program.append(if_(gt(x, y), [let(name, op(x, "-", y))], [let(name, op(y, "-", x))]))
        else:
            product = op(var("a"), "*", var("b"))
            program.append(let(name, op(product, "-", op(var(f"v{i - 3}"), "+", lit(1)))))
    return program


RULE = gt(op(op(var("x"), "*", lit(2)), "+", var("y")), lit(10))
RULE_INPUTS = [(x, y) for x in range(-4, 8) for y in (-3, 0, 5, 12)]  # both outcomes, 48 pairs
CALLS = [let("r", call("f", lit(i))) for i in range(100)]
LIST = list(range(10_000))
COLUMN_ROWS = 1_000_000


def column_inputs():
    # numpy's BLAS threads would spin on a core after numpy's own measure, taking it from the
    # engines measured next; none of this work uses BLAS.
    os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
    import numpy

    generator = numpy.random.default_rng(7)
    return generator.integers(-10, 10, COLUMN_ROWS), generator.integers(-10, 10, COLUMN_ROWS)


def column_summary(flags):
    """What a run over the columns computed, short enough to compare across engines."""
    return len(flags), int(flags.sum())


def identity(value):
    return value


def render_expr(expr, lua=False):
    kind = expr[0]
    if kind == "lit":
        return repr(expr[1])
    if kind == "var":
        return expr[1]
    if kind == "op":
        return f"({render_expr(expr[1], lua)} {expr[2]} {render_expr(expr[3], lua)})"
    if kind == "gt":
        return f"({render_expr(expr[1], lua)} > {render_expr(expr[2], lua)})"
    if kind == "call":
        return f"{expr[1]}({render_expr(expr[2], lua)})"
    raise ValueError(kind)


def render_python(program, indent=""):
    """Python source, which Starlark and asteval read as well."""
    lines = []
    for stmt in program:
        if stmt[0] == "let":
            lines.append(f"{indent}{stmt[1]} = {render_expr(stmt[2])}")
        else:
            lines.append(f"{indent}if {render_expr(stmt[1])}:")
            lines += render_python(stmt[2], indent + "    ") or [f"{indent}    pass"]
            lines.append(f"{indent}else:")
            lines += render_python(stmt[3], indent + "    ") or [f"{indent}    pass"]
    return lines


def render_lua(program):
    # Globals, not locals: Kiv's variables live in one store by name, and so do Lua's globals.
    lines = []
    for stmt in program:
        if stmt[0] == "let":
            lines.append(f"{stmt[1]} = {render_expr(stmt[2], lua=True)}")
        else:
            lines.append(f"if {render_expr(stmt[1], lua=True)} then")
            lines += render_lua(stmt[2])
            lines.append("else")
            lines += render_lua(stmt[3])
            lines.append("end")
    return lines


def to_kiv(program):
    from tolm import Expr, Statement

    def expr(e):
        kind = e[0]
        if kind == "lit":
            return Expr.literal(e[1])
        if kind == "var":
            return Expr.ident(e[1])
        if kind == "op":
            return Expr.binary_op(expr(e[1]), e[2], expr(e[3]))
        if kind == "gt":
            return Expr.greater_than(expr(e[1]), expr(e[2]))
        return Expr.call(e[1], expr(e[2]))

    def stmt(s):
        if s[0] == "let":
            return Statement.let(s[1], expr(s[2]))
        return Statement.if_(expr(s[1]), [stmt(t) for t in s[2]], [stmt(t) for t in s[3]])

    return [stmt(s) for s in program]


def memory_program(count):
    """`count` variables, each an integer made while the program runs (from `n`, which is set
    before the measure), so that no engine can share its values with the program's constants."""
    return [let(f"v{i}", op(var("n"), "+", lit(i))) for i in range(count)]


# --------------------------------------------------------------------------------------------
# The engines. Each workload method returns (op, result): `op` does one unit of work and is what
# is timed; `result()` reads back what it did, to check that every engine computed the same.


class NotApplicable(Exception):
    pass


class Engine:
    name = ""

    def straight_line(self):
        raise NotApplicable("runs expressions, not statements")

    def rule(self):
        raise NotApplicable("n/a")

    def calls(self):
        raise NotApplicable("runs expressions, not statements")

    def list_in(self):
        raise NotApplicable("n/a")

    def list_out(self):
        raise NotApplicable("n/a")

    def store(self, count):
        """Sets `n` to 1, then returns a function that stores `count` integer variables and
        drops the program that did it, returning the last variable."""
        raise NotApplicable("keeps no variables of its own")

    def columns(self):
        """The rule over COLUMN_ROWS rows of int64 arrays, as one call."""
        raise NotApplicable("no columnar entry")


class Tolm(Engine):
    name = "tolm"

    def __init__(self):
        import tolm

        self.tolm = tolm

    def straight_line(self):
        kiv = self.tolm.Kiv()
        program = to_kiv(straight_line_program())
        return (lambda: kiv.run(program)), lambda: (kiv.get("v995"), kiv.get("v997"))

    def rule(self):
        Expr, Statement = self.tolm.Expr, self.tolm.Statement
        kiv = self.tolm.Kiv()
        rule = to_kiv([let("r", RULE)])[0]
        results = []

        # Bound once, as the Lua side binds its compiled function.
        bound_let, literal, run_program, get = Statement.let, Expr.literal, kiv.run, kiv.get

        def run():
            results.clear()
            for x, y in RULE_INPUTS:
                run_program([bound_let("x", literal(x)), bound_let("y", literal(y)), rule])
                results.append(get("r"))

        return run, lambda: list(results)

    def calls(self):
        kiv = self.tolm.Kiv()
        kiv.run([self.tolm.Statement.fn("f", identity)])
        program = to_kiv(CALLS)
        return (lambda: kiv.run(program)), lambda: kiv.get("r")

    def list_in(self):
        Expr, Statement = self.tolm.Expr, self.tolm.Statement
        kiv = self.tolm.Kiv()
        return (lambda: kiv.run([Statement.let("v", Expr.literal(LIST))])), lambda: kiv.get("v")

    def list_out(self):
        kiv = self.tolm.Kiv()
        kiv.run([self.tolm.Statement.let("v", self.tolm.Expr.literal(LIST))])
        out = []
        return (lambda: out.append(kiv.get("v")) or out.clear()), lambda: kiv.get("v")

    def store(self, count):
        kiv = self.tolm.Kiv()
        kiv.run(to_kiv([let("n", lit(1)), let("warm", lit(0))]))

        def run():
            program = to_kiv(memory_program(count))
            kiv.run(program)
            del program
            return kiv.get(f"v{count - 1}")

        self.keep = kiv
        return run


class CPython(Engine):
    name = "CPython"

    def straight_line(self):
        code = compile("\n".join(render_python(straight_line_program())), "<bench>", "exec")
        names = {}
        return (lambda: exec(code, names)), lambda: (names["v995"], names["v997"])

    def rule(self):
        code = compile(render_expr(RULE), "<rule>", "eval")
        results = []

        def run():
            results.clear()
            for x, y in RULE_INPUTS:
                results.append(eval(code, {"x": x, "y": y}))

        return run, lambda: list(results)

    def calls(self):
        code = compile("\n".join(render_python(CALLS)), "<calls>", "exec")
        names = {"f": identity}
        return (lambda: exec(code, names)), lambda: names["r"]

    def list_in(self):
        # The floor for "into a native representation": a packed array of 64-bit integers.
        held = {}
        return (lambda: held.update(v=array("q", LIST))), lambda: held["v"].tolist()

    def list_out(self):
        packed = array("q", LIST)
        return packed.tolist, packed.tolist

    def store(self, count):
        names = {"n": 1}

        def run():
            code = compile("\n".join(render_python(memory_program(count))), "<store>", "exec")
            exec(code, names)
            del code
            return names[f"v{count - 1}"]

        self.keep = names
        return run


class Lua(Engine):
    """Lua through lupa: a module such as lupa.lua55 or lupa.luajit21."""

    uses_lua_allocator = True

    def __init__(self, module_name):
        self.runtime_module = importlib.import_module(module_name)
        self.lua = self.runtime_module.LuaRuntime()
        self.name = self.lua.lua_implementation  # "Lua 5.5", "LuaJIT 2.1.17...": say which
        if self.name.startswith("LuaJIT"):
            self.name = " ".join(self.name.split()[0:1] + [self.name.split()[1][:3]])
        self.module_name = module_name

    def function(self, lines):
        return self.lua.eval("function()\n" + "\n".join(lines) + "\nend")

    def straight_line(self):
        run = self.function(render_lua(straight_line_program()))
        g = self.lua.globals()
        return run, lambda: (g.v995, g.v997)

    def rule(self):
        rule = self.lua.eval(f"function(x, y) return {render_expr(RULE, lua=True)} end")
        results = []

        def run():
            results.clear()
            for x, y in RULE_INPUTS:
                results.append(rule(x, y))

        return run, lambda: list(results)

    def calls(self):
        self.lua.globals().f = identity
        run = self.function(render_lua(CALLS))
        return run, lambda: self.lua.globals().r

    def list_in(self):
        g = self.lua.globals()

        def run():
            g.v = self.lua.table_from(LIST)

        # Lua counts from 1; the check compares the items, not the keys.
        return run, lambda: list(g.v.values())

    def list_out(self):
        g = self.lua.globals()
        g.v = self.lua.table_from(LIST)
        out = []
        return (lambda: out.append(list(g.v.values())) or out.clear()), lambda: list(g.v.values())

    def store(self, count):
        self.lua.execute("n = 1")
        program = memory_program(count)

        def run():
            # LuaJIT takes at most 65,536 constants in one function: store in chunks.
            for start in range(0, count, 10_000):
                chunk = self.function(render_lua(program[start : start + 10_000]))
                chunk()
                del chunk
            return self.lua.globals()[f"v{count - 1}"]

        return run

    def lua_bytes(self):
        self.lua.execute("collectgarbage('collect'); collectgarbage('collect')")
        return int(self.lua.eval("collectgarbage('count')") * 1024)


class Starlark(Engine):
    name = "Starlark"

    def __init__(self):
        import starlark

        self.sl = starlark
        self.globals = starlark.Globals.standard()
        self.dialect = starlark.Dialect.standard()
        self.dialect.enable_top_level_stmt = True  # top-level `if`, as the other engines have

    def parse(self, lines):
        return self.sl.parse("bench.star", "\n".join(lines), self.dialect)

    def straight_line(self):
        ast = self.parse(render_python(straight_line_program()))
        module = self.sl.Module()
        return (lambda: self.sl.eval(module, ast, self.globals)), lambda: (
            module["v995"],
            module["v997"],
        )

    def rule(self):
        ast = self.parse([render_expr(RULE)])
        results = []

        def run():
            results.clear()
            for x, y in RULE_INPUTS:
                module = self.sl.Module()
                module["x"] = x
                module["y"] = y
                results.append(self.sl.eval(module, ast, self.globals))

        return run, lambda: list(results)

    def calls(self):
        ast = self.parse(render_python(CALLS))
        module = self.sl.Module()
        module.add_callable("f", identity)
        return (lambda: self.sl.eval(module, ast, self.globals)), lambda: module["r"]

    def list_in(self):
        module = self.sl.Module()
        return (lambda: module.__setitem__("v", LIST)), lambda: module["v"]

    def list_out(self):
        module = self.sl.Module()
        module["v"] = LIST
        return (lambda: module["v"]), lambda: module["v"]

    def store(self, count):
        module = self.sl.Module()
        self.sl.eval(module, self.parse(["n = 1"]), self.globals)

        def run():
            ast = self.parse(render_python(memory_program(count)))
            self.sl.eval(module, ast, self.globals)
            del ast
            return module[f"v{count - 1}"]

        self.keep = module
        return run


class Cel(Engine):
    name = "CEL"

    def __init__(self):
        import cel

        self.cel = cel

    def rule(self):
        program = self.cel.compile(render_expr(RULE))
        results = []

        def run():
            results.clear()
            for x, y in RULE_INPUTS:
                results.append(program.execute({"x": x, "y": y}))

        return run, lambda: list(results)

    def calls(self):
        # CEL has no statements: the 100 calls are the items of one list expression.
        program = self.cel.compile("[" + ", ".join(f"f({i})" for i in range(100)) + "]")
        context = self.cel.Context(functions={"f": identity})
        held = {}
        return (lambda: held.update(r=program.execute(context))), lambda: held["r"][-1]

    def list_in(self):
        # A list gets in only as a variable of an evaluation: `size(v)` evaluates next to nothing.
        program = self.cel.compile("size(v)")
        return (lambda: program.execute({"v": LIST})), lambda: list(
            range(program.execute({"v": LIST}))
        )

    def list_out(self):
        raise NotApplicable("a list comes out only after it went in")


class Asteval(Engine):
    name = "asteval"

    def __init__(self):
        import asteval

        self.interpreter = asteval.Interpreter(use_numpy=False, max_statement_length=10**8)

    def straight_line(self):
        node = self.interpreter.parse("\n".join(render_python(straight_line_program())))
        table = self.interpreter.symtable
        return (lambda: self.interpreter.run(node)), lambda: (table["v995"], table["v997"])

    def rule(self):
        node = self.interpreter.parse(render_expr(RULE))
        table = self.interpreter.symtable
        results = []

        def run():
            results.clear()
            for x, y in RULE_INPUTS:
                table["x"] = x
                table["y"] = y
                results.append(self.interpreter.run(node))

        return run, lambda: list(results)

    def calls(self):
        node = self.interpreter.parse("\n".join(render_python(CALLS)))
        self.interpreter.symtable["f"] = identity
        return (lambda: self.interpreter.run(node)), lambda: self.interpreter.symtable["r"]

    def list_in(self):
        raise NotApplicable("shares Python's objects: nothing to convert")

    def list_out(self):
        raise NotApplicable("shares Python's objects: nothing to convert")

    def store(self, count):
        self.interpreter.run(self.interpreter.parse("n = 1"))

        def run():
            node = self.interpreter.parse("\n".join(render_python(memory_program(count))))
            self.interpreter.run(node)
            del node
            return self.interpreter.symtable[f"v{count - 1}"]

        return run


class SimpleEval(Engine):
    name = "simpleeval"

    def __init__(self):
        import simpleeval

        self.simpleeval = simpleeval

    def rule(self):
        evaluator = self.simpleeval.SimpleEval()
        text = render_expr(RULE)
        parsed = evaluator.parse(text)
        results = []

        def run():
            results.clear()
            for x, y in RULE_INPUTS:
                evaluator.names = {"x": x, "y": y}
                results.append(evaluator.eval(text, previously_parsed=parsed))

        return run, lambda: list(results)

    def calls(self):
        # One expression, no statements: the 100 calls are the items of a list, which takes
        # the evaluator that knows lists.
        evaluator = self.simpleeval.EvalWithCompoundTypes(functions={"f": identity})
        text = "[" + ", ".join(f"f({i})" for i in range(100)) + "]"
        parsed = evaluator.parse(text)
        held = {}

        def run():
            held["r"] = evaluator.eval(text, previously_parsed=parsed)

        return run, lambda: held["r"][-1]

    def list_in(self):
        raise NotApplicable("shares Python's objects: nothing to convert")

    def list_out(self):
        raise NotApplicable("shares Python's objects: nothing to convert")


def lupa_modules():
    """The newest plain Lua and the newest LuaJIT that the installed lupa offers."""
    import lupa

    offered = {m.name for m in __import__("pkgutil").iter_modules(lupa.__path__)}
    plain = sorted((m for m in offered if re.fullmatch(r"lua5\d", m)), reverse=True)
    jit = sorted((m for m in offered if m.startswith("luajit")), reverse=True)
    return [f"lupa.{m[0]}" for m in (plain, jit) if m]


def to_kivkit(program):
    import kivkit as kk

    def expr(e):
        kind = e[0]
        if kind == "lit":
            return kk.Literal(e[1])
        if kind == "var":
            return kk.Var(e[1])
        if kind == "op":
            return kk.BinaryOp(expr(e[1]), e[2], expr(e[3]))
        if kind == "gt":
            return kk.GreaterThan(expr(e[1]), expr(e[2]))
        return kk.Call(e[1], expr(e[2]))

    def stmt(s):
        if s[0] == "let":
            return kk.Let(s[1], expr(s[2]))
        return kk.If(expr(s[1]), [stmt(t) for t in s[2]], [stmt(t) for t in s[3]])

    return kk.Program([stmt(s) for s in program])


class Kivkit(Engine):
    """kivkit's engine: a program compiled once, then one call per evaluation."""

    name = "kivkit"
    threads = 1

    def straight_line(self):
        compiled = to_kivkit(straight_line_program()).compile(outputs=["v995", "v997"])
        held = {}

        def run():
            held["r"] = compiled.evaluate({})

        return run, lambda: (held["r"]["v995"], held["r"]["v997"])

    def rule(self):
        compiled = to_kivkit([let("r", RULE)]).compile(outputs=["r"])
        evaluate = compiled.evaluate
        results = []

        def run():
            results.clear()
            for x, y in RULE_INPUTS:
                results.append(evaluate({"x": x, "y": y})["r"])

        return run, lambda: list(results)

    def calls(self):
        compiled = to_kivkit(CALLS).compile({"f": identity}, outputs=["r"])
        held = {}

        def run():
            held["r"] = compiled.evaluate({})["r"]

        return run, lambda: held["r"]

    def columns(self):
        compiled = to_kivkit([let("r", RULE)]).compile(outputs=["r"])
        xs, ys = column_inputs()
        held = {}

        def run():
            held["r"] = compiled.evaluate_columns({"x": xs, "y": ys}, threads=self.threads)["r"]

        return run, lambda: column_summary(held["r"])


class KivkitTwoThreads(Kivkit):
    name = "kivkit, 2 threads"
    threads = 2

    def straight_line(self):
        raise NotApplicable("one evaluation runs on one thread")

    rule = calls = straight_line


class Numpy(Engine):
    """The floor for whole columns: numpy on the same arrays."""

    name = "numpy"

    def columns(self):
        xs, ys = column_inputs()
        held = {}

        def run():
            held["r"] = xs * 2 + ys > 10

        return run, lambda: column_summary(held["r"])


def make_engines(skipped):
    """Every engine that can be made, in the order of the table's columns."""
    engines = [Tolm(), CPython(), Kivkit(), KivkitTwoThreads(), Numpy()]
    makers = []
    if "lupa" not in skipped:
        makers += [(f"lupa ({name})", lambda name=name: Lua(name)) for name in lupa_modules()]
    for distribution, maker in (
        ("starlark-pyo3", Starlark),
        ("common-expression-language", Cel),
        ("asteval", Asteval),
        ("simpleeval", SimpleEval),
    ):
        if distribution not in skipped:
            makers.append((distribution, maker))
    for label, maker in makers:
        try:
            engines.append(maker())
        except Exception as failure:  # noqa: BLE001 - a peer that fails to start is skipped
            skipped[label] = f"failed to start: {failure!r}"
    return engines


# --------------------------------------------------------------------------------------------
# Timing

WORKLOADS = [
    # key, row label, method, units per op (the time is given per unit)
    ("straight", "1000-statement straight line", "straight_line", 1),
    ("rule", "rule x * 2 + y > 10, bound+read", "rule", len(RULE_INPUTS)),
    ("calls", "100 calls of a Python function", "calls", 1),
    ("in", "10,000-int list in", "list_in", 1),
    ("out", "10,000-int list out", "list_out", 1),
    ("columns", "rule over 1,000,000 rows, per row", "columns", COLUMN_ROWS),
]


def sample(fn, number):
    timer = time.perf_counter
    gc_was_on = gc.isenabled()
    gc.disable()  # as timeit does: a collection in one sample only is noise
    try:
        start = timer()
        for _ in range(number):
            fn()
        return (timer() - start) / number
    finally:
        if gc_was_on:
            gc.enable()


def calibrate(fn):
    """How many calls make one sample of about TARGET_SAMPLE seconds."""
    number = 1
    while True:
        took = sample(fn, number) * number
        if took >= TARGET_SAMPLE / 4:
            return max(1, round(number * TARGET_SAMPLE / took))
        number *= 2 if took * 10 < TARGET_SAMPLE else 4


def same(a, b):
    return a == b or (isinstance(a, tuple | list) and [*a] == [*b])


def prepare(engines):
    """Makes every (workload, engine) pair, checks that it computes what tolm computes and
    sizes its samples. Returns {workload key: {engine name: (op, number)}} and the n/a reasons."""
    cases, not_applicable = {}, {}
    for key, _label, method, _units in WORKLOADS:
        cases[key] = {}
        expected = None
        for engine in engines:
            try:
                fn, result = getattr(engine, method)()
            except NotApplicable as reason:
                not_applicable[key, engine.name] = str(reason)
                continue
            fn()
            got = result()
            if expected is None:
                expected = got
            elif not same(got, expected):
                raise SystemExit(
                    f"{engine.name} computed {got!r:.80} for {key}, not {expected!r:.80}"
                )
            cases[key][engine.name] = (fn, calibrate(fn))
    return cases, not_applicable


def measure(cases, rounds):
    """Interleaved rounds: each round samples every engine once on every workload, and the order
    of the engines turns each round so that no engine always runs just after the same other."""
    times = {key: {name: [] for name in per} for key, per in cases.items()}
    loads = {key: [] for key in cases}
    for round_index in range(rounds):
        for key, per in cases.items():
            names = list(per)
            shift = round_index % len(names)
            for name in names[shift:] + names[:shift]:
                fn, number = per[name]
                times[key][name].append(sample(fn, number))
            loads[key].append(os.getloadavg()[0])
        if sys.stderr.isatty():  # progress for a person watching, not for a captured log
            print(f"\rround {round_index + 1}/{rounds}", end="", file=sys.stderr, flush=True)
    if sys.stderr.isatty():
        print(file=sys.stderr)
    return times, loads


# --------------------------------------------------------------------------------------------
# Memory: each engine in a fresh process of its own, so that nothing measured before counts


class _Mallinfo2(ctypes.Structure):
    _fields_ = [
        (name, ctypes.c_size_t)
        for name in (
            *("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks"),
            *("uordblks", "fordblks", "keepcost"),
        )
    ]


def malloc_in_use():
    """Bytes glibc's malloc has handed out and not had back: C, C++ and Rust heaps alike."""
    libc = ctypes.CDLL(None)
    libc.mallinfo2.restype = _Mallinfo2
    info = libc.mallinfo2()
    return info.uordblks + info.hblkhd


def pymalloc_in_use():
    """Bytes in CPython's small-object blocks, which live in arenas that malloc does not see.
    Larger Python objects go to malloc and are counted there, so nothing counts twice."""
    with tempfile.TemporaryFile(mode="w+") as capture:
        sys.stderr.flush()
        saved = os.dup(2)
        os.dup2(capture.fileno(), 2)
        try:
            sys._debugmallocstats()
        finally:
            os.dup2(saved, 2)
            os.close(saved)
        capture.seek(0)
        text = capture.read()
    found = re.search(r"# bytes in allocated blocks\s*=\s*([\d,]+)", text)
    return int(found.group(1).replace(",", "")) if found else 0


def rss():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def memory_child(spec, count):
    """Runs in its own process: stores `count` integer variables in one engine and prints what
    that cost, per variable, as JSON."""
    if spec.startswith("lupa."):
        engine = Lua(spec)
    else:
        engine = {"tolm": Tolm, "CPython": CPython, "Starlark": Starlark, "asteval": Asteval}[
            spec
        ]()
    run = engine.store(count)
    lua = isinstance(engine, Lua)

    def heap():
        # Lua's collector first: what it frees (the chunks that stored) must not count.
        lua_own = engine.lua_bytes() if lua else 0
        gc.collect()
        return malloc_in_use(), pymalloc_in_use(), rss(), lua_own

    before = heap()
    last = run()
    after = heap()
    malloc, pymalloc, resident, lua_own = (b - a for a, b in zip(before, after, strict=True))
    # LuaJIT allocates with mmap of its own, out of malloc's sight: for Lua, its own count.
    total = lua_own + pymalloc if lua else malloc + pymalloc
    print(
        json.dumps(
            {
                "name": engine.name,
                "bytes": total / count,
                "malloc": malloc / count,
                "pymalloc": pymalloc / count,
                "lua": lua_own / count,
                "rss": resident / count,
                "check": last,
            }
        )
    )


def measure_memory(engines):
    specs = []
    for engine in engines:
        if isinstance(engine, Lua):
            specs.append(engine.module_name)
        elif type(engine).store is not Engine.store:
            specs.append(engine.name)
    figures = {}
    for spec in specs:
        out = subprocess.run(
            [sys.executable, __file__, "--memory-child", spec],
            capture_output=True,
            text=True,
        )
        if out.returncode != 0:
            print(f"memory of {spec} failed: {out.stderr.strip()[-300:]}", file=sys.stderr)
            continue
        figure = json.loads(out.stdout.strip().splitlines()[-1])
        if figure["check"] != MEMORY_VARIABLES:
            raise SystemExit(f"{spec} stored {figure['check']!r}, not {MEMORY_VARIABLES}")
        figures[figure["name"]] = figure
    return figures


# --------------------------------------------------------------------------------------------
# Report


def human_time(seconds):
    for unit, scale in (("s", 1), ("ms", 1e-3), ("µs", 1e-6), ("ns", 1e-9)):
        if seconds >= scale:
            return f"{seconds / scale:.3g} {unit}"
    return f"{seconds * 1e9:.3g} ns"


def kivkit_targets(per_unit):
    """kivkit's figures against the baselines its targets name, from the same run."""
    rule = per_unit.get("rule", {})
    columns = per_unit.get("columns", {})
    straight = per_unit.get("straight", {})
    lua = next((name for name in rule if name.startswith("Lua")), None)
    lines = []
    if "kivkit" in rule:
        if lua:
            lines.append(
                f"evaluate of the rule / {lua} function call: {rule['kivkit'] / rule[lua]:.2f}"
            )
        lines.append(f"evaluate of the rule / CPython eval: {rule['kivkit'] / rule['CPython']:.2f}")
    if "kivkit" in columns:
        one = columns["kivkit"]
        if lua:
            lines.append(
                f"{lua} call per row / one thread of columns per row: {rule[lua] / one:.1f}"
            )
        if "kivkit, 2 threads" in columns:
            lines.append(f"one thread / two threads: {one / columns['kivkit, 2 threads']:.2f}")
        if "numpy" in columns:
            lines.append(
                f"columns on two threads / numpy: "
                f"{columns.get('kivkit, 2 threads', one) / columns['numpy']:.2f}"
            )
    if "kivkit" in straight:
        lines.append(
            f"1000 statements, CPython exec / kivkit: "
            f"{straight['CPython'] / straight['kivkit']:.2f}"
        )
        if lua:
            lines.append(
                f"1000 statements, kivkit / {lua}: {straight['kivkit'] / straight[lua]:.2f}"
            )
    if lines:
        print()
        print(f"kivkit against its baselines (same run, load {os.getloadavg()[0]:.2f}):")
        for line in lines:
            print(f"  {line}")


def report(engines, times, loads, memory, not_applicable, skipped, rounds):
    names = [engine.name for engine in engines]
    width = max(11, *(len(name) + 1 for name in names))
    label_width = max(len(label) for _, label, _, _ in WORKLOADS) + 1
    rows = []  # (label, {name: ratio}, tolm's figure, load text)
    per_unit = {}  # {workload key: {engine name: median seconds per unit}}
    for key, label, _method, units in WORKLOADS:
        medians = {name: statistics.median(t) for name, t in times[key].items()}
        if not medians:
            continue
        per_unit[key] = {name: median / units for name, median in medians.items()}
        # Whole columns have no tolm figure: that row is given in ratios to kivkit instead.
        base = "tolm" if "tolm" in medians else "kivkit"
        ratios = {name: medians[name] / medians[base] for name in medians}
        low, high = min(loads[key]), max(loads[key])
        shown = label if base == "tolm" else f"{label} (to kivkit)"
        rows.append((shown, ratios, human_time(medians[base] / units), f"{low:.2f}-{high:.2f}"))
    if "tolm" in memory:
        ratios = {name: f["bytes"] / memory["tolm"]["bytes"] for name, f in memory.items()}
        load = os.getloadavg()[0]
        rows.append(
            (
                "bytes per stored int variable",
                ratios,
                f"{memory['tolm']['bytes']:.0f} B",
                f"{load:.2f}",
            )
        )

    print()
    print(
        f"Ratios to tolm (below 1 = faster or smaller than tolm); median of {rounds} "
        f"interleaved rounds; load = 1-minute load average while the row was measured"
    )
    header = f"{'workload':<{label_width}}" + "".join(f"{n:>{width}}" for n in names)
    print(header + f"{'tolm itself':>13}  load")
    for label, ratios, figure, load in rows:
        cells = []
        for name in names:
            if name in ratios:
                cells.append(f"{ratios[name]:>{width}.2f}")
            else:
                cells.append(f"{'—':>{width}}")
        print(f"{label:<{label_width}}" + "".join(cells) + f"{figure:>13}  {load}")

    kivkit_targets(per_unit)

    print()
    print("— : does not apply, or could not run:")
    seen = set()
    order = {w[0]: i for i, w in enumerate(WORKLOADS)}
    for (key, name), reason in sorted(not_applicable.items(), key=lambda kv: order[kv[0][0]]):
        if (name, reason) not in seen:
            seen.add((name, reason))
            print(f"  {name}: {reason} ({key})")
    memory_engines = set(memory)
    for name in names:
        if name not in memory_engines:
            print(f"  {name}: no variables of its own to measure (memory)")
    for name, reason in skipped.items():
        print(f"skipped: {name} ({reason})")

    if memory:
        print()
        note = (
            f"Memory: {MEMORY_VARIABLES:,} variables `v<i> = n + <i>`, each engine in a fresh "
            "process, the program dropped before the second measure. bytes/var = heap in use "
            "after minus before: glibc malloc in use (mallinfo2) plus CPython's small-object "
            "blocks; for Lua, what its collector counts instead, since LuaJIT allocates outside "
            "malloc. RSS also keeps what the program freed, so it is there to cross-check only."
        )
        print(textwrap.fill(note, 100))
        print(
            f"{'engine':<14}{'bytes/var':>10}{'malloc':>10}{'pymalloc':>10}{'lua':>10}{'RSS':>10}"
        )
        for name, f in memory.items():
            print(
                f"{name:<14}{f['bytes']:>10.1f}{f['malloc']:>10.1f}{f['pymalloc'] + 0.0:>10.1f}"
                f"{f['lua']:>10.1f}{f['rss']:>10.1f}"
            )
    return rows


def chart(engines, rows, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.patches import Patch
    from matplotlib.ticker import FuncFormatter

    peers = [engine.name for engine in engines if engine.name != "tolm"]
    colours = plt.get_cmap("tab10").colors
    fig, ax = plt.subplots(figsize=(10, 6.5), dpi=110)
    height = 0.8 / len(peers)
    labels = [f"{row[0]}\n(tolm: {row[2]})" for row in rows]
    for index, name in enumerate(peers):
        for row_index, (_label, ratios, _figure, _load) in enumerate(rows):
            if name not in ratios:
                continue
            y = row_index + (index - (len(peers) - 1) / 2) * height
            ax.barh(y, ratios[name], height=height * 0.9, color=colours[index % 10])
            ax.text(
                ratios[name] * 1.05,
                y,
                f"{ratios[name]:.2f}",
                va="center",
                fontsize=7,
            )
    ax.axvline(1.0, color="black", linewidth=1.2)
    ax.text(1.0, -0.75, " tolm = 1", fontsize=8, va="center")
    ax.set_xscale("log")
    ax.xaxis.set_major_formatter(FuncFormatter(lambda x, _pos: f"{x:g}"))
    ax.set_yticks(range(len(labels)), labels)
    ax.invert_yaxis()
    ax.set_ylim(len(labels) - 0.4, -0.9)
    ax.set_xlabel("ratio to tolm (log scale; below 1 = faster or smaller than tolm)")
    load = os.getloadavg()
    ax.set_title(
        "tolm and its peers: time (and memory) relative to tolm\n"
        f"CPython {sys.version.split()[0]}, {os.cpu_count()} CPUs, "
        f"load {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}; missing bar = does not apply",
        fontsize=10,
    )
    handles = [Patch(color=colours[index % 10], label=name) for index, name in enumerate(peers)]
    ax.legend(handles=handles, loc="upper left", bbox_to_anchor=(1.01, 1.0), fontsize=8)
    ax.grid(axis="x", which="both", alpha=0.3)
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=15, help="interleaved rounds (15)")
    parser.add_argument("--no-chart", action="store_true", help="print the table only")
    parser.add_argument("--memory-child", help=argparse.SUPPRESS)
    args = parser.parse_args()

    if args.memory_child:
        memory_child(args.memory_child, MEMORY_VARIABLES)
        return
    if Path(sys.prefix).resolve() != VENV.resolve():
        bootstrap(sys.argv[1:])

    skipped = install_peers()
    import tolm

    engines = make_engines(skipped)
    load = os.getloadavg()
    print(
        f"tolm from {Path(tolm.__file__).parent}; Python {sys.version.split()[0]}; "
        f"{os.cpu_count()} CPUs; load at start {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}"
    )
    for engine in engines:
        if isinstance(engine, Lua):
            print(f"{engine.name}: {engine.module_name}, {engine.lua.lua_implementation}")
    cases, not_applicable = prepare(engines)
    times, loads = measure(cases, args.rounds)
    memory = measure_memory(engines)
    rows = report(engines, times, loads, memory, not_applicable, skipped, args.rounds)
    load = os.getloadavg()
    print(f"load at end {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}")
    if not args.no_chart:
        if "matplotlib" in skipped:
            print("no chart: matplotlib did not install")
        else:
            chart(engines, rows, CHART)
            print(f"chart: {CHART.relative_to(ROOT)}")


if __name__ == "__main__":
    main()
