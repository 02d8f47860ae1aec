"""Flushed tables that were damaged or swapped on disk: every read and the
compaction refuse them, naming the table, instead of answering from it."""

import os
import shutil
import signal
import subprocess
import sys
import textwrap
import uuid

import pyarrow.parquet as pq
import pytest

import velkdb


def uid(n):
    return str(uuid.UUID(int=n))


def level0(root, marker):
    return sorted(p for p in (root / "t" / "sst" / "level0").iterdir()
                  if marker in p.name and p.name.endswith(("csr", ".parquet")))


def two_flushes(tmp_path):
    """Two flushes of the same shape: one node and one edge each, so that
    the tables of each kind come out the same size."""
    uri = f"file://{tmp_path}?ns=t"
    c = velkdb.Client(uri)
    for first in (1, 3):
        c.upsert_node("P", uid(first), {"name": f"n{first}"})
        c.upsert_node("P", uid(first + 1), {"name": f"n{first + 1}"})
        c.upsert_edge("R", uid(first), uid(first + 1), {})
        c.commit()
        c.flush()
    return uri


def reads(c):
    return [
        lambda: c.out_edges("R", uid(1)),
        lambda: c.out_edges("R", uid(3)),
        lambda: c.in_edges("R", uid(2)),
        lambda: c.in_edges("R", uid(4)),
        lambda: c.scan_edge_type("R"),
        lambda: c.scan_label("P"),
        lambda: c.cypher("MATCH (n:P) RETURN n.name AS name").rows(),
        lambda: c.cypher("MATCH (a)-[r:R]->(b) RETURN a.name, b.name").rows(),
    ]


@pytest.mark.parametrize("marker", ["edges-fwd-R", "edges-inv-R", "-nodes"])
@pytest.mark.skip_flushed_pass("damages a level-0 table that the pass's compaction has already merged away")
def test_a_table_copied_over_another_is_refused(tmp_path, marker):
    uri = two_flushes(tmp_path)
    tables = level0(tmp_path, marker)
    assert len(tables) == 2, [p.name for p in tables]
    # Same kind and, for edges, the same size: nothing but the manifest
    # entry tells them apart.
    if "edges" in marker:
        assert tables[0].stat().st_size == tables[1].stat().st_size
    original = tables[1].read_bytes()
    shutil.copyfile(tables[0], tables[1])

    c = velkdb.Client(uri)

    def refused(e):
        assert "corrupted artefact at" in str(e) and tables[1].name in str(e), str(e)
        assert "does not match its manifest entry" in str(e), str(e)

    # Every read that opens the table refuses it; one that the table's
    # bloom filter turns away never opens it.
    opened = 0
    for read in reads(c):
        try:
            read()
        except RuntimeError as e:
            refused(e)
            opened += 1
    assert opened >= 1
    # The compaction would have made the copy permanent.
    with pytest.raises(RuntimeError) as e:
        c.compact()
    refused(e.value)
    tables[1].write_bytes(original)
    c = velkdb.Client(uri)
    assert [e["dst"] for e in c.out_edges("R", uid(3))] == [uid(4)]
    assert sorted(n["properties"]["name"] for n in c.scan_label("P")) == ["n1", "n2", "n3", "n4"]


def test_a_flipped_byte_in_a_node_table_is_named_as_its_damage(tmp_path):
    # Reads that take properties from the table's property pages still read
    # its engine columns from the Parquet file: wherever a byte flips, a read
    # either answers or says the table is damaged and names it.
    uri = f"file://{tmp_path}?ns=t"
    c = velkdb.Client(uri)
    c.merge_nodes("P", [{"id": uid(i + 1), "name": f"n{i}", "k": i, "t": f"text {i} " * 5} for i in range(2000)])
    c.commit()
    c.flush()
    del c
    (table,) = level0(tmp_path, "-nodes")
    assert any(p.name.endswith(".npp") for p in table.parent.iterdir())
    reads = [
        lambda c: c.cypher("MATCH (n:P) RETURN n.name AS x").rows(),
        lambda c: c.cypher("MATCH (n:P) WHERE n.k > 5 RETURN n.name, n.t LIMIT 10").rows(),
        lambda c: c.scan_label("P"),
        lambda c: c.lookup_node("P", uid(7)),
    ]
    original = table.read_bytes()
    # Every part of the file, the footer's metadata more densely.
    offsets = sorted(set(range(0, len(original), len(original) // 100)) |
                     set(range(max(0, len(original) - 3000), len(original), 37)))
    damaged = 0
    for at in offsets:
        flipped = bytearray(original)
        flipped[at] ^= 0x5A
        table.write_bytes(bytes(flipped))
        c = velkdb.Client(uri)
        for read in reads:
            try:
                read(c)
            except RuntimeError as e:
                assert "corrupted artefact at" in str(e) and table.name in str(e), (at, str(e))
                damaged += 1
        del c
    table.write_bytes(original)
    assert damaged > 0
    assert len(velkdb.Client(uri).cypher("MATCH (n:P) RETURN n.name").rows()) == 2000


def test_a_flipped_byte_fails_the_parallel_label_scan_as_the_serial_one(tmp_path, monkeypatch):
    # Row groups are decoded and parsed on several threads: wherever a byte
    # flips, the Arrow scan answers or fails exactly as the one-thread scan
    # of the same table, with the first failure in table order.
    monkeypatch.setenv("VELKDB_NODE_SST_ROW_GROUP_ROWS", "300")
    uri = f"file://{tmp_path}?ns=t"
    c = velkdb.Client(uri)
    c.merge_nodes("P", [{"id": uid(i + 1), "name": f"n{i}", "k": i if i % 3 else i / 2, "t": f"text {i} " * 5}
                        for i in range(2000)])
    c.commit()
    c.flush()
    del c
    (table,) = level0(tmp_path, "-nodes")
    assert pq.ParquetFile(table).metadata.num_row_groups > 4
    original = table.read_bytes()

    def scan(threads):
        with monkeypatch.context() as m:
            if threads:
                m.setenv("VELKDB_SCAN_THREADS", threads)
            try:
                return velkdb.Client(uri).scan_label_arrow("P")
            except RuntimeError as e:
                return str(e)

    failed = 0
    for at in range(0, len(original) - 2000, len(original) // 60):
        flipped = bytearray(original)
        flipped[at] ^= 0x5A
        table.write_bytes(bytes(flipped))
        parallel, serial = scan(None), scan("1")
        if isinstance(serial, str):
            failed += 1
            assert parallel == serial, at
        else:
            assert not isinstance(parallel, str), (at, parallel)
            assert parallel.equals(serial), at
    table.write_bytes(original)
    assert failed > 0


# What each flush below spools, by the writers it reaches first as the
# file-size limit grows: the node table, its property pages and the
# secondary index, the edge tables, the full-text and vector builders.
FULL_SPOOL_DATA = {
    "nodes": 'c.merge_nodes("P", [{"id": uid(i), "t": f"text {i} " * 40} for i in range(3000)])',
    "indexed nodes": 'c.cypher("CREATE INDEX FOR (p:P) ON (p.n)"); '
                     'c.merge_nodes("P", [{"id": uid(i), "n": i} for i in range(20000)])',
    "edges": 'c.merge_edges("R", [{"src": uid(i), "dst": uid(i + 1), "w": i} for i in range(20000)])',
    "full-text index": 'c.cypher("CREATE FULLTEXT INDEX docs ON :Doc(body)"); '
                       'c.merge_nodes("Doc", [{"id": uid(i), "body": " ".join(f"w{(i * 7 + j) % 5000}" '
                       'for j in range(30))} for i in range(3000)])',
    "vector index": 'c.cypher("CREATE VECTOR INDEX emb ON :Doc(emb) METRIC cosine DIMENSION 16"); '
                    'c.merge_nodes("Doc", [{"id": uid(i), "emb": [float((i * j) % 7) + 0.5 for j in range(16)]} '
                    'for i in range(3000)])',
}


@pytest.mark.parametrize("data", list(FULL_SPOOL_DATA))
def test_a_full_spool_directory_is_named(tmp_path, data):
    # A file-size limit makes every spool write past it fail as a full disk
    # would (EFBIG in place of ENOSPC); the memory store itself is unlimited.
    # Each limit lets a different writer fail first.
    spool = tmp_path / "spool"
    spool.mkdir()
    script = textwrap.dedent(f"""
        import resource, signal, uuid, velkdb
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        def uid(i):
            return str(uuid.UUID(int=i + 1))
        c = velkdb.Client("memory://spoolfull")
        {FULL_SPOOL_DATA[data]}
        c.commit()
        hard = resource.getrlimit(resource.RLIMIT_FSIZE)[1]
        for limit in (4096, 65536, 262144, 1048576):
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, hard))
            try:
                c.flush()
                break
            except RuntimeError as e:
                print(e)
        resource.setrlimit(resource.RLIMIT_FSIZE, (hard, hard))
        c.flush()
        print(len(c.scan_label("P")) + len(c.scan_label("Doc")) + len(c.scan_edge_type("R")))
    """)
    env = dict(os.environ, VELKDB_SPOOL_DIR=str(spool), VELKDB_INDEX_BUILD_SPOOL_DIR=str(spool))
    done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    *messages, count = done.stdout.strip().splitlines()
    assert messages
    for message in messages:
        assert "invariant violation" not in message, message
        assert f"spool in {spool}" in message or f"spool file in {spool}" in message, message
        assert "File too large" in message, message
    assert int(count) in (3000, 20000)
