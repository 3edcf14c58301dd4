"""Pictures of programs: a program's tree, or an explained run with each node's value and the
failing node marked, as SVG or as Graphviz's DOT.

The SVG is drawn here, with no tool to install: a program's tree needs only a tidy layout
(leaves side by side, each parent centred over its children), and pictures then show in a
notebook, a browser or the docs as they are. DOT is there for those who want Graphviz's own
layouts. Each occurrence of a shared subtree is drawn where it occurs, as the run meets it;
a picture stops at MOST_DRAWN boxes and says how many it left out. Everything walks with
explicit stacks, so a program nested as deep as a program may be draws as well.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Final, assert_never
from xml.sax.saxutils import escape, quoteattr

from kivkit.formatting import host_text, name_text, value_text
from kivkit.names import Path, format_path
from kivkit.nodes import (
    AnyNode,
    BinaryOp,
    Call,
    Equals,
    Fn,
    GreaterThan,
    If,
    LessThan,
    Let,
    Literal,
    Node,
    Not,
    Var,
    Vector,
)
from kivkit.values import KIV_FUNCTION, Unreadable, to_value

if TYPE_CHECKING:
    from kivkit.explain import Explanation
    from kivkit.program import Program

MOST_DRAWN: Final = 2000
_LONGEST_TEXT: Final = 32  # characters of a label or a value shown in a box

_CHAR_WIDTH: Final = 7.2  # of the monospace font at 12px
_BOX_HEIGHT: Final = 22
_VALUE_HEIGHT: Final = 16
_GAP: Final = 14
_LEVEL: Final = 56
_MARGIN: Final = 10

_STYLE: Final = """
.box rect { fill: #f6f8fa; stroke: #57606a; stroke-width: 1; rx: 4; }
.box text { font: 12px monospace; fill: #24292f; text-anchor: middle; }
.box .value { fill: #0550ae; }
.evaluated rect { fill: #ddf4ff; stroke: #0969da; }
.failed rect { fill: #ffebe9; stroke: #cf222e; stroke-width: 2; }
.failed .value { fill: #cf222e; font-weight: bold; }
.unreached rect { fill: #ffffff; stroke: #d0d7de; stroke-dasharray: 3 2; }
.unreached text { fill: #8c959f; }
.edge { stroke: #8c959f; stroke-width: 1; fill: none; }
.edge-label { font: 10px sans-serif; fill: #57606a; text-anchor: middle; }
"""


@dataclass
class _Box:
    label: str
    path: Path
    edge: str = ""  # how its parent reaches it: "left", "then[0]", ...
    value: str | None = None
    state: str = "plain"  # plain, evaluated, failed, unreached
    children: list[int] = field(default_factory=list)
    width: float = 0.0
    span: float = 0.0  # of the subtree
    x: float = 0.0
    depth: int = 0


def _shorten(text: str) -> str:
    return text if len(text) <= _LONGEST_TEXT else text[: _LONGEST_TEXT - 1] + "\u2026"


def _label(node: AnyNode) -> str:
    match node:
        case Literal():
            return value_text(node.value)
        case Var():
            return name_text(node.name)
        case BinaryOp():
            return node.op
        case Equals():
            return "=="
        case Not():
            return "not"
        case GreaterThan():
            return ">"
        case LessThan():
            return "<"
        case Call():
            return f"{name_text(node.name)}(\u2026)"
        case Vector():
            return "[\u2026]"
        case Let():
            return f"let {name_text(node.name)}"
        case Fn():
            return f"fn {name_text(node.name)} = {host_text(node.host)}"
        case If():
            return "if"
        case _:
            assert_never(node)


def _shown(value: object) -> str:
    if value is KIV_FUNCTION:
        return "<function>"
    if isinstance(value, Unreadable):
        return "<unreadable>"
    try:
        return value_text(to_value(value))
    except (TypeError, RecursionError):
        return repr(value)


def _boxes(program: Program, explanation: Explanation | None) -> list[_Box]:
    """Every box of the picture, the program's own first, each parent before its children."""
    values: dict[Path, object] = {}
    failed_at: Path | None = None
    if explanation is not None:
        values = {step.path: step.value for step in explanation.steps}
        failed_at = explanation.failed_at
    boxes = [_Box("program", ())]
    stack: list[tuple[int, Path, str, Node]] = [
        (0, ("statements", index), f"[{index}]", statement)
        for index, statement in reversed(list(enumerate(program.statements)))
    ]
    left_out = 0
    while stack:
        parent, path, edge, node = stack.pop()
        if len(boxes) >= MOST_DRAWN:
            left_out += node.size  # every node of it unfolded, which `size` counts at once
            continue
        box = _Box(_shorten(_label(node)), path, edge, depth=boxes[parent].depth + 1)  # type: ignore[arg-type]
        if explanation is not None:
            if path == failed_at:
                box.state, box.value = "failed", "failed"
            elif path in values:
                box.state, box.value = "evaluated", _shorten(_shown(values[path]))
            else:
                box.state = "unreached"
        boxes[parent].children.append(len(boxes))
        boxes.append(box)
        index = len(boxes) - 1
        children = list(node.children())
        for below, child in reversed(children):
            stack.append((index, path + below, _edge(below), child))
    if left_out:
        boxes[0].children.append(len(boxes))
        boxes.append(_Box(f"\u2026 {left_out} more nodes", (), depth=1))
    return boxes


def _edge(below: Path) -> str:
    if len(below) == 1:
        return str(below[0])
    name, index = below
    return f"{'else' if name == 'otherwise' else name}[{index}]"


def _layout(boxes: list[_Box]) -> tuple[float, float]:
    """Places every box; returns the picture's width and height."""
    for box in boxes:
        text = max(len(box.label), len(box.value or ""))
        box.width = text * _CHAR_WIDTH + 16
    # Spans, children before parents: boxes come parents first, so backwards will do.
    for box in reversed(boxes):
        inner = sum(boxes[c].span for c in box.children) + _GAP * max(len(box.children) - 1, 0)
        box.span = max(box.width, inner)
    # Positions, parents before children.
    boxes[0].x = _MARGIN + boxes[0].span / 2
    for box in boxes:
        if not box.children:
            continue
        inner = sum(boxes[c].span for c in box.children) + _GAP * (len(box.children) - 1)
        left = box.x - inner / 2
        for child in box.children:
            boxes[child].x = left + boxes[child].span / 2
            left += boxes[child].span + _GAP
    depth = max(box.depth for box in boxes)
    height = _MARGIN * 2 + depth * _LEVEL + _BOX_HEIGHT + _VALUE_HEIGHT
    return _MARGIN * 2 + boxes[0].span, height


def _top(box: _Box) -> float:
    return _MARGIN + box.depth * _LEVEL


def _height(box: _Box) -> float:
    return _BOX_HEIGHT + (_VALUE_HEIGHT if box.value is not None else 0)


def _svg(boxes: list[_Box], title: str) -> str:
    width, height = _layout(boxes)
    out = [
        f'<svg xmlns="http://www.w3.org/2000/svg" width="{width:.0f}" height="{height:.0f}" '
        f'viewBox="0 0 {width:.0f} {height:.0f}" role="img">',
        f"<title>{escape(title)}</title>",
        f"<style>{_STYLE}</style>",
    ]
    for box in boxes:
        for child_index in box.children:
            child = boxes[child_index]
            x1, y1 = box.x, _top(box) + _height(box)
            x2, y2 = child.x, _top(child)
            middle = (y1 + y2) / 2
            out.append(
                f'<path class="edge" d="M{x1:.1f},{y1:.1f} C{x1:.1f},{middle:.1f} '
                f'{x2:.1f},{middle:.1f} {x2:.1f},{y2:.1f}"/>'
            )
            if child.edge:
                out.append(
                    f'<text class="edge-label" x="{x2:.1f}" y="{y2 - 4:.1f}">'
                    f"{escape(child.edge)}</text>"
                )
    for index, box in enumerate(boxes):
        top, left = _top(box), box.x - box.width / 2
        where = format_path(box.path) if box.path else "program" if index == 0 else "left out"
        out.append(f'<g class="box {box.state}" data-path={quoteattr(where)}>')
        out.append(f"<title>{escape(where)}</title>")
        out.append(
            f'<rect x="{left:.1f}" y="{top:.1f}" width="{box.width:.1f}" '
            f'height="{_height(box):.1f}"/>'
        )
        out.append(f'<text x="{box.x:.1f}" y="{top + 15:.1f}">{escape(box.label)}</text>')
        if box.value is not None:
            out.append(
                f'<text class="value" x="{box.x:.1f}" y="{top + 15 + _VALUE_HEIGHT:.1f}">'
                f"{escape(box.value)}</text>"
            )
        out.append("</g>")
    out.append("</svg>")
    return "\n".join(out) + "\n"


def program_svg(program: Program) -> str:
    """The program's tree as SVG."""
    return _svg(_boxes(program, None), "Kiv program")


def explanation_svg(program: Program, explanation: Explanation) -> str:
    """An explained run of `program` as SVG: each evaluated node with its value, the failing
    node (when the run failed) marked, and the nodes the run did not reach dimmed."""
    title = "Kiv run" if explanation.failure is None else f"Kiv run: {explanation.failure}"
    return _svg(_boxes(program, explanation), title)


def _dot_escaped(text: str) -> str:
    return text.replace("\\", "\\\\").replace('"', '\\"')


def program_dot(program: Program, explanation: Explanation | None = None) -> str:
    """The program's tree (with an explained run's values, when given) as Graphviz DOT."""
    boxes = _boxes(program, explanation)
    colours = {"evaluated": "#ddf4ff", "failed": "#ffebe9", "unreached": "#ffffff"}
    lines = [
        "digraph kiv {",
        '  node [shape=box, style="rounded,filled", fillcolor="#f6f8fa", fontname="monospace"];',
        '  edge [fontname="sans-serif", fontsize=10];',
    ]
    for index, box in enumerate(boxes):
        label = _dot_escaped(box.label)
        if box.value is not None:
            label += "\\n" + _dot_escaped(box.value)
        extra = ""
        if box.state in colours:
            extra = f', fillcolor="{colours[box.state]}"'
            if box.state == "failed":
                extra += ', color="#cf222e", penwidth=2'
        lines.append(f'  n{index} [label="{label}"{extra}];')
    for index, box in enumerate(boxes):
        for child in box.children:
            edge = boxes[child].edge
            label = f' [label="{_dot_escaped(edge)}"]' if edge else ""
            lines.append(f"  n{index} -> n{child}{label};")
    lines.append("}")
    return "\n".join(lines) + "\n"
