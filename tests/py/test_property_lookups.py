"""Lookups by property tuple and value answer the same with and without indexes."""

import os
import random

import pytest

import velkdb
from velkdb import _lib


FLUSHED_PASS = os.environ.get("VELKDB_TEST_FLUSH") == "1"

VALUES = ["k", "x", "5", 5, 1, 1.0, True, None, [1], "q" * 5000]


def client(tmp_path, name, indexed):
    c = velkdb.Client(f"file://{tmp_path}?ns={name}")
    if indexed:
        c.cypher("CREATE INDEX FOR (n:L) ON (n.a, n.b)")
        c.cypher("CREATE INDEX FOR (n:L) ON (n.a)")
    return c


def fill(c, seed, compacted=False):
    rng = random.Random(seed)
    for i in range(60):
        if compacted and i == 30:
            c.flush()
        label = rng.choice(["L", "M"])
        props = {"i": i}
        for key in ("a", "b"):
            v = rng.choice(VALUES)
            if v is not None:
                props[key] = v
        c.cypher(f"CREATE (:{label} $p)", {"p": props})
    # Later changes and deletions.
    c.cypher("MATCH (n:L) WHERE n.i % 7 = 0 SET n.a = 'k'")
    c.cypher("MATCH (n:L) WHERE n.i % 11 = 0 DETACH DELETE n")
    if compacted:
        # The changes land in a third table; the pass merges all three.
        c.flush()
        # The flushed pass's client has compacted after every write already.
        assert c.compact()["applied"] or FLUSHED_PASS


def answers(c, query, params):
    return sorted(row["n.i"] for row in c.cypher(query, params).rows())


@pytest.mark.parametrize("seed", [1, 2])
@pytest.mark.parametrize("compacted", [False, True])
def test_tuple_and_value_lookups_match_the_unindexed_answers(tmp_path, seed, compacted):
    plain, indexed = client(tmp_path, "plain", False), client(tmp_path, "indexed", True)
    fill(plain, seed)
    fill(indexed, seed, compacted)
    for a in VALUES:
        for b in ("x", "k", 1, None):
            params = {"a": a, "b": b}
            for query in ("MATCH (n:L {a: $a, b: $b}) RETURN n.i", "MATCH (n {a: $a, b: $b}) RETURN n.i",
                          "MATCH (n:L {a: $a}) RETURN n.i", "MATCH (n {a: $a}) RETURN n.i"):
                assert answers(indexed, query, params) == answers(plain, query, params), (query, params)


ODD_NAMES = {"list": "[1, 2]", "date": "date('2020-01-01')", "integer": "5"}


@pytest.mark.parametrize("odd", sorted(ODD_NAMES))
@pytest.mark.parametrize("flushed", ["none", "strings", "all"])
def test_order_by_an_indexed_string_property_with_a_value_of_another_type(tmp_path, odd, flushed):
    # The declared type is inferred when the index is made and later writes
    # are not checked: the ordered answer must place the odd value as the
    # unindexed sort does.
    def build(name, indexed):
        c = velkdb.Client(f"file://{tmp_path}?ns={name}")
        for i in range(20):
            c.cypher("CREATE (:P {name: $n})", {"n": f"n{i}"})
        c.cypher("CREATE (:P {other: 1})")
        if indexed:
            c.cypher("CREATE INDEX FOR (n:P) ON (n.name)")
        if flushed != "none":
            c.flush()
        c.cypher(f"CREATE (:P {{name: {ODD_NAMES[odd]}}})")
        if flushed == "all":
            c.flush()
        return c

    plain, indexed = build("plain", False), build("indexed", True)
    for order in ("", " DESC"):
        for limit in (2, 22):
            query = f"MATCH (n:P) RETURN n.name AS v ORDER BY n.name{order} LIMIT {limit}"
            got = [row["v"] for row in indexed.cypher(query).rows()]
            assert got == [row["v"] for row in plain.cypher(query).rows()], query
            assert len(got) == min(limit, 22)
    if odd == "list":
        rows = indexed.cypher("MATCH (n:P) RETURN n.name AS v ORDER BY n.name LIMIT 2").rows()
        assert [row["v"] for row in rows] == [[1, 2], "n0"]


BIG = 2**53
# Stored values of pid, one Person and one Item each; None leaves it out.
NUMBERS = [0, 1, 1.0, 7, -1, BIG, BIG + 1, float(BIG), 2**63 - 1, -2**63, -0.0, 2.5, float(2**63), 1e19,
           -1.0, 1e300, "1", "7", True, None, 3, 4, "x"]
PROBES = [0, 1, 7, -1, 3, 4, 5, BIG, BIG + 1, 2**63 - 1, -2**63, 0.0, -0.0, 1.0, 2.5, float(BIG), float(2**63),
          1e19, float("nan"), float("inf"), 7.0, 5.0, "1", True]
NUMBER_QUERIES = ["MATCH (n:Person {pid: $v}) RETURN n.i", "MATCH (n:Item {pid: $v}) RETURN n.i",
                  "MATCH (n {pid: $v}) RETURN n.i", "MATCH (n:Person) WHERE n.pid = $v RETURN n.i",
                  "MATCH (n:Item {pid: $v, tag: 't'}) RETURN n.i"]


def scans():
    return _lib._profile_counts().get("walker::property_lookup_scan", 0)


@pytest.mark.parametrize("state", ["as written", "flushed"])
def test_number_lookups_through_the_index_match_the_scan(tmp_path, monkeypatch, state):
    c = velkdb.Client(f"file://{tmp_path}?ns=numbers")
    # Declared before the data (typed as text) and after it (typed from it).
    c.cypher("CREATE CONSTRAINT FOR (p:Person) REQUIRE p.pid IS UNIQUE")
    for i, v in enumerate(NUMBERS):
        p = {"i": i, "tag": "t"} if v is None else {"i": i, "pid": v, "tag": "t"}
        c.cypher("CREATE (:Person $p), (:Item $p)", {"p": p})
    c.cypher("CREATE (:Other {i: 100, pid: 1})")
    c.cypher("CREATE INDEX FOR (n:Item) ON (n.pid)")
    c.cypher("CREATE INDEX FOR (n:Item) ON (n.pid, n.tag)")
    c.cypher("MATCH (p:Person {i: 20}) DETACH DELETE p")
    c.cypher("MATCH (p:Person {i: 21}) SET p.pid = 'four'")
    c.cypher("MATCH (p:Person {i: 22}) SET p.pid = 5")
    if state == "flushed":
        c.flush()
        c.compact()

    indexed = {}
    before = scans()
    for v in PROBES:
        for query in NUMBER_QUERIES:
            indexed[query, repr(v)] = answers(c, query, {"v": v})
    # No number, boolean or text went to a scan: the indexes answered.
    assert scans() == before
    monkeypatch.setenv("VELKDB_PROPERTY_LOOKUP_SCAN", "1")
    for v in PROBES:
        for query in NUMBER_QUERIES:
            assert indexed[query, repr(v)] == answers(c, query, {"v": v}), (query, v)
    assert scans() > before
    monkeypatch.delenv("VELKDB_PROPERTY_LOOKUP_SCAN")

    # 1 finds the integer and the float 1.0; the float 2^53 also finds 2^53 + 1.
    # Under the constraint a lookup answers one node, the first by id.
    assert indexed[NUMBER_QUERIES[1], "1"] == [1, 2]
    assert indexed[NUMBER_QUERIES[0], "1"] == [1]
    assert indexed[NUMBER_QUERIES[1], repr(float(BIG))] == [5, 6, 7]
    assert indexed[NUMBER_QUERIES[0], "5"] == [22]
    assert indexed[NUMBER_QUERIES[2], "1"] == [1, 1, 2, 2, 100]
    # Under the constraint 7.0 is another value than 7 (kinds differ).
    c.cypher("CREATE (:Person {i: 200, pid: 7.0})")
    with pytest.raises(RuntimeError, match="already exists"):
        c.cypher("CREATE (:Person {i: 201, pid: 7})")
    assert c.cypher("MATCH (n:Person {i: 200}) RETURN n.pid AS pid").rows() == [{"pid": 7.0}]


def stored_pid(i):
    # Integers, floats of other integers, and strings, in one unique index.
    return float(i) if i % 10 == 3 else f"s{i}" if i % 10 == 7 else i


KEPT_PROBES = [0, 1, 1.0, 13, 13.0, 14, 2999, 3000, "s17", "s18", 2.5, -1, float("nan"), 10, 20, 100_000]
KEPT_QUERIES = ["MATCH (n:Person {pid: $v}) RETURN n.i", "MATCH (n:Item {pid: $v}) RETURN n.i"]


def test_lookups_through_kept_index_pages_match_the_uncached_road(tmp_path, monkeypatch):
    # Enough keys for indexes of several pages under an internal root.
    c = velkdb.Client(f"file://{tmp_path}?ns=kept")
    c.cypher("CREATE CONSTRAINT FOR (p:Person) REQUIRE p.pid IS UNIQUE")
    c.cypher("CREATE INDEX FOR (n:Item) ON (n.pid)")
    rows = [{"i": i, "pid": stored_pid(i)} for i in range(3000)]
    c.cypher("UNWIND $rows AS r CREATE (:Person {i: r.i, pid: r.pid}), (:Item {i: r.i, pid: r.pid})", {"rows": rows})
    c.cypher("CREATE (:Item {i: 3001, pid: 1.0})")

    def all_answers():
        return {(q, repr(v)): answers(c, q, {"v": v}) for q in KEPT_QUERIES for v in KEPT_PROBES}

    def check(state):
        first = all_answers()
        assert all_answers() == first, state  # pages kept by the first pass
        with monkeypatch.context() as m:
            m.setenv("VELKDB_UNCACHED_INDEX_PAGES", "1")
            assert all_answers() == first, state
        with monkeypatch.context() as m:
            m.setenv("VELKDB_PROPERTY_LOOKUP_SCAN", "1")
            assert all_answers() == first, state
        return first

    got = check("memtable")
    assert got[KEPT_QUERIES[1], "1"] == [1, 3001]
    assert got[KEPT_QUERIES[0], "13.0"] == [13]
    c.flush()
    assert check("flushed") == got
    c.compact()
    assert check("compacted") == got

    # A node deleted and its key taken by a new one; a key moved by SET.
    c.cypher("MATCH (p:Person {i: 10}) DETACH DELETE p")
    c.cypher("CREATE (:Person {i: 5000, pid: 10})")
    c.cypher("MATCH (p:Person {i: 20}) SET p.pid = 100000")
    for state in ("memtable over tables", "flushed again", "compacted again"):
        if state == "flushed again":
            c.flush()
        elif state == "compacted again":
            c.compact()  # rewrites the index objects the pages came from
        got = check(state)
        assert got[KEPT_QUERIES[0], "10"] == [5000], state
        assert got[KEPT_QUERIES[0], "20"] == [], state
        assert got[KEPT_QUERIES[0], "100000"] == [20], state
        assert got[KEPT_QUERIES[1], "20"] == [20], state


def test_tables_holding_one_kind_of_number_answer_as_the_scan(tmp_path, monkeypatch):
    """Each table's index holds Integers only, Floats only, or both (and a
    string spelling a Float's key): a number is found in whichever kind it
    was stored, in every table and after the tables merge."""
    c = velkdb.Client(f"file://{tmp_path}?ns=kinds")
    c.cypher("CREATE CONSTRAINT FOR (p:Person) REQUIRE p.pid IS UNIQUE")
    c.cypher("CREATE INDEX FOR (n:Item) ON (n.pid)")
    write = "UNWIND $rows AS r CREATE (:Person {i: r.i, pid: r.pid}), (:Item {i: r.i, pid: r.pid})"
    c.cypher(write, {"rows": [{"i": i, "pid": i} for i in range(1500)]})
    c.flush()  # integers only
    c.cypher(write, {"rows": [{"i": i, "pid": float(i)} for i in range(1500, 3000)]})
    c.flush()  # floats only
    c.cypher(write, {"rows": [{"i": 3000, "pid": 3000}, {"i": 3001, "pid": 3001.0}, {"i": 3002, "pid": "f:3ff0000000000000"}]})
    probes = [0, 0.0, 1, 1.0, 1499, 1499.0, 1500, 1500.0, 2999, 2999.0, 3000, 3000.0, 3001, 3001.0, 3002, 2.5, -1,
              "f:3ff0000000000000", 7, 7000, 1700, 1700.0]
    queries = ["MATCH (n:Person {pid: $v}) RETURN n.i", "MATCH (n:Item {pid: $v}) RETURN n.i"]

    def run():
        return {(q, repr(v)): answers(c, q, {"v": v}) for q in queries for v in probes}

    def check(state):
        got = run()
        assert run() == got, state
        for switch in ("VELKDB_UNCACHED_INDEX_PAGES", "VELKDB_PROPERTY_LOOKUP_SCAN"):
            with monkeypatch.context() as m:
                m.setenv(switch, "1")
                assert run() == got, (state, switch)
        for q in queries:
            assert got[q, "1"] == got[q, "1.0"] == [1], state
            assert got[q, "1500"] == got[q, "1500.0"] == [1500], state
            assert got[q, "2.5"] == [], state
        return got

    check("memtable over tables")
    c.flush()
    check("three tables")
    c.compact()
    check("compacted")
    # A value moves from the integer-only kind to the float-only one.
    c.cypher("MATCH (n) WHERE n.i = 7 SET n.pid = 7000.0")
    c.cypher("MATCH (n) WHERE n.i = 1700 SET n.pid = 1700")
    c.flush()
    got = check("moved")
    for q in queries:
        assert got[q, "1700"] == got[q, "1700.0"] == [1700]
        assert got[q, "7000"] == [7] and got[q, "7"] == []


def test_a_repeated_number_lookup_answers_freshly_after_every_change(tmp_path, monkeypatch):
    """Index objects stay opened between statements over one manifest: the
    same statements, repeated across every kind of change, answer as the
    scan does after each."""
    c = velkdb.Client(f"file://{tmp_path}?ns=fresh")
    c.cypher("CREATE INDEX FOR (n:Item) ON (n.pid)")
    rows = [{"i": i, "pid": stored_pid(i)} for i in range(2000)]
    c.cypher("UNWIND $rows AS r CREATE (:Person {i: r.i, pid: r.pid}), (:Item {i: r.i, pid: r.pid})", {"rows": rows})
    probes = [1, 1.0, 13, 13.0, 40, 1999, 2000, 2001.0, "s17"]
    queries = ["MATCH (n:Person {pid: $v}) RETURN n.i", "MATCH (n:Item {pid: $v}) RETURN n.i"]

    def run():
        return {(q, repr(v)): answers(c, q, {"v": v}) for q in queries for v in probes}

    def scanned():
        with monkeypatch.context() as m:
            m.setenv("VELKDB_PROPERTY_LOOKUP_SCAN", "1")
            return run()

    steps = [
        ("flush", c.flush),
        ("constraint", lambda: c.cypher("CREATE CONSTRAINT FOR (p:Person) REQUIRE p.pid IS UNIQUE")),
        ("commit", lambda: c.cypher("CREATE (:Person {i: 2000, pid: 2000}), (:Item {i: 2000, pid: 2000.0})")),
        ("flush again", c.flush),
        ("set", lambda: c.cypher("MATCH (n) WHERE n.i = 40 SET n.pid = 2001.0")),
        ("compact", c.compact),
        ("delete", lambda: c.cypher("MATCH (n) WHERE n.i IN [1, 13] DETACH DELETE n")),
        ("index", lambda: c.cypher("CREATE INDEX FOR (p:Person) ON (p.i)")),
        ("flush and compact", lambda: (c.flush(), c.compact())),
    ]
    before = run()
    assert before == scanned()
    for name, step in steps:
        assert run() == before, name
        step()
        after = run()
        assert after == scanned(), name
        before = after
    assert before[queries[0], "2000"] == [2000]
    assert before[queries[1], "2000"] == [2000]
    assert before[queries[0], "2001.0"] == [40]
    assert before[queries[0], "1"] == []


def test_a_number_lookup_reads_each_node_it_finds_once(tmp_path):
    c = velkdb.Client(f"file://{tmp_path}?ns=once")
    c.cypher("CREATE CONSTRAINT FOR (p:Person) REQUIRE p.pid IS UNIQUE")
    c.cypher("UNWIND range(0, 99) AS i CREATE (:Person {i: i, pid: CASE WHEN i % 2 = 0 THEN i ELSE toFloat(i) END})")

    def l1_hits():
        return _lib._profile_counts().get("Snapshot::batch_lookup_nodes.l1_hit", 0)

    for state in ("memtable", "tables"):
        if state == "tables":
            c.flush()
            c.compact()
        before = l1_hits()
        got = [c.cypher("MATCH (p:Person {pid: $v}) RETURN p.i AS i", {"v": v}).rows() for v in (4, 5, 5.0, 4.0, 200)]
        assert got == [[{"i": 4}], [{"i": 5}], [{"i": 5}], [{"i": 4}], []], state
        # Reading a found node again would hit the statement's node cache.
        assert l1_hits() == before, state


def test_unique_lookups_follow_every_version_of_a_node(tmp_path, monkeypatch):
    """Nodes whose versions lie in different tables and the memtable: an
    update, a delete and a re-creation under the same id, a value moved
    from a table to the memtable. Every lookup answers as the scan and as
    the model, in memtable, flushed and compacted states."""
    c = velkdb.Client(f"file://{tmp_path}?ns=versions")
    c.cypher("CREATE CONSTRAINT FOR (p:Person) REQUIRE p.pid IS UNIQUE")
    ids = {k: f"00000000-0000-4000-8000-{k:012d}" for k in range(1, 10)}
    model = {}

    def put(k, pid):
        c.merge_nodes("Person", [{"id": ids[k], "k": k, "pid": pid}])
        c.commit()
        model[k] = pid

    def drop(k):
        c.cypher("MATCH (p:Person {k: $k}) DETACH DELETE p", {"k": k})
        model.pop(k, None)

    probes = [1, 1.0, 2, 3, 3.5, 4, 4.0, 4.5, 5, "s", 6, 7, 8, 8.0, 9, 10]

    def expect(v):
        def equal(pid):
            if isinstance(pid, str) or isinstance(v, str):
                return type(pid) is type(v) and pid == v
            return pid == v
        return sorted(k for k, pid in model.items() if equal(pid))

    def check(state):
        q = "MATCH (p:Person {pid: $v}) RETURN p.k AS k"
        got = {repr(v): sorted(r["k"] for r in c.cypher(q, {"v": v}).rows()) for v in probes}
        with monkeypatch.context() as m:
            m.setenv("VELKDB_PROPERTY_LOOKUP_SCAN", "1")
            scanned = {repr(v): sorted(r["k"] for r in c.cypher(q, {"v": v}).rows()) for v in probes}
        assert got == scanned, state
        assert got == {repr(v): expect(v) for v in probes}, state

    for k, pid in [(1, 1), (2, 3), (3, 4.0), (4, 4.5), (5, "s"), (6, 7), (7, 9)]:
        put(k, pid)
    check("memtable")
    c.flush()
    check("one table")
    put(1, 2)  # the newest version is in the memtable, the old value in a table
    drop(2)
    put(6, 8)
    check("memtable over a table")
    c.flush()
    check("two tables")
    put(2, 3.5)  # re-created under the same id with another value
    put(8, 1)  # a new node takes the value an older version gave up
    drop(7)
    put(9, 6)
    c.flush()
    check("three tables")
    c.compact()
    check("compacted")
    put(9, 10)
    drop(8)
    check("memtable over the compacted table")


def test_lookups_after_reopening_a_replayed_store_match_the_scan(tmp_path, monkeypatch):
    """The memtable's lookup state built from a replayed WAL (by the open
    itself, for the declared pairs), then carried by commits: keys holding
    one node and many, Integer and Float values, a key deleted and
    re-created, nodes relabelled and without the property, a segment the
    manifest never listed, and an index declared after the reopen."""
    uri = f"file://{tmp_path}?ns=replayed"
    c = velkdb.Client(uri)
    c.cypher("CREATE CONSTRAINT FOR (p:Person) REQUIRE p.pid IS UNIQUE")
    c.cypher("CREATE INDEX FOR (n:Item) ON (n.pid)")
    rows = [{"i": i, "pid": stored_pid(i)} for i in range(300)]
    c.cypher("UNWIND $rows AS r CREATE (:Person {i: r.i, pid: r.pid}), (:Item {i: r.i, pid: r.pid})", {"rows": rows})
    # Many Items under one key, and Items without the property.
    c.cypher("UNWIND range(1000, 1039) AS i CREATE (:Item {i: i, pid: CASE WHEN i % 2 = 0 THEN 5 ELSE 5.0 END})")
    c.cypher("UNWIND range(2000, 2009) AS i CREATE (:Item {i: i}), (:Person {i: i})")
    c.cypher("MATCH (n) WHERE n.i IN [4, 1001] DETACH DELETE n")
    c.cypher("CREATE (:Person {i: 3004, pid: 4})")
    # Relabelled in later segments: a Person becomes an Item (its key now
    # two Items'), an Item a Person, and one node carries both.
    c.cypher("MATCH (n:Person {i: 10}) REMOVE n:Person SET n:Item")
    c.cypher("MATCH (n:Item) WHERE n.i IN [1010, 1012] SET n.pid = 7777 + (n.i - 1010) / 2 * 1111")
    c.cypher("MATCH (n:Item {i: 1010}) REMOVE n:Item SET n:Person")
    c.cypher("MATCH (n:Item {i: 1012}) SET n:Person")
    del c
    # A segment no commit listed (a commit that failed after writing it):
    # the replay must not read it.
    wal = [os.path.join(d, f) for d, _, fs in os.walk(tmp_path) for f in fs if "/wal" in d]
    if wal:
        last = max(wal)
        with open(last, "rb") as f:
            body = f.read()
        seq = int(os.path.basename(last).split(".")[0], 16) + 1
        with open(os.path.join(os.path.dirname(last), f"{seq:016x}.wal"), "wb") as f:
            f.write(body[: len(body) // 2])

    probes = [4, 4.0, 5, 5.0, 10, 13, 13.0, 14, 1, 299, 300, "s17", 2.5, float("nan"), 7777, 8888]
    queries = ["MATCH (n:Person {pid: $v}) RETURN n.i", "MATCH (n:Item {pid: $v}) RETURN n.i",
               "MATCH (n {pid: $v}) RETURN n.i"]

    def run():
        return {(q, repr(v)): answers(c, q, {"v": v}) for q in queries for v in probes}

    def check(name):
        got = run()
        with monkeypatch.context() as m:
            m.setenv("VELKDB_PROPERTY_LOOKUP_SCAN", "1")
            assert got == run(), name
        return got

    built = _lib._profile_counts().get("Snapshot::memtable_nodes_by_property.build", 0)
    c = velkdb.Client(uri)
    for v in probes:
        answers(c, queries[0], {"v": v}), answers(c, queries[1], {"v": v})
    # The open built the declared pairs' state: no labelled lookup walked the
    # records (one of any label still does, once).
    assert (_lib._profile_counts().get("Snapshot::memtable_nodes_by_property.build", 0) > built) == FLUSHED_PASS
    got = check("reopened")
    assert got[queries[0], "4"] == [3004]
    assert got[queries[1], "5"] == [5] + [i for i in range(1000, 1040) if i not in (1001, 1010, 1012)]
    assert got[queries[1], "4"] == []
    assert got[queries[1], "10"] == [10, 10]
    assert got[queries[0], "7777"] == [1010] and got[queries[1], "7777"] == []
    assert got[queries[0], "8888"] == got[queries[1], "8888"] == [1012]
    # A commit carries the state built after the reopen forward.
    c.cypher("MATCH (n:Person {i: 3004}) DETACH DELETE n")
    check("deleted")
    c.cypher("CREATE (:Person {i: 3005, pid: 4.0}), (:Item {i: 3006, pid: 13})")
    got = check("re-created")
    assert got[queries[0], "4"] == [3005]
    assert got[queries[1], "13"] == [13, 3006]
    c.cypher("MATCH (n:Item) WHERE n.i >= 1000 AND n.i < 1040 AND NOT n:Person SET n.pid = 6")
    got = check("moved")
    assert got[queries[1], "5.0"] == [5]
    # An index declared after the reopen is built on first use, and the
    # declared pairs still answer as the scan does.
    c.cypher("CREATE INDEX FOR (n:Item) ON (n.i)")
    queries.append("MATCH (n:Item {i: $v}) RETURN n.i")
    got = check("declared")
    assert got[queries[3], "14"] == [14] and got[queries[3], "4"] == []
