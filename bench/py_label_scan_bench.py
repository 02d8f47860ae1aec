"""Reads and writes of a rare label in a memtable crowded by another label.

Run: .venv/bin/python bench/py_label_scan_bench.py [--others N] [--merges M]

100 nodes of label Small share the memtable with N nodes of label Big. Each
figure is reported against the same work in a namespace that holds only the
100 Small nodes: the gap is what the other nodes cost it.
- a Cypher scan of Small (`sum` of one property), the first one after the
  load apart;
- `MATCH (n:Small) RETURN count(*)`;
- an unindexed `MERGE (p:Small {k: $k}) SET p.v = $i`, committed, per
  statement, in wall and in process CPU time (the scan runs on the pool).
"""

import argparse
import time
import uuid

import velkdb
from _timing import best_of, reporter

report = reporter(44, 3)
QUERY = "MATCH (n:Small) RETURN sum(n.i) AS s"
COUNT = "MATCH (n:Small) RETURN count(*) AS c"
MERGE = "MERGE (p:Small {k: $k}) SET p.v = $i"


def client_with(others):
    client = velkdb.Client(f"memory://label-bench-{uuid.uuid4().hex[:8]}")
    if others:
        client.cypher(
            "UNWIND range(1, $n) AS i CREATE (:Big {i: i, name: 'node number ' + toString(i), tags: ['a', 'b']})",
            {"n": others},
        )
    client.cypher("UNWIND range(1, 100) AS i CREATE (:Small {i: i})")
    t0 = time.perf_counter()
    assert client.cypher(QUERY).first()["s"] == 5050
    return client, time.perf_counter() - t0


def merges(client, n, first):
    """(wall, CPU) seconds per statement of n merges, half matching."""
    t0, c0 = time.perf_counter(), time.process_time()
    for i in range(n):
        client.cypher(MERGE, {"k": first + i // 2, "i": i})
    return (time.perf_counter() - t0) / n, (time.process_time() - c0) / n


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--others", type=int, default=200_000)
    parser.add_argument("--merges", type=int, default=200)
    args = parser.parse_args()
    (crowded, first_s), (alone, _) = client_with(args.others), client_with(0)
    among = f"among {args.others}"
    # The first scan after the load pays for what label scans then keep with
    # the memtable.
    crowded_s, _ = best_of(lambda: crowded.cypher(QUERY), repeat=3)
    alone_s, _ = best_of(lambda: alone.cypher(QUERY), repeat=3)
    report(f"first scan of 100 {among}", first_s * 1e6, "us", "100 alone", alone_s * 1e6)
    report(f"scan of 100 {among}", crowded_s * 1e6, "us", "100 alone", alone_s * 1e6)
    crowded_s, _ = best_of(lambda: crowded.cypher(COUNT), repeat=3)
    alone_s, _ = best_of(lambda: alone.cypher(COUNT), repeat=3)
    report(f"count of 100 {among}", crowded_s * 1e6, "us", "100 alone", alone_s * 1e6)
    crowded_m = merges(crowded, args.merges, 1)
    alone_m = merges(alone, args.merges, 1)
    report(f"merge {among} (wall)", crowded_m[0] * 1e6, "us", "merge alone", alone_m[0] * 1e6)
    report(f"merge {among} (CPU)", crowded_m[1] * 1e6, "us", "merge alone", alone_m[1] * 1e6)
    c = crowded.cypher("MATCH (p:Small) WHERE p.k IS NOT NULL RETURN count(*) AS c").first()["c"]
    assert c == (args.merges + 1) // 2, c


if __name__ == "__main__":
    main()
