"""Bulk loaders against the I/O floor.

Run: .venv/bin/python bench/py_loader_bench.py [--nodes N] [--edges N] [--notes N]

Parquet: N nodes (10 property columns) and N edges (2 property columns)
written by pyarrow, loaded with commit_every=65536, committed, into a
local-directory namespace; reported in rows per second against
pyarrow.parquet.read_table of the same file in the same run. Each load runs
in a child process so that its peak resident memory is its own.

Vault: N generated notes of about 5 KB with links and tags, loaded with
load_vault, against a plain Python walk that reads every file.

Hostile vault: one note holding a single tag of L levels (a0/a1/...) and one
whose front matter opens 5 L nested flow sequences, at L and 10 L: load time
grows with the vault's size (about tenfold), not with its square.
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

report = reporter(40, 8)


def write_nodes(path, n):
    ids = pa.array([uuid.UUID(int=i + 1).bytes for i in range(n)], pa.binary(16))
    cols = {"node_id": ids}
    for k in range(4):
        cols[f"i{k}"] = pa.array(range(k, n + k), pa.int64())
    for k in range(3):
        cols[f"f{k}"] = pa.array([i * 0.5 + k for i in range(n)], pa.float64())
    for k in range(3):
        cols[f"s{k}"] = pa.array([f"value {i} of {k}" for i in range(n)], pa.string())
    pq.write_table(pa.table(cols), path)


def write_edges(path, n, nodes):
    rnd = random.Random(7)
    src = pa.array([uuid.UUID(int=rnd.randrange(nodes) + 1).bytes for _ in range(n)], pa.binary(16))
    dst = pa.array([uuid.UUID(int=rnd.randrange(nodes) + 1).bytes for _ in range(n)], pa.binary(16))
    pq.write_table(pa.table({"src": src, "dst": dst, "w": pa.array(range(n), pa.int64()),
                             "c": pa.array([i * 0.25 for i in range(n)], pa.float64())}), path)


def child(kind, path, store):
    import velkdb

    client = velkdb.Client(f"file://{store}?ns=bench")
    t0 = time.perf_counter()
    if kind == "nodes":
        rows = client.load_parquet_nodes("N", path, commit_every=65536)
    else:
        rows = client.load_parquet_edges("E", path, commit_every=65536)
    client.commit()
    elapsed = time.perf_counter() - t0
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(json.dumps({"rows": rows, "seconds": elapsed, "peak_mib": peak}))


def run_child(kind, path, store):
    out = subprocess.run([sys.executable, __file__, "--child", kind, path, store], check=True,
                         capture_output=True, text=True)
    return json.loads(out.stdout)


def read_table_rate(path):
    best = None
    for _ in range(3):
        t0 = time.perf_counter()
        table = pq.read_table(path)
        elapsed = time.perf_counter() - t0
        best = elapsed if best is None else min(best, elapsed)
    return table.num_rows / best


def write_vault(root, notes):
    rnd = random.Random(11)
    filler = ("lorem ipsum dolor sit amet " * 200)[:4600]
    for i in range(notes):
        links = " ".join(f"[[Note {rnd.randrange(notes)}]]" for _ in range(5))
        text = (f"---\ntitle: Note {i}\ntags: [t{i % 50}, area/t{i % 7}]\nrank: {i}\n---\n"
                f"# Note {i}\n\n{links} #topic/{i % 20}\n\n{filler}\n")
        d = os.path.join(root, f"d{i % 100}")
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, f"Note {i}.md"), "w", encoding="utf-8") as f:
            f.write(text)


def walk_and_read(root):
    total = 0
    for dirpath, _, files in os.walk(root):
        for name in files:
            if name.endswith(".md"):
                with open(os.path.join(dirpath, name), encoding="utf-8") as f:
                    total += len(f.read())
    return total


def write_hostile(root, levels):
    os.makedirs(root)
    with open(os.path.join(root, "tag.md"), "w", encoding="utf-8") as f:
        f.write("#" + "/".join(f"a{i}" for i in range(levels)) + "\n")
    with open(os.path.join(root, "yaml.md"), "w", encoding="utf-8") as f:
        f.write("---\nx: " + "[" * (5 * levels) + "\n---\nbody\n")


def hostile(tmp, levels):
    import velkdb

    for n in (levels, 10 * levels):
        vault = os.path.join(tmp, f"hostile-{n}")
        write_hostile(vault, n)
        t0 = time.perf_counter()
        walk_and_read(vault)
        floor = time.perf_counter() - t0
        store = os.path.join(tmp, f"store-hostile-{n}")
        os.makedirs(store)
        client = velkdb.Client(f"file://{store}?ns=bench")
        t0 = time.perf_counter()
        client.load_vault(vault)
        elapsed = time.perf_counter() - t0
        report(f"load_vault hostile {n} levels", elapsed * 1e3, "ms", "walk and read", floor * 1e3)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        return child(*sys.argv[2:5])
    parser = argparse.ArgumentParser()
    parser.add_argument("--nodes", type=int, default=1_000_000)
    parser.add_argument("--edges", type=int, default=5_000_000)
    parser.add_argument("--notes", type=int, default=10_000)
    parser.add_argument("--levels", type=int, default=10_000)
    parser.add_argument("--hostile-only", action="store_true")
    args = parser.parse_args()
    if args.hostile_only:
        with tempfile.TemporaryDirectory() as tmp:
            hostile(tmp, args.levels)
        return
    import velkdb

    with tempfile.TemporaryDirectory() as tmp:
        nodes_path, edges_path = os.path.join(tmp, "nodes.parquet"), os.path.join(tmp, "edges.parquet")
        write_nodes(nodes_path, args.nodes)
        write_edges(edges_path, args.edges, args.nodes)
        for kind, path, n in (("nodes", nodes_path, args.nodes), ("edges", edges_path, args.edges)):
            store = os.path.join(tmp, f"store-{kind}")
            os.makedirs(store)
            r = run_child(kind, path, store)
            assert r["rows"] == n
            report(f"load_parquet_{kind} {n} rows", r["rows"] / r["seconds"] / 1e3, "krows/s",
                   "read_table", read_table_rate(path) / 1e3)
            print(f"  peak resident memory of the load: {r['peak_mib']:.0f} MiB")

        vault = os.path.join(tmp, "vault")
        write_vault(vault, args.notes)
        t0 = time.perf_counter()
        walk_and_read(vault)
        floor = time.perf_counter() - t0
        store = os.path.join(tmp, "store-vault")
        os.makedirs(store)
        client = velkdb.Client(f"file://{store}?ns=bench")
        t0 = time.perf_counter()
        r = client.load_vault(vault)
        elapsed = time.perf_counter() - t0
        assert r["notes_loaded"] == args.notes
        report(f"load_vault {args.notes} notes", elapsed * 1e3, "ms", "walk and read", floor * 1e3)
        hostile(tmp, args.levels)


if __name__ == "__main__":
    main()
