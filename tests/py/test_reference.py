"""Every example of docs/reference.md runs and shows what the engine does.

A fenced python block is either a doctest (`>>>` prompts with the expected
output) or plain code that asserts. Each block runs on its own, in a fresh
temporary directory, with `velkdb`, `tmp` (that directory, a str) and `db`
(a client of `file://{tmp}/store?ns=ref`) already defined.
"""

import doctest
import pathlib
import re

import pytest

import velkdb

REFERENCE = pathlib.Path(__file__).resolve().parents[2] / "docs" / "reference.md"
_FENCE = re.compile(r"^```python\n(.*?)^```$", re.S | re.M)
_HEADING = re.compile(r"^#+ (.*)$", re.M)


def _blocks():
    text = REFERENCE.read_text()
    out = []
    for match in _FENCE.finditer(text):
        headings = _HEADING.findall(text, 0, match.start())
        line = text.count("\n", 0, match.start()) + 2
        out.append(pytest.param(match.group(1), line, id=f"L{line}-{headings[-1] if headings else 'top'}"))
    return out


@pytest.mark.parametrize(("code", "line"), _blocks())
def test_reference_example(code, line, tmp_path):
    tmp = str(tmp_path)
    globs = {"velkdb": velkdb, "tmp": tmp, "db": velkdb.Client(f"file://{tmp}/store?ns=ref")}
    if ">>> " not in code:
        exec(compile(code, f"{REFERENCE}:{line}", "exec"), globs)
        return
    test = doctest.DocTestParser().get_doctest(code, globs, f"reference.md:{line}", str(REFERENCE), line - 1)
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE)
    report = []
    runner.run(test, out=report.append)
    failed, attempted = runner.summarize(verbose=False)
    assert attempted > 0
    assert failed == 0, "".join(report)
