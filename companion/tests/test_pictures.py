"""Pictures of programs and explained runs: well-formed SVG with a box per node, the failing node
marked, values shown, deep and huge programs drawn within bounds, and DOT for Graphviz."""

from __future__ import annotations

import xml.etree.ElementTree as ElementTree

import kivkit as kk
from kivkit.pictures import MOST_DRAWN

SVG = "{http://www.w3.org/2000/svg}"

FEE = kk.parse(
    "fn rate\nlet base = 4.5 + weight * rate(country)\n"
    "if base > 20 {\n    let fee = base * 0.9\n} else {\n    let fee = base\n}\n"
)


def boxes(svg: str) -> dict[str, ElementTree.Element]:
    root = ElementTree.fromstring(svg)  # well-formed XML, or this raises
    assert root.tag == f"{SVG}svg"
    return {g.get("data-path", ""): g for g in root.iter(f"{SVG}g")}


def texts(box: ElementTree.Element) -> list[str]:
    return [t.text or "" for t in box.iter(f"{SVG}text")]


def test_a_program_draws_a_box_for_every_node() -> None:
    drawn = boxes(FEE.to_svg())
    assert len(drawn) == FEE.size + 1  # and one for the program itself
    assert texts(drawn["statements[1].expr.right.right"]) == ["rate(\u2026)"]
    assert FEE._repr_svg_() == FEE.to_svg()


def test_an_explained_failing_run_marks_the_failing_node_and_shows_values() -> None:
    compiled = FEE.compile({"rate": {"fr": 2.5}.__getitem__})
    failed = compiled.explain({"weight": 1, "country": "xx"})
    drawn = boxes(failed.to_svg())
    marked = [path for path, g in drawn.items() if "failed" in (g.get("class") or "").split()]
    assert marked == ["statements[1].expr.right.right"] == [kk.format_path(failed.failed_at or ())]
    assert texts(drawn["statements[1].expr.right.left"]) == ["weight", "1"]
    assert texts(drawn["statements[1].expr.right.right.arg"]) == ["country", '"xx"']
    # What the run never reached is drawn dimmed, with no value.
    assert "unreached" in (drawn["statements[2]"].get("class") or "")
    assert texts(drawn["statements[2]"]) == ["if"]
    title = ElementTree.fromstring(failed.to_svg()).find(f"{SVG}title")
    assert title is not None and "raised KeyError" in (title.text or "")
    through = compiled.explain({"weight": 3, "country": "fr"})
    assert texts(boxes(through.to_svg())["statements[1]"]) == ["let base", "12.0"]
    assert through._repr_svg_() == through.to_svg()


def test_text_in_pictures_is_escaped() -> None:
    odd = kk.Program([kk.Let("<&>", kk.Literal('"quotes" & <tags>\x00'))])
    drawn = boxes(odd.to_svg())
    assert texts(drawn["statements[0].expr"]) == ['"\\"quotes\\" & <tags>\\x00"']
    assert '"<&>"' in texts(drawn["statements[0]"])[0]
    assert 'label="let @\\"<&>\\""' in odd.to_dot()


def test_deep_and_huge_programs_draw_within_bounds() -> None:
    deep: kk.ExprNode = kk.Var("x")
    for _ in range(998):
        deep = kk.Not(deep)
    assert len(boxes(kk.Program([kk.Let("r", deep)]).to_svg())) == 1001
    shared: kk.ExprNode = kk.Literal(1)
    for _ in range(30):
        shared = kk.Vector([shared, shared])  # 2**31 nodes unfolded
    drawn = boxes(kk.Program([kk.Let("r", shared)]).to_svg())
    assert len(drawn) == MOST_DRAWN + 1  # and the box that says how many were left out
    # Every node of the Let unfolded (2**31) but those drawn, the program's own box aside.
    assert texts(drawn["left out"]) == [f"\u2026 {2**31 - (MOST_DRAWN - 1)} more nodes"]


def test_dot_has_a_node_per_box_and_an_edge_per_child() -> None:
    dot = FEE.to_dot()
    assert dot.startswith("digraph kiv {") and dot.rstrip().endswith("}")
    assert dot.count(" [label=") - dot.count(" -> ") == FEE.size + 1
    assert dot.count(" -> ") == FEE.size  # a tree: one edge into every box but the root's
