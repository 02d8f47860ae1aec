"""A small social graph built with Cypher, then varied questions whose
answers are worked out here in plain Python from the same data."""

import collections
import itertools
import uuid

import pytest

import velkdb

# Every statement runs through each executor (conftest.EXECUTOR_SWITCHES).
pytestmark = pytest.mark.usefixtures("executor")

PEOPLE = [
    ("Ann", 34, "Oslo"), ("Bob", 25, "Rome"), ("Cid", 41, "Oslo"), ("Dee", 29, "Lima"),
    ("Eve", 52, "Rome"), ("Fay", 19, "Oslo"), ("Gus", 38, "Lima"), ("Hal", 45, "Kyiv"),
]
KNOWS = [
    ("Ann", "Bob", 2010), ("Bob", "Ann", 2011), ("Ann", "Cid", 2015), ("Bob", "Dee", 2018),
    ("Cid", "Eve", 2001), ("Dee", "Eve", 2020), ("Eve", "Fay", 2021), ("Fay", "Ann", 2022),
    ("Gus", "Dee", 2005), ("Cid", "Gus", 2012), ("Dee", "Bob", 2019),
]
CITIES = sorted({c for _, _, c in PEOPLE})

AGE = {n: a for n, a, _ in PEOPLE}
CITY = {n: c for n, _, c in PEOPLE}
OUT = collections.defaultdict(list)
for a, b, _ in KNOWS:
    OUT[a].append(b)


def build(client):
    client.cypher(
        "UNWIND $people AS p CREATE (:Person {name: p.name, age: p.age, city: p.city})",
        {"people": [{"name": n, "age": a, "city": c} for n, a, c in PEOPLE]},
    )
    client.cypher("UNWIND $cities AS c CREATE (:City {name: c})", {"cities": CITIES})
    client.cypher(
        "UNWIND $knows AS k MATCH (a:Person {name: k.a}), (b:Person {name: k.b}) "
        "CREATE (a)-[:KNOWS {since: k.since}]->(b)",
        {"knows": [{"a": a, "b": b, "since": s} for a, b, s in KNOWS]},
    )
    client.cypher("MATCH (p:Person), (c:City) WHERE p.city = c.name CREATE (p)-[:LIVES_IN]->(c)")


def new_client():
    client = velkdb.Client(f"memory://s{uuid.uuid4().hex[:12]}")
    build(client)
    return client


@pytest.fixture(scope="module")
def graph():
    return new_client()


def reachable(start, lo, hi):
    """Names at the end of walks of lo..hi hops (distinct edges per walk)."""
    found = set()

    def walk(node, depth, used):
        if lo <= depth:
            found.add(node)
        if depth == hi:
            return
        for i, (a, b, _) in enumerate(KNOWS):
            if a == node and i not in used:
                walk(b, depth + 1, used | {i})

    walk(start, 0, frozenset())
    return found


def hops(src, dst):
    frontier, seen, depth = {src}, {src}, 0
    while frontier:
        if dst in frontier:
            return depth
        frontier = {b for a in frontier for b in OUT[a]} - seen
        seen |= frontier
        depth += 1
    return None


def expected_city_counts():
    counts = collections.Counter(CITY.values())
    return [{"city": c, "n": n} for c, n in sorted(counts.items(), key=lambda kv: (-kv[1], kv[0]))]


def expected_avg_age():
    by_city = collections.defaultdict(list)
    for n, a, c in PEOPLE:
        by_city[c].append(a)
    return [{"city": c, "avg": sum(v) / len(v), "oldest": max(v)} for c, v in sorted(by_city.items())]


def expected_out_degree():
    return [{"name": n, "friends": len(OUT[n])} for n in sorted(AGE)]


def expected_fof(name):
    direct = set(OUT[name])
    return sorted({c for b in direct for c in OUT[b]} - direct - {name})


def expected_mutual():
    pairs = {(a, b) for a, b, _ in KNOWS}
    return [{"a": a, "b": b} for a, b in sorted(pairs) if a < b and (b, a) in pairs]


def expected_in_degree_top3():
    indeg = collections.Counter(b for _, b, _ in KNOWS)
    ranked = sorted(((n, indeg[n]) for n in AGE), key=lambda kv: (-kv[1], kv[0]))[:3]
    return [{"name": n, "indeg": d} for n, d in ranked]


def expected_earliest():
    first = {}
    for a, _, s in KNOWS:
        first[a] = min(first.get(a, s), s)
    return [{"name": n, "since": first[n], "n": len(OUT[n])} for n in sorted(first)]


def expected_known_by_older(limit):
    return sorted({CITY[b] for a, b, _ in KNOWS if AGE[a] > limit})


def expected_cities_with_two():
    counts = collections.Counter(CITY.values())
    return [{"city": c, "n": n} for c, n in sorted(counts.items()) if n >= 2]


def expected_neighbours_in_same_city():
    return sorted({(a, b) for a, b, _ in KNOWS if CITY[a] == CITY[b]})


def expected_friends_in_rome():
    rows = []
    for n in sorted(AGE):
        hits = sorted(f for f in OUT[n] if CITY[f] == "Rome")
        rows += [{"name": n, "f": f} for f in hits] or [{"name": n, "f": None}]
    return rows


READS = [
    ("filter on a property",
     "MATCH (p:Person) WHERE p.age > 30 RETURN p.name AS name ORDER BY name",
     {}, lambda: [{"name": n} for n in sorted(n for n, a, _ in PEOPLE if a > 30)]),
    ("string predicates and parameters",
     "MATCH (p:Person) WHERE p.city = $city AND p.name STARTS WITH $prefix RETURN p.name AS name ORDER BY name",
     {"city": "Oslo", "prefix": "A"},
     lambda: [{"name": n} for n in sorted(n for n, _, c in PEOPLE if c == "Oslo" and n.startswith("A"))]),
    ("aggregation with ORDER BY",
     "MATCH (p:Person) RETURN p.city AS city, count(*) AS n ORDER BY n DESC, city",
     {}, expected_city_counts),
    ("several aggregates per group",
     "MATCH (p:Person)-[:LIVES_IN]->(c:City) RETURN c.name AS city, avg(p.age) AS avg, max(p.age) AS oldest "
     "ORDER BY city",
     {}, expected_avg_age),
    ("OPTIONAL MATCH keeps people without friends",
     "MATCH (p:Person) OPTIONAL MATCH (p)-[:KNOWS]->(f:Person) RETURN p.name AS name, count(f) AS friends "
     "ORDER BY name",
     {}, expected_out_degree),
    ("OPTIONAL MATCH yields nulls",
     "MATCH (p:Person) WHERE p.city = 'Kyiv' OPTIONAL MATCH (p)-[:KNOWS]->(f) RETURN p.name AS name, f.name AS f",
     {}, lambda: [{"name": "Hal", "f": None}]),
    ("OPTIONAL MATCH with WHERE keeps every person",
     "MATCH (p:Person) OPTIONAL MATCH (p)-[:KNOWS]->(f:Person) WHERE f.age > 40 "
     "RETURN p.name AS name, collect(f.name) AS older ORDER BY name",
     {}, lambda: [{"name": n, "older": [f for f in OUT[n] if AGE[f] > 40]} for n in sorted(AGE)]),
    ("OPTIONAL MATCH of two hops is all or nothing",
     "MATCH (p:Person) OPTIONAL MATCH (p)-[:KNOWS]->(f)-[:LIVES_IN]->(c:City {name: 'Rome'}) "
     "RETURN p.name AS name, f.name AS f ORDER BY name, f",
     {}, expected_friends_in_rome),
    ("OPTIONAL MATCH first with nothing to find",
     "OPTIONAL MATCH (c:City {name: 'Atlantis'}) RETURN c.name AS name", {}, lambda: [{"name": None}]),
    ("UNWIND a parameter list",
     "UNWIND $names AS n MATCH (p:Person {name: n}) RETURN n AS name, p.age AS age ORDER BY age DESC",
     {"names": ["Fay", "Eve", "Bob", "Nobody"]},
     lambda: [{"name": n, "age": AGE[n]} for n in sorted(["Fay", "Eve", "Bob"], key=lambda n: -AGE[n])]),
    ("variable-length walk of one to two hops",
     "MATCH (a:Person {name: 'Ann'})-[:KNOWS*1..2]->(b:Person) RETURN DISTINCT b.name AS name ORDER BY name",
     {}, lambda: [{"name": n} for n in sorted(reachable("Ann", 1, 2))]),
    ("variable-length walk of exactly three hops",
     "MATCH (a:Person {name: 'Gus'})-[:KNOWS*3..3]->(b:Person) RETURN DISTINCT b.name AS name ORDER BY name",
     {}, lambda: [{"name": n} for n in sorted(reachable("Gus", 3, 3))]),
    ("shortestPath without a path",
     "MATCH (a:Person {name: $a}), (b:Person {name: $b}) MATCH p = shortestPath((a)-[:KNOWS*..6]->(b)) "
     "RETURN length(p) AS hops",
     {"a": "Hal", "b": "Ann"}, lambda: []),
    ("shortestPath through the graph",
     "MATCH (a:Person {name: $a}), (b:Person {name: $b}) MATCH p = shortestPath((a)-[:KNOWS*..6]->(b)) "
     "RETURN length(p) AS hops",
     {"a": "Gus", "b": "Fay"}, lambda: [{"hops": hops("Gus", "Fay")}]),
    ("friends of friends not known directly",
     "MATCH (a:Person {name: 'Bob'})-[:KNOWS]->()-[:KNOWS]->(c:Person) "
     "WHERE c <> a AND NOT (a)-[:KNOWS]->(c) RETURN DISTINCT c.name AS name ORDER BY name",
     {}, lambda: [{"name": n} for n in expected_fof("Bob")]),
    ("mutual acquaintances",
     "MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(a) WHERE a.name < b.name "
     "RETURN a.name AS a, b.name AS b ORDER BY a, b",
     {}, expected_mutual),
    ("top three by in-degree",
     "MATCH (p:Person) OPTIONAL MATCH (p)<-[:KNOWS]-(q) RETURN p.name AS name, count(q) AS indeg "
     "ORDER BY indeg DESC, name LIMIT 3",
     {}, expected_in_degree_top3),
    ("relationship properties aggregated",
     "MATCH (a:Person)-[k:KNOWS]->() RETURN a.name AS name, min(k.since) AS since, count(k) AS n ORDER BY name",
     {}, expected_earliest),
    ("DISTINCT over a filtered hop",
     "MATCH (a:Person)-[:KNOWS]->(b:Person) WHERE a.age > $limit RETURN DISTINCT b.city AS city ORDER BY city",
     {"limit": 40}, lambda: [{"city": c} for c in expected_known_by_older(40)]),
    ("WITH ... WHERE on an aggregate",
     "MATCH (p:Person) WITH p.city AS city, count(p) AS n WHERE n >= 2 RETURN city, n ORDER BY city",
     {}, expected_cities_with_two),
    ("pagination with SKIP and LIMIT",
     "MATCH (p:Person) RETURN p.name AS name ORDER BY p.age SKIP 2 LIMIT 3",
     {}, lambda: [{"name": n} for n, _, _ in sorted(PEOPLE, key=lambda t: t[1])[2:5]]),
    ("a join across two patterns",
     "MATCH (a:Person)-[:KNOWS]->(b:Person), (a)-[:LIVES_IN]->(c:City)<-[:LIVES_IN]-(b) "
     "RETURN a.name AS a, b.name AS b ORDER BY a, b",
     {}, lambda: [{"a": a, "b": b} for a, b in expected_neighbours_in_same_city()]),
]


@pytest.mark.parametrize("query, params, expected", [r[1:] for r in READS], ids=[r[0] for r in READS])
def test_read(graph, query, params, expected):
    assert graph.cypher(query, params).rows() == expected()


def test_shortest_path_names_every_hop(graph):
    # The path's own nodes and relationships, in order, agree with the data.
    p = graph.cypher(
        "MATCH (a:Person {name: 'Gus'}), (b:Person {name: 'Fay'}) "
        "MATCH p = shortestPath((a)-[:KNOWS*..6]->(b)) RETURN p"
    ).first()["p"]
    names = [e["properties"]["name"] for e in p[0::2]]
    assert len(names) == hops("Gus", "Fay") + 1 and names[0] == "Gus" and names[-1] == "Fay"
    assert all((a, b) in {(x, y) for x, y, _ in KNOWS} for a, b in itertools.pairwise(names))
    assert all(r["_kind"] == "rel" and r["edge_type"] == "KNOWS" for r in p[1::2])


def test_shortest_path_end_nodes_carry_all_properties(graph):
    p = graph.cypher(
        "MATCH (a:Person {name: 'Gus'}), (b:Person {name: 'Fay'}) "
        "MATCH p = shortestPath((a)-[:KNOWS*..6]->(b)) RETURN p"
    ).first()["p"]
    assert p[-1]["properties"] == {"name": "Fay", "age": AGE["Fay"], "city": CITY["Fay"]}


def test_merge_twice_creates_once():
    client = new_client()
    for _ in range(2):
        r = client.cypher("MERGE (c:City {name: 'Bern'}) RETURN c.name AS name")
        assert r.rows() == [{"name": "Bern"}]
    for _ in range(2):
        client.cypher("MATCH (a:Person {name: 'Hal'}), (b:Person {name: 'Ann'}) MERGE (a)-[:KNOWS]->(b)")
    counts = client.cypher(
        "MATCH (c:City) WITH count(c) AS cities MATCH (:Person {name: 'Hal'})-[k:KNOWS]->() "
        "RETURN cities, count(k) AS hal"
    ).first()
    assert counts == {"cities": len(CITIES) + 1, "hal": 1}


def test_set_then_read_back():
    client = new_client()
    r = client.cypher("MATCH (p:Person) WHERE p.city = 'Oslo' SET p.age = p.age + 1 RETURN p.name AS n ORDER BY n")
    assert r.rows() == [{"n": n} for n in sorted(n for n, _, c in PEOPLE if c == "Oslo")]
    ages = client.cypher("MATCH (p:Person) RETURN p.name AS n, p.age AS a ORDER BY n").rows()
    assert ages == [{"n": n, "a": AGE[n] + (CITY[n] == "Oslo")} for n in sorted(AGE)]


def test_detach_delete_removes_the_node_and_its_relationships():
    client = new_client()
    client.cypher("MATCH (p:Person {name: $n}) DETACH DELETE p", {"n": "Dee"})
    r = client.cypher(
        "MATCH (p:Person) WITH count(p) AS people MATCH ()-[k:KNOWS]->() RETURN people, count(k) AS knows"
    ).first()
    assert r == {"people": len(PEOPLE) - 1, "knows": sum(1 for a, b, _ in KNOWS if "Dee" not in (a, b))}
    assert client.cypher("MATCH (c:City {name: 'Lima'})<-[:LIVES_IN]-(p) RETURN p.name AS n").rows() == [{"n": "Gus"}]
