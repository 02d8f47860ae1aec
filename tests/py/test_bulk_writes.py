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
    # Changes, adds and removes properties, with values of mixed kinds.
    "UNWIND $rows AS r MATCH (n:Person {email: r.email}) SET n.name = r.x, n.x = r.x, n.c = null, n.y = r.name",
]
MIXED = [1, -7, "t\u00e9 \"q\"", "", None, True, 2.5, [1, "y"], {"k": "v"}]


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
                 "a": str(rng.randrange(6)), "b": str(rng.randrange(6)), "x": rng.choice(MIXED)}
                for _ in range(rng.randrange(1, 60))]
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


# Relationships between endpoints matched by id: the endpoints of all rows
# are looked up together, and the edges staged without reading the batch
# back. Sources and targets may be missing, of another label, repeated, or
# created by the same row earlier in the statement.
BY_ID = [
    "UNWIND $rows AS r MATCH (a:N {_id: r.s}), (b:N {_id: r.d}) CREATE (a)-[:T {w: r.v}]->(b)",
    "UNWIND $rows AS r MATCH (a:N {_id: r.s}) MATCH (b:N {_id: r.d}) CREATE (b)<-[e:T]-(a) SET e.w = r.v",
    "UNWIND $rows AS r CREATE (:N {_id: r.new, made: r.v}) WITH r "
    "MATCH (a:N {_id: r.s}), (b:N {_id: r.d}) CREATE (a)-[:T {w: r.v}]->(b)",
    "UNWIND $rows AS r MATCH (a:N {_id: r.s}), (b:N {_id: r.d}) CREATE (a)-[t:T {w: r.v}]->(b) "
    "RETURN a.k AS a, b.k AS b, t.w AS w",
]


def new_id():
    return str(uuid.uuid4())


def id_graph_client(node_ids, other_ids):
    c = velkdb.Client(f"memory://u{uuid.uuid4().hex[:12]}")
    c.cypher("UNWIND $ids AS x CREATE (:N {_id: x[0], k: x[1]})", {"ids": [[n, i] for i, n in enumerate(node_ids)]})
    c.cypher("UNWIND $ids AS x CREATE (:M {_id: x})", {"ids": other_ids})
    c.commit()
    return c


def id_graph(c):
    nodes = c.cypher("MATCH (n:N) RETURN n._id AS id, properties(n) AS p").rows()
    edges = c.cypher("MATCH (a)-[e:T]->(b) RETURN a._id AS a, b._id AS b, e.w AS w").rows()
    return sorted(repr(sorted(r.items())) for r in nodes), sorted(repr(sorted(r.items())) for r in edges)


@pytest.mark.parametrize("which", range(len(BY_ID)))
def test_create_between_nodes_matched_by_id_matches_one_statement_per_row(which):
    rng = random.Random(which)
    node_ids = [new_id() for _ in range(12)]
    other_ids = [new_id() for _ in range(3)]
    missing = [new_id() for _ in range(3)]
    for _ in range(3):
        rows = []
        made = []
        for i in range(rng.randrange(1, 40)):
            new = new_id()
            # Only nodes of this row or earlier rows: a statement creates
            # all its nodes before it matches any.
            pool = node_ids * 3 + other_ids + missing + (made + [new] if which == 2 else [])
            rows.append({"s": rng.choice(pool), "d": rng.choice(pool), "v": i, "new": new})
            made.append(new)
        rows += rows[: rng.randrange(3)]  # whole rows repeated
        if which == 2:
            rows = [dict(r, new=new_id()) if k >= len(made) else r for k, r in enumerate(rows)]
        bulk = id_graph_client(node_ids, other_ids)
        out = bulk.cypher(BY_ID[which], {"rows": rows}).rows()
        single = id_graph_client(node_ids, other_ids)
        per_row = BY_ID[which].replace("UNWIND $rows AS r", "WITH $row AS r")
        single_out = []
        for row in rows:
            single_out += single.cypher(per_row, {"row": row}).rows()
        assert id_graph(bulk) == id_graph(single)
        assert out == single_out
        # And the edges the rows ask for, worked out here.
        known = set(node_ids) | ({r["new"] for r in rows} if which == 2 else set())
        expected = {}
        for r in rows:
            if r["s"] in known and r["d"] in known:
                expected[(r["s"], r["d"])] = r["v"]
        assert id_graph(bulk)[1] == sorted(repr(sorted({"a": a, "b": b, "w": w}.items()))
                                           for (a, b), w in expected.items())


@pytest.mark.parametrize("bad", ["not-a-uuid", 7, None, ["x"]])
def test_bad_endpoint_id_fails_like_its_row(bad):
    node_ids = [new_id() for _ in range(4)]
    rows = [{"s": node_ids[i % 4], "d": node_ids[(i + 1) % 4]} for i in range(6)]
    rows.insert(4, {"s": node_ids[0], "d": bad})
    query = "UNWIND $rows AS r MATCH (a:N {_id: r.s}), (b:N {_id: r.d}) CREATE (a)-[:T]->(b)"
    bulk = id_graph_client(node_ids, [])
    single = id_graph_client(node_ids, [])
    try:
        bulk.cypher(query, {"rows": rows})
        bulk_error = None
    except RuntimeError as e:
        bulk_error = str(e)
    single_error = None
    for row in rows:
        try:
            single.cypher(query.replace("UNWIND $rows AS r", "WITH $row AS r"), {"row": row})
        except RuntimeError as e:
            single_error = str(e)
            break
    # The texts differ only in the span, which the shorter per-row text moves.
    assert bulk_error == single_error.replace("[50..53)", "[53..56)")
    if bulk_error is not None:
        # The failed statement leaves nothing staged.
        bulk.commit()
        assert id_graph(bulk)[1] == []
