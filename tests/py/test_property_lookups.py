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


def fill(c, seed):
    rng = random.Random(seed)
    for i in range(60):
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


def answers(c, query, params):
    return sorted(row["n.i"] for row in c.cypher(query, params).rows())


@pytest.mark.parametrize("seed", [1, 2])
def test_tuple_and_value_lookups_match_the_unindexed_answers(tmp_path, seed):
    plain, indexed = client(tmp_path, "plain", False), client(tmp_path, "indexed", True)
    fill(plain, seed)
    fill(indexed, seed)
    for a in VALUES:
        for b in ("x", "k", 1, None):
            params = {"a": a, "b": b}
            for query in ("MATCH (n:L {a: $a, b: $b}) RETURN n.i", "MATCH (n {a: $a, b: $b}) RETURN n.i",
                          "MATCH (n:L {a: $a}) RETURN n.i", "MATCH (n {a: $a}) RETURN n.i"):
                assert answers(indexed, query, params) == answers(plain, query, params), (query, params)
