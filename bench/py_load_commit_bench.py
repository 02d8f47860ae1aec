"""Loading a graph from Parquet and committing it, against Arrow reading the
same files; Cypher UNWIND edge creation between nodes matched by id.

Run: .venv/bin/python bench/py_load_commit_bench.py [--nodes N] [--edges N]
     [--unwind-edges N] [--batch N] [--skip-unwind]

Load job: N nodes (integer, float, string, boolean, timestamp and optional
columns) and a power-law edge file (weight and kind columns) written by
pyarrow; load_parquet_nodes + load_parquet_edges + commit() into a fresh
local-directory namespace, in a child process (its peak resident memory is
the load's own), against pyarrow.parquet.read_table of both files in the
same run (best of 3).

Cypher job: the first --unwind-edges edges of the same distribution created
by `UNWIND $rows AS r MATCH (a:N {_id: r.s}), (b:N {_id: r.d})
CREATE (a)-[:T]->(b)` in statements of --batch rows, each committed, over
the loaded nodes; against the load_parquet_edges + commit of the same rows
(same run), so the ratio shows what a statement costs per edge beyond the
bulk path.
"""

import argparse
import json
import os
import random
import resource
import subprocess
import sys
import tempfile
import time
import uuid

import pyarrow as pa
import pyarrow.parquet as pq

from _timing import reporter

report = reporter(48, 8)


def node_ids(n):
    return [uuid.UUID(int=i + 1).bytes for i in range(n)]


def write_nodes(path, n):
    rnd = random.Random(3)
    ids = node_ids(n)
    pq.write_table(pa.table({
        "node_id": pa.array(ids, pa.binary(16)),
        "rank": pa.array(range(n), pa.int64()),
        "age": pa.array([rnd.randrange(100) for _ in range(n)], pa.int32()),
        "score": pa.array([rnd.random() for _ in range(n)], pa.float64()),
        "name": pa.array([f"person {i}" for i in range(n)], pa.string()),
        "active": pa.array([i % 3 == 0 for i in range(n)], pa.bool_()),
        "seen": pa.array([1_600_000_000_000_000 + i for i in range(n)], pa.timestamp("us", tz="UTC")),
        "note": pa.array([None if i % 4 else f"note {i}" for i in range(n)], pa.string()),
    }), path)


def power_law_pairs(n_edges, n_nodes, seed=7):
    rnd = random.Random(seed)
    # Zipf-like endpoints: a few hubs hold most edges, as real graphs do.
    weights = [1.0 / (i + 1) ** 0.8 for i in range(n_nodes)]
    src = rnd.choices(range(n_nodes), weights=weights, k=n_edges)
    dst = [rnd.randrange(n_nodes) for _ in range(n_edges)]
    return src, dst


def write_edges(path, src, dst):
    n = len(src)
    ids = node_ids(max(max(src), max(dst)) + 1)
    pq.write_table(pa.table({
        "src": pa.array([ids[s] for s in src], pa.binary(16)),
        "dst": pa.array([ids[d] for d in dst], pa.binary(16)),
        "weight": pa.array([i * 0.25 for i in range(n)], pa.float64()),
        "kind": pa.array([f"k{i % 5}" for i in range(n)], pa.string()),
    }), path)


def read_table_seconds(*paths):
    best = None
    for _ in range(3):
        t0 = time.perf_counter()
        for p in paths:
            pq.read_table(p)
        elapsed = time.perf_counter() - t0
        best = elapsed if best is None else min(best, elapsed)
    return best


def load_job(store, nodes_path, edges_path):
    """Runs in a child process, so that its peak resident memory is the
    load's own."""
    import velkdb

    client = velkdb.Client(f"file://{store}?ns=bench")
    t0 = time.perf_counter()
    nodes = client.load_parquet_nodes("N", nodes_path)
    t1 = time.perf_counter()
    edges = client.load_parquet_edges("E", edges_path)
    t2 = time.perf_counter()
    client.commit()
    t3 = time.perf_counter()
    print(json.dumps({"rows": [nodes, edges], "nodes": t1 - t0, "edges": t2 - t1, "commit": t3 - t2,
                      "total": t3 - t0, "peak_mib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024}))


def run_load_job(tmp, nodes_path, edges_path):
    store = os.path.join(tmp, "store-load")
    os.makedirs(store)
    out = subprocess.run([sys.executable, __file__, "--child", store, nodes_path, edges_path], check=True,
                         capture_output=True, text=True)
    return json.loads(out.stdout)


def unwind_job(tmp, nodes_path, src, dst, batch):
    import velkdb

    store = os.path.join(tmp, "store-unwind")
    os.makedirs(store)
    client = velkdb.Client(f"file://{store}?ns=bench")
    client.load_parquet_nodes("N", nodes_path)
    client.commit()
    ids = [str(uuid.UUID(int=i + 1)) for i in range(max(max(src), max(dst)) + 1)]
    rows = [{"s": ids[s], "d": ids[d]} for s, d in zip(src, dst)]
    query = "UNWIND $rows AS r MATCH (a:N {_id: r.s}), (b:N {_id: r.d}) CREATE (a)-[:T]->(b)"
    t0 = time.perf_counter()
    for i in range(0, len(rows), batch):
        client.cypher(query, {"rows": rows[i:i + batch]})
        client.commit()
    elapsed = time.perf_counter() - t0
    count = client.cypher("MATCH ()-[t:T]->() RETURN count(t) AS c").rows()[0]["c"]
    # A repeated pair writes the same edge again.
    assert count == len(set(zip(src, dst))), count
    return elapsed


def bulk_edges_seconds(tmp, nodes_path, src, dst):
    import velkdb

    path = os.path.join(tmp, "unwind-edges.parquet")
    write_edges(path, src, dst)
    store = os.path.join(tmp, "store-bulk")
    os.makedirs(store)
    client = velkdb.Client(f"file://{store}?ns=bench")
    client.load_parquet_nodes("N", nodes_path)
    client.commit()
    t0 = time.perf_counter()
    client.load_parquet_edges("T", path)
    client.commit()
    return time.perf_counter() - t0


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        return load_job(*sys.argv[2:5])
    parser = argparse.ArgumentParser()
    parser.add_argument("--nodes", type=int, default=200_000)
    parser.add_argument("--edges", type=int, default=1_000_000)
    parser.add_argument("--unwind-edges", type=int, default=200_000)
    parser.add_argument("--batch", type=int, default=50_000)
    parser.add_argument("--skip-unwind", action="store_true")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        nodes_path, edges_path = os.path.join(tmp, "nodes.parquet"), os.path.join(tmp, "edges.parquet")
        src, dst = power_law_pairs(args.edges, args.nodes)
        write_nodes(nodes_path, args.nodes)
        write_edges(edges_path, src, dst)

        floor = read_table_seconds(nodes_path, edges_path)
        t = run_load_job(tmp, nodes_path, edges_path)
        assert t["rows"] == [args.nodes, args.edges]
        label = f"{args.nodes} nodes / {args.edges} edges"
        report(f"load + commit, {label}", t["total"] * 1e3, "ms", "read_table", floor * 1e3)
        print(f"  nodes {t['nodes']:.3f} s, edges {t['edges']:.3f} s, commit {t['commit']:.3f} s")
        print(f"  peak resident memory of the load: {t['peak_mib']:.0f} MiB")

        if not args.skip_unwind:
            n = min(args.unwind_edges, args.edges)
            bulk = bulk_edges_seconds(tmp, nodes_path, src[:n], dst[:n])
            elapsed = unwind_job(tmp, nodes_path, src[:n], dst[:n], args.batch)
            report(f"UNWIND MATCH-by-id CREATE, {n} edges", elapsed * 1e3, "ms", "load_parquet_edges", bulk * 1e3)


if __name__ == "__main__":
    main()
