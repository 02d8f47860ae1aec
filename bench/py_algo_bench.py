"""Graph algorithm procedures against igraph on the same edge list.

Run: .venv/bin/python bench/py_algo_bench.py [--edges E] [--bc-nodes N] [--bc-edges M] [--skip-betweenness]

PageRank and WCC run on a power-law graph of E edges (preferential
attachment); betweenness on M edges over N nodes. Each CALL is timed whole,
projection from the snapshot included, against igraph building its graph
from the edge list plus running the algorithm, and against igraph's call
alone. Betweenness is O(N x E): on 1M edges over 10k nodes one run takes
minutes in either library, so it is timed once.
"""

import argparse
import random
import time
import uuid

import igraph

import velkdb
from _timing import best_of, reporter

report = reporter(40, 2)


def power_law_edges(n_edges, per_node, rng):
    # Preferential attachment: each new node links to `per_node` endpoints
    # drawn from the list of every endpoint so far.
    targets = [0, 1]
    edges = [(1, 0)]
    node = 2
    while len(edges) < n_edges:
        for _ in range(per_node):
            edges.append((node, rng.choice(targets)))
        targets.extend([node] * per_node)
        targets.extend(t for _, t in edges[-per_node:])
        node += 1
    return node, edges[:n_edges]


def load(n_nodes, edges, label, edge_type):
    client = velkdb.Client(f"memory://algo-bench-{uuid.uuid4().hex[:8]}")
    ids = [str(uuid.uuid4()) for _ in range(n_nodes)]
    step = 200_000
    for i in range(0, n_nodes, step):
        client.merge_nodes(label, [{"id": x} for x in ids[i:i + step]])
        client.commit()
    for i in range(0, len(edges), step):
        client.merge_edges(edge_type, [{"src": ids[a], "dst": ids[b]} for a, b in edges[i:i + step]])
        client.commit()
    return client


def time_once(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def compare(name, ours, build, run, repeat):
    timer = (lambda f: best_of(f, repeat)[0]) if repeat > 1 else time_once
    ours_s = timer(ours)
    whole_s = timer(lambda: run(build()))
    graph = build()
    call_s = timer(lambda: run(graph))
    report(f"{name}: CALL", ours_s * 1e3, "ms", "igraph build + run", whole_s * 1e3)
    report(f"{name}: CALL", ours_s * 1e3, "ms", "igraph run alone", call_s * 1e3)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--edges", type=int, default=1_000_000)
    parser.add_argument("--bc-nodes", type=int, default=10_000)
    parser.add_argument("--bc-edges", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--skip-betweenness", action="store_true")
    args = parser.parse_args()
    rng = random.Random(42)

    n, edges = power_law_edges(args.edges, 5, rng)
    client = load(n, edges, "P", "L")
    print(f"power-law graph: {n} nodes, {len(edges)} edges")

    def build():
        return igraph.Graph(n=n, edges=edges, directed=True)

    def count(q):
        return len(client.cypher(q))

    assert count("CALL algo.pagerank() YIELD node_id RETURN node_id") == n
    compare("pagerank", lambda: count("CALL algo.pagerank({tolerance: 1e-6}) YIELD node_id, score RETURN node_id"),
            build, lambda g: g.pagerank(damping=0.85), args.repeat)
    compare("wcc", lambda: count("CALL algo.wcc() YIELD node_id, component RETURN node_id"), build,
            lambda g: g.connected_components(mode="weak"), args.repeat)

    if args.skip_betweenness:
        return
    bc_edges = set()
    while len(bc_edges) < args.bc_edges:
        a, b = rng.randrange(args.bc_nodes), rng.randrange(args.bc_nodes)
        if a != b:
            bc_edges.add((a, b))
    bc_edges = sorted(bc_edges)
    bc = load(args.bc_nodes, bc_edges, "B", "E")
    print(f"betweenness graph: {args.bc_nodes} nodes, {len(bc_edges)} edges")
    client = bc
    compare("betweenness", lambda: count("CALL algo.betweenness() YIELD node_id, score RETURN node_id"),
            lambda: igraph.Graph(n=args.bc_nodes, edges=bc_edges, directed=True), lambda g: g.betweenness(), 1)


if __name__ == "__main__":
    main()
