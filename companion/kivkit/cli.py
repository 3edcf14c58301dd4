"""The kivkit command line: run, evaluate over records, check, format, explain, convert and draw
Kiv programs.

Exit codes: 0 when everything went through, 1 when the program or a record failed (a syntax
error, an evaluation error, a file that would be reformatted), 2 for a command used wrongly (an
unknown option, a missing file). Results go to standard output; errors, progress and summaries
to standard error, in colour only on a terminal (and never with NO_COLOR set).
"""

from __future__ import annotations

import argparse
import contextlib
import csv
import importlib
import importlib.util
import io
import json
import math
import os
import re
import sys
import time
from collections.abc import Callable, Iterable, Iterator, Mapping, Sequence
from pathlib import Path
from types import ModuleType
from typing import Any, NoReturn, TextIO, cast

from kivkit.compiled import Compiled
from kivkit.errors import (
    EvaluationError,
    InvalidProgramError,
    KivkitError,
    MissingFunctionError,
    ParseError,
)
from kivkit.formatting import expression_text, value_text
from kivkit.names import Name, format_path
from kivkit.names import Path as NodePath
from kivkit.nodes import ExprNode, Fn, If, Let
from kivkit.program import Program
from kivkit.replacing import replacing
from kivkit.values import to_value

EXAMPLES = """\
examples:
  kivkit run fee.kiv --input weight=3 --input country='"fr"' --functions rates
  kivkit eval fee.kiv orders.csv -o priced.csv --functions rates
  kivkit check fee.kiv
  kivkit fmt --check rules/*.kiv
  kivkit explain fee.kiv --input weight=3 --input country='"fr"' --functions rates
  kivkit convert fee.kiv -o fee.json
  kivkit graph fee.kiv -o fee.svg
"""

# Records between two updates of the progress bar, and how long a batch runs before it shows.
PROGRESS_EVERY = 5_000
PROGRESS_AFTER = 0.25


class UsageError(Exception):
    """The command was used wrongly: exit code 2."""


class Failed(Exception):
    """The program or a record failed; the reason was reported: exit code 1."""


# Output


class Output:
    """Standard output and error, coloured where each is a terminal."""

    def __init__(self, out: TextIO, err: TextIO) -> None:
        self.out = out
        self.err = err
        plain = "NO_COLOR" in os.environ
        self.colour_err = not plain and err.isatty()
        self.colour_out = not plain and out.isatty()

    def paint(self, text: str, code: str, stream: TextIO) -> str:
        coloured = self.colour_err if stream is self.err else self.colour_out
        return f"\x1b[{code}m{text}\x1b[0m" if coloured else text

    def error(self, text: str) -> None:
        self.err.write(self.paint("error", "1;31", self.err) + ": " + text + "\n")

    def note(self, text: str) -> None:
        self.err.write(text + "\n")


# Loading programs, functions and values


def load_program(path: str) -> Program:
    """The program in `path`: Kiv text, or a JSON document when the file ends in .json."""
    text = read_text(path)
    if path.endswith(".json"):
        return Program.from_json(text)
    return Program.parse(text, source=path)


def read_text(path: str) -> str:
    if path == "-":
        return sys.stdin.read().removeprefix("\ufeff")
    try:
        # A byte order mark is the encoding's mark, not text: "utf-8-sig" reads it as that.
        return Path(path).read_text(encoding="utf-8-sig")
    except FileNotFoundError:
        raise UsageError(f"no such file: {path}") from None
    except (OSError, UnicodeDecodeError) as error:
        raise UsageError(f"cannot read {path}: {error}") from None


def load_functions(spec: str | None) -> dict[str, Callable[[Any], Any]]:
    """The host functions of module `spec` (a module's name, or a path to a .py file): its
    FUNCTIONS mapping if it has one, else every public function it defines."""
    if spec is None:
        return {}
    module: ModuleType
    if spec.endswith(".py") or os.sep in spec:
        location = Path(spec)
        if not location.is_file():
            raise UsageError(f"no such file: {spec}")
        loader_spec = importlib.util.spec_from_file_location(location.stem, location)
        if loader_spec is None or loader_spec.loader is None:
            raise UsageError(f"cannot load functions from {spec}")
        module = importlib.util.module_from_spec(loader_spec)
        loader_spec.loader.exec_module(module)
    else:
        sys.path.insert(0, os.getcwd())
        try:
            module = importlib.import_module(spec)
        except ImportError as error:
            raise UsageError(f"cannot import functions from {spec!r}: {error}") from None
        finally:
            sys.path.pop(0)
    table = getattr(module, "FUNCTIONS", None)
    if table is not None:
        if not isinstance(table, Mapping):
            raise UsageError(f"{spec}.FUNCTIONS must be a mapping of name to function")
        return dict(table)
    return {
        name: value
        for name, value in vars(module).items()
        if callable(value)
        and not name.startswith("_")
        and getattr(value, "__module__", None) == module.__name__
    }


def parse_inputs(pairs: Sequence[str]) -> dict[Name, object]:
    """`name=value` pairs: the value as JSON when it reads as JSON, else as the text itself."""
    inputs: dict[Name, object] = {}
    for pair in pairs:
        name, equals, text = pair.partition("=")
        if not equals or not name:
            raise UsageError(f"an input is name=value, got {pair!r}")
        try:
            value: object = json.loads(text)
        except ValueError:
            value = text
        inputs[name_of(name)] = value
    return inputs


def compile_program(
    program: Program,
    functions: Mapping[str, Callable[[Any], Any]],
    results: Sequence[str] = (),
) -> Compiled:
    """The program compiled for the command line. Its outputs are `results` when given, else
    the names it writes on every path but those only an `fn` writes: a function has no value
    to print."""
    try:
        if results:
            return program.compile(functions, outputs=[name_of(text) for text in results])
        compiled = program.compile(functions)
        functions_only = fn_names(program) - let_names(program)
        if any(name in functions_only for name in compiled.outputs):
            wanted = [name for name in compiled.outputs if name not in functions_only]
            compiled = program.compile(functions, outputs=wanted)
        return compiled
    except MissingFunctionError as error:
        raise UsageError(f"{error} (give them with --functions MODULE)") from None


def name_of(text: str) -> Name:
    return int(text) if text.isdigit() else text


def statements_of(program: Program) -> Iterable[Let | Fn | If]:
    stack: list[Any] = list(program.statements)
    while stack:
        statement = stack.pop()
        yield statement
        if isinstance(statement, If):
            stack.extend(statement.then)
            stack.extend(statement.otherwise)


def fn_names(program: Program) -> set[Name]:
    return {s.name for s in statements_of(program) if isinstance(s, Fn)}


def let_names(program: Program) -> set[Name]:
    return {s.name for s in statements_of(program) if isinstance(s, Let)}


# Values as text


def shown(value: object) -> str:
    """A result as Kiv writes it."""
    try:
        return value_text(to_value(value))
    except (TypeError, RecursionError):
        return repr(value)


def as_json(value: object) -> Any:
    """A result as JSON data: floats that JSON has no number for become strings."""
    if isinstance(value, float) and not math.isfinite(value):
        return str(value)
    if isinstance(value, list | tuple):
        return [as_json(item) for item in value]
    return value


# Commands


def command_run(args: argparse.Namespace, output: Output) -> int:
    program = load_program(args.file)
    compiled = compile_program(program, load_functions(args.functions), args.result)
    results = compiled.evaluate(parse_inputs(args.input))
    if args.json:
        data = {str(name): as_json(value) for name, value in results.items()}
        output.out.write(json.dumps(data, ensure_ascii=False) + "\n")
    else:
        for name, value in results.items():
            output.out.write(f"{name} = {shown(value)}\n")
    return 0


def listed(items: Iterable[object]) -> str:
    return ", ".join(sorted(map(str, items))) or "none"


def command_check(args: argparse.Namespace, output: Output) -> int:
    failed = False
    for path in args.files:
        try:
            program = load_program(path)
        except (ParseError, InvalidProgramError) as error:
            output.error(str(error))
            failed = True
            continue
        analysis = program.analysis()
        lines = [
            f"{path}: {len(program.statements)} statements, {analysis.size} nodes, "
            f"{analysis.height} levels deep",
            f"  inputs:         {listed(analysis.inputs)}",
            f"  outputs:        {listed(analysis.always_written)}",
        ]
        sometimes = analysis.maybe_written - analysis.always_written
        if sometimes:
            lines.append(f"  on some paths:  {listed(sometimes)}")
        lines += [
            f"  host functions: {listed(analysis.hosts | {str(n) for n in analysis.unbound})}",
            f"  at most {analysis.max_steps} steps and {analysis.max_host_calls} host calls",
        ]
        bound = analysis.value_size_bound(dict.fromkeys(analysis.inputs, 1), 1)
        lines.append(
            "  values of size at most "
            + (str(bound) if bound is not None else "(no bound found)")
            + " with scalar inputs and results"
        )
        output.out.write("\n".join(lines) + "\n")
    return 1 if failed else 0


def command_fmt(args: argparse.Namespace, output: Output) -> int:
    changed: list[str] = []
    failed = False
    for path in args.files:
        text = read_text(path)
        try:
            formatted = Program.parse(text, source=path).to_text()
        except ParseError as error:
            output.error(str(error))
            failed = True
            continue
        if formatted != text:
            changed.append(path)
        if args.check:
            if formatted != text:
                output.note(f"would reformat {path}")
        elif path == "-":
            output.out.write(formatted)
        elif formatted != text:
            with replaced_file(path) as temporary:
                temporary.write_text(formatted, encoding="utf-8")
            output.note(f"reformatted {path}")
    if args.check:
        kept = len(args.files) - len(changed)
        output.note(f"{len(changed)} would be reformatted, {kept} already formatted")
    return 1 if failed or (args.check and changed) else 0


def command_convert(args: argparse.Namespace, output: Output) -> int:
    program = load_program(args.file)
    target = args.to or ("json" if (args.output or "").endswith(".json") else "text")
    if args.to is None and args.output is None:
        target = "text" if args.file.endswith(".json") else "json"
    text = program.to_json(indent=2) + "\n" if target == "json" else program.to_text()
    write_result(args.output, text, output)
    return 0


def write_result(path: str | None, text: str, output: Output) -> None:
    if path is None or path == "-":
        output.out.write(text)
    else:
        with replaced_file(path) as temporary:
            temporary.write_text(text, encoding="utf-8")


@contextlib.contextmanager
def replaced_file(path: str) -> Iterator[Path]:
    """`replacing(path)`, with a file that cannot be made or written as a usage error: the
    target is only replaced once its new contents are whole."""
    try:
        with replacing(path) as temporary:
            yield temporary
    except OSError as error:
        raise UsageError(f"cannot write {path}: {error.strerror or error}") from None


def command_explain(args: argparse.Namespace, output: Output) -> int:
    program = load_program(args.file)
    compiled = compile_program(program, load_functions(args.functions), args.result)
    explanation = compiled.explain(parse_inputs(args.input))
    # Each statement run, shown as it was written, with the value of every node it evaluated.
    source_lines = read_text(args.file).splitlines() if program.source_map is not None else []
    values: dict[NodePath, list[tuple[str, object]]] = {}
    for step in explanation.steps:
        evaluated = values.setdefault(statement_path(step.path), [])
        if isinstance(step.node, ExprNode):
            evaluated.append((expression_text(step.node), step.value))
    failed_at = explanation.failed_at
    if failed_at is not None:
        values.setdefault(statement_path(failed_at), [])
    width = len(str(len(source_lines))) if source_lines else 1
    gutter = " " * width
    for owner, evaluated in values.items():
        position = program.position(owner)
        if position is not None and 0 < position.line <= len(source_lines):
            head, number = source_lines[position.line - 1].strip(), str(position.line)
        else:
            head, number = describe_statement(program, owner), ""
        output.out.write(f"{output.paint(number.rjust(width), '2', output.out)} | {head}\n")
        for text, value in evaluated:
            output.out.write(f"{gutter} |     {text} = {shown(value)}\n")
        if failed_at is not None and statement_path(failed_at) == owner:
            mark = output.paint("failed", "1;31", output.out)
            output.out.write(f"{gutter} |     {mark}: {explanation.failure}\n")
    if explanation.failure is not None:
        return 1
    for name, value in (explanation.outputs or {}).items():
        output.out.write(f"{name} = {shown(value)}\n")
    return 0


def statement_path(path: NodePath) -> NodePath:
    """The path of the innermost statement holding the node at `path`."""
    best = path[:2]
    for k in range(len(path) - 1):
        if path[k] in ("statements", "then", "otherwise") and isinstance(path[k + 1], int):
            best = path[: k + 2]
    return best


def describe_statement(program: Program, path: NodePath) -> str:
    from kivkit.source import node_at

    node = node_at(program.statements, path)
    if isinstance(node, Let):
        return f"let {node.name} = {expression_text(node.expr)}"
    if isinstance(node, If):
        return f"if {expression_text(node.condition)} {{ ... }}"
    if isinstance(node, Fn):
        return f"fn {node.name} = {node.host}"
    return format_path(path)


def command_graph(args: argparse.Namespace, output: Output) -> int:
    from kivkit.pictures import explanation_svg, program_dot, program_svg

    program = load_program(args.file)
    if args.format == "dot":
        text = program_dot(program)
    elif args.input:
        compiled = compile_program(program, load_functions(args.functions), args.result)
        text = explanation_svg(program, compiled.explain(parse_inputs(args.input)))
    else:
        text = program_svg(program)
    write_result(args.output, text, output)
    return 0


# Records


def command_eval(args: argparse.Namespace, output: Output) -> int:
    program = load_program(args.file)
    compiled = compile_program(program, load_functions(args.functions), args.result)
    started = time.monotonic()
    records = read_records(args.data)
    # A CSV field is text: the program's inputs are read as values (field_value), and every
    # field is written back as it was read, so that "02134" or "+4917612345678" stay as they are.
    from_text = args.data.endswith(".csv")
    wanted = {name for name in compiled.inputs if isinstance(name, str)}
    total = len(records)
    # Every record's fields, then the outputs and the error (empty when the record went through).
    columns: dict[str, None] = {}
    for record in records:
        if len(columns) < len(record) or any(str(key) not in columns for key in record):
            columns.update((str(key), None) for key in record)
    columns.update((str(name), None) for name in compiled.outputs)
    columns["error"] = None
    bar = Progress(total, output, started, forced=args.progress == "always")
    failed = 0
    with record_writer(args.output, list(columns), output) as write:
        for start in range(0, total, PROGRESS_EVERY):
            chunk = records[start : start + PROGRESS_EVERY]
            inputs = (
                [
                    {k: field_value(cast(str | None, v)) for k, v in r.items() if k in wanted}
                    for r in chunk
                ]
                if from_text
                else chunk
            )
            results = compiled.evaluate_many(inputs, errors="return")
            for number, (record, result) in enumerate(zip(chunk, results, strict=True), start + 1):
                row: dict[str, object] = {str(key): value for key, value in record.items()}
                if isinstance(result, KivkitError):
                    failed += 1
                    message = result.message
                    if isinstance(result, EvaluationError) and result.position is not None:
                        message += f" (at {result.position})"
                    bar.clear()
                    output.note(f"{args.data}: record {number}: {message}")
                    row.update((str(name), None) for name in compiled.outputs)
                    row["error"] = message
                else:
                    row.update((str(name), value) for name, value in result.items())
                    row["error"] = None
                write(row)
            if args.progress != "never":
                bar.update(start + len(chunk))
    bar.close()
    seconds = time.monotonic() - started
    summary = f"{total} records in {seconds:.2f} s: {total - failed} evaluated, {failed} failed"
    output.note(output.paint(summary, "1;31" if failed else "1", output.err))
    return 1 if failed else 0


class Progress:
    """A progress bar on standard error, shown only on a terminal (or when forced) and once a
    batch has run for a moment."""

    def __init__(self, total: int, output: Output, started: float, *, forced: bool) -> None:
        self.total = total
        self.output = output
        self.started = started  # when the command started: reading the records counts too
        self.forced = forced
        self.shown = False

    def update(self, done: int) -> None:
        if not (self.forced or self.output.err.isatty()):
            return
        elapsed = time.monotonic() - self.started
        if not self.shown and elapsed < PROGRESS_AFTER and done < self.total:
            return
        self.shown = True
        width = 30
        filled = width * done // max(self.total, 1)
        rate = done / elapsed if elapsed > 0 else 0.0
        self.output.err.write(
            f"\r[{'#' * filled}{' ' * (width - filled)}] {done}/{self.total} records "
            f"{elapsed:.1f} s ({rate:,.0f}/s)"
        )
        self.output.err.flush()

    def clear(self) -> None:
        """Takes the bar off its line, for a message; the next update draws it again."""
        if self.shown:
            self.output.err.write("\r\x1b[K" if self.output.err.isatty() else "\n")

    def close(self) -> None:
        if self.shown:
            self.output.err.write("\n")


def read_records(path: str) -> list[dict[Name, object]]:
    if path.endswith(".csv"):  # fields as their text: see command_eval
        with open_text(path) as stream:
            return [
                {key: text for key, text in row.items() if key is not None}
                for row in csv.DictReader(stream)
            ]
    if path.endswith((".jsonl", ".ndjson")):
        records: list[dict[Name, object]] = []
        with open_text(path) as stream:
            for number, line in enumerate(stream, start=1):
                if not line.strip():
                    continue
                try:
                    record = json.loads(line)
                except ValueError as error:
                    raise UsageError(f"{path}:{number}: not a JSON record: {error}") from None
                if not isinstance(record, dict):
                    raise UsageError(f"{path}:{number}: a record must be a JSON object")
                records.append(record)
        return records
    if path.endswith(".parquet"):
        table = parquet().read_table(path)
        return table.to_pylist()  # type: ignore[no-any-return]
    raise UsageError(f"records come as .csv, .jsonl or .parquet, not {path}")


def open_text(path: str) -> TextIO:
    if path == "-":
        return io.TextIOWrapper(sys.stdin.buffer, encoding="utf-8-sig", newline="")
    try:
        return open(path, encoding="utf-8-sig", newline="")  # noqa: SIM115 - the caller closes it
    except OSError as error:
        raise UsageError(f"cannot read {path}: {error.strerror}") from None


_INTEGER = re.compile(r"[-+]?\d+")
_FLOAT = re.compile(r"[-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?|[-+]?(?:inf|nan)", re.IGNORECASE)


def field_value(text: str | None) -> object:
    """A CSV field as a value: an integer, a float, true or false, null for an empty field (or
    one a short row does not have), else the text itself."""
    if text is None or text == "":
        return None
    if _INTEGER.fullmatch(text):
        return int(text)
    if _FLOAT.fullmatch(text):
        return float(text)
    if text in ("true", "false"):
        return text == "true"
    return text


@contextlib.contextmanager
def record_writer(
    path: str | None, columns: list[str], output: Output
) -> Iterator[Callable[[dict[str, object]], object]]:
    """A function that writes one record to `path` (by its ending; JSON lines on standard output
    when None), every record with `columns`."""
    if path is None or path == "-":
        yield lambda row: output.out.write(json.dumps(as_json_row(row), ensure_ascii=False) + "\n")
    elif path.endswith((".jsonl", ".ndjson")):
        with replaced_file(path) as temporary, temporary.open("w", encoding="utf-8") as stream:
            yield lambda row: stream.write(json.dumps(as_json_row(row), ensure_ascii=False) + "\n")
    elif path.endswith(".csv"):
        with (
            replaced_file(path) as temporary,
            temporary.open("w", encoding="utf-8", newline="") as stream,
        ):
            writer = csv.DictWriter(stream, fieldnames=columns)
            writer.writeheader()
            yield lambda row: writer.writerow({k: csv_field(v) for k, v in row.items()})
    elif path.endswith(".parquet"):
        writer_module = parquet()
        rows: list[dict[str, object]] = []
        yield rows.append
        pyarrow = importlib.import_module("pyarrow")
        table = pyarrow.Table.from_pylist([{k: row.get(k) for k in columns} for row in rows])
        with replaced_file(path) as temporary:
            writer_module.write_table(table, str(temporary))
    else:
        raise UsageError(f"results go to .csv, .jsonl or .parquet, not {path}")


def as_json_row(row: Mapping[str, object]) -> dict[str, Any]:
    return {key: as_json(value) for key, value in row.items()}


def csv_field(value: object) -> object:
    if value is None:
        return ""
    if value is True or value is False:
        return "true" if value else "false"
    if isinstance(value, list | tuple):
        return json.dumps(as_json(value), ensure_ascii=False)
    return value


def parquet() -> Any:
    try:
        return importlib.import_module("pyarrow.parquet")
    except ImportError:
        raise UsageError("parquet files need pyarrow: pip install pyarrow") from None


# The parser of the command line


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        self.print_usage(sys.stderr)
        raise UsageError(message)


def parser() -> argparse.ArgumentParser:
    top = _Parser(
        prog="kivkit",
        description="Run, check, format, explain and draw Kiv programs.",
        epilog=EXAMPLES,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    commands = top.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)
    commands.required = True

    def command(name: str, text: str, handler: Callable[..., int]) -> argparse.ArgumentParser:
        sub = commands.add_parser(name, help=text, description=text)
        sub.set_defaults(handler=handler)
        return sub

    def program_options(sub: argparse.ArgumentParser, inputs: bool = True) -> None:
        sub.add_argument("file", help="the program: Kiv text, or a .json document")
        if inputs:
            sub.add_argument(
                "--input", "-i", action="append", default=[], metavar="NAME=VALUE",
                help="an input; the value is read as JSON when it is JSON, else as text",
            )  # fmt: skip
        sub.add_argument(
            "--result", "-r", action="append", default=[], metavar="NAME",
            help="a name to read back after the run (by default, every name written on every "
            "path, but those only an fn writes)",
        )  # fmt: skip
        sub.add_argument(
            "--functions", "-f", metavar="MODULE",
            help="the module (or .py file) whose functions the program calls: its FUNCTIONS "
            "mapping, or else every public function it defines",
        )  # fmt: skip

    run = command("run", "evaluate a program once and print its outputs", command_run)
    program_options(run)
    run.add_argument("--json", action="store_true", help="print the outputs as one JSON object")

    evaluate = command("eval", "evaluate a program on every record of a file", command_eval)
    program_options(evaluate, inputs=False)
    evaluate.add_argument("data", help="the records: a .csv, .jsonl or .parquet file")
    evaluate.add_argument(
        "--output", "-o", metavar="OUT",
        help="where the records go with the outputs added (.csv, .jsonl or .parquet; "
        "JSON lines on standard output by default)",
    )  # fmt: skip
    evaluate.add_argument(
        "--progress", choices=["auto", "always", "never"], default="auto",
        help="a progress bar on standard error (auto: on a terminal, for long batches)",
    )  # fmt: skip

    check = command("check", "report a program's inputs, outputs, functions and bounds",
                    command_check)  # fmt: skip
    check.add_argument("files", nargs="+", metavar="FILE")

    fmt = command("fmt", "rewrite programs in canonical form", command_fmt)
    fmt.add_argument("files", nargs="+", metavar="FILE", help="files, or - for standard input")
    fmt.add_argument("--check", action="store_true", help="change nothing; exit 1 if any would")

    explain = command("explain", "show a run with every evaluated node's value", command_explain)
    program_options(explain)

    convert = command("convert", "convert between Kiv text and the JSON document",
                      command_convert)  # fmt: skip
    convert.add_argument("file", help="a .kiv (text) or .json (document) file")
    convert.add_argument("--output", "-o", metavar="OUT", help="by default, standard output")
    convert.add_argument("--to", choices=["text", "json"], help="by default, from OUT's ending")

    graph = command("graph", "draw a program's tree (or an explained run) as SVG", command_graph)
    program_options(graph)
    graph.add_argument("--output", "-o", metavar="OUT", help="by default, standard output")
    graph.add_argument("--format", choices=["svg", "dot"], default="svg")
    return top


def main(
    argv: Sequence[str] | None = None, out: TextIO | None = None, err: TextIO | None = None
) -> int:
    """Runs the command line; returns its exit code."""
    output = Output(out or sys.stdout, err or sys.stderr)
    try:
        args = parser().parse_args(argv)
        return int(args.handler(args, output))
    except UsageError as error:
        output.error(str(error))
        return 2
    except KivkitError as error:  # a syntax error, an invalid document, a failed run
        output.error(str(error))
        return 1
    except BrokenPipeError:
        return 1
    except KeyboardInterrupt:
        output.note("interrupted")
        return 130
