"""Ingest end to end: load + commit + flush of a graph from Parquet.

Run: .venv/bin/python bench/py_ingest_bench.py [--nodes N] [--edges N]

N nodes (4 property columns) and N edges with a power-law source degree
(2 property columns), written by pyarrow, are loaded with
load_parquet_nodes and load_parquet_edges, committed and flushed into a
local-directory namespace, in a child process so that its peak resident
memory is its own. Each phase is timed, and the child's CPU (all threads)
and the flush's own CPU are printed beside its peak memory; flush runs once
with the default parallel table build and once (in a second child, same
files) with VELKDB_FLUSH_BUILD_SERIAL=1. Baseline in the same run:
pyarrow.parquet.read_table + write_table of the same two files.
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

report = reporter(44, 8)


def write_nodes(path, n):
    ids = pa.array([uuid.UUID(int=i + 1).bytes for i in range(n)], pa.binary(16))
    pq.write_table(pa.table({
        "node_id": ids,
        "rank": pa.array(range(n), pa.int64()),
        "score": pa.array([i * 0.5 for i in range(n)], pa.float64()),
        "name": pa.array([f"node {i}" for i in range(n)], pa.string()),
        "group": pa.array([f"g{i % 97}" for i in range(n)], pa.string()),
    }), path)


def write_edges(path, n, nodes):
    rnd = random.Random(7)
    # Power-law sources: a few hubs hold most edges.
    src = pa.array([uuid.UUID(int=min(int(rnd.paretovariate(1.2)), nodes)).bytes for _ in range(n)], pa.binary(16))
    dst = pa.array([uuid.UUID(int=rnd.randrange(nodes) + 1).bytes for _ in range(n)], pa.binary(16))
    pq.write_table(pa.table({"src": src, "dst": dst, "w": pa.array(range(n), pa.int64()),
                             "c": pa.array([i * 0.25 for i in range(n)], pa.float64())}), path)


def cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def child(nodes_path, edges_path, store):
    import velkdb

    client = velkdb.Client(f"file://{store}?ns=bench")
    out = {}
    t0 = time.perf_counter()
    client.load_parquet_nodes("N", nodes_path, commit_every=65536)
    out["nodes"] = time.perf_counter() - t0
    t0 = time.perf_counter()
    client.load_parquet_edges("E", edges_path, commit_every=65536)
    out["edges"] = time.perf_counter() - t0
    t0 = time.perf_counter()
    client.commit()
    out["commit"] = time.perf_counter() - t0
    cpu0 = cpu_seconds()
    t0 = time.perf_counter()
    client.flush()
    out["flush"] = time.perf_counter() - t0
    # The flush's own CPU over all threads: its table builds run side by
    # side, so on a shared machine this says more about its work than the
    # wall time does.
    out["flush_cpu_s"] = cpu_seconds() - cpu0
    usage = resource.getrusage(resource.RUSAGE_SELF)
    out["peak_mib"] = usage.ru_maxrss / 1024
    # All threads' CPU, reading the files included: on a shared machine it
    # is steadier than the wall times.
    out["cpu_s"] = usage.ru_utime + usage.ru_stime
    # What the flush wrote: the node table apart, everything under sst/.
    out["node_table_bytes"] = out["sst_bytes"] = 0
    for root, _, files in os.walk(os.path.join(store, "bench", "sst")):
        for name in files:
            size = os.path.getsize(os.path.join(root, name))
            out["sst_bytes"] += size
            if name.endswith("-nodes.parquet"):
                out["node_table_bytes"] += size
    print(json.dumps(out))


def run_child(nodes_path, edges_path, store, serial):
    env = dict(os.environ)
    if serial:
        env["VELKDB_FLUSH_BUILD_SERIAL"] = "1"
    else:
        env.pop("VELKDB_FLUSH_BUILD_SERIAL", None)
    out = subprocess.run([sys.executable, __file__, "--child", nodes_path, edges_path, store], check=True,
                         capture_output=True, text=True, env=env)
    return json.loads(out.stdout)


def arrow_baseline(paths, tmp):
    best = None
    for _ in range(3):
        t0 = time.perf_counter()
        for i, p in enumerate(paths):
            pq.write_table(pq.read_table(p), os.path.join(tmp, f"copy-{i}.parquet"))
        elapsed = time.perf_counter() - t0
        best = elapsed if best is None else min(best, elapsed)
    return best


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        return child(*sys.argv[2:5])
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--nodes", type=int, default=200_000)
    ap.add_argument("--edges", type=int, default=1_000_000)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        nodes_path = os.path.join(tmp, "nodes.parquet")
        edges_path = os.path.join(tmp, "edges.parquet")
        write_nodes(nodes_path, args.nodes)
        write_edges(edges_path, args.edges, args.nodes)
        base = arrow_baseline([nodes_path, edges_path], tmp)
        print(f"{args.nodes} nodes, {args.edges} edges; baseline: read_table + write_table of both files")
        for serial in (False, True):
            store = tempfile.mkdtemp(dir=tmp)
            r = run_child(nodes_path, edges_path, store, serial)
            mode = "serial flush build" if serial else "parallel flush build"
            total = r["nodes"] + r["edges"] + r["commit"] + r["flush"]
            report(f"load+commit ({mode})", (r["nodes"] + r["edges"] + r["commit"]) * 1e3, "ms", "arrow", base * 1e3)
            report(f"flush ({mode})", r["flush"] * 1e3, "ms", "arrow", base * 1e3)
            report(f"load+commit+flush ({mode})", total * 1e3, "ms", "arrow", base * 1e3)
            print(f"  peak RSS {r['peak_mib']:.0f} MiB, process CPU {r['cpu_s']:.2f} s, flush CPU {r['flush_cpu_s']:.2f} s")
            print(f"  node table {r['node_table_bytes']} bytes, tables and sidecars {r['sst_bytes']} bytes")


if __name__ == "__main__":
    main()
