"""Edge count by type: `MATCH ()-[r:T]->() RETURN count(*)`.

Run: .venv/bin/python bench/py_edge_count_bench.py [--nodes N] [--edges E]

N nodes and E edges of type T between them are loaded from Parquet files
(the bulk path), committed, then read from the memtable and again after
flush() and compact(). The count is reported against `MATCH (n:N) RETURN
count(n)`, a count the tables' statistics answer, measured in the same run:
over tables with no edge whose endpoint is missing (proven by the first
count, which walks every edge once after the unchecked bulk load) the edge
count should cost about as much; from the memtable it walks the memtable's
edges. Then one edge to a node that does not exist is added, and the count,
which must now look at every endpoint, is reported against the same
baseline.
"""

import argparse
import os
import tempfile
import uuid

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq

import velkdb
from _timing import best_of, reporter

report = reporter(52, 3)


def ids_column(ints):
    raw = np.zeros((len(ints), 16), dtype=np.uint8)
    raw[:, 8:] = np.frombuffer(np.asarray(ints, dtype=">u8").tobytes(), dtype=np.uint8).reshape(-1, 8)
    raw[:, 0] = 1  # no all-zero id
    return pa.FixedSizeBinaryArray.from_buffers(pa.binary(16), len(ints), [None, pa.py_buffer(raw.tobytes())])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nodes", type=int, default=100_000)
    parser.add_argument("--edges", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    rng = np.random.default_rng(7)

    with tempfile.TemporaryDirectory() as tmp:
        nodes_path = os.path.join(tmp, "nodes.parquet")
        edges_path = os.path.join(tmp, "edges.parquet")
        pq.write_table(pa.table({"node_id": ids_column(np.arange(args.nodes)),
                                 "i": pa.array(np.arange(args.nodes))}), nodes_path)
        src = rng.integers(0, args.nodes, args.edges)
        dst = rng.integers(0, args.nodes, args.edges)
        pq.write_table(pa.table({"src": ids_column(src), "dst": ids_column(dst)}), edges_path)

        client = velkdb.Client(f"memory://edge-count-bench-{uuid.uuid4().hex[:8]}")
        client.load_parquet_nodes("N", nodes_path)
        client.load_parquet_edges("T", edges_path)
        client.commit()
        distinct = len(set(zip(src.tolist(), dst.tolist())))

        def count(q):
            return client.cypher(q).first()["n"]

        edges_q = "MATCH ()-[r:T]->() RETURN count(*) AS n"
        nodes_q = "MATCH (n:N) RETURN count(n) AS n"

        def figures(where, expected):
            assert count(edges_q) == expected, (count(edges_q), expected)
            assert count(nodes_q) == args.nodes
            base, _ = best_of(lambda: count(nodes_q), repeat=args.repeat)
            s, _ = best_of(lambda: count(edges_q), repeat=args.repeat)
            report(f"edge count of {expected} T edges, {where}", s * 1e6, "us", "node count", base * 1e6)

        figures("memtable", distinct)
        client.flush()
        client.compact()
        figures("flushed + compacted", distinct)

        client.upsert_edge("T", str(uuid.UUID(int=1)), str(uuid.UUID(int=2 ** 127)), {})
        client.commit()
        figures("one dangling edge in memtable", distinct)
        client.flush()
        client.compact()
        figures("one dangling edge, flushed", distinct)


if __name__ == "__main__":
    main()
