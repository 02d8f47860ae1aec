"""Bulk MERGE and SET over a list parameter give the graph of the same rows
written one statement per row."""

import random
import uuid

import pytest

import velkdb

BULK = [
    "UNWIND $rows AS r MERGE (n:Person {email: r.email}) ON CREATE SET n.name = r.name, n.c = r.v "
    "ON MATCH SET n.m = coalesce(n.m, 0) + r.v SET n.last = r.v",
    "UNWIND $rows AS r MATCH (n:Person {email: r.email}) SET n.t = coalesce(n.t, 0) + r.v, n.name = r.name",
    "UNWIND $rows AS r MERGE (n:Person {email: r.email}) ON MATCH SET n.m = coalesce(n.m, 0) + r.v RETURN n.email",
    "UNWIND $rows AS r MATCH (a:U {id: r.a}), (b:U {id: r.b}) MERGE (a)-[e:T]->(b) "
    "ON CREATE SET e.n = r.v ON MATCH SET e.n = e.n + r.v",
]


def seeded_client():
    c = velkdb.Client(f"memory://b{uuid.uuid4().hex[:12]}")
    c.cypher("CREATE CONSTRAINT FOR (n:Person) REQUIRE n.email IS UNIQUE")
    c.cypher("CREATE CONSTRAINT FOR (n:U) REQUIRE n.id IS UNIQUE")
    c.cypher("UNWIND range(0, 19) AS i CREATE (:Person {email: 'e' + toString(i), name: 'old'})")
    c.cypher("UNWIND range(0, 5) AS j CREATE (:U {id: toString(j)})")
    c.cypher("UNWIND [0, 1, 2] AS j MATCH (a:U {id: toString(j)}), (b:U {id: toString(j + 1)}) "
             "CREATE (a)-[:T {n: 0}]->(b)")
    return c


def graph(c):
    people = c.cypher("MATCH (n:Person) RETURN properties(n) AS p").rows()
    edges = c.cypher("MATCH (a:U)-[e:T]->(b:U) RETURN a.id AS a, b.id AS b, e.n AS n").rows()
    return (sorted(repr(sorted(r["p"].items())) for r in people), sorted(repr(sorted(r.items())) for r in edges))


@pytest.mark.parametrize("chunk", ["3", "128"])
@pytest.mark.parametrize("which", range(len(BULK)))
def test_bulk_statement_matches_one_statement_per_row(monkeypatch, which, chunk):
    monkeypatch.setenv("VELKDB_CORRELATED_WRITE_CHUNK_ROWS", chunk)
    rng = random.Random(which * 31 + len(chunk))
    for _ in range(3):
        rows = [{"email": f"e{rng.randrange(40)}", "name": f"n{rng.randrange(5)}", "v": rng.randrange(9),
                 "a": str(rng.randrange(6)), "b": str(rng.randrange(6))} for _ in range(rng.randrange(1, 60))]
        bulk = seeded_client()
        bulk.cypher(BULK[which], {"rows": rows})
        single = seeded_client()
        per_row = BULK[which].replace("UNWIND $rows AS r", "WITH $row AS r")
        for row in rows:
            single.cypher(per_row, {"row": row})
        assert graph(bulk) == graph(single)


def test_failed_bulk_merge_leaves_nothing_and_checks_stay_true(monkeypatch):
    monkeypatch.setenv("VELKDB_CORRELATED_WRITE_CHUNK_ROWS", "4")
    c = seeded_client()
    c.cypher("CREATE CONSTRAINT FOR (n:Person) REQUIRE n.handle IS UNIQUE")
    c.cypher("MATCH (n:Person {email: 'e0'}) SET n.handle = 'taken'")
    rows = [{"email": f"x{i}", "handle": "taken" if i == 5 else f"h{i}"} for i in range(8)]
    with pytest.raises(RuntimeError, match="unique"):
        c.cypher("UNWIND $rows AS r MERGE (n:Person {email: r.email}) ON CREATE SET n.handle = r.handle",
                 {"rows": rows})
    assert c.cypher("MATCH (n:Person) WHERE n.email STARTS WITH 'x' RETURN count(*) AS c").first()["c"] == 0
    c.cypher("CREATE (:Person {email: 'x1', handle: 'h1'})")
    with pytest.raises(RuntimeError, match="unique"):
        c.cypher("CREATE (:Person {email: 'e0'})")
