"""Lookups by property tuple and value answer the same with and without indexes."""

import random

import pytest

import velkdb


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
        assert c.compact()["applied"]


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
