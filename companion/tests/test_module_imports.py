"""kivkit's modules import one another in no circle: each can be read, and changed, knowing only
the modules below it. Imports inside functions count; those made for type checkers alone (under
`if TYPE_CHECKING:`) do not, since they never run."""

from __future__ import annotations

import ast
from pathlib import Path

import kivkit

PACKAGE = Path(kivkit.__file__).parent


def kivkit_imports(tree: ast.AST, modules: set[str]) -> set[str]:
    """The kivkit modules that `tree` imports when it runs."""
    found: set[str] = set()
    stack: list[ast.AST] = [tree]
    while stack:
        node = stack.pop()
        if isinstance(node, ast.If) and "TYPE_CHECKING" in ast.unparse(node.test):
            stack.extend(node.orelse)
            continue
        if isinstance(node, ast.ImportFrom) and node.module and node.level == 0:
            if node.module == "kivkit":
                found |= {f"kivkit.{alias.name}" for alias in node.names} & modules
            elif node.module in modules:
                found.add(node.module)
        elif isinstance(node, ast.Import):
            found |= {alias.name for alias in node.names} & modules
        stack.extend(ast.iter_child_nodes(node))
    return found


def test_kivkit_modules_import_one_another_in_no_circle() -> None:
    files = {
        f"kivkit.{path.stem}": path for path in PACKAGE.glob("*.py") if path.stem != "__init__"
    }
    modules = set(files)
    graph = {
        name: kivkit_imports(ast.parse(path.read_text()), modules) for name, path in files.items()
    }
    assert graph["kivkit.program"], "the reading of imports found none: the check would be empty"
    # Depth-first, with the path walked so far: an edge back into it is a circle.
    circles: list[list[str]] = []
    done: set[str] = set()
    for root in sorted(graph):
        if root in done:
            continue
        path = [root]
        pending = [iter(sorted(graph[root]))]
        while pending:
            following = next(pending[-1], None)
            if following is None:
                done.add(path.pop())
                pending.pop()
            elif following in path:
                circles.append([*path[path.index(following) :], following])
            elif following not in done:
                path.append(following)
                pending.append(iter(sorted(graph[following])))
    assert circles == []
