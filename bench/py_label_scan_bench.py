"""A label scan over a memtable where the label is rare.

Run: .venv/bin/python bench/py_label_scan_bench.py [--others N]

100 nodes of label Small share the memtable with N nodes of label Big. A
Cypher scan of Small is reported against the same scan in a namespace that
holds only the 100 Small nodes: the gap is what the other nodes cost the scan
(they are walked, but their properties are not decoded).
"""

import argparse
import uuid

import velkdb
from _timing import best_of, reporter

report = reporter(44, 3)
QUERY = "MATCH (n:Small) RETURN sum(n.i) AS s"


def client_with(others):
    client = velkdb.Client(f"memory://label-bench-{uuid.uuid4().hex[:8]}")
    if others:
        client.cypher(
            "UNWIND range(1, $n) AS i CREATE (:Big {i: i, name: 'node number ' + toString(i), tags: ['a', 'b']})",
            {"n": others},
        )
    client.cypher("UNWIND range(1, 100) AS i CREATE (:Small {i: i})")
    assert client.cypher(QUERY).first()["s"] == 5050
    return client


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--others", type=int, default=200_000)
    args = parser.parse_args()
    crowded, alone = client_with(args.others), client_with(0)
    crowded_s, _ = best_of(lambda: crowded.cypher(QUERY), repeat=3)
    alone_s, _ = best_of(lambda: alone.cypher(QUERY), repeat=3)
    report(f"scan of 100 among {args.others}", crowded_s * 1e3, "ms", "100 alone", alone_s * 1e3)


if __name__ == "__main__":
    main()
