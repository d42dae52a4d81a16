"""The code on the documentation pages runs.

Every ```python block of a page under docs/ runs, in page order, in one
namespace per page (a later block uses what an earlier one defined), in an
empty working folder. Blocks in other languages (console, text) are not run.
"""

import re
from pathlib import Path

import pytest

DOCS = Path(__file__).resolve().parents[2] / "docs"

FENCE = re.compile(r"^```python[ \t]*\n(.*?)^```[ \t]*$", re.MULTILINE | re.DOTALL)


def python_blocks(text):
    """(first line number, code) of each ```python block of a Markdown text."""
    return [(text.count("\n", 0, m.start(1)) + 1, m.group(1)) for m in FENCE.finditer(text)]


PAGES = sorted(p for p in DOCS.rglob("*.md") if python_blocks(p.read_text(encoding="utf-8")))


def test_blocks_are_found_with_their_lines():
    text = "# t\n\n```python\nx = 1\n```\n\n```console\nrm -rf /\n```\n\n```python\ny = x + 1\nz = 2\n```\n"
    assert python_blocks(text) == [(4, "x = 1\n"), (12, "y = x + 1\nz = 2\n")]


def test_pages_with_code_exist():
    assert DOCS / "getting-started.md" in PAGES


@pytest.mark.parametrize("page", PAGES, ids=[str(p.relative_to(DOCS)) for p in PAGES])
def test_page_code_runs(page, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    namespace = {"__name__": "__docs__"}
    for line, code in python_blocks(page.read_text(encoding="utf-8")):
        # Padded so that a traceback names the line in the page.
        exec(compile("\n" * (line - 1) + code, str(page), "exec"), namespace)
