"""Graph algorithm procedures against networkx, igraph and short oracles."""

import math
import random
import uuid

import igraph
import networkx as nx
import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq
import pytest
# networkx's own power iteration; the public pagerank wants scipy.
from networkx.algorithms.link_analysis.pagerank_alg import _pagerank_python

import velkdb

N_NODES = 10_000
N_EDGES = 50_000
# A smaller labelled graph for the O(N x E) betweenness and the oracles.
N_SMALL = 1_500
E_SMALL = 6_000


def ids(rng, n):
    return [str(uuid.UUID(int=rng.getrandbits(128), version=4)) for _ in range(n)]


def simple_edges(rng, nodes, count, reciprocal=True):
    seen = set()
    while len(seen) < count:
        a, b = rng.choice(nodes), rng.choice(nodes)
        if a != b and (reciprocal or (b, a) not in seen):
            seen.add((a, b))
    return sorted(seen)


@pytest.fixture(scope="module")
def graph():
    rng = random.Random(20261214)
    nodes = ids(rng, N_NODES)
    edges = [(a, b, rng.randint(1, 9)) for a, b in simple_edges(rng, nodes, N_EDGES)]
    small = ids(rng, N_SMALL)
    small_edges = simple_edges(rng, small, E_SMALL, reciprocal=False)
    c = velkdb.Client(f"memory://algo{uuid.uuid4().hex[:10]}")
    c.merge_nodes("A", [{"id": n} for n in nodes])
    c.merge_edges("R", [{"src": a, "dst": b, "weight": w} for a, b, w in edges])
    c.merge_nodes("B", [{"id": n} for n in small])
    c.merge_edges("S", [{"src": a, "dst": b} for a, b in small_edges])
    c.commit()

    g = nx.DiGraph()
    g.add_nodes_from(nodes)
    g.add_weighted_edges_from(edges)
    s = nx.DiGraph()
    s.add_nodes_from(small)
    s.add_edges_from(small_edges)
    return {"client": c, "nx": g, "nodes": nodes, "edges": edges, "small": small, "small_edges": small_edges,
            "nx_small": s}


def call(graph, text):
    return graph["client"].cypher(text).rows()


def by_id(rows, column):
    return {r["node_id"]["id"]: r[column] for r in rows}


BIG = "{labels: ['A'], edge_types: ['R']"
SMALL = "{labels: ['B'], edge_types: ['S']"


def test_pagerank_matches_networkx(graph):
    rows = call(graph, "CALL algo.pagerank(" + BIG + ", damping: 0.85, tolerance: 1e-14, max_iterations: 1000}) "
                "YIELD node_id, score RETURN node_id, score")
    got = by_id(rows, "score")
    want = _pagerank_python(graph["nx"], alpha=0.85, tol=1e-15, max_iter=1000, weight="weight")
    assert len(got) == N_NODES
    assert max(abs(got[n] - want[n]) for n in want) < 1e-9
    scores = [r["score"] for r in rows]
    assert scores == sorted(scores, reverse=True)


def check_numbering(rows, column):
    # Dense from 0; rows ordered by number, then id.
    keys = [(r[column], r["node_id"]["id"]) for r in rows]
    assert keys == sorted(keys)
    assert sorted({k for k, _ in keys}) == list(range(len({k for k, _ in keys})))


def partition(mapping):
    groups = {}
    for node, c in mapping.items():
        groups.setdefault(c, set()).add(node)
    return sorted(sorted(g) for g in groups.values())


def test_components_match_networkx_and_igraph(graph):
    nodes = sorted(graph["nodes"])
    position = {n: i for i, n in enumerate(nodes)}
    ig = igraph.Graph(n=len(nodes), edges=[(position[a], position[b]) for a, b, _ in graph["edges"]], directed=True)

    wcc_rows = call(graph, "CALL algo.wcc(" + BIG + "}) YIELD node_id, component RETURN node_id, component")
    check_numbering(wcc_rows, "component")
    wcc = by_id(wcc_rows, "component")
    assert partition(wcc) == sorted(sorted(c) for c in nx.weakly_connected_components(graph["nx"]))
    ig_weak = ig.connected_components(mode="weak").membership
    assert partition(wcc) == partition({nodes[i]: m for i, m in enumerate(ig_weak)})
    # Numbered by first appearance in id order (the all-nodes order).
    first = {}
    for n in nodes:
        first.setdefault(wcc[n], len(first))
    assert all(first[c] == c for c in first)

    scc_rows = call(graph, "CALL algo.scc(" + BIG + "}) YIELD node_id, component RETURN node_id, component")
    check_numbering(scc_rows, "component")
    scc = by_id(scc_rows, "component")
    assert partition(scc) == sorted(sorted(c) for c in nx.strongly_connected_components(graph["nx"]))
    ig_strong = ig.connected_components(mode="strong").membership
    assert partition(scc) == partition({nodes[i]: m for i, m in enumerate(ig_strong)})
    # A component is numbered before every component that reaches it.
    assert all(scc[b] <= scc[a] for a, b, _ in graph["edges"])


def test_degrees_and_triangles_match_networkx(graph):
    rows = call(graph, "CALL algo.degree(" + BIG + "}) YIELD node_id, in_degree, out_degree RETURN *")
    g = graph["nx"]
    assert {r["node_id"]["id"]: (r["in_degree"], r["out_degree"]) for r in rows} == {
        n: (g.in_degree(n), g.out_degree(n)) for n in g}

    rows = call(graph, "CALL algo.triangle_count(" + BIG + "}) YIELD node_id, triangles, coefficient RETURN *")
    u = g.to_undirected()
    assert by_id(rows, "triangles") == nx.triangles(u)
    want = nx.clustering(u)
    got = by_id(rows, "coefficient")
    assert max(abs(got[n] - want[n]) for n in want) < 1e-12


@pytest.mark.parametrize("weighted", [False, True])
def test_shortest_paths_match_networkx(graph, weighted):
    source = sorted(graph["nodes"])[17]
    rows = call(graph, "CALL algo.shortest_path({source: '%s', weighted: %s}) YIELD node_id, distance, hops "
                "RETURN node_id, distance, hops" % (source, "true" if weighted else "false"))
    got = by_id(rows, "distance")
    if weighted:
        want = nx.single_source_dijkstra_path_length(graph["nx"], source, weight="weight")
    else:
        want = nx.single_source_shortest_path_length(graph["nx"], source)
    assert got == {n: float(d) for n, d in want.items()}
    assert [r["distance"] for r in rows] == sorted(r["distance"] for r in rows)


@pytest.mark.parametrize("direction", ["natural", "undirected"])
def test_betweenness_matches_igraph(graph, direction):
    rows = call(graph, "CALL algo.betweenness(" + SMALL + ", direction: '%s'}) YIELD node_id, score RETURN *"
                % direction)
    got = by_id(rows, "score")
    nodes = graph["small"]
    position = {n: i for i, n in enumerate(nodes)}
    ig = igraph.Graph(n=len(nodes), edges=[(position[a], position[b]) for a, b in graph["small_edges"]],
                      directed=direction == "natural")
    want = ig.betweenness(directed=direction == "natural")
    for n, i in position.items():
        assert math.isclose(got[n], want[i], rel_tol=1e-9, abs_tol=1e-9)


def modularity(u, mapping):
    groups = {}
    for n, c in mapping.items():
        groups.setdefault(c, set()).add(n)
    return nx.community.modularity(u, groups.values(), weight="weight")


def test_louvain_modularity_close_to_the_libraries(graph):
    rows = call(graph, "CALL algo.louvain(" + BIG + "}) YIELD node_id, community RETURN node_id, community")
    check_numbering(rows, "community")
    u = nx.Graph()
    u.add_nodes_from(graph["nodes"])
    u.add_weighted_edges_from(graph["edges"])
    # A pair linked both ways weighs the sum of both edges.
    for a, b, w in graph["edges"]:
        if graph["nx"].has_edge(b, a):
            u[a][b]["weight"] = graph["nx"][a][b]["weight"] + graph["nx"][b][a]["weight"]
    ours = modularity(u, by_id(rows, "community"))
    theirs = nx.community.modularity(u, nx.community.louvain_communities(u, weight="weight", seed=7), weight="weight")
    nodes = list(u.nodes)
    position = {n: i for i, n in enumerate(nodes)}
    ig = igraph.Graph(n=len(nodes), edges=[(position[a], position[b]) for a, b in u.edges])
    ig_parts = ig.community_multilevel(weights=[u[a][b]["weight"] for a, b in u.edges]).membership
    igraph_q = modularity(u, {nodes[i]: m for i, m in enumerate(ig_parts)})
    assert ours >= 0.97 * theirs
    assert ours >= 0.97 * igraph_q


def small_projection(graph):
    # Projection order with labels: the label scan's, ascending id.
    nodes = sorted(graph["small"])
    position = {n: i for i, n in enumerate(nodes)}
    return nodes, [(position[a], position[b]) for a, b in graph["small_edges"]]


def label_propagation_oracle(n, edges, max_iterations):
    sets = [set() for _ in range(n)]
    for a, b in edges:
        if a != b:
            sets[a].add(b)
            sets[b].add(a)
    label = list(range(n))
    for r in range(1, max_iterations + 1):
        changed = False
        for k in range(n):
            if not sets[k]:
                continue
            counts = {}
            for x in sets[k]:
                counts[label[x]] = counts.get(label[x], 0) + 1
            top = max(counts.values())
            if counts.get(label[k], 0) != top:
                label[k] = min(lab for lab, c in counts.items() if c == top)
                changed = True
        if not changed:
            break
    number = {}
    return [number.setdefault(lab, len(number)) for lab in label]


def test_label_propagation_matches_the_oracle(graph):
    nodes, edges = small_projection(graph)
    rows = call(graph, "CALL algo.label_propagation(" + SMALL + ", max_iterations: 20}) "
                "YIELD node_id, community RETURN node_id, community")
    got = by_id(rows, "community")
    want = label_propagation_oracle(len(nodes), edges, 20)
    assert [got[n] for n in nodes] == want


MASK = (1 << 64) - 1
G = 0x9E3779B97F4A7C15


def mix(z):
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
    return z ^ (z >> 31)


def fast_rp_oracle(n, edges, dim, seed, weights, strength):
    s3 = np.float32(1.7320508)
    vec = np.zeros((n, dim), dtype=np.float32)
    for l in range(n):
        u = mix((((l * G) & MASK) ^ seed) + G & MASK)
        for j in range(dim):
            d = (mix((u + G + j) & MASK) >> 11) * 2.0 ** -53
            vec[l, j] = s3 if d < 1 / 6 else (-s3 if d < 1 / 3 else 0)
    def unit(m):
        norm = np.sqrt((m * m).sum(axis=1, dtype=np.float32))
        return np.where(norm[:, None] > 0, m / np.where(norm > 0, norm, 1)[:, None], m).astype(np.float32)
    vec = unit(vec)
    neighbours = [[] for _ in range(n)]
    for a, b in edges:
        neighbours[a].append(b)
        neighbours[b].append(a)
    degree = np.array([len(x) for x in neighbours], dtype=np.float64)
    out = vec * np.float32(weights[0])
    for w in weights[1:]:
        new = np.zeros_like(vec)
        for m in range(n):
            for j in neighbours[m]:
                new[m] += vec[j] * np.float32(max(degree[j], 1) ** strength / max(degree[m], 1))
        vec = unit(new)
        out = out + vec * np.float32(w)
    return out


def test_fast_rp_matches_the_oracle(graph):
    nodes, edges = small_projection(graph)
    rows = call(graph, "CALL algo.fastRP(" + SMALL + ", dimension: 16, seed: 9, normalization_strength: 0.5, "
                "iteration_weights: [0.5, 1.0, 2]}) YIELD node_id, embedding RETURN node_id, embedding")
    got = by_id(rows, "embedding")
    want = fast_rp_oracle(len(nodes), edges, 16, 9, [0.5, 1.0, 2.0], 0.5)
    assert max(float(np.max(np.abs(np.array(got[n]) - want[i]))) for i, n in enumerate(nodes)) < 1e-6


def test_procedure_errors_reach_python(graph):
    with pytest.raises(RuntimeError) as e:
        call(graph, "CALL algo.pagerank() YIELD node_id, nosuch RETURN node_id")
    assert str(e.value) == ("Cypher execution error: EvalError: procedure `algo.pagerank` has no output column "
                            "`nosuch` (available: node_id, score) at [0..0)")


def test_vector_search_limit_parameter_checked_first():
    c = velkdb.Client(f"memory://vs{uuid.uuid4().hex[:10]}")
    c.cypher("CREATE VECTOR INDEX emb ON :Doc(emb) METRIC cosine DIMENSION 2")
    c.cypher("CREATE (:Doc {emb: [1.0, 0.0]})")
    with pytest.raises(RuntimeError, match=r"LIMIT parameter `\$k` must be non-negative"):
        c.cypher("MATCH (d:Doc) RETURN d ORDER BY cosine_similarity(d.emb, $q) DESC LIMIT $k",
                 {"q": [1.0, 0.0], "k": -1})


def test_rows_after_flush_and_a_tombstone_over_a_flushed_node():
    c = velkdb.Client(f"memory://algoflush{uuid.uuid4().hex[:10]}")
    c.cypher("CREATE (a:P {name: 'a'})-[:R]->(b:P {name: 'b'})-[:R]->(c:Q {name: 'c'}), (a)-[:R]->(c), (:Q {name: 'd'})")

    names = {r["n"]["id"]: r["n"]["properties"]["name"] for r in c.cypher("MATCH (n) RETURN n").rows()}

    def degrees():
        rows = c.cypher("CALL algo.degree({}) YIELD node_id, in_degree, out_degree RETURN *").rows()
        return sorted((names[r["node_id"]["id"]], r["in_degree"], r["out_degree"]) for r in rows)

    before = degrees()
    assert before == [("a", 0, 2), ("b", 1, 1), ("c", 2, 0), ("d", 0, 0)]
    c.flush()
    assert degrees() == before
    # The delete stays in the memtable, over the flushed node and its edges.
    c.cypher("MATCH (n {name: 'b'}) DETACH DELETE n")
    assert degrees() == [("a", 0, 1), ("c", 1, 0), ("d", 0, 0)]


def test_edges_whose_endpoint_does_not_exist_are_neither_counted_nor_projected():
    c = velkdb.Client(f"memory://dangling{uuid.uuid4().hex[:10]}")
    c.cypher("CREATE (a:P {name: 'a'})-[:R]->(b:P {name: 'b'})-[:R]->(x:P {name: 'x'}), (a)-[:R]->(x), (:P {name: 'd'})")
    names = {r["n"]["id"]: r["n"]["properties"]["name"] for r in c.cypher("MATCH (n) RETURN n").rows()}
    by_name = {v: k for k, v in names.items()}
    # Deleting a node without its edges, and an edge to a node never written.
    c.tombstone_node("P", by_name["b"])
    c.upsert_edge("R", by_name["a"], str(uuid.UUID(int=77)), {})
    c.commit()

    matched = c.cypher("MATCH ()-[r:R]->() RETURN r").rows()
    assert len(matched) == 1
    for count in ("MATCH ()-[r:R]->() RETURN count(*) AS n", "MATCH ()-[r:R]->() RETURN count(r) AS n",
                  "MATCH (s)-[r:R]->() RETURN count(*) AS n", "MATCH (:P)-[:R]->(:P) RETURN count(*) AS n",
                  "MATCH ()-[:R]->()<-[:R]-() RETURN count(*) AS n"):
        assert c.cypher(count).rows()[0]["n"] == len(c.cypher(count.replace("count(*)", "1").replace(
            "count(r)", "1")).rows()), count
    assert c.cypher("MATCH ()-[r:R]->() RETURN count(*) AS n").rows() == [{"n": 1}]

    rows = c.cypher("CALL algo.degree({}) YIELD node_id, in_degree, out_degree RETURN *").rows()
    assert sorted((names[r["node_id"]["id"]], r["in_degree"], r["out_degree"]) for r in rows) == \
        [("a", 0, 1), ("d", 0, 0), ("x", 1, 0)]
    rows = c.cypher("CALL algo.wcc({}) YIELD node_id, component RETURN node_id, component").rows()
    assert sorted(names[r["node_id"]["id"]] for r in rows) == ["a", "d", "x"]


def test_edge_counts_match_enumeration_through_checked_and_unchecked_writes(tmp_path, file_uri):
    # Stored counts answer only while no edge can lack an endpoint: each step
    # below either keeps that (Cypher writes) or ends it (staging calls and
    # loads that do not look endpoints up), and the count must follow.
    c = velkdb.Client(file_uri)

    def agree(step):
        for t in ("R", "R|S"):
            got = c.cypher(f"MATCH ()-[r:{t}]->() RETURN count(*) AS n").rows()[0]["n"]
            assert got == len(c.cypher(f"MATCH ()-[r:{t}]->() RETURN r").rows()), (step, t)
            assert got == c.cypher(f"MATCH ()-[r:{t}]->() RETURN count(*) AS n").rows()[0]["n"], (step, t)

    def ids(*names):
        got = {r["n"]["properties"]["name"]: r["n"]["id"] for r in c.cypher("MATCH (n) RETURN n").rows()}
        return [got[n] for n in names]

    c.cypher("CREATE (a:P {name: 'a'})-[:R]->(b:P {name: 'b'})-[:R]->(x:P {name: 'x'}), (a)-[:S]->(x)")
    agree("created")
    c.cypher("MATCH (b {name: 'b'}) DETACH DELETE b")
    agree("detach delete")
    a, x = ids("a", "x")
    c.cypher("MATCH (a {name: 'a'}), (x {name: 'x'}) CREATE (x)-[:R]->(a)")
    c.tombstone_node("P", x)
    c.commit()
    agree("node tombstone")
    c.cypher("MATCH (a {name: 'a'}) CREATE (a)-[:R]->(:P {name: 'y'})")
    agree("checked write over an edge without its endpoint")
    c.upsert_node("P", x, {"name": "x"})
    c.commit()
    agree("endpoint back")

    c.upsert_edge("R", a, str(uuid.UUID(int=77)), {})
    c.commit()
    agree("edge to a node never written")
    c = velkdb.Client(file_uri)
    agree("reopened")
    c.tombstone_edge("R", a, str(uuid.UUID(int=77)))
    c.commit()
    agree("dangling edge deleted")
    c.cypher("MATCH (y {name: 'y'}) DETACH DELETE y")
    agree("checked write after a walk found every endpoint")

    edges = tmp_path / "edges.parquet"
    pq.write_table(pa.table({"src": pa.array([uuid.UUID(a).bytes, uuid.UUID(int=5).bytes], pa.binary(16)),
                             "dst": pa.array([uuid.UUID(x).bytes, uuid.UUID(a).bytes], pa.binary(16))}), edges)
    c.load_parquet_edges("R", str(edges))
    c.commit()
    agree("bulk load")


# Every algorithm that yields nodes, with the arguments it needs.
NODE_YIELDING_CALLS = [
    "algo.pagerank()", "algo.wcc()", "algo.scc()", "algo.degree()", "algo.betweenness()",
    "algo.triangle_count()", "algo.louvain()", "algo.label_propagation()", "algo.fastRP({dimension: 4})",
    "algo.shortest_path({source: $src})",
]


@pytest.mark.parametrize("call_text", NODE_YIELDING_CALLS)
def test_yielded_nodes_read_their_labels_and_properties(call_text, executor):
    c = velkdb.Client(f"memory://algoprops{uuid.uuid4().hex[:10]}")
    c.cypher("CREATE (a:P:Q {name: 'a', n: 1})-[:R]->(b:P {name: 'b', tags: ['x', 'y']})-[:R]->(:Q {name: 'c'}), "
             "(b)-[:R]->(a)")
    c.commit()
    src = c.cypher("MATCH (n {name: 'a'}) RETURN n").first()["n"]["id"]
    stored = {r["n"]["id"]: r["n"] for r in c.cypher("MATCH (n) RETURN n").rows()}

    rows = c.cypher(f"CALL {call_text} YIELD node_id "
                    "RETURN node_id.name AS name, labels(node_id) AS labels, keys(node_id) AS keys, "
                    "properties(node_id) AS props, node_id", {"src": src}).rows()
    assert rows
    for r in rows:
        node = stored[r["node_id"]["id"]]
        assert r["node_id"] == node
        assert r["name"] == node["properties"]["name"]
        assert sorted(r["labels"]) == sorted(node["labels"])
        assert sorted(r["keys"]) == sorted(node["properties"])
        assert r["props"] == node["properties"]

    # Through a renaming WITH, a filter on a property and a label test too.
    got = c.cypher(f"CALL {call_text} YIELD node_id WITH node_id AS m WHERE m.name <> 'c' AND m:P "
                   "RETURN m.name AS name ORDER BY name", {"src": src}).rows()
    assert [r["name"] for r in got] == ["a", "b"]
    table = c.cypher(f"CALL {call_text} YIELD node_id RETURN node_id.name AS name, node_id",
                     {"src": src}).to_arrow()
    names = table.column("name").to_pylist()
    assert sorted(names) == sorted(stored[r["node_id"]["id"]]["properties"]["name"] for r in rows)
    assert all(name in str(node) for name, node in zip(names, table.column("node_id").to_pylist()))
