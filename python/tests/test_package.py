"""The package around the module: its examples run, and its type stubs and
docstrings keep up with what the module defines."""

import ast
import os
import pathlib
import subprocess
import sys

import pytest

import zorvat
import zorvat._zorvat as module

PYTHON = pathlib.Path(__file__).resolve().parents[1]


def test_rrt_example_finds_a_path_and_draws_it(tmp_path):
    pytest.importorskip("matplotlib", reason="matplotlib is not installed")
    picture = tmp_path / "rrt.png"
    run = subprocess.run(
        [sys.executable, str(PYTHON / "examples" / "rrt_se2.py"), str(picture), "--samples", "3000"],
        capture_output=True, text=True, timeout=300, env=dict(os.environ, MPLBACKEND="Agg"),
    )
    assert run.returncode == 0, run.stdout + run.stderr
    assert "path: " in run.stdout and "none" not in run.stdout
    assert picture.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_readme_example_runs():
    readme = (PYTHON.parent / "README.md").read_text()
    section = readme[readme.index("\n## Python\n"):]
    code = section[section.index("```python\n") + 10 :]
    namespace = {}
    exec(code[: code.index("\n```\n")], namespace)
    assert namespace["position"] == 0
    assert namespace["positions"].shape == namespace["distances"].shape == (500, 10)


def annotated_name(statement):
    """The name an annotated assignment such as `x: int` declares."""
    return ast.unparse(statement).split(":", 1)[0].strip()


def stub_names():
    """{class name: set of member names, inherited ones included} and the
    other names the stubs declare. Classes whose names begin with an
    underscore are the stub's own bases, which the module does not define."""
    tree = ast.parse((PYTHON / "zorvat" / "_zorvat.pyi").read_text())
    classes = {}
    functions = set()
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            members = set()
            for base in node.bases:
                members |= classes.get(ast.unparse(base), set())
            for item in node.body:
                if isinstance(item, ast.FunctionDef):
                    members.add(item.name)
                elif isinstance(item, ast.AnnAssign):
                    members.add(annotated_name(item))
            classes[node.name] = members
        elif isinstance(node, ast.FunctionDef):
            functions.add(node.name)
        elif isinstance(node, ast.AnnAssign):
            functions.add(annotated_name(node))
    return {name: m for name, m in classes.items() if not name.startswith("_")}, functions


def test_stubs_name_what_the_module_defines():
    classes, functions = stub_names()
    defined = {name for name in vars(module) if not name.startswith("__")}
    assert set(classes) | {f for f in functions if not f.startswith("__")} == defined
    for name, members in classes.items():
        cls = getattr(module, name)
        public = {m for m in vars(cls) if not m.startswith("_") or m in members}
        if name in ("Combine", "Topology"):
            # Enumerations: their values, name and value.
            public = set(cls.__members__) | {"name", "value"}
            members = members - {"__int__"}
        else:
            public |= {m for m in members if m.startswith("__") and hasattr(cls, m)}
        assert members == public, name


def test_every_public_member_has_a_docstring():
    for cls in (zorvat.Space, zorvat.Index, zorvat.StaticIndex, zorvat.ConcurrentIndex):
        assert len(cls.__doc__) > 200
        for name, member in vars(cls).items():
            if name.startswith("_"):
                continue
            # pybind11 puts the signatures of a method first: some text must
            # remain without them.
            lines = [line.strip() for line in (member.__doc__ or "").splitlines()]
            text = [line for line in lines if line and not line.lstrip("0123456789. ").startswith(name + "(")
                    and line != "Overloaded function."]
            assert text, f"{cls.__name__}.{name}"
