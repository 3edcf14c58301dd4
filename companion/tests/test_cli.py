"""The command line, run as a user runs it (a subprocess of `python -m kivkit`, and the console
script when kivkit is installed): every command, its output and its exit code."""

from __future__ import annotations

import csv
import json
import resource
import shutil
import subprocess
import sys
import xml.etree.ElementTree as ElementTree
from pathlib import Path

import kivkit as kk
import pytest

FEE = """\
# What shipping a parcel costs.
fn rate
let base = 4.5 + weight * rate(country)
if base > 20 {
    let fee = base * 0.9  # bulk discount
} else {
    let fee = base
}
"""

RATES = """\
RATES = {"fr": 2.5, "de": 3.0}


def rate(country):
    return RATES[country]
"""


@pytest.fixture
def work(tmp_path: Path) -> Path:
    (tmp_path / "fee.kiv").write_text(FEE)
    (tmp_path / "rates.py").write_text(RATES)
    (tmp_path / "orders.csv").write_text("weight,country,id\n3,fr,a\n10,de,b\n1,xx,c\n")
    return tmp_path


def kivkit(
    work: Path, *arguments: str, stdin: str | None = None
) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, "-m", "kivkit", *arguments],
        cwd=work,
        capture_output=True,
        text=True,
        input=stdin,
        timeout=120,
        check=False,
    )


WITH_RATES = ("--functions", "rates")


def test_run_prints_the_outputs_or_the_failure_where_it_happened(work: Path) -> None:
    done = kivkit(work, "run", "fee.kiv", "-i", "weight=3", "-i", 'country="fr"', *WITH_RATES)
    assert (done.returncode, done.stdout, done.stderr) == (0, "base = 12.0\nfee = 12.0\n", "")
    as_json = kivkit(
        work, "run", "fee.kiv", "-i", "weight=10", "-i", "country=de", *WITH_RATES, "--json"
    )
    assert json.loads(as_json.stdout) == {"base": 34.5, "fee": 31.05}
    picked = kivkit(
        work, "run", "fee.kiv", "-i", "weight=3", "-i", "country=fr", *WITH_RATES, "-r", "base"
    )
    assert picked.stdout == "base = 12.0\n"
    failed = kivkit(work, "run", "fee.kiv", "-i", "weight=1", "-i", "country=xx", *WITH_RATES)
    assert failed.returncode == 1 and failed.stdout == ""
    assert "host function 'rate' raised KeyError: 'xx' (at fee.kiv:3:27" in failed.stderr
    assert "\x1b[" not in failed.stderr  # no colour off a terminal


@pytest.mark.parametrize(
    ("arguments", "code", "words"),
    [
        (("run", "missing.kiv"), 2, "no such file: missing.kiv"),
        (("run", "fee.kiv", "-i", "weight", *WITH_RATES), 2, "an input is name=value"),
        (("run", "fee.kiv", "-i", "weight=1"), 2, "no function supplied for 'rate'"),
        (("frobnicate",), 2, "invalid choice: 'frobnicate'"),
        (("run", "fee.kiv", "--unknown"), 2, "unrecognized arguments: --unknown"),
        (("run", "fee.kiv", *WITH_RATES), 1, "missing input 'country', 'weight'"),
        (("eval", "fee.kiv", "orders.txt", *WITH_RATES), 2, "records come as .csv, .jsonl"),
    ],
)
def test_a_command_used_wrongly_says_why_with_its_exit_code(
    work: Path, arguments: tuple[str, ...], code: int, words: str
) -> None:
    done = kivkit(work, *arguments)
    assert done.returncode == code, done.stderr
    assert words in done.stderr


def test_a_syntax_error_shows_its_line_and_caret(work: Path) -> None:
    (work / "bad.kiv").write_text("let a = 1\nlet b = a +\n")
    for command in ("run", "check"):
        done = kivkit(work, command, "bad.kiv")
        assert done.returncode == 1
        assert "bad.kiv:3:1: expected an expression, found the end of the text" in done.stderr


def test_eval_writes_every_record_and_reports_each_failure(work: Path) -> None:
    done = kivkit(work, "eval", "fee.kiv", "orders.csv", *WITH_RATES, "-o", "priced.csv")
    assert done.returncode == 1  # one record failed
    assert "orders.csv: record 3: host function 'rate' raised KeyError: 'xx'" in done.stderr
    assert "3 records in" in done.stderr and "2 evaluated, 1 failed" in done.stderr
    with open(work / "priced.csv", newline="") as stream:
        rows = list(csv.DictReader(stream))
    assert [(r["id"], r["fee"], r["error"] != "") for r in rows] == [
        ("a", "12.0", False),
        ("b", "31.05", False),
        ("c", "", True),
    ]
    # JSON lines in, JSON lines on standard output, nothing failing: exit 0.
    (work / "orders.jsonl").write_text(
        '{"weight": 3, "country": "fr"}\n{"weight": 2, "country": "de"}\n'
    )
    lines = kivkit(work, "eval", "fee.kiv", "orders.jsonl", *WITH_RATES)
    assert lines.returncode == 0
    assert [json.loads(line)["fee"] for line in lines.stdout.splitlines()] == [12.0, 10.5]


KILLS_AT_5000 = """\
import os, signal

seen = 0


def rate(country):
    global seen
    seen += 1
    if seen == 5000:
        os.kill(os.getpid(), signal.SIGKILL)
    return 2.5
"""


def small_files_only() -> None:
    # Writes past 64 bytes fail with EFBIG (CPython ignores SIGXFSZ), as on a full disk.
    resource.setrlimit(resource.RLIMIT_FSIZE, (64, 64))


@pytest.mark.parametrize(
    ("command", "target", "fails"),
    [
        (
            ["eval", "fee.kiv", "orders.jsonl", "--functions", "killer", "-o"],
            "orders.jsonl",
            "kill",
        ),
        (["eval", "fee.kiv", "orders.jsonl", "--functions", "killer", "-o"], "out.csv", "kill"),
        (["fmt"], "messy.kiv", "write"),
        (["convert", "fee.kiv", "-o"], "fee.json", "write"),
    ],
    ids=["eval onto its input, killed", "eval to csv, killed", "fmt, write fails", "convert"],
)
def test_a_command_that_dies_or_fails_to_write_leaves_its_target_as_it_was(
    work: Path, command: list[str], target: str, fails: str
) -> None:
    (work / "killer.py").write_text(KILLS_AT_5000)
    records = "".join(json.dumps({"weight": n, "country": "fr"}) + "\n" for n in range(40_000))
    (work / "orders.jsonl").write_text(records)
    (work / "messy.kiv").write_text("let  a=1\n" * 20)
    if not (work / target).exists():  # an output that the command would write over
        (work / target).write_text("what was there before\n" * 10)
    before = {path.name: path.read_bytes() for path in work.iterdir() if path.is_file()}
    done = subprocess.run(
        [sys.executable, "-m", "kivkit", *command, target],
        cwd=work,
        capture_output=True,
        text=True,
        timeout=120,
        check=False,
        preexec_fn=small_files_only if fails == "write" else None,
    )
    if fails == "kill":
        assert done.returncode == -9
    else:
        assert done.returncode == 2 and f"cannot write {target}" in done.stderr, done.stderr
        assert "Traceback" not in done.stderr
    after = {path.name: path.read_bytes() for path in work.iterdir() if path.is_file()}
    assert after[target] == before[target]
    assert after["orders.jsonl"] == before["orders.jsonl"]
    if fails == "write":  # the temporary file went with the failure
        assert sorted(after) == sorted(before)


def test_a_byte_order_mark_is_read_as_the_encodings_mark(work: Path) -> None:
    mark = "\ufeff"
    (work / "fee.kiv").write_text(mark + FEE, encoding="utf-8")
    (work / "orders.csv").write_text(mark + "weight,country,id\n3,fr,a\n", encoding="utf-8")
    done = kivkit(work, "eval", "fee.kiv", "orders.csv", *WITH_RATES)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout)["fee"] == 12.0
    document = kk.parse(FEE).to_json()
    (work / "fee.json").write_text(mark + document, encoding="utf-8")
    ran = kivkit(work, "run", "fee.json", "-i", "weight=3", "-i", "country=fr", *WITH_RATES)
    assert (ran.returncode, ran.stdout) == (0, "base = 12.0\nfee = 12.0\n"), ran.stderr


def test_eval_writes_the_fields_it_was_given_as_they_were(work: Path) -> None:
    (work / "kept.csv").write_text(
        "weight,country,zip,phone,price,count\n3,fr,02134,+4917612345678,1.50,1e3\n"
    )
    done = kivkit(work, "eval", "fee.kiv", "kept.csv", *WITH_RATES, "-o", "out.csv")
    assert done.returncode == 0, done.stderr
    with open(work / "out.csv", newline="") as stream:
        (row,) = list(csv.DictReader(stream))
    given = {"weight": "3", "country": "fr", "zip": "02134", "phone": "+4917612345678"}
    assert {key: row[key] for key in given} == given
    assert (row["price"], row["count"], row["fee"]) == ("1.50", "1e3", "12.0")
    lines = kivkit(work, "eval", "fee.kiv", "kept.csv", *WITH_RATES)
    record = json.loads(lines.stdout)
    assert (record["zip"], record["count"], record["fee"]) == ("02134", "1e3", 12.0)


def test_eval_reads_and_writes_parquet(work: Path) -> None:
    parquet = pytest.importorskip("pyarrow.parquet")
    pyarrow = pytest.importorskip("pyarrow")
    parquet.write_table(
        pyarrow.table({"weight": [3, 10], "country": ["fr", "de"]}), work / "in.parquet"
    )
    done = kivkit(work, "eval", "fee.kiv", "in.parquet", *WITH_RATES, "-o", "out.parquet")
    assert done.returncode == 0, done.stderr
    assert parquet.read_table(work / "out.parquet").column("fee").to_pylist() == [12.0, 31.05]


def test_eval_shows_progress_on_a_long_batch(work: Path) -> None:
    rows = "\n".join(f"{i % 7},fr" for i in range(25_000))
    (work / "many.csv").write_text("weight,country\n" + rows + "\n")
    done = kivkit(
        work, "eval", "fee.kiv", "many.csv", *WITH_RATES, "-o", "out.jsonl", "--progress", "always"
    )
    assert done.returncode == 0, done.stderr
    # tqdm's bar: how much of the file is read, the rate, the time left, the records so far.
    assert "100%|" in done.stderr and "B/s" in done.stderr and "25,000 records" in done.stderr
    quiet = kivkit(work, "eval", "fee.kiv", "many.csv", *WITH_RATES, "-o", "out.jsonl")
    assert "100%" not in quiet.stderr  # not a terminal: no bar


def test_check_reports_names_functions_and_bounds(work: Path) -> None:
    done = kivkit(work, "check", "fee.kiv")
    assert done.returncode == 0
    assert "inputs:         country, weight" in done.stdout
    assert "outputs:        base, fee, rate" in done.stdout
    assert "host functions: rate" in done.stdout
    assert "at most 16 steps and 1 host calls" in done.stdout


@pytest.mark.parametrize(
    ("levels", "accepted"), [(999, True), (1000, False)], ids=["as tall as may be", "taller"]
)
def test_check_and_run_accept_the_same_tall_programs(
    work: Path, levels: int, accepted: bool
) -> None:
    # With the Let, `levels` differences nested make a tree levels + 1 tall.
    (work / "tall.kiv").write_text("let r = " + "1 - (" * (levels - 1) + "x" + ")" * (levels - 1))
    checked = kivkit(work, "check", "tall.kiv")
    ran = kivkit(work, "run", "tall.kiv", "-i", "x=3")
    assert (checked.returncode, ran.returncode) == ((0, 0) if accepted else (1, 1))
    assert "Traceback" not in checked.stderr + ran.stderr
    if accepted:  # an even number of differences: 1 - (1 - x) is x
        assert ran.stdout == "r = 3\n"


def test_fmt_rewrites_and_check_only_reports(work: Path) -> None:
    (work / "messy.kiv").write_text("let  a=1+2 *3\nif a>1{let b=not(a==2)}\n")
    canonical = "let a = 1 + 2 * 3\nif a > 1 {\n    let b = a != 2\n}\n"
    checked = kivkit(work, "fmt", "--check", "messy.kiv", "fee.kiv")
    assert checked.returncode == 1 and "would reformat messy.kiv" in checked.stderr
    assert (work / "messy.kiv").read_text() != canonical
    assert kivkit(work, "fmt", "messy.kiv").returncode == 0
    assert (work / "messy.kiv").read_text() == canonical
    assert kivkit(work, "fmt", "--check", "messy.kiv", "fee.kiv").returncode == 0
    piped = kivkit(work, "fmt", "-", stdin="let  x=[1,2,]\n")
    assert (piped.returncode, piped.stdout) == (0, "let x = [1, 2]\n")


def test_explain_shows_each_statement_with_its_values(work: Path) -> None:
    done = kivkit(work, "explain", "fee.kiv", "-i", "weight=3", "-i", "country=fr", *WITH_RATES)
    assert done.returncode == 0
    lines = done.stdout.splitlines()
    assert "3 | let base = 4.5 + weight * rate(country)" in lines
    assert "  |     weight * rate(country) = 7.5" in lines
    assert lines[-2:] == ["base = 12.0", "fee = 12.0"]
    failed = kivkit(work, "explain", "fee.kiv", "-i", "weight=3", "-i", "country=xx", *WITH_RATES)
    assert failed.returncode == 1
    assert "failed: host function 'rate' raised KeyError" in failed.stdout


def test_convert_goes_between_text_and_document(work: Path) -> None:
    assert kivkit(work, "convert", "fee.kiv", "-o", "fee.json").returncode == 0
    assert kk.Program.from_json((work / "fee.json").read_text()) == kk.parse(FEE)
    back = kivkit(work, "convert", "fee.json")
    assert kk.parse(back.stdout) == kk.parse(FEE)
    assert kivkit(
        work, "run", "fee.json", "-i", "weight=3", "-i", "country=fr", *WITH_RATES
    ).stdout == ("base = 12.0\nfee = 12.0\n")


def test_graph_draws_the_program_and_an_explained_run(work: Path) -> None:
    assert kivkit(work, "graph", "fee.kiv", "-o", "fee.svg").returncode == 0
    ElementTree.parse(work / "fee.svg")
    run = kivkit(work, "graph", "fee.kiv", "-i", "weight=1", "-i", "country=xx", *WITH_RATES)
    root = ElementTree.fromstring(run.stdout)
    failed = [
        g for g in root.iter("{http://www.w3.org/2000/svg}g") if "failed" in g.get("class", "")
    ]
    assert [g.get("data-path") for g in failed] == ["statements[1].expr.right.right"]
    dot = kivkit(work, "graph", "fee.kiv", "--format", "dot")
    assert dot.stdout.startswith("digraph kiv {")


def test_help_shows_examples_and_the_console_script_runs(work: Path) -> None:
    done = kivkit(work, "--help")
    assert done.returncode == 0 and "examples:" in done.stdout and "kivkit eval" in done.stdout
    script = shutil.which("kivkit")
    if script is None:
        pytest.skip("kivkit is not installed as a console script here")
    command = [script, "run", "fee.kiv", "-i", "weight=3", "-i", "country=fr", *WITH_RATES]
    installed = subprocess.run(
        command, cwd=work, capture_output=True, text=True, timeout=120, check=False
    )
    assert installed.stdout == "base = 12.0\nfee = 12.0\n"


DEEP = "[" * 100_000 + "]" * 100_000


@pytest.mark.parametrize(
    ("name", "content", "arguments", "code", "said"),
    [
        ("ragged.csv", b"weight,country\n3,fr\n4,de,extra\n", (), 1,
         "ragged.csv: record 2 has 3 fields, but the header has 2"),
        ("latin.csv", b"weight,country\n3,fr\n4,d\xe9\n", (), 1,
         "latin.csv: record 2: field 'country' is not UTF-8 text"),
        ("deep.jsonl", ('{"weight": 3, "country": "fr"}\n{"weight": ' + DEEP + "}\n").encode(),
         (), 1, "deep.jsonl: line 2: nested too deep for Python's JSON reader"),
        ("broken.parquet", b"PAR1 not really", (), 1, "broken.parquet: not a Parquet file"),
        ("orders.csv", None, ("--type", "weight=date"), 2, "a type is NAME=KIND"),
    ],
    ids=["ragged row", "not UTF-8", "deep JSON", "corrupt Parquet", "unknown type"],
)  # fmt: skip
def test_malformed_records_end_the_command_with_one_line(
    work: Path, name: str, content: bytes | None, arguments: tuple[str, ...], code: int, said: str
) -> None:
    if content is not None:
        (work / name).write_bytes(content)
    (work / "out.csv").write_text("what was there before\n")
    done = kivkit(work, "eval", "fee.kiv", name, *WITH_RATES, *arguments, "-o", "out.csv")
    assert done.returncode == code, done.stderr
    assert "Traceback" not in done.stderr
    (line,) = [line for line in done.stderr.splitlines() if line.startswith("error:")]
    assert line.startswith(f"error: {said}"), line
    assert (work / "out.csv").read_text() == "what was there before\n"


def test_odd_but_readable_records_go_through(work: Path) -> None:
    # A record short of fields has nulls for the rest; a field past Python's csv limit is read
    # whole; pandas' True and False are booleans; a lone surrogate fails its record alone.
    flag = "if express {\n    let fee = weight * 2\n} else {\n    let fee = weight\n}\n"
    (work / "flag.kiv").write_text(flag)
    long = "x" * 200_000
    (work / "odd.csv").write_text(f"weight,express,note\n2,True,{long}\n3,False\n")
    done = kivkit(work, "eval", "flag.kiv", "odd.csv", "-o", "out.csv")
    assert done.returncode == 0, done.stderr
    with open(work / "out.csv", newline="") as stream:
        limit = csv.field_size_limit(1_000_000)
        rows = list(csv.DictReader(stream))
        csv.field_size_limit(limit)
    assert [(r["fee"], len(r["note"])) for r in rows] == [("4", 200_000), ("3", 0)]
    (work / "lone.jsonl").write_text('{"weight": 3, "country": "\\ud800"}\n')
    lone = kivkit(work, "eval", "fee.kiv", "lone.jsonl", *WITH_RATES)
    assert lone.returncode == 1 and "Traceback" not in lone.stderr
    assert "lone.jsonl: record 1: input 'country'" in lone.stderr
    assert json.loads(lone.stdout)["country"] == "\ud800"
    ran = kivkit(work, "run", "fee.kiv", "-i", "²=3", "-i", "weight=3", "-i", "country=fr",
                 *WITH_RATES)  # fmt: skip
    assert ran.returncode == 0 and "Traceback" not in ran.stderr, ran.stderr


def test_failures_are_summarised_and_max_errors_stops_early(work: Path) -> None:
    rows = "".join(f"{n},xx\n" for n in range(30))
    (work / "bad.csv").write_text("weight,country\n" + rows)
    done = kivkit(work, "eval", "fee.kiv", "bad.csv", *WITH_RATES, "-o", "out.csv")
    assert done.returncode == 1
    shown = [line for line in done.stderr.splitlines() if ": record " in line]
    assert len(shown) == 10 and "bad.csv: 20 more failed records" in done.stderr
    assert "30 records in" in done.stderr and "0 evaluated, 30 failed" in done.stderr
    (work / "out.csv").write_text("kept\n")
    stopped = kivkit(work, "eval", "fee.kiv", "bad.csv", *WITH_RATES, "--max-errors", "3",
                     "-o", "out.csv")  # fmt: skip
    assert stopped.returncode == 1
    assert "error: bad.csv: stopped at record 4: more than 3 records failed" in stopped.stderr
    assert (work / "out.csv").read_text() == "kept\n"
