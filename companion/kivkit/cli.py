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
import json
import os
import sys
import time
from collections.abc import Callable, Iterable, Iterator, Mapping, Sequence
from pathlib import Path
from types import ModuleType
from typing import Any, NoReturn, TextIO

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
from kivkit.outputs import Columns
from kivkit.program import Program
from kivkit.record_files import (
    FALSE_SPELLINGS,
    KINDS,
    TRUE_SPELLINGS,
    Batch,
    MalformedRecords,
    ParquetSink,
    ReadInOrder,
    Spellings,
    as_json,
    csv_batches,
    csv_field,
    given_rows,
    json_line,
    jsonl_batches,
    open_binary,
    parquet_batches,
    size_of,
)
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


class UsageError(Exception):
    """The command was used wrongly: exit code 2."""


class Failed(Exception):
    """The records could not be read, or too many failed: exit code 1."""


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
    # ASCII digits only: "²" is a digit to str.isdigit, and no number to int().
    return int(text) if text.isascii() and text.isdigit() else text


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
    kinds = parse_kinds(args.type)
    spellings = Spellings(
        delimiter=args.delimiter,
        true=tuple(args.true) or TRUE_SPELLINGS,
        false=tuple(args.false) or FALSE_SPELLINGS,
        null=tuple(args.null) or ("",),
        kinds=kinds,
    )
    # A CSV file is parsed on many threads, but for one with a record whose fields are not the
    # header's, which is read again on one: only that names the record. Standard output cannot
    # be written again, so it waits for a reader on one thread.
    threads = args.data != "-" and args.output not in (None, "-")
    shown = 0
    while True:
        report = FailureReport(args.data, output, args.max_errors, shown)
        try:
            evaluate_file(compiled, args, output, spellings, report, threads)
            break
        except ReadInOrder:
            threads = False
            shown = min(report.failed, report.SHOWN)  # the same records fail again, in order
        except MalformedRecords as error:
            raise Failed(f"{args.data}: {error}") from None
        except KivkitError as error:  # an input the file has no column for, say
            raise Failed(f"{args.data}: {error}") from None
        except TooManyFailures as stopped:
            raise Failed(str(stopped)) from None
    report.close()
    seconds = time.monotonic() - started
    failed = report.failed
    total_records = report.records
    summary = (
        f"{total_records} records in {seconds:.2f} s: {total_records - failed} evaluated, "
        f"{failed} failed"
    )
    output.note(output.paint(summary, "1;31" if failed else "1", output.err))
    return 1 if failed else 0


def evaluate_file(
    compiled: Compiled,
    args: argparse.Namespace,
    output: Output,
    spellings: Spellings,
    report: FailureReport,
    threads: bool,
) -> None:
    total, batches = record_batches(args.data, compiled.inputs, spellings, threads)
    with (
        progress_bar(total, args, output) as bar,
        record_sink(args.output, output, spellings.kinds) as sink,
    ):
        for batch in batches:
            result = compiled.evaluate_columns(batch.inputs, rows=batch.rows)
            errors = report.count(batch, result, bar)
            sink(batch, result, errors)
            report.records += batch.rows
            if bar is not None:
                bar.update(batch.done - bar.n)
                bar.set_postfix_str(f"{report.records:,} records", refresh=False)


class TooManyFailures(Exception):
    """More records failed than --max-errors allows: the output is left as it was."""


class FailureReport:
    """The failed records of a batch: the first few shown as they come, one line each, the
    others counted; past `most`, the command stops."""

    SHOWN = 10

    def __init__(self, data: str, output: Output, most: int | None, shown: int = 0) -> None:
        self.data = data
        self.output = output
        self.most = most
        self.shown = shown  # the failures shown already, by a first reading of the file
        self.failed = 0
        self.records = 0

    def count(self, batch: Batch, result: Columns, bar: Any) -> dict[int, str]:
        """Each failed row's message, by row of the batch."""
        messages: dict[int, str] = {}
        for row, error in sorted(result.errors.items()):
            message = error.message
            if isinstance(error, EvaluationError) and error.position is not None:
                message += f" (at {error.position})"
            messages[row] = message
            self.failed += 1
            if self.shown < self.failed <= self.SHOWN:
                line = f"{self.data}: record {batch.first + row}: {message}"
                if bar is not None:
                    bar.write(line, file=self.output.err)
                else:
                    self.output.note(line)
            if self.most is not None and self.failed > self.most:
                raise TooManyFailures(
                    f"{self.data}: stopped at record {batch.first + row}: more than "
                    f"{self.most} records failed (--max-errors); no output was written"
                )
        return messages

    def close(self) -> None:
        if self.failed > self.SHOWN:
            self.output.note(f"{self.data}: {self.failed - self.SHOWN} more failed records")


def parse_kinds(pairs: Sequence[str]) -> dict[str, str]:
    kinds: dict[str, str] = {}
    for pair in pairs:
        name, equals, kind = pair.partition("=")
        if not equals or not name or kind not in KINDS:
            raise UsageError(
                f"a type is NAME=KIND with KIND one of {', '.join(KINDS)}, got {pair!r}"
            )
        kinds[name] = kind
    return kinds


def record_batches(
    path: str, wanted: Sequence[Name], spellings: Spellings, threads: bool
) -> tuple[int | None, Iterator[Batch]]:
    """The records of `path` in batches, and how much there is to read (bytes, or Parquet's
    rows), for the progress bar."""
    if not path.endswith((".csv", ".jsonl", ".ndjson", ".parquet")):
        raise UsageError(f"records come as .csv, .jsonl or .parquet, not {path}")
    if path != "-" and not os.path.exists(path):
        raise UsageError(f"no such file: {path}")
    if path.endswith(".parquet"):
        pyarrow_module("parquet files")
        return parquet_batches(path, wanted)
    try:
        stream = open_binary(path)
    except OSError as error:
        raise UsageError(f"cannot read {path}: {error.strerror}") from None
    if path.endswith(".csv"):
        pyarrow_module("csv files")

        def closing_csv() -> Iterator[Batch]:
            with stream:
                yield from csv_batches(path, stream, wanted, spellings, threads)

        return size_of(path), closing_csv()

    def closing_jsonl() -> Iterator[Batch]:
        with stream:
            yield from jsonl_batches(path, stream, wanted)

    return size_of(path), closing_jsonl()


def pyarrow_module(what: str) -> Any:
    try:
        return importlib.import_module("pyarrow")
    except ImportError:
        raise UsageError(f"{what} need pyarrow: pip install pyarrow") from None


@contextlib.contextmanager
def progress_bar(total: int | None, args: argparse.Namespace, output: Output) -> Iterator[Any]:
    """tqdm's bar on standard error (on a terminal, or when forced), with the rate and the time
    left; None when there is none to show."""
    shown = args.progress == "always" or (args.progress == "auto" and output.err.isatty())
    if not shown:
        yield None
        return
    try:
        from tqdm import tqdm  # type: ignore[import-untyped,unused-ignore]
    except ImportError:
        yield None
        return
    parquet = args.data.endswith(".parquet")
    with tqdm(
        total=total,
        unit=" records" if parquet else "B",
        unit_scale=True,
        unit_divisor=1000 if parquet else 1024,
        desc=args.data,
        file=output.err,
        mininterval=0.25,
        dynamic_ncols=True,
    ) as bar:
        yield bar


@contextlib.contextmanager
def record_sink(
    path: str | None, output: Output, kinds: Mapping[str, str]
) -> Iterator[Callable[[Batch, Columns, Mapping[int, str]], None]]:
    """What writes each batch's records, outputs and errors to `path` (by its ending; JSON lines
    on standard output when None). A file is replaced only once it is whole."""
    if path is None or path == "-" or path.endswith((".jsonl", ".ndjson")):
        with contextlib.ExitStack() as files:
            stream = output.out
            if path is not None and path != "-":
                temporary = files.enter_context(replaced_file(path))
                stream = files.enter_context(temporary.open("w", encoding="utf-8"))

            def write_jsonl(batch: Batch, result: Columns, errors: Mapping[int, str]) -> None:
                stream.write("".join(json_line(row) for row in output_rows(batch, result, errors)))

            yield write_jsonl
    elif path.endswith(".csv"):
        with (
            replaced_file(path) as temporary,
            temporary.open("w", encoding="utf-8", errors="backslashreplace", newline="") as stream,
        ):
            writer: list[Any] = []

            def write_csv(batch: Batch, result: Columns, errors: Mapping[int, str]) -> None:
                rows = output_rows(batch, result, errors)
                if not writer:
                    names = list(dict.fromkeys(key for row in rows for key in row))
                    writer.append(csv.DictWriter(stream, fieldnames=names, extrasaction="ignore"))
                    writer[0].writeheader()
                writer[0].writerows({k: csv_field(v) for k, v in row.items()} for row in rows)

            yield write_csv
    elif path.endswith(".parquet"):
        pyarrow_module("parquet files")
        with replaced_file(path) as temporary:
            sink = ParquetSink(str(temporary), kinds)

            def write_parquet(batch: Batch, result: Columns, errors: Mapping[int, str]) -> None:
                sink.write(output_table(batch, result, errors), batch.first)

            try:
                yield write_parquet
            except BaseException:
                sink.abandon()
                raise
            sink.close()
    else:
        raise UsageError(f"results go to .csv, .jsonl or .parquet, not {path}")


def output_rows(batch: Batch, result: Columns, errors: Mapping[int, str]) -> list[dict[str, Any]]:
    """Each record as read, then its outputs (None where it failed) and its error."""
    rows = given_rows(batch)
    outputs = {str(name): result.listed(name) for name in result.columns}
    written = []
    for index, record in enumerate(rows):
        row: dict[str, Any] = {str(key): value for key, value in record.items()}
        for name, values in outputs.items():
            row[name] = values[index]
        row["error"] = errors.get(index)
        written.append(row)
    return written


def output_table(batch: Batch, result: Columns, errors: Mapping[int, str]) -> Any:
    """A batch as a table for Parquet: the records as read, the outputs, the error."""
    pyarrow = importlib.import_module("pyarrow")
    if isinstance(batch.given, list):
        try:
            given = pyarrow.Table.from_pylist(batch.given)
        except (pyarrow.ArrowInvalid, pyarrow.ArrowTypeError) as error:
            raise MalformedRecords(
                f"records {batch.first} on: Parquet needs one kind a field: {error}"
            ) from None
    else:
        given = pyarrow.Table.from_batches([batch.given])
    try:
        outputs = result.to_arrow(error=None)
    except TypeError as error:
        raise MalformedRecords(f"records {batch.first} on: {error}") from None
    for name in [*outputs.column_names, "error"]:
        if name in given.column_names:
            given = given.drop_columns([name])
    for name, column in zip(outputs.column_names, outputs.columns, strict=True):
        given = given.append_column(name, column)
    if not errors:
        return given.append_column("error", pyarrow.nulls(batch.rows, pyarrow.string()))
    messages: list[str | None] = [None] * batch.rows
    for row, message in errors.items():
        messages[row] = message
    return given.append_column("error", pyarrow.array(messages, pyarrow.string()))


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
        help="a progress bar on standard error, with the rate and the time left (auto: on a "
        "terminal)",
    )  # fmt: skip
    evaluate.add_argument(
        "--max-errors", type=int, metavar="N",
        help="stop once more than N records failed, writing no output",
    )  # fmt: skip
    evaluate.add_argument("--delimiter", default=",", help="a CSV file's field delimiter")
    evaluate.add_argument(
        "--true", action="append", default=[], metavar="TEXT",
        help="a CSV spelling of true (by default true, True and TRUE); repeat for more",
    )  # fmt: skip
    evaluate.add_argument(
        "--false", action="append", default=[], metavar="TEXT",
        help="a CSV spelling of false (by default false, False and FALSE)",
    )  # fmt: skip
    evaluate.add_argument(
        "--null", action="append", default=[], metavar="TEXT",
        help="a CSV spelling of null (by default only the empty field)",
    )  # fmt: skip
    evaluate.add_argument(
        "--type", action="append", default=[], metavar="NAME=KIND",
        help="read a CSV column (or write a Parquet column) as KIND: int, float, bool or str",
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
    except Failed as error:  # records that cannot be read, or too many that failed
        output.error(str(error))
        return 1
    except KivkitError as error:  # a syntax error, an invalid document, a failed run
        output.error(str(error))
        return 1
    except BrokenPipeError:
        return 1
    except KeyboardInterrupt:
        output.note("interrupted")
        return 130
