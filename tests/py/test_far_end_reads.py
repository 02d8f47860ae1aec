"""Expansions whose far ends are only counted, tested for null or named by
id read no whole node: their answers are those of the plain road
(VELKDB_SIMPLE_EXPAND=1, whole far ends) over the memtable, flushed and
compacted tables, and both at once."""

import uuid

import pytest

import velkdb
from conftest import FLUSHED_PASS, add_mixed_age

SIMPLE_EXPAND = "VELKDB_SIMPLE_EXPAND"
LIVENESS_AFTER = "VELKDB_NODE_LIVENESS_AFTER"

# Far ends read for their identity alone, then the same patterns read whole.
IDENTITY = [
    "MATCH (a:P {_id: $id})-[:KNOWS]->(b) RETURN count(b) AS c",
    "MATCH (a:P {_id: $id})-[:KNOWS]-(b) RETURN count(b) AS c",
    "MATCH (a:P {_id: $id})<-[:KNOWS]-(b:P) RETURN count(DISTINCT b) AS c",
    "MATCH (a:P {_id: $id})-[:KNOWS|LIKES]->(b) RETURN count(DISTINCT b) AS c, count(b) AS d",
    "MATCH (a:P {_id: $id})-[:KNOWS]->(b:Q) RETURN count(b) AS c",
    "MATCH (a:P {_id: $id})-[:KNOWS]->(b:P:Q) RETURN count(b) AS c",
    "MATCH (a:P {_id: $id})-[:KNOWS]->(b) RETURN b._id AS i",
    "MATCH (a:P {_id: $id})-[:KNOWS]->(b:Q) WHERE b IS NOT NULL RETURN elementId(b) AS e",
    "MATCH (a:P {_id: $id}) OPTIONAL MATCH (a)-[:LIKES]->(b:Q) RETURN count(b) AS c",
    "MATCH (a:P {_id: $id})-[:KNOWS]->()-[:KNOWS]->(c) RETURN count(c) AS c",
    "MATCH (a:P {_id: $id})-[:KNOWS]->(m)-[:LIKES]-(c:Q) RETURN count(DISTINCT c) AS c, count(m) AS m",
    "MATCH (a:P {_id: $id})-[:KNOWS*1..2]->(b) RETURN count(b) AS c, count(DISTINCT b) AS d",
    "MATCH (a:P {_id: $id})-[:KNOWS*0..2]->(b:Q) RETURN count(b) AS c",
]
WHOLE = [
    "MATCH (a:P {_id: $id})-[:KNOWS]->(b) RETURN b.age AS age, b.n AS n",
    "MATCH (a:P {_id: $id})-[:KNOWS]->(b) RETURN count(b) AS c, count(b.age) AS d",
    "MATCH (a:P {_id: $id})-[:KNOWS]->(b:Q) RETURN labels(b) AS l, b.n AS n",
]


def node_id(name):
    return str(uuid.uuid5(uuid.NAMESPACE_OID, name))


def build(client, names):
    """p0 is a hub: KNOWS to every other node and from every third, LIKES in
    parallel to some, a self-loop; the rest form a ring. Ages mix integers,
    floats, nulls and missing values; some nodes also carry Q."""
    for k, n in enumerate(names):
        client.upsert_node("P", node_id(n), add_mixed_age({"n": n}, k))
    client.commit()
    hub = node_id(names[0])
    for k, n in enumerate(names[1:], 1):
        client.upsert_edge("KNOWS", hub, node_id(n), {})
        if k % 3 == 0:
            client.upsert_edge("KNOWS", node_id(n), hub, {"w": k})
            client.upsert_edge("LIKES", hub, node_id(n), {})
        client.upsert_edge("KNOWS", node_id(n), node_id(names[(k % (len(names) - 1)) + 1]), {})
    client.upsert_edge("KNOWS", hub, hub, {})
    client.commit()
    client.cypher("MATCH (a:P) WHERE a.n IN ['p2', 'p3', 'p9', 'p12', 'p15'] SET a:Q")
    client.commit()


def change(client, names):
    """Partners deleted with their edges left behind, one relabelled, one
    deleted in a later batch than the edges made to it."""
    client.tombstone_node("P", node_id(names[4]))
    client.tombstone_node("P", node_id(names[9]))
    client.cypher("MATCH (a:P {n: 'p6'}) SET a:Q")
    client.cypher("MATCH (a:P {n: 'p3'}) REMOVE a:Q")
    client.commit()
    client.upsert_edge("KNOWS", node_id(names[0]), node_id(names[8]), {"w": 1})
    client.commit()
    client.tombstone_node("P", node_id(names[8]))
    client.commit()


def recreate(client, names):
    """A deleted partner comes back under Q alone; another goes."""
    client.upsert_node("Q", node_id(names[4]), {"n": names[4], "age": 4.0})
    client.tombstone_node("P", node_id(names[12]))
    client.commit()


def answers(client, names, queries):
    out = []
    for query in queries:
        for a in (names[0], names[3], names[4]):
            rows = client.cypher(query, {"id": node_id(a)}).rows()
            out.append(sorted(repr(sorted(r.items())) for r in rows))
    return out


def whole_reads():
    return velkdb._lib._profile_counts().get("walker::far_ends_read_whole", 0)


def roads(client, names, queries, monkeypatch):
    """The plain road, then the identity reads with node tables answered
    by row-group lookups, then by liveness indexes."""
    out = []
    for road in ({SIMPLE_EXPAND: "1", LIVENESS_AFTER: None}, {SIMPLE_EXPAND: None, LIVENESS_AFTER: "off"},
                 {SIMPLE_EXPAND: None, LIVENESS_AFTER: "0"}):
        for var, value in road.items():
            if value is None:
                monkeypatch.delenv(var, raising=False)
            else:
                monkeypatch.setenv(var, value)
        out.append(answers(client, names, queries))
    return out


def test_identity_far_ends_answer_as_whole_ones_in_every_state(monkeypatch):
    names = [f"p{k}" for k in range(20)]
    client = velkdb.Client(f"memory://far-ends-{uuid.uuid4().hex}")
    build(client, names)
    queries = IDENTITY + WHOLE
    memtable = roads(client, names, queries, monkeypatch)
    assert memtable[0] == memtable[1] == memtable[2]
    assert any(a != ["[('c', 0)]"] for a in memtable[0]), "the queries find nothing to compare"

    client.flush()
    assert all(road == memtable[0] for road in roads(client, names, queries, monkeypatch))

    # Deletions and relabels in the memtable over the table, then in a
    # second table; then a re-created node over both, then compacted.
    previous = memtable[0]
    for mutate, settle in ((change, client.flush), (recreate, client.compact)):
        mutate(client, names)
        now = roads(client, names, queries, monkeypatch)
        assert now[0] != previous
        assert now[0] == now[1] == now[2]
        settle()
        assert all(road == now[0] for road in roads(client, names, queries, monkeypatch))
        previous = now[0]


def test_counted_far_ends_are_not_read_whole():
    names = [f"p{k}" for k in range(20)]
    client = velkdb.Client(f"memory://far-ends-{uuid.uuid4().hex}")
    build(client, names)
    hub = node_id(names[0])
    for flushed in (False, True):
        if flushed:
            client.flush()
        before = whole_reads()
        for query in IDENTITY:
            client.cypher(query, {"id": hub}).rows()
        assert whole_reads() == before
        for query in WHOLE:
            client.cypher(query, {"id": hub}).rows()
        assert whole_reads() > before


def far_end_batches():
    return velkdb._lib._profile_counts().get("walker::far_end_batches", 0)


def set_road(monkeypatch, road):
    for var, value in road.items():
        if value is None:
            monkeypatch.delenv(var, raising=False)
        else:
            monkeypatch.setenv(var, value)


# Counts from a hub that the counting walks answer, with the far ends of a
# step checked in one batch: liveness alone, labels, both directions (a
# self-loop once), parallel types, two hops, a label on the middle node.
COUNTED = [
    "MATCH (a:P {_id: $id})-[:KNOWS]->(b) RETURN count(b) AS c",
    "MATCH (a:P {_id: $id})-[:KNOWS]-(b) RETURN count(*) AS c",
    "MATCH (a:P {_id: $id})<-[:KNOWS]-(b:Q) RETURN count(b) AS c",
    "MATCH (a:P {_id: $id})-[:KNOWS|LIKES]-(b:P) RETURN count(b) AS c",
    "MATCH (a:P {_id: $id})-[:KNOWS]->(m)-[:KNOWS]->(c) RETURN count(c) AS c",
    "MATCH (a:P {_id: $id})-[:KNOWS]->(m:Q)<-[:LIKES]-(c) RETURN count(c) AS c",
    "MATCH (a:P {_id: $id})-[:KNOWS]->(m)-[r:KNOWS]-(c:P) RETURN count(r) AS c",
]


def test_far_ends_spread_over_many_memtable_leaves(monkeypatch):
    """A hub whose partners lie in many leaves of the memtable map, some
    deleted or re-created there, over the memtable alone and over a table
    (partners then absent from the map); the sorted probe of the map answers
    as one probe per id, and the counting walks' batches as their probes."""
    names = [f"p{k}" for k in range(400)]
    client = velkdb.Client(f"memory://far-ends-{uuid.uuid4().hex}")
    for k, n in enumerate(names):
        client.upsert_node("P", node_id(n), {"n": n, "age": k if k % 2 else k + 0.5})
    client.commit()
    hub = node_id(names[0])
    for k, n in enumerate(names[1:], 1):
        client.upsert_edge("KNOWS", hub, node_id(n), {})
        client.upsert_edge("KNOWS", node_id(n), hub, {})
        if k % 5 == 0:
            client.upsert_edge("LIKES", hub, node_id(n), {})
            client.upsert_edge("LIKES", node_id(n), node_id(names[k - 1]), {})
        client.upsert_edge("KNOWS", node_id(n), node_id(names[k % 399 + 1]), {})
    client.upsert_edge("KNOWS", hub, hub, {})
    client.commit()
    client.cypher("MATCH (a:P) WHERE a.n ENDS WITH '3' SET a:Q")
    client.commit()
    queries = [IDENTITY[0], IDENTITY[1], IDENTITY[2], IDENTITY[6], WHOLE[0]] + COUNTED
    seen = []
    for flushed in (False, True):
        if flushed:
            client.flush()
        # Deleted (edges left), then some re-created under Q alone, then a
        # few deleted again: tombstones and re-creations in the memtable,
        # over the table in the second round.
        for k in range(1 + flushed, len(names), 7):
            client.tombstone_node("P", node_id(names[k]))
        client.commit()
        for k in range(1 + flushed, len(names), 14):
            client.upsert_node("Q", node_id(names[k]), {"n": names[k]})
        client.commit()
        for k in range(1 + flushed, len(names), 28):
            client.tombstone_node("Q", node_id(names[k]))
        client.commit()
        got = roads(client, names, queries, monkeypatch)
        set_road(monkeypatch, {"VELKDB_MEMTABLE_PROBE_EACH": "1"})
        got.append(answers(client, names, queries))
        monkeypatch.delenv("VELKDB_MEMTABLE_PROBE_EACH")
        assert got[0] == got[1] == got[2] == got[3]
        seen.append(got[0])
    assert seen[0] != seen[1], "the second round of deletions is not seen"
    # Partners only in tables, compacted into one.
    client.compact()
    assert all(road == seen[1] for road in roads(client, names, queries, monkeypatch))


def test_hub_counts_check_far_ends_in_batches(monkeypatch):
    """Over tables, and with deletions in the memtable over them, the
    counting walks read a hub's far ends in batches, the plain road one at
    a time. (Over the memtable alone they walk its dense arrays.)"""
    names = [f"p{k}" for k in range(40)]
    client = velkdb.Client(f"memory://far-ends-{uuid.uuid4().hex}")
    build(client, names)
    client.flush()
    hub = node_id(names[0])
    for changed in (False, True):
        if changed:
            change(client, names)
        for road, moves in (({SIMPLE_EXPAND: "1"}, False), ({SIMPLE_EXPAND: None}, True)):
            set_road(monkeypatch, road)
            for query in (COUNTED[0], COUNTED[1], COUNTED[4], IDENTITY[4]):
                before = far_end_batches()
                client.cypher(query, {"id": hub}).rows()
                assert (far_end_batches() > before) == moves, query


def liveness_roads():
    counts = velkdb._lib._profile_counts()
    return counts.get("storage::liveness_batch_lookups", 0), counts.get("storage::node_liveness_indexes", 0)


def test_hub_batches_look_up_rows_until_an_index_pays(monkeypatch):
    """Over a table of 6,000 nodes without a liveness index, a 40-partner
    hub's batches are answered by row-group lookups until the ids asked add
    up to a 32nd of its rows, and only then is the index built; a
    400-partner hub builds it at once. Every answer is the plain road's,
    with partners deleted and relabelled in the table and over it."""
    # The rows' road is the one under test: labelled ids would answer first.
    monkeypatch.setenv("VELKDB_LIVENESS_FROM_ROWS", "1")
    names = [f"p{k}" for k in range(6000)]
    client = velkdb.Client(f"memory://far-ends-{uuid.uuid4().hex}")
    for k, n in enumerate(names):
        props = {"n": n, "age": k if k % 3 else k + 0.5}
        if k % 5 == 0:
            props.pop("age")
        client.upsert_node("P", node_id(n), props)
    client.commit()
    small, big = node_id(names[0]), node_id(names[1])
    for k in range(2, 442):
        client.upsert_edge("KNOWS", small if k < 42 else big, node_id(names[k]), {})
        client.upsert_edge("KNOWS", node_id(names[k]), node_id(names[k + 1]), {})
        if k % 3 == 0:
            client.upsert_edge("KNOWS", node_id(names[k]), small if k < 42 else big, {})
    client.commit()
    client.cypher("MATCH (a:P) WHERE a.n ENDS WITH '7' SET a:Q")
    for k in (5, 6, 60, 61):
        client.tombstone_node("P", node_id(names[k]))
    client.commit()
    client.flush()
    client.compact()
    queries = [COUNTED[0], COUNTED[2], COUNTED[4], IDENTITY[4]]

    def run(hub):
        return [client.cypher(q, {"id": hub}).rows() for q in queries]

    def plain(hub):
        set_road(monkeypatch, {SIMPLE_EXPAND: "1"})
        out = run(hub)
        set_road(monkeypatch, {SIMPLE_EXPAND: None})
        return out

    # Fresh table: the plain road runs after, its own reads would count.
    lookups, indexes = liveness_roads()
    first = run(small)
    assert liveness_roads()[0] > lookups and liveness_roads()[1] == indexes
    assert run(small) == first and liveness_roads()[1] > indexes
    assert first == plain(small)

    # Changes in the memtable over the indexed table, then in a new table
    # that no batch has asked of yet.
    client.tombstone_node("P", node_id(names[7]))
    client.tombstone_node("P", node_id(names[100]))
    client.cypher("MATCH (a:P) WHERE a.n IN ['p8', 'p200'] SET a:Q")
    client.upsert_node("Q", node_id(names[6]), {"n": names[6]})
    client.commit()
    changed = run(small) + run(big)
    assert changed == plain(small) + plain(big) and changed[:4] != first
    # (The flushed pass has compacted at the commit already.)
    client.upsert_node("P", node_id("extra"), {})
    client.commit()
    client.flush()
    client.compact()
    lookups, indexes = liveness_roads()
    assert run(big) == changed[4:]
    assert liveness_roads() == (lookups, indexes + 1)
    assert run(small) == changed[:4]


POINT_GROUPS = "VELKDB_POINT_LABELS_FROM_GROUPS"


def point_record_reads():
    return velkdb._lib._profile_counts().get("storage::node_record_point_reads", 0)


def test_lone_label_reads_over_tables_answer_from_record_pages(monkeypatch):
    """A start node's labels and a short list's liveness, read one id at a
    time from tables without a liveness index, come from the node-record
    pages and answer as the row groups and the plain road do: nodes
    deleted, relabelled and re-created under another label in later tables
    and over them, ids never stored."""
    names = [f"p{k}" for k in range(40)]
    client = velkdb.Client(f"memory://far-ends-{uuid.uuid4().hex}")
    build(client, names)
    client.flush()
    change(client, names)
    client.flush()
    recreate(client, names)
    client.cypher("MATCH (a:P {n: 'p2'}) REMOVE a:Q")
    client.commit()
    queries = [
        "MATCH (a:P {_id: $id})-[:KNOWS]->(b) RETURN count(b) AS c",
        "MATCH (a:Q {_id: $id})-[:KNOWS]-(b) RETURN count(b) AS c",
        "MATCH (a:P {_id: $id})-[:KNOWS]->()-[:KNOWS]->(c) RETURN count(c) AS c",
        "MATCH (a:P {_id: $id}) RETURN labels(a) AS l, a.age AS age",
    ]
    # Until a batch (the hub as a start or a middle node) decodes a table's
    # row groups, lone reads answer from record pages: p7 first, whose far
    # ends p8 and p9 are deleted in the second table, then p6, relabelled
    # there, read by its start label.
    order = [7, 6] + [k for k in range(16) if k not in (7, 6)]
    starts = [node_id(names[k]) for k in order] + [node_id("never")]

    def run():
        return [client.cypher(q, {"id": s}).rows() for s in starts for q in queries]

    def three_roads():
        # Record pages first: the other roads keep the row groups they
        # decode, which a lone read then prefers. No index is ever built.
        set_road(monkeypatch, {LIVENESS_AFTER: "off"})
        before = point_record_reads()
        paged = run()
        assert point_record_reads() > before
        set_road(monkeypatch, {POINT_GROUPS: "1"})
        before = point_record_reads()
        groups = run()
        assert point_record_reads() == before
        set_road(monkeypatch, {SIMPLE_EXPAND: "1", LIVENESS_AFTER: None, POINT_GROUPS: None})
        plain = run()
        set_road(monkeypatch, {SIMPLE_EXPAND: None})
        return plain, groups, paged

    plain, groups, paged = three_roads()
    assert paged == groups == plain
    assert any(r != [{"c": 0}] for r in paged[::len(queries)]) and [] in paged
    # One more write makes the compacted table new in the flushed pass too.
    client.upsert_node("P", node_id("extra"), {})
    client.commit()
    client.flush()
    client.compact()
    assert three_roads() == (plain, plain, plain)


FROM_ROWS = "VELKDB_LIVENESS_FROM_ROWS"
# Each far-end probe and batch asks the cache for the tables' ids again.
PER_PROBE = "VELKDB_FAR_END_IDS_PER_PROBE"
BY_LEAF = "VELKDB_LABELLED_IDS_BY_LEAF"
WHOLE_KEYS = "VELKDB_LABELLED_IDS_WHOLE_KEYS"
BOUNDS_FROM_PAGES = "VELKDB_LEAF_BOUNDS_FROM_PAGES"


def labelled_batches():
    return velkdb._lib._profile_counts().get("storage::labelled_liveness_batches", 0)


@pytest.mark.parametrize("leaf_road,nodes", [({}, 40), ({}, 700), ({WHOLE_KEYS: "1"}, 700), ({BY_LEAF: "1"}, 700),
                                             ({BOUNDS_FROM_PAGES: "1"}, 700)],
                         ids=["ids-40", "ids-700", "whole-keys-700", "by-leaf-700", "bounds-from-pages-700"])
def test_liveness_from_labelled_ids_answers_as_the_rows(monkeypatch, leaf_road, nodes):
    """Far ends and middle nodes asked only whether they live, answered
    from a table's labelled ids, give the rows' and the plain road's
    answers: partners never stored, an unlabelled node, partners deleted,
    relabelled and re-created in later tables and over them (ids then in
    several tables, tables with tombstones), then all compacted into one.
    The ids are read from the sidecar's leaves in place (700 nodes fill
    several leaves, and a label's run crosses them): the ids alone, or
    each key split first (WHOLE_KEYS), or leaf by leaf through a list of
    each one's entries (BY_LEAF), each search reading its leaf's count and
    end ids from the page with nothing loaded ahead (BOUNDS_FROM_PAGES);
    the walk's ids kept from probe to probe or asked for at each
    (PER_PROBE)."""
    set_road(monkeypatch, leaf_road)
    names = [f"p{k}" for k in range(nodes)]
    client = velkdb.Client(f"memory://far-ends-{uuid.uuid4().hex}")
    build(client, names)
    hub = node_id(names[0])
    for k in range(3):
        client.upsert_edge("KNOWS", hub, node_id(f"never{k}"), {})
        client.upsert_edge("KNOWS", node_id(names[5]), node_id(f"never{k}"), {})
    client.upsert_node_with_labels([], node_id("bare"), {"n": "bare"})
    client.upsert_edge("KNOWS", node_id(names[6]), node_id("bare"), {})
    client.commit()
    client.flush()
    queries = [COUNTED[0], COUNTED[1], COUNTED[4], IDENTITY[0], IDENTITY[6], IDENTITY[9], IDENTITY[11]]
    starts = [hub] + [node_id(names[k]) for k in (3, 5, 6, 8)]

    def run():
        return [client.cypher(q, {"id": s}).rows() for s in starts for q in queries]

    def three_roads(expect_labelled=None):
        # Labelled ids first: a liveness index the rows' road builds would
        # answer in their place. (Where tables hold tombstones or ids twice
        # depends on the pass, which may have compacted them already.)
        before = labelled_batches()
        labelled = run()
        if expect_labelled is not None:
            assert (labelled_batches() > before) == expect_labelled
        set_road(monkeypatch, {PER_PROBE: "1"})
        per_probe = run()
        set_road(monkeypatch, {PER_PROBE: None, FROM_ROWS: "1"})
        before = labelled_batches()
        rows = run()
        assert labelled_batches() == before
        set_road(monkeypatch, {FROM_ROWS: None, SIMPLE_EXPAND: "1"})
        plain = run()
        set_road(monkeypatch, {SIMPLE_EXPAND: None})
        assert labelled == per_probe == rows == plain
        return labelled

    # The unlabelled node keeps the table on its rows until it is labelled.
    first = three_roads(False)
    assert any(r != [{"c": 0}] for r in first)
    client.cypher("MATCH (b {n: 'bare'}) SET b:P")
    client.commit()
    client.flush()
    client.compact()
    # Labelled, it is as live as before.
    assert three_roads(True) == first
    change(client, names)
    changed = three_roads()
    client.flush()
    assert three_roads() == changed
    recreate(client, names)
    client.cypher("MATCH (a:P {n: 'p11'}) REMOVE a:P SET a:Q")
    client.commit()
    recreated = three_roads()
    # One more write makes the compacted table new in the flushed pass too.
    client.upsert_node("P", node_id("extra"), {})
    client.commit()
    client.flush()
    client.compact()
    assert three_roads(True) == recreated != changed


COPIED = "VELKDB_LABELLED_IDS_COPIED"
FIRST = [
    "MATCH (a:P {_id: $id})-[:KNOWS]->(b) RETURN count(b) AS c",
    "MATCH (a:P {_id: $id})-[:KNOWS]->()-[:KNOWS]->(c) RETURN count(c) AS c",
    "MATCH (a:P {_id: $id})-[:KNOWS]->(b) RETURN b._id AS i",
    "MATCH (a:P {_id: $id})-[:KNOWS]->(b:P) RETURN count(b) AS c",
    "MATCH (a:P {_id: $id})-[:KNOWS]->(b:R) RETURN count(b) AS c",
    "MATCH (a:P {_id: $id})<-[:KNOWS]-(b) RETURN labels(b) AS l",
]


def in_leaves():
    return velkdb._lib._profile_counts().get("storage::labelled_ids_in_leaves", 0)


@pytest.mark.parametrize("nodes", [40, 700])
def test_first_statements_answer_alike_from_leaves_copies_and_rows(monkeypatch, tmp_path, nodes):
    """The first statements of freshly opened clients (1-hop, 2-hop, label
    checks of far ends, labels of incoming partners) answer alike with
    one-label tables' ids searched in their sidecar's leaves, copied out of
    them (COPIED) and left to the rows (FROM_ROWS): over the memtable, one
    flushed table, a later table that deletes, relabels and adds an
    unlabelled node, both compacted (two labels and an unlabelled row: no
    leaves), and compacted again once every node is P alone. 700 nodes
    fill several leaves. (The flushed pass has tables where the others
    have the memtable.)"""
    uri = f"file://{tmp_path}/store?ns=first"
    names = [f"p{k}" for k in range(nodes)]
    client = velkdb.Client(uri)
    for k, n in enumerate(names):
        client.upsert_node("P", node_id(n), {"n": n})
    client.commit()
    hub = node_id(names[0])
    for k, n in enumerate(names[1:], 1):
        client.upsert_edge("KNOWS", hub, node_id(n), {})
        client.upsert_edge("KNOWS", node_id(n), node_id(names[(k * 7) % nodes]), {})
    for k in range(3):
        client.upsert_edge("KNOWS", hub, node_id(f"never{k}"), {})
    client.commit()
    starts = [hub] + [node_id(names[k]) for k in (3, 4, 6, 9)] + [node_id("bare")]

    def three_roads(expect_leaves):
        got = []
        for road in ({}, {COPIED: "1"}, {FROM_ROWS: "1"}):
            set_road(monkeypatch, {COPIED: None, FROM_ROWS: None, **road})
            before = in_leaves()
            opened = velkdb.Client(uri)
            got.append([opened.cypher(q, {"id": s}).rows() for s in starts for q in FIRST])
            del opened
            if not FLUSHED_PASS:
                assert (in_leaves() > before) == (expect_leaves and not road)
        set_road(monkeypatch, {COPIED: None, FROM_ROWS: None})
        assert got[0] == got[1] == got[2]
        return got[0]

    def reopen_after(step):
        # Every client opened fences the ones before it.
        writer = velkdb.Client(uri)
        step(writer)
        del writer

    del client
    memtable = three_roads(False)
    reopen_after(lambda c: c.flush())
    assert three_roads(True) == memtable

    def change(c):
        c.tombstone_node("P", node_id(names[4]))
        c.cypher("MATCH (a:P {n: 'p6'}) REMOVE a:P SET a:R")
        c.upsert_node_with_labels([], node_id("bare"), {"n": "bare"})
        c.upsert_edge("KNOWS", hub, node_id("bare"), {})
        c.upsert_edge("KNOWS", node_id(names[3]), node_id(names[4]), {})
        c.commit()
        c.flush()

    reopen_after(change)
    # The first table is still P alone, its ids in its leaves.
    changed = three_roads(True)
    assert changed != memtable
    reopen_after(lambda c: c.compact())
    assert three_roads(False) == changed

    def relabel(c):
        c.cypher("MATCH (a {n: 'bare'}) SET a:P")
        c.cypher("MATCH (a:R {n: 'p6'}) REMOVE a:R SET a:P")
        c.upsert_node("P", node_id(names[9]), {"n": "again"})
        c.commit()
        c.flush()
        c.compact()

    reopen_after(relabel)
    relabelled = three_roads(True)
    assert relabelled != changed


ON_FIRST_USE = "VELKDB_LABELLED_IDS_ON_FIRST_USE"


@pytest.mark.parametrize("nodes", [40, 700])
def test_flush_hands_its_labelled_ids_to_first_statements(monkeypatch, nodes):
    """A flush or compaction reads its one-label tables' ids for the
    client's readers: the first statements after it read no leaf, and
    answer as when they read the leaves themselves (ON_FIRST_USE), over a
    flushed table, a later one that deletes a node, and both compacted."""
    names = [f"p{k}" for k in range(nodes)]
    hub = node_id(names[0])
    starts = [hub] + [node_id(names[k]) for k in (3, 4, 9)]

    def load(c):
        for n in names:
            c.upsert_node("P", node_id(n), {"n": n})
        c.commit()
        for k, n in enumerate(names[1:], 1):
            c.upsert_edge("KNOWS", hub, node_id(n), {})
            c.upsert_edge("KNOWS", node_id(n), node_id(names[(k * 7) % nodes]), {})
        c.upsert_edge("KNOWS", hub, node_id("never"), {})
        c.commit()
        c.flush()

    def delete(c):
        c.tombstone_node("P", node_id(names[4]))
        c.upsert_edge("KNOWS", node_id(names[3]), node_id(names[4]), {})
        c.commit()
        c.flush()

    def road(settings, reads):
        set_road(monkeypatch, {ON_FIRST_USE: None, **settings})
        client = velkdb.Client(f"memory://handed-{uuid.uuid4().hex}")
        got = []
        for step, handed in ((load, True), (delete, False), (lambda c: c.compact(), True)):
            before = in_leaves()
            step(client)
            during = in_leaves()
            got.append([client.cypher(q, {"id": s}).rows() for s in starts for q in FIRST])
            after = in_leaves()
            if not FLUSHED_PASS and handed:
                # Read once: by the flush or compaction, by the first statement, or never.
                assert (during > before, after > during) == reads
        set_road(monkeypatch, {ON_FIRST_USE: None})
        return got

    handed = road({}, (True, False))
    assert handed == road({ON_FIRST_USE: "1"}, (False, True)) == road({FROM_ROWS: "1"}, (False, False))
    assert handed[0] != handed[1]


PROBED = "VELKDB_FAR_ENDS_PROBED"


@pytest.mark.skip_flushed_pass("arranges a memtable-only graph, then its own flush and compaction")
def test_memtable_far_end_batches_answer_as_probes(monkeypatch):
    """Far ends of hubs held by the memtable alone are checked in one
    ascending walk of the map and partners listed straight from it; both
    answer as a probe each and merged partner versions (VELKDB_FAR_ENDS_PROBED=1),
    with deletions, relabels and re-creations, pending writes over them,
    then over a table and compacted."""
    names = [f"p{k}" for k in range(300)]
    client = velkdb.Client(f"memory://far-ends-{uuid.uuid4().hex}")
    for k, n in enumerate(names):
        client.upsert_node("P", node_id(n), {"n": n})
    # Unrelated nodes keep the walks off the memtable's dense arrays, which
    # a memtable this small would otherwise build at once.
    for k in range(40000):
        client.upsert_node("F", node_id(f"f{k}"), {})
    client.commit()
    hubs = [node_id(names[0]), node_id(names[1])]
    for k, n in enumerate(names[2:], 2):
        for hub in hubs:
            client.upsert_edge("KNOWS", hub, node_id(n), {})
            if k % 4 == 0:
                client.upsert_edge("KNOWS", node_id(n), hub, {})
        client.upsert_edge("KNOWS", node_id(n), node_id(names[(k * 7) % 300]), {})
    client.upsert_edge("KNOWS", hubs[0], hubs[0], {})
    client.commit()
    queries = [IDENTITY[0], IDENTITY[1], IDENTITY[9], IDENTITY[11]] + COUNTED

    def both(batched=False):
        got = []
        for road in ({PROBED: "1"}, {PROBED: None}):
            set_road(monkeypatch, road)
            before = far_end_batches()
            got.append([sorted(repr(sorted(r.items())) for r in client.cypher(q, {"id": h}).rows())
                        for q in queries for h in hubs + [node_id(names[5])]])
            if batched:
                assert (far_end_batches() > before) == (road[PROBED] is None)
        monkeypatch.delenv(PROBED, raising=False)
        assert got[0] == got[1]
        return got[1]

    seen = [both(True)]
    # Partners deleted (edges left), some re-created under Q, edges deleted.
    for k in range(2, 300, 5):
        client.tombstone_node("P", node_id(names[k]))
    client.commit()
    for k in range(2, 300, 10):
        client.upsert_node("Q", node_id(names[k]), {"n": names[k]})
    client.cypher("MATCH (a:P)-[r:KNOWS]->(b:P) WHERE a.n = 'p0' AND b.n ENDS WITH '3' DELETE r")
    client.commit()
    seen.append(both(True))
    # Pending writes (unseen by reads until committed): a deletion, a
    # re-creation, a new edge.
    client.tombstone_node("P", node_id(names[3]))
    client.upsert_node("P", node_id(names[7]), {"n": names[7]})
    client.upsert_edge("KNOWS", hubs[0], node_id(names[13]), {})
    assert both() == seen[1]
    client.commit()
    seen.append(both())
    client.flush()
    assert both() == seen[2]
    client.tombstone_node("P", node_id(names[4]))
    client.commit()
    seen.append(both())
    client.compact()
    assert both() == seen[3]
    assert len({repr(s) for s in seen}) == 4, "the changes are not seen"
