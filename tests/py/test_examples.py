"""The README's snippet and the examples run as a user runs them."""

import contextlib
import io
import pathlib
import re
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]


def _readme_snippet():
    text = (ROOT / "README.md").read_text()
    section = text[text.index("## Using it"):]
    return re.search(r"```python\n(.*?)```", section, re.S).group(1)


def test_readme_snippet_runs_twice_on_one_store(tmp_path):
    code = _readme_snippet()
    assert "file:///tmp/graph" in code
    code = code.replace("file:///tmp/graph", f"file://{tmp_path}/graph")
    printed = []
    for _ in range(2):
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            exec(compile(code, "README.md", "exec"), {})
        printed.append(out.getvalue())
    # The second run neither fails nor adds a second Ann, Bob or edge.
    assert printed[0] == printed[1] == "[{'a.name': 'Ann', 'b.name': 'Bob'}]\n"


def _run(script):
    return subprocess.run([sys.executable, str(ROOT / "examples" / script)], capture_output=True, text=True,
                          timeout=300)


def test_quickstart_example_runs_twice():
    for _ in range(2):
        done = _run("quickstart.py")
        assert done.returncode == 0, done.stderr
        assert "compact: {'applied': True" in done.stdout


def test_vault_search_example():
    done = _run("vault_search.py")
    assert done.returncode == 0, done.stderr
    for line in ("loaded 5 notes", "BM25 'graph edges':", "vector:", "hybrid:", "PageRank: [('Graph databases'"):
        assert line in done.stdout, done.stdout
