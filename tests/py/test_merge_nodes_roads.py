"""merge_nodes stages a list with no unique check to make by writing its
records on a few threads at once, reading str values as text first and ids
through a table; VELKDB_MERGE_NODES_ROW_BY_ROW=1 reads, checks and stages
each row as a single upsert would. Both roads must log the same bytes, read
back the same, flush to the same tables and fail alike."""

import os
import re
import uuid
from pathlib import Path

import pytest

import velkdb

FLUSHING = os.environ.get("VELKDB_TEST_FLUSH") == "1"
ROADS = ("together", "row_by_row")
QUERIES = (
    "MATCH (n:Doc) RETURN count(n) AS c",
    "MATCH (n:Doc) WHERE n.n >= 2990 RETURN n.id AS id, n.n AS n, n.body AS body ORDER BY n",
    "CALL search.bm25({label: 'Doc', text_property: 'body', query: 'alpha w3', k: 5}) "
    "YIELD node, score RETURN id(node) AS id, score",
)


class Text(str):
    """A str that is also a number: read as the number on either road."""

    def __float__(self):
        return 2.5


def uid(i):
    return uuid.UUID(int=(i % 2500) * 0x9E3779B97F4A7C15 + 1)


def id_text(i):
    # Every accepted form, upper-case digits too.
    u = uid(i)
    return (str(u), u.hex, f"{{{u}}}", f"urn:uuid:{u}", str(u).upper())[i % 5]


def rows(n, bad=None):
    out = []
    for i in range(n):
        props = {"id": id_text(i), "body": f"alpha w{i % 17} \"q\" \\ \u00e9\u4e2d\U0001f600 {i}", "n": i}
        extra = i % 6
        if extra == 0:
            props["f"] = i / 3
        elif extra == 1:
            props["b"] = i % 2 == 0
        elif extra == 2:
            props["raw"] = bytes([i % 256, 0, 255])
        elif extra == 3:
            props["v"] = [0.5, float(i)]
        elif extra == 4:
            props["none"] = None
        else:
            props["s"] = Text("x")
        out.append(props)
    if bad is not None:
        out[bad[0]] = {**out[bad[0]], **bad[1]}
    return out


def set_road(monkeypatch, road):
    if road == "row_by_row":
        monkeypatch.setenv("VELKDB_MERGE_NODES_ROW_BY_ROW", "1")
    else:
        monkeypatch.delenv("VELKDB_MERGE_NODES_ROW_BY_ROW", raising=False)


def write(tmp_path, monkeypatch, road, batches, tag=""):
    """Runs each batch (rows, then whether to commit) under `road` in a fresh
    namespace; returns the outcomes, the WAL bytes, the reads and the root."""
    set_road(monkeypatch, road)
    root = tmp_path / f"{road}{tag}"
    root.mkdir()
    c = velkdb.Client(f"file://{root}?ns=t")
    c.cypher("CREATE FULLTEXT INDEX docs ON :Doc(body)")
    outcomes = []
    for batch in batches:
        try:
            outcomes.append(c.merge_nodes("Doc", batch))
        except (ValueError, TypeError, UnicodeEncodeError, RuntimeError) as e:
            outcomes.append(f"{type(e).__name__}: {e}")
        outcomes.append(c.commit())
    wal = {p.name: p.read_bytes() for p in sorted((root / "t" / "wal").glob("*.wal"))}
    reads = [c.cypher(q).rows() for q in QUERIES]
    reads.append(sorted(repr(sorted(n.items(), key=repr)) for n in c.scan_label("Doc")))
    return c, outcomes, wal, reads, root


def both(tmp_path, monkeypatch, batches):
    got, want = (write(tmp_path, monkeypatch, road, batches) for road in ROADS)
    assert got[1] == want[1]
    assert got[2] == want[2]
    assert got[2] or FLUSHING
    assert got[3] == want[3]
    return got, want


def tables(root):
    """The flushed tables' objects by kind, each table's own id masked in
    every form it is written in."""
    out = {}
    for p in sorted((root / "t" / "sst").rglob("*")):
        if not p.is_file():
            continue
        m = re.match(r"([0-9a-f-]{32,36})-(.*)", p.name)
        data = p.read_bytes()
        hex_id = m.group(1).replace("-", "")
        for form in (m.group(1).encode(), hex_id.encode(), bytes.fromhex(hex_id)):
            data = data.replace(form, bytes(len(form)))
        out[f"{p.parent.name}/{m.group(2)}"] = data
    return out


def differing(a, b, near=0):
    """Per kind, the places where a and b differ, and those within `near`
    bytes of one (a byte of an id or checksum may match by chance)."""
    assert a.keys() == b.keys()
    out = {}
    for k in a:
        assert len(a[k]) == len(b[k]), k
        out[k] = {j for i, (x, y) in enumerate(zip(a[k], b[k])) if x != y for j in range(i - near, i + near + 1)}
    return out


def test_large_lists_log_read_and_flush_alike(tmp_path, monkeypatch):
    batches = [rows(3000), rows(3000)[::-1], rows(40)]
    got, want = both(tmp_path, monkeypatch, batches)
    assert got[1][0] == 3000
    assert got[3][0] == [{"c": 2500}]
    if FLUSHING:
        return
    # Flushed: reads again, and the tables. Two flushes of the old road
    # differ where table ids and their checksums are written; the new road
    # may differ from the old one there and nowhere else.
    again = write(tmp_path, monkeypatch, "row_by_row", batches, "-again")
    for c in (got[0], want[0], again[0]):
        c.flush()
    assert [got[0].cypher(q).rows() for q in QUERIES] == [want[0].cypher(q).rows() for q in QUERIES]
    assert [got[0].cypher(q).rows() for q in QUERIES][0] == [{"c": 2500}]
    mine, old, old_again = tables(got[4]), tables(want[4]), tables(again[4])
    assert mine["level0/nodes.parquet"] == old["level0/nodes.parquet"]
    noise = differing(old, old_again, near=8)
    for kind, places in differing(mine, old).items():
        assert places <= noise[kind], kind


@pytest.mark.parametrize("at, bad", [
    # Conversion errors: nothing staged.
    (2000, {"id": "0123456-89ab-cdef-0123-456789abcdef0"}),
    (2000, {"id": "g" * 32}),
    (2000, {"id": 7}),
    (2999, {"body": "\ud800"}),
    (1500, {"v": ["x"]}),
    # A record that cannot be written: the rows before it stay staged.
    (2500, {"v": [float("nan")]}),
    (0, {"v": [float("inf")]}),
])
def test_failing_rows_fail_alike(tmp_path, monkeypatch, at, bad):
    # A later list shows which LSNs the failure left spent.
    got, _ = both(tmp_path, monkeypatch, [rows(3000, (at, bad)), rows(1200)])
    assert isinstance(got[1][0], str)
