"""Every Python block of the README and of docs/ runs: a documented example that no longer works
fails here, at the block's place in its file.

A file's blocks run in order in one namespace, so a block may use what an earlier one defined;
a Python block finds the text of the last Kiv block before it in `KIV`. Every Kiv block parses,
is in canonical form and highlights with kivkit's lexer. A fence without a language tag fails
too: it would hide code that never runs."""

import pathlib
import re
import traceback

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
DOCUMENTS = sorted([ROOT / "README.md", *(ROOT / "docs").glob("*.md")])

# An opening or closing fence: three or more backticks, then the tag of an opening one.
FENCE = re.compile(r"^(?P<indent> *)(?P<ticks>`{3,})(?P<tag>[^`\s]*)\s*$")


class Block:
    def __init__(self, path, line, tag, code):
        self.path = path
        self.line = line  # of the first line of code, counted from 1
        self.tag = tag
        self.code = code

    def where(self):
        return f"{shown(self.path)}:{self.line}"


def shown(path):
    """`path` as a reader of the repository would name it."""
    return str(path.relative_to(ROOT)) if path.is_relative_to(ROOT) else str(path)


def fenced_blocks(path):
    """The fenced blocks of a Markdown file, with the line each one's code starts on."""
    blocks, opening, lines = [], None, []
    for number, text in enumerate(path.read_text(encoding="utf-8").splitlines(), start=1):
        fence = FENCE.match(text)
        if opening is None:
            if fence:
                opening, lines = (number, fence["ticks"], fence["tag"], fence["indent"]), []
        elif fence and fence["ticks"] == opening[1] and not fence["tag"]:
            start, _, tag, indent = opening
            code = "\n".join(line.removeprefix(indent) for line in lines)
            blocks.append(Block(path, start + 1, tag, code))
            opening = None
        else:
            lines.append(text)
    if opening is not None:
        raise AssertionError(f"{shown(path)}:{opening[0]}: fence never closed")
    return blocks


def python_blocks(path):
    return [block for block in fenced_blocks(path) if block.tag == "python"]


def test_the_readme_and_the_reference_have_examples():
    names = {path.name for path in DOCUMENTS}
    assert {"README.md", "reference.md"} <= names
    for path in DOCUMENTS:
        if path.name in ("README.md", "reference.md"):
            assert python_blocks(path), f"{path.name} shows no Python"


@pytest.mark.parametrize("path", DOCUMENTS, ids=shown)
def test_every_fence_names_its_language(path):
    untagged = [block.where() for block in fenced_blocks(path) if not block.tag]
    assert not untagged, f"fences without a language tag at {untagged}"


def run_block(block, namespace):
    # Padding with blank lines makes tracebacks and syntax errors point at the Markdown line.
    source = "\n" * (block.line - 1) + block.code
    try:
        exec(compile(source, str(block.path), "exec"), namespace)
    except BaseException as error:  # noqa: BLE001 - AbortError too must name its block
        details = "".join(traceback.format_exception(error))
        pytest.fail(f"the Python block at {block.where()} failed:\n{details}", pytrace=False)


@pytest.mark.parametrize("path", DOCUMENTS, ids=shown)
def test_python_blocks_run_in_order(path):
    namespace = {"__name__": f"docs_{path.stem}"}
    for block in fenced_blocks(path):
        if block.tag == "kiv":
            namespace["KIV"] = block.code + "\n"
        elif block.tag == "python":
            run_block(block, namespace)


@pytest.mark.parametrize("path", DOCUMENTS, ids=shown)
def test_kiv_blocks_parse_in_canonical_form_and_highlight(path):
    import kivkit
    from kivkit.highlight import KivLexer
    from pygments.token import Error

    for block in fenced_blocks(path):
        if block.tag != "kiv":
            continue
        text = block.code + "\n"
        try:
            program = kivkit.parse(text, source=block.where())
        except kivkit.ParseError as error:
            pytest.fail(f"the Kiv block at {block.where()} does not parse:\n{error}")
        assert program.to_text() == text, f"the Kiv block at {block.where()} is not canonical"
        errors = [value for token, value in KivLexer().get_tokens(text) if token is Error]
        assert not errors, f"the Kiv block at {block.where()} has unlexed text: {errors}"


def test_a_failing_block_is_reported_at_its_line(tmp_path):
    # The harness itself: a block that fails must fail the test and name its own line.
    document = tmp_path / "sample.md"
    document.write_text(
        "# Sample\n\n```python\nvalue = 1\n```\n\nText.\n\n```python\nassert value == 2\n```\n",
        encoding="utf-8",
    )
    blocks = python_blocks(document)
    assert [(block.line, block.code) for block in blocks] == [
        (4, "value = 1"),
        (10, "assert value == 2"),
    ]
    namespace = {}
    run_block(blocks[0], namespace)
    with pytest.raises(pytest.fail.Exception) as caught:
        run_block(blocks[1], namespace)
    message = str(caught.value)
    assert f"the Python block at {document}:10 failed" in message
    assert f'File "{document}", line 10' in message
    assert "AssertionError" in message
