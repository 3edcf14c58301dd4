"""The program document: round trips, sharing, refusals that name the bad part, and the JSON
Schema published in docs/."""

from __future__ import annotations

import copy
import json
import pickle
from collections.abc import Callable
from pathlib import Path
from typing import Any

import jsonschema
import kivkit as kk
import pytest
from hypothesis import given, settings
from kivkit_programs import programs

SCHEMA = json.loads(
    (Path(__file__).resolve().parents[2] / "docs" / "kivkit-schema.json").read_text("utf-8")
)
VALIDATOR = jsonschema.Draft202012Validator(SCHEMA)


@pytest.mark.slow  # a long property: left out of scripts/test --quick
@settings(max_examples=2000, deadline=None)
@given(programs)
def test_json_and_pickle_round_trips_give_equal_programs(program: kk.Program) -> None:
    text = program.to_json()
    loaded = kk.Program.from_json(text)
    assert loaded == program and hash(loaded) == hash(program)
    assert loaded.to_json() == text  # the document is canonical
    assert pickle.loads(pickle.dumps(program)) == program
    statement = program.statements[0]
    assert pickle.loads(pickle.dumps(statement)) == statement


@pytest.mark.slow  # a long property: left out of scripts/test --quick
@settings(max_examples=200, deadline=None)
@given(programs)
def test_every_document_written_meets_the_published_schema(program: kk.Program) -> None:
    VALIDATOR.validate(program.to_data())


def test_a_program_a_thousand_levels_tall_round_trips() -> None:
    tall: kk.ExprNode = kk.Literal(True)
    for _ in range(998):
        tall = kk.Not(tall)
    program = kk.Program([kk.Let("x", tall)])
    assert program.height == 1000
    assert kk.Program.from_json(program.to_json()) == program
    assert pickle.loads(pickle.dumps(tall)) == tall


def test_a_shared_program_stays_small_stored_and_loaded() -> None:
    shared: kk.ExprNode = kk.Literal([1])
    for _ in range(31):
        shared = kk.Equals(shared, shared)
    program = kk.Program([kk.Let("x", shared)])  # 2**32 nodes unfolded
    text = program.to_json()
    assert len(json.loads(text)["nodes"]) == 33
    loaded = kk.Program.from_json(text)
    assert loaded == program and len(loaded.nodes()) == 33


def test_equal_subtrees_are_one_node_once_loaded() -> None:
    def rule() -> kk.ExprNode:
        return kk.GreaterThan(kk.Var("age"), kk.Literal(17))

    program = kk.Program([kk.Let("a", rule()), kk.Let("b", kk.Not(rule()))])
    assert len(program.nodes()) == 9
    data = program.to_data()
    assert len(data["nodes"]) == 6  # written once
    loaded = kk.Program.from_data(data)
    first, second = loaded.statements
    assert first.expr is second.expr.item  # type: ignore[attr-defined]


def test_deep_copies_and_copies_are_the_program_itself() -> None:
    program = kk.Program([kk.Let("x", kk.Literal(1))])
    assert copy.deepcopy(program) is program and copy.copy(program) is program


def valid() -> dict[str, Any]:
    return kk.Program(
        [
            kk.Let("x", kk.BinaryOp(kk.Var("a"), "+", kk.Literal([1, 2.5]))),
            kk.If(kk.Var("c"), [kk.Fn("f")], []),
        ]
    ).to_data()


def edit(change: Callable[[dict[str, Any]], None]) -> dict[str, Any]:
    data = valid()
    change(data)
    return data


def node_of_kind(data: dict[str, Any], kind: str) -> dict[str, Any]:
    return next(node for node in data["nodes"] if node["kind"] == kind)


# (document, the path named, words of the message, whether the published schema refuses it
# too: the schema cannot say which entries an index may refer to)
REFUSALS: list[tuple[Any, str, str, bool]] = [
    ([], "$", "expected an object", True),
    (edit(lambda d: d.pop("nodes")), "$", "missing member 'nodes'", True),
    (edit(lambda d: d.update(extra=1)), "$", "unknown member 'extra'", True),
    (edit(lambda d: d.update(format="other")), "$.format", "format must be", True),
    (edit(lambda d: d.update(version=2)), "$.version", "version 2 is newer", True),
    (edit(lambda d: d.update(version="1")), "$.version", "integer", True),
    (edit(lambda d: d["constants"].append(2**63)), "$.constants[", "64 bits", True),
    (edit(lambda d: d["constants"].append({"float": "NaN"})), "$.constants[", "a float is", True),
    (
        edit(lambda d: d["constants"].append({"float": "nan", "bits": "0000000000000001"})),
        ".bits",
        "NaN",
        False,
    ),
    (
        edit(lambda d: d["constants"].append({"vector": [99]})),
        ".vector[0]",
        "earlier constant",
        False,
    ),
    (edit(lambda d: d["constants"].append([1])), "$.constants[", "a constant is", True),
    (edit(lambda d: d["constants"].append("\ud800")), "$.constants[", "text must be valid", False),
    (edit(lambda d: d["nodes"].append({"kind": "loop"})), "$.nodes[", "kind must be one of", True),
    (edit(lambda d: node_of_kind(d, "binary_op").update(op="%")), ".op", "op must be", True),
    (edit(lambda d: node_of_kind(d, "binary_op").update(left=99)), ".left", "earlier node", False),
    (edit(lambda d: node_of_kind(d, "binary_op").update(left=True)), ".left", "index", True),
    (edit(lambda d: node_of_kind(d, "var").update(name=-1)), ".name", "a name is", True),
    (edit(lambda d: node_of_kind(d, "var").update(name=2**64)), ".name", "a name is", True),
    (edit(lambda d: node_of_kind(d, "fn").update(host=1)), ".host", "host must be", True),
    (edit(lambda d: node_of_kind(d, "let").pop("expr")), "$.nodes[", "missing member 'expr'", True),
    (edit(lambda d: d["statements"].append(0)), "$.statements[2]", "not a statement", False),
    (edit(lambda d: node_of_kind(d, "if").update(then=[0])), ".then[0]", "not a statement", False),
    (
        edit(lambda d: node_of_kind(d, "let").update(expr=len(d["nodes"]) - 1)),
        ".expr",
        "earlier",
        False,
    ),
]


@pytest.mark.parametrize(("data", "where", "words", "schema_refuses"), REFUSALS)
def test_a_bad_document_is_refused_naming_the_bad_part(
    data: Any, where: str, words: str, schema_refuses: bool
) -> None:
    with pytest.raises(kk.InvalidProgramError) as caught:
        kk.Program.from_data(data)
    assert caught.value.where is not None and where in caught.value.where
    assert words in str(caught.value)
    assert VALIDATOR.is_valid(data) is not schema_refuses


@pytest.mark.parametrize(
    ("text", "words"),
    [("{", "not a JSON document"), ('{"a": NaN}', "NaN is not JSON"), ("[" * 100_000, "JSON")],
)
def test_text_that_is_no_json_is_refused(text: str, words: str) -> None:
    with pytest.raises(kk.InvalidProgramError, match=words) as caught:
        kk.Program.from_json(text)
    assert caught.value.where == "$"


# Documents at the edges of what JSON readers differ on: integers at and past 64 bits, floats
# past range and signed zero, escapes (a lone surrogate among them), a repeated member.
def _edge_document(constants: str, name: str = '"x"') -> str:
    return (
        '{"format": "kivkit-program", "version": 1, "constants": [' + constants + "], "
        '"nodes": [{"kind": "literal", "constant": 0}, {"kind": "let", "name": '
        + name
        + ', "expr": 0}], "statements": [1]}'
    )


EDGE_DOCUMENTS = [
    _edge_document("-9223372036854775808"),
    _edge_document("-9223372036854775809"),  # read as a float, it would round to the least int
    _edge_document("9223372036854775808"),
    _edge_document("1", "18446744073709551615"),
    _edge_document("1", "18446744073709551616"),
    _edge_document("1", "1e19"),
    _edge_document('{"float": 1e308}'),
    _edge_document('{"float": 1e400}'),
    _edge_document('{"float": -0.0}'),
    _edge_document('"\\u00e9\\ud83d\\ude00"'),
    _edge_document('"\\ud800"'),
    _edge_document('{"vector": [1, 2]}, {"float": -0.0}, "\\u0000"'),
    _edge_document("1", '"a", "name": "b"'),
    _edge_document("1") + " x",
]


@pytest.mark.parametrize("text", EDGE_DOCUMENTS)
@pytest.mark.parametrize("encoding", [None, "utf-8", "utf-8-sig", "utf-16"])
def test_the_fast_json_reader_loads_what_the_standard_one_loads(
    text: str, encoding: str | None, monkeypatch: pytest.MonkeyPatch
) -> None:
    from kivkit import document

    if document._fast_loads is None:
        pytest.skip("orjson is not installed: only the standard reader reads documents")
    source: str | bytes = text if encoding is None else text.encode(encoding)

    def outcome() -> str:
        try:
            return repr(kk.Program.from_json(source))  # repr tells -0.0 from 0.0
        except kk.InvalidProgramError as error:
            return f"refused: {error}"

    fast = outcome()
    monkeypatch.setattr(document, "_fast_loads", None)
    assert fast == outcome()


def test_a_document_past_tolms_bounds_is_refused_at_the_node() -> None:
    data: dict[str, Any] = {
        "format": "kivkit-program",
        "version": 1,
        "constants": [True],
        "nodes": [{"kind": "literal", "constant": 0}],
        "statements": [],
    }
    data["nodes"] += [{"kind": "not", "item": n} for n in range(1000)]
    with pytest.raises(kk.InvalidProgramError, match="deeper than 1000 levels") as caught:
        kk.Program.from_data(data)
    assert caught.value.where == "$.nodes[1000]"
    assert isinstance(caught.value.__cause__, RecursionError)


def test_the_published_schema_is_this_version() -> None:
    jsonschema.Draft202012Validator.check_schema(SCHEMA)
    assert SCHEMA["properties"]["version"]["const"] == kk.VERSION
    assert SCHEMA["properties"]["format"]["const"] == kk.FORMAT
    assert str(kk.VERSION) in SCHEMA["$id"]


def nested_constants(depth: int) -> dict[str, Any]:
    """A program whose one literal is a vector nested `depth` levels deep, each level an entry
    of its own, as the writer would store it."""
    constants: list[Any] = [True, *({"vector": [n]} for n in range(depth - 1))]
    return {
        "format": "kivkit-program",
        "version": 1,
        "constants": constants,
        "nodes": [
            {"kind": "literal", "constant": depth - 1},
            {"kind": "let", "name": "x", "expr": 0},
        ],
        "statements": [1],
    }


def nested_value(depth: int) -> Any:
    value: Any = True
    for _ in range(depth - 1):
        value = [value]
    return value


@pytest.mark.parametrize("depth", [1000, 1001])
def test_a_constant_is_taken_exactly_where_a_literal_is(depth: int) -> None:
    try:
        expected: kk.Program | None = kk.Program([kk.Let("x", kk.Literal(nested_value(depth)))])
    except RecursionError:
        expected = None
    data = nested_constants(depth)
    if expected is not None:
        assert kk.Program.from_data(data) == expected
        return
    with pytest.raises(kk.InvalidProgramError, match="deeper than 1000 levels") as caught:
        kk.Program.from_data(data)
    assert caught.value.where == f"$.constants[{depth - 1}]"


def with_number(where: str, number: float) -> dict[str, Any]:
    """valid(), with the integer at `where` (a path into the data) written as `number`."""
    data = valid()
    *path, last = [int(part) if part.isdigit() else part for part in where.split(".")]
    place: Any = data
    for part in path:
        place = place[part]
    place[last] = number
    return data


# (where an integer is expected, the number written there): JSON Schema counts a number whose
# fraction is zero as an integer, so both the schema and the reader take 1.0 for 1.
NUMBERS = [
    ("version", 1.0),
    ("statements.0", 5.0),
    ("statements.0", 5.5),
    ("nodes.2.left", 0.0),
    ("nodes.2.left", -0.0),
    ("nodes.2.left", 0.5),
    ("nodes.2.left", -1.0),
    ("nodes.1.constant", 2.0),
    ("nodes.6.then.0", 5.0),
    ("nodes.6.then.0", 5.25),
    ("constants.2.vector.1", 1.0),
    ("constants.2.vector.1", 1.5),
    ("nodes.0.name", 7.0),
    ("nodes.0.name", 7.5),
    ("nodes.0.name", float(2**64)),  # 2**64 - 1 is the largest name
    ("constants.0", 3.0),  # an Int
    ("constants.0", float(-(2**63))),
    ("constants.0", float(2**63)),  # past the largest Int
]


@pytest.mark.parametrize(("where", "number"), NUMBERS)
def test_the_reader_and_the_schema_agree_on_numbers(where: str, number: float) -> None:
    data = with_number(where, number)
    try:
        loaded: kk.Program | None = kk.Program.from_data(data)
    except kk.InvalidProgramError:
        loaded = None
    assert (loaded is not None) == VALIDATOR.is_valid(data)
    if loaded is not None:  # read as the integer it is
        assert loaded == kk.Program.from_data(with_number(where, int(number)))


def written_twice(first: int | float, second: int | float) -> dict[str, Any]:
    """A document that writes x + x twice over, each operand and sum an entry of its own; the
    second sum refers to its operand as `second` (an index, or an index written as a float)."""
    return {
        "format": "kivkit-program",
        "version": 1,
        "constants": [],
        "nodes": [
            {"kind": "var", "name": "x"},
            {"kind": "var", "name": "x"},
            {"kind": "binary_op", "left": 0, "op": "+", "right": first},
            {"kind": "binary_op", "left": 1, "op": "+", "right": second},
            {"kind": "let", "name": "a", "expr": 2},
            {"kind": "let", "name": "b", "expr": 3},
        ],
        "statements": [4, 5],
    }


@pytest.mark.parametrize(("first", "second"), [(0, 1), (1, 0), (0, 1.0), (0.0, 1)])
def test_equal_entries_are_one_node_however_they_are_written(
    first: int | float, second: int | float
) -> None:
    a, b = kk.Program.from_data(written_twice(first, second)).statements
    assert a.expr is b.expr  # type: ignore[attr-defined]
    assert a.expr.left is a.expr.right  # type: ignore[attr-defined]
