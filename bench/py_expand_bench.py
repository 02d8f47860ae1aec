"""Expansion from the memtable: incoming against outgoing.

Run: .venv/bin/python bench/py_expand_bench.py [--nodes N] [--calls M]

N nodes each get one outgoing T edge to another node (all in the memtable).
Incoming and undirected expansion over every node, and Client.in_edges of
one node, are reported against the outgoing forms measured in the same run:
both directions should cost about the same, independent of N per node.
"""

import argparse
import uuid

import velkdb
from _timing import best_of, per_call_us, reporter

report = reporter(44, 3)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nodes", type=int, default=50_000)
    parser.add_argument("--calls", type=int, default=2_000)
    args = parser.parse_args()
    n = args.nodes

    client = velkdb.Client(f"memory://expand-bench-{uuid.uuid4().hex[:8]}")
    client.cypher("UNWIND range(0, $n - 1) AS i CREATE (:N {i: i})", {"n": n})
    client.cypher(
        "UNWIND range(0, $n - 1) AS i MATCH (a:N {i: i}) MATCH (b:N {i: (i * 7 + 1) % $n}) CREATE (a)-[:T]->(b)",
        {"n": n},
    )

    def count(q):
        return client.cypher(q).first()["c"]

    out_q = "MATCH (a:N)-[:T]->(b) RETURN count(*) AS c"
    assert count(out_q) == n
    out_s, _ = best_of(lambda: count(out_q), repeat=3)
    for name, q in [("incoming", "MATCH (a:N)<-[:T]-(b) RETURN count(*) AS c"),
                    ("undirected", "MATCH (a:N)-[:T]-(b) RETURN count(*) AS c")]:
        assert count(q) in (n, 2 * n)
        s, _ = best_of(lambda: count(q), repeat=3)
        report(f"{name} expansion of {n} nodes", s * 1e3, "ms", "outgoing", out_s * 1e3)

    node = client.cypher("MATCH (a:N {i: 1}) RETURN a._id AS id").first()["id"]
    out_call = per_call_us(lambda: client.out_edges("T", node), args.calls)
    in_call = per_call_us(lambda: client.in_edges("T", node), args.calls)
    report("Client.in_edges of one node", in_call, "us", "out_edges", out_call)


if __name__ == "__main__":
    main()
