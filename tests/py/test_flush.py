"""flush(): the memtable into level-0 tables, read back the same."""

import shutil
import tempfile
import uuid
from pathlib import Path

import pytest

import velkdb


def new_id():
    return str(uuid.uuid4())


@pytest.fixture
def store(tmp_path):
    return tmp_path, f"file://{tmp_path}?ns=t"


def tables(root):
    level0 = root / "t" / "sst" / "level0"
    return sorted(p.name for p in level0.iterdir()) if level0.exists() else []


def snapshot(c, ids):
    return (
        [c.lookup_node("Item", i) for i in ids],
        sorted(c.out_edges("LINKS", ids[0]), key=lambda e: e["dst"]),
        c.in_edges("LINKS", ids[1]),
        sorted(n["id"] for n in c.scan_label("Item")),
        c.cypher("MATCH (a:Item)-[:LINKS]->(b:Item) RETURN a.name AS a, b.name AS b ORDER BY a, b").rows(),
    )


def test_flush_commits_staged_writes_and_reads_stay_the_same(store):
    root, uri = store
    c = velkdb.Client(uri)
    assert c.flush() is None  # nothing to flush
    assert tables(root) == []

    ids = [new_id() for _ in range(3)]
    for n, i in enumerate(ids):
        c.upsert_node("Item", i, {"name": f"n{n}", "rank": n})
    c.upsert_edge("LINKS", ids[0], ids[1], {"w": 1.5})
    c.upsert_edge("LINKS", ids[0], ids[2], {})
    c.commit()
    c.tombstone_node("Item", ids[2])
    c.upsert_node("Item", ids[1], {"name": "n1b"})  # staged, not committed

    c.commit()
    expected = snapshot(c, ids)
    c.upsert_node("Item", new_id(), {"name": "late"})  # staged: flush commits it first
    c.cypher("MATCH (n:Item {name: 'late'}) DETACH DELETE n")  # a write statement commits on its own
    assert c.flush() is None
    assert c.commit() is None
    assert any(name.endswith("-nodes.parquet") for name in tables(root))
    assert snapshot(c, ids) == expected
    del c
    assert snapshot(velkdb.Client(uri), ids) == expected


@pytest.mark.skip_flushed_pass(
    "the failing build setting stays on across commit(), which the pass follows with another flush")
def test_failing_build_leaves_the_batch_committed(store, monkeypatch):
    root, uri = store
    c = velkdb.Client(uri)
    c.cypher("CREATE INDEX FOR (n:Item) ON (n.name)")
    ids = [new_id() for _ in range(20)]
    for n, i in enumerate(ids):
        c.upsert_node("Item", i, {"name": f"name-{n:04d}"})
    # A legacy property sidecar over its cap fails the flush's build.
    monkeypatch.setenv("VELKDB_LEGACY_PROPERTY_INDEX_MAX_BYTES", "1")
    with pytest.raises(RuntimeError, match="^velkdb storage error: "):
        c.flush()
    assert c.commit() is None  # the batch was committed before the build
    assert c.lookup_node("Item", ids[3])["properties"]["name"] == "name-0003"
    assert not any(name.endswith("-nodes.parquet") for name in tables(root))
    del c
    reopened = velkdb.Client(uri)  # and it is durable
    assert reopened.lookup_node("Item", ids[3])["properties"]["name"] == "name-0003"

    monkeypatch.delenv("VELKDB_LEGACY_PROPERTY_INDEX_MAX_BYTES")
    assert reopened.flush() is None
    assert reopened.cypher("MATCH (n:Item {name: 'name-0007'}) RETURN n.name AS n").rows() == [{"n": "name-0007"}]


def test_uniqueness_holds_after_flush_and_reopen(store):
    root, uri = store
    c = velkdb.Client(uri)
    c.cypher("CREATE CONSTRAINT FOR (n:Person) REQUIRE n.email IS UNIQUE")
    c.cypher("CREATE (:Person {email: 'a@x'})")
    c.upsert_node("Person", new_id(), {"email": "b@x"})
    c.flush()
    with pytest.raises(ValueError):
        c.upsert_node("Person", new_id(), {"email": "a@x"})
    with pytest.raises(RuntimeError, match="already (exists|held by another node)"):
        c.cypher("CREATE (:Person {email: 'b@x'})")
    del c

    reopened = velkdb.Client(uri)
    with pytest.raises(ValueError):
        reopened.upsert_node("Person", new_id(), {"email": "b@x"})
    with pytest.raises(RuntimeError, match="already (exists|held by another node)"):
        reopened.cypher("MERGE (p:Person {email: 'c@x'}) SET p.email = 'a@x'")
    assert reopened.cypher("MATCH (p:Person) RETURN count(p) AS n").rows() == [{"n": 2}]


@pytest.mark.skip_flushed_pass("compares the objects of its own flushes")
@pytest.mark.parametrize("spool_dir", ["store", "another file system"])
def test_moved_and_copied_objects_are_the_same(tmp_path, monkeypatch, spool_dir):
    # A finished spool file is moved into a local store where it shares the
    # store's file system and copied otherwise, the text deltas go up during
    # or after the table build, and the table's Parquet writes run beside
    # the next batch's build: every road stores the same objects (the tables
    # and locators byte for byte; the rest carry fresh ids).
    docs = [{"id": f"{i:032x}", "body": f"word{i % 97} other{i % 13} text {i}"} for i in range(40000)]
    shm = Path("/dev/shm")
    if spool_dir != "store" and (not shm.is_dir() or shm.stat().st_dev == tmp_path.stat().st_dev):
        pytest.skip("no other file system to spool on")

    def flush_with(road, copy, late, inline="0"):
        root = tmp_path / road
        spools = root / "spools"
        if spool_dir != "store":
            spools = Path(tempfile.mkdtemp(dir=shm))
            request_cleanup.append(spools)
        spools.mkdir(parents=True, exist_ok=True)
        monkeypatch.setenv("VELKDB_SPOOL_DIR", str(spools))
        monkeypatch.setenv("VELKDB_LOCAL_COPY_SPOOLS", copy)
        monkeypatch.setenv("VELKDB_FLUSH_SEARCH_UPLOADS_LATE", late)
        monkeypatch.setenv("VELKDB_FLUSH_NODES_WRITE_INLINE", inline)
        c = velkdb.Client(f"file://{root}?ns=t")
        c.cypher("CREATE FULLTEXT INDEX docs ON :Doc(body)")
        for part in (docs[:36000], docs[20000:]):
            c.merge_nodes("Doc", part)
            c.commit()
            c.flush()
        hits = c.cypher("CALL search.bm25({label: 'Doc', text_property: 'body', query: $q, k: 20}) "
                        "YIELD node, score RETURN id(node) AS id, score", {"q": "word7 other3"}).rows()
        objects = {}
        for p in sorted((root / "t" / "sst" / "level0").iterdir()):
            kind = p.name.split(".", 1)[1]
            body = p.read_bytes()
            objects.setdefault(kind, []).append(body if kind in ("parquet", "nloc2") else len(body))
        modes = {p.stat().st_mode for p in (root / "t" / "sst" / "level0").iterdir()}
        leftovers = list((root / ".velkdb" / "tmp").iterdir()) if (root / ".velkdb" / "tmp").exists() else []
        del c
        return {k: sorted(v) for k, v in objects.items()}, hits, modes, leftovers

    request_cleanup = []
    try:
        want = flush_with("old", "1", "1", "1")
        assert len(want[0]["parquet"]) == 2 and len(want[0]["ft4"]) == 2 and want[1]
        for road, copy, late in [("moved", "0", "0"), ("moved-late", "0", "1"), ("copied-early", "1", "0")]:
            assert flush_with(road, copy, late) == want, road
    finally:
        for d in request_cleanup:
            shutil.rmtree(d, ignore_errors=True)
