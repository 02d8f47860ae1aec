"""Expansions and paths over edge tables kept decoded in the engine's cache
read exactly what the paged reads and the memtable give."""

import json
import os
import random
import subprocess
import sys
import time
import uuid

import velkdb
from conftest import add_mixed_age

DECODE_AFTER = "VELKDB_EDGE_TABLE_DECODE_AFTER"
LIVENESS_AFTER = "VELKDB_NODE_LIVENESS_AFTER"
SIMPLE_EXPAND = "VELKDB_SIMPLE_EXPAND"
WITH_LSNS = "VELKDB_PARTNERS_WITH_LSNS"
DECODE_INLINE = "VELKDB_EDGE_TABLE_DECODE_INLINE"
RANGES_COPIED = "VELKDB_RANGE_READS_COPIED"
FETCH_ON_POOL = "VELKDB_RANGE_FETCH_ON_POOL"
PAGES_THROUGH_CACHE = "VELKDB_EDGE_PAGES_THROUGH_CACHE"
BLOOM_COPIED = "VELKDB_BLOOM_COPIED"

QUERIES = [
    ("MATCH (a:P {n: $a})-[:KNOWS]->(b) RETURN b.n AS b", {}),
    ("MATCH (a:P {n: $a})<-[:KNOWS]-(b) RETURN b.n AS b", {}),
    ("MATCH (a:P {n: $a})-[:KNOWS]-(b) RETURN b.n AS b", {}),
    ("MATCH (a:P {n: $a})-[r:KNOWS]->(b) RETURN b.n AS b, r.w AS w, r.note AS note", {}),
    ("MATCH (a:P {n: $a})-[r]-(b) RETURN type(r) AS t, r.w AS w, b.n AS b", {}),
    ("MATCH (a:P {n: $a})-[:KNOWS]->(b) RETURN count(b) AS c", {}),
    ("MATCH (a:P {n: $a})-[:KNOWS]->()-[:KNOWS]->(c) RETURN count(c) AS c", {}),
    ("MATCH (a:P {n: $a})-[:KNOWS]->()<-[:KNOWS]-(c) RETURN c.n AS c", {}),
    ("MATCH (a:P {n: $a}), (b:P {n: $b}) MATCH p = shortestPath((a)-[:KNOWS*..6]->(b)) RETURN length(p) AS l",
     {"b": None}),
    ("MATCH (a:P {n: $a}), (b:P {n: $b}) MATCH p = shortestPath((a)-[*..6]-(b)) RETURN length(p) AS l",
     {"b": None}),
    ("MATCH (a:P {n: $a})-[:KNOWS*1..3]->(b) RETURN b.n AS b", {}),
    ("MATCH (a:P {n: $a}), (b:P {n: $b}) MATCH (a)-[r:KNOWS]->(b) RETURN r.w AS w", {"b": None}),
    # Starts by id: the start's labels come from the node tables.
    ("MATCH (a:P {_id: $id})-[:KNOWS]->(b) RETURN count(b) AS c", {}),
    ("MATCH (a:P {_id: $id})-[:KNOWS]->()-[:KNOWS]->(c) RETURN count(c) AS c", {}),
    ("MATCH (a:P {_id: $id})-[:KNOWS]->()<-[:LIKES]-(c) RETURN c.n AS c", {}),
    ("MATCH (a:Q {_id: $id})-[:KNOWS|LIKES]-(b) RETURN b.n AS b", {}),
    ("MATCH (a:P {_id: $id}) RETURN labels(a) AS l", {}),
    ("MATCH (a:Q {_id: $id}) RETURN labels(a) AS l", {}),
]


def build(client, rng, names):
    """Nodes P0..; KNOWS with and without properties, both directions, self
    loops; LIKES in parallel to some KNOWS pairs."""
    for n in names:
        client.upsert_node("P", str(uuid.uuid5(uuid.NAMESPACE_OID, n)), {"n": n})
    client.commit()
    ids = {n: str(uuid.uuid5(uuid.NAMESPACE_OID, n)) for n in names}
    for _ in range(4 * len(names)):
        s, d = rng.choice(names), rng.choice(names)
        props = rng.choice([{}, {"w": rng.randrange(100)}, {"w": rng.random(), "note": "x" * rng.randrange(3)}])
        client.upsert_edge("KNOWS", ids[s], ids[d], props)
        if rng.random() < 0.3:
            client.upsert_edge("LIKES", ids[s], ids[d], {"w": -1})
    for n in names[:3]:
        client.upsert_edge("KNOWS", ids[n], ids[n], {"w": 0})
    client.commit()
    # A second label on some nodes.
    client.cypher("MATCH (a:P) WHERE a.n IN ['p1', 'p4', 'p9'] SET a:Q")
    client.commit()
    return ids


def change(client, rng, names, ids):
    """Deletes edges and a node whose edges stay behind, re-creates some."""
    for _ in range(len(names)):
        s, d = rng.choice(names), rng.choice(names)
        client.tombstone_edge("KNOWS", ids[s], ids[d])
    client.tombstone_node("P", ids[names[5]])
    for _ in range(len(names)):
        s, d = rng.choice(names), rng.choice(names)
        client.upsert_edge("KNOWS", ids[s], ids[d], {"w": 7})
    client.commit()


def recreate(client, rng, names, ids):
    """Brings the deleted node back under another label, deletes one more,
    and drops edges over the tables, parallel LIKES among them."""
    client.upsert_node("Q", ids[names[5]], {"n": names[5]})
    client.tombstone_node("P", ids[names[6]])
    for _ in range(len(names) // 2):
        s, d = rng.choice(names), rng.choice(names)
        client.tombstone_edge("KNOWS", ids[s], ids[d])
        client.tombstone_edge("LIKES", ids[s], ids[d])
    client.commit()


def answers(client, names):
    out = []
    for query, extra in QUERIES:
        for a in names:
            params = {"id": str(uuid.uuid5(uuid.NAMESPACE_OID, a))} if "$id" in query else {"a": a}
            if "b" in extra:
                params["b"] = names[(names.index(a) * 7 + 3) % len(names)]
            rows = client.cypher(query, params).rows()
            out.append(sorted(repr(sorted(r.items())) for r in rows))
    return out


def each_road(client, names):
    """The answers over the plain road (partner maps, node labels by row
    group, paged reads), over the paged reads (partners of one table alone
    without their LSNs, then with them), then twice over decoded tables
    (decoded by the first pass, served from the cache by the second); node
    liveness and labels likewise from row-group lookups, then from liveness
    indexes."""
    roads = [{DECODE_AFTER: "off", LIVENESS_AFTER: "off", SIMPLE_EXPAND: "1", WITH_LSNS: None},
             {DECODE_AFTER: "off", LIVENESS_AFTER: "off", SIMPLE_EXPAND: None, WITH_LSNS: None},
             {DECODE_AFTER: "off", LIVENESS_AFTER: "off", SIMPLE_EXPAND: None, WITH_LSNS: "1"},
             {DECODE_AFTER: "0", LIVENESS_AFTER: "0", SIMPLE_EXPAND: None, WITH_LSNS: None},
             {DECODE_AFTER: "0", LIVENESS_AFTER: "0", SIMPLE_EXPAND: None, WITH_LSNS: None}]
    old = {var: os.environ.get(var) for var in roads[0]}
    out = []
    try:
        for road in roads:
            for var, value in road.items():
                if value is None:
                    os.environ.pop(var, None)
                else:
                    os.environ[var] = value
            out.append(answers(client, names))
        return out
    finally:
        for var, value in old.items():
            if value is None:
                os.environ.pop(var, None)
            else:
                os.environ[var] = value


def decodes():
    return velkdb._lib._profile_counts().get("storage::edge_table_decodes", 0)


def liveness_indexes():
    return velkdb._lib._profile_counts().get("storage::node_liveness_indexes", 0)


def test_decoded_tables_answer_as_the_memtable_and_the_paged_reads():
    rng = random.Random(5)
    names = [f"p{k}" for k in range(24)]
    client = velkdb.Client(f"memory://decoded-edges-{uuid.uuid4().hex}")
    start, indexed = decodes(), liveness_indexes()
    ids = build(client, rng, names)
    memtable = answers(client, names)
    assert any(memtable), "the queries find nothing to compare"
    assert all(road == memtable for road in each_road(client, names))

    client.flush()
    simple, paged, with_lsns, decoded, again = each_road(client, names)
    assert simple == memtable
    assert paged == with_lsns == memtable
    assert decoded == memtable
    assert again == memtable
    assert decodes() > start
    assert liveness_indexes() > indexed

    # Deleted edges and nodes in the memtable over the tables, then flushed
    # into a second table, then re-created nodes over both, then compacted.
    change(client, rng, names, ids)
    changed = each_road(client, names)
    assert changed[0] != memtable
    assert all(road == changed[0] for road in changed)
    client.flush()
    assert all(road == changed[0] for road in each_road(client, names))
    recreate(client, rng, names, ids)
    again = each_road(client, names)
    assert again[0] != changed[0]
    assert all(road == again[0] for road in again)
    for _ in range(2):
        client.compact()
        assert all(road == again[0] for road in each_road(client, names))


def test_one_table_with_deleted_edges_reads_as_the_memtable():
    """Edges deleted before the first flush leave tombstones in the one
    table that holds the edges: partners read from it alone, without their
    LSNs, still leave out exactly those."""
    rng = random.Random(9)
    names = [f"p{k}" for k in range(24)]
    client = velkdb.Client(f"memory://one-table-{uuid.uuid4().hex}")
    ids = build(client, rng, names)
    change(client, rng, names, ids)
    memtable = answers(client, names)
    client.flush()
    assert all(road == memtable for road in each_road(client, names))


HOPS = [
    "MATCH (a:P {_id: $id})-[:KNOWS]->()-[:KNOWS]->(c) RETURN count(c) AS c",
    "MATCH (a:P {_id: $id})-[:KNOWS]->(m)-[:KNOWS]->(c:Q) RETURN count(c) AS c, count(DISTINCT m) AS m",
    "MATCH (a:P {_id: $id})-[:KNOWS]->(b) RETURN count(b) AS c",
    "MATCH (a:P {_id: $id})-[:KNOWS]->()-[:KNOWS]->(c) RETURN c.n AS n, c.age AS age",
]


def large_table_client(rng_seed, uri=None, edge_count=40_000):
    """3,000 nodes (Integer, Float, null and missing ages; some Q) and 40,000
    KNOWS edges in one table; a hub knows 30 nodes. Then nodes deleted with
    their edges left behind and some relabelled in a newer table, and new
    edges, one to a deleted node, over both."""
    rng = random.Random(rng_seed)
    ids = [str(uuid.uuid5(uuid.NAMESPACE_OID, f"big{k}")) for k in range(3000)]
    client = velkdb.Client(uri or f"memory://large-edges-{uuid.uuid4().hex}")
    rows = []
    for k, i in enumerate(ids):
        rows.append(add_mixed_age({"id": i, "n": f"big{k}"}, k))
    client.merge_nodes("P", rows)
    client.commit()
    pairs = {(0, d) for d in range(1, 31)}
    while len(pairs) < edge_count:
        s, d = rng.randrange(1, 3000), rng.randrange(3000)
        pairs.add((s, d))
    client.merge_edges("KNOWS", [{"src": ids[s], "dst": ids[d]} for s, d in sorted(pairs)])
    client.commit()
    client.cypher("MATCH (a:P) WHERE a.n ENDS WITH '7' SET a:Q")
    client.commit()
    client.flush()
    for k in (3, 11, 500, 1234):
        client.tombstone_node("P", ids[k])
    client.cypher("MATCH (a:P) WHERE a.n IN ['big17', 'big27', 'big5'] REMOVE a:Q SET a:R")
    client.commit()
    client.flush()
    # New edges stay in the memtable: a small table of them would be decoded
    # after 16 reads.
    for k in range(40):
        client.upsert_edge("KNOWS", ids[rng.randrange(3000)], ids[rng.randrange(3000)], {"w": k})
    client.upsert_edge("KNOWS", ids[0], ids[11], {"w": 41})
    client.commit()
    return client, [ids[0], ids[5], ids[30]]


def test_large_tables_stay_paged_until_their_reads_pay_for_a_decode(monkeypatch):
    """A hub's 2-hop reads 30 partner lists of a 40,000-edge table: below a
    read per 1,024 rows, so the first call reads pages and the second decodes
    the table; the fixed count (VELKDB_EDGE_TABLE_DECODE_AFTER=16) decodes in
    the first call, and the plain road never. All answer alike, from the hub
    and from starts with short lists."""
    monkeypatch.delenv(DECODE_AFTER, raising=False)
    monkeypatch.delenv(SIMPLE_EXPAND, raising=False)

    def run(client, starts):
        return [client.cypher(q, {"id": s}).rows() for q in HOPS for s in starts]

    def sort_rows(answers):
        return [sorted(repr(sorted(r.items())) for r in rows) for rows in answers]

    def hub_hops(client):
        return [client.cypher(HOPS[0], {"id": starts[0]}).rows()]

    scaled, starts = large_table_client(9)
    before = decodes()
    first = hub_hops(scaled)
    assert decodes() == before
    assert hub_hops(scaled) == first
    assert decodes() > before

    fixed, _ = large_table_client(9)
    monkeypatch.setenv(DECODE_AFTER, "16")
    before = decodes()
    assert hub_hops(fixed) == first
    assert decodes() > before
    assert sort_rows(run(fixed, starts)) == sort_rows(run(scaled, starts))
    monkeypatch.setenv(SIMPLE_EXPAND, "1")
    monkeypatch.setenv(DECODE_AFTER, "off")
    plain = sort_rows(run(scaled, starts))
    assert plain == sort_rows(run(fixed, starts))
    monkeypatch.delenv(SIMPLE_EXPAND)
    monkeypatch.delenv(DECODE_AFTER)
    assert sort_rows(run(scaled, starts)) == plain
    assert first != [[{"c": 0}]] and [] not in plain


def test_tables_too_large_to_decode_inline_answer_alike_while_and_after_decoding(monkeypatch):
    """A compacted table of 70,000 edges is decoded on the blocking pool once
    the hops' reads cross its count: the statements meanwhile, and those
    after it is kept, answer as the inline decode and the paged reads do."""
    monkeypatch.delenv(DECODE_AFTER, raising=False)
    monkeypatch.delenv(DECODE_INLINE, raising=False)

    def run(client, starts):
        return [sorted(repr(sorted(r.items())) for r in client.cypher(q, {"id": s}).rows())
                for q in HOPS for s in starts]

    def compacted():
        client, starts = large_table_client(13, edge_count=70_000)
        client.compact()
        return client, starts + [str(uuid.uuid5(uuid.NAMESPACE_OID, f"big{k}")) for k in range(40, 100)]

    background, starts = compacted()
    before = decodes()
    during = run(background, starts)
    deadline = time.monotonic() + 30
    while decodes() == before and time.monotonic() < deadline:
        run(background, starts[:1])
        time.sleep(0.05)
    assert decodes() > before
    after = run(background, starts)

    old, _ = compacted()
    monkeypatch.setenv(DECODE_INLINE, "1")
    before = decodes()
    inline = run(old, starts)
    assert decodes() > before
    monkeypatch.setenv(DECODE_AFTER, "off")
    paged = run(old, starts)
    assert during == after == inline == paged
    assert any(rows != ["[('c', 0)]"] for rows in paged)


# Opens a store, answers each query from each start, and says how many
# ranges it read through mappings.
READ_CHILD = """
import json, sys
import velkdb
client = velkdb.Client(sys.argv[1])
queries, starts = json.loads(sys.argv[2]), json.loads(sys.argv[3])
answers = [sorted(repr(sorted(r.items())) for r in client.cypher(q, {"id": s}).rows()) for q in queries for s in starts]
counts = velkdb._lib._profile_counts()
print(json.dumps({"answers": answers, "mapped": counts.get("storage::mapped_ranges", 0),
                  "tables_mapped": counts.get("storage::edge_tables_mapped", 0)}))
"""


def test_local_tables_read_through_mappings_as_through_copies(tmp_path):
    """A local store's tables read through mappings of their files, fetched on
    the reading thread, answer as with every range copied out on the pool
    (VELKDB_RANGE_READS_COPIED=1, VELKDB_RANGE_FETCH_ON_POOL=1): the memtable
    over tables with deleted and relabelled nodes and an unlabelled one,
    then flushed, then compacted. Edge tables mapped whole and bloom
    filters read in place answer as pages through the range cache and
    copied filters (VELKDB_EDGE_PAGES_THROUGH_CACHE=1, VELKDB_BLOOM_COPIED=1).
    Each road reads in a fresh process, as the range cache is the process's."""
    uri = f"file://{tmp_path}?ns=t"
    client, starts = large_table_client(13, uri)
    bare = str(uuid.uuid5(uuid.NAMESPACE_OID, "bare"))
    client.upsert_node_with_labels([], bare, {"n": "bare"})
    client.upsert_edge("KNOWS", starts[1], bare, {})
    client.commit()
    starts.append(str(uuid.uuid5(uuid.NAMESPACE_OID, "big3")))
    queries = HOPS + [
        "MATCH (a:P {_id: $id}) RETURN labels(a) AS l, a.age AS age",
        "MATCH (a:R {_id: $id}) RETURN labels(a) AS l",
        "MATCH (a:P {_id: $id})<-[:KNOWS]-(b:Q) RETURN b.n AS n",
        "MATCH (a:P {_id: $id})-[:KNOWS]->(b) WHERE NOT b:P RETURN b.n AS n",
        "MATCH (p) RETURN count(p) AS c, count(p.age) AS a, sum(size(p.n)) AS s",
    ]

    def both_roads():
        got = {}
        for copied in (False, True, "pages"):
            env = dict(os.environ, VELKDB_PROFILE_DUMP="1")
            for var in (RANGES_COPIED, FETCH_ON_POOL, PAGES_THROUGH_CACHE, BLOOM_COPIED):
                env.pop(var, None)
            for var in {False: (), True: (RANGES_COPIED, FETCH_ON_POOL),
                        "pages": (PAGES_THROUGH_CACHE, BLOOM_COPIED)}[copied]:
                env[var] = "1"
            done = subprocess.run([sys.executable, "-c", READ_CHILD, uri, json.dumps(queries), json.dumps(starts)],
                                  env=env, capture_output=True, text=True, timeout=300)
            assert done.returncode == 0, done.stderr
            got[copied] = json.loads(done.stdout.strip().splitlines()[-1])
        assert got[False]["mapped"] > 0
        assert got[True]["mapped"] == 0
        assert got["pages"]["tables_mapped"] == got[True]["tables_mapped"] == 0
        assert got[False]["answers"] == got[True]["answers"] == got["pages"]["answers"]
        return got[False]["answers"], got[False]["tables_mapped"]

    # A process that opens the store fences this one's writer: reopened for each step.
    own = [sorted(repr(sorted(r.items())) for r in client.cypher(q, {"id": s}).rows()) for q in queries for s in starts]
    del client
    over_memtable, mapped = both_roads()
    assert over_memtable == own and mapped > 0
    assert [] in own and any(len(a) > 100 for a in own)
    for step in ("flush", "compact"):
        client = velkdb.Client(uri)
        getattr(client, step)()
        del client
        answers, mapped = both_roads()
        assert answers == own and mapped > 0


CHECKED_ON_FIRST_READ = "VELKDB_EDGE_PAGES_CHECKED_ON_FIRST_READ"


def written_here():
    return velkdb._lib._profile_counts().get("storage::edge_tables_written_here", 0)


def test_tables_this_process_put_answer_as_tables_hashed_page_by_page(monkeypatch, tmp_path):
    """Edge tables a flush or compaction of this process put are read
    without hashing their pages again, and answer as when every page is
    hashed on its first read (VELKDB_EDGE_PAGES_CHECKED_ON_FIRST_READ=1):
    the memtable over tables with deleted and relabelled nodes, then
    flushed, then compacted. A compacted table damaged before its first
    read fails alike on both roads."""
    monkeypatch.setenv(DECODE_AFTER, "off")
    queries = HOPS + ["MATCH (a:P {_id: $id})<-[:KNOWS]-(b:Q) RETURN b.n AS n",
                      "MATCH (a:P)-[:KNOWS]->(b) RETURN count(b) AS c"]

    def run(client, starts):
        out = []
        for q in queries:
            for s in starts:
                try:
                    out.append(sorted(repr(sorted(r.items())) for r in client.cypher(q, {"id": s}).rows()))
                except RuntimeError as e:
                    out.append(("error", type(e).__name__, "xxhash mismatch" in str(e)))
        return out

    def road(checked_on_first_read, name):
        if checked_on_first_read:
            monkeypatch.setenv(CHECKED_ON_FIRST_READ, "1")
        else:
            monkeypatch.delenv(CHECKED_ON_FIRST_READ, raising=False)
        client, starts = large_table_client(13, f"file://{tmp_path}/{name}?ns=t")
        got, handed = [], []
        for step in (None, "flush", "compact"):
            if step:
                getattr(client, step)()
            before = written_here()
            got.append(run(client, starts))
            handed.append(written_here() > before)
        damaged, _ = large_table_client(13, f"file://{tmp_path}/{name}-damaged?ns=t")
        damaged.compact()
        for path in (tmp_path / f"{name}-damaged").rglob("*-edges-*.csr"):
            if path.stat().st_size > 300_000:
                with open(path, "r+b") as f:
                    f.seek(path.stat().st_size // 2)
                    byte = f.read(1)
                    f.seek(-1, 1)
                    f.write(bytes([byte[0] ^ 0x40]))
        got.append(run(damaged, starts))
        return got, handed

    handed, handed_reads = road(False, "handed")
    checked, checked_reads = road(True, "checked")
    assert handed == checked
    assert handed_reads == [True, True, True] and checked_reads == [False, False, False]
    assert handed[0] == handed[1] == handed[2] and any(len(a) > 100 for a in handed[0])
    assert ("error", "RuntimeError", True) in handed[3]
