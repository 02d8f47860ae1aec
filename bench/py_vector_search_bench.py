"""Vector search: velkdb's vector index against hnswlib and faiss-cpu.

Run: .venv/bin/python bench/py_vector_search_bench.py [--n N] [--dim D]
     [--clusters C] [--queries Q] [--systems a,b,...] [--ef 10,16,...]
     [--nprobe 1,2,...] [--cpu K]

Data: N vectors of D components drawn from C seeded Gaussian clusters
(centres N(0, 1), spread --spread around them), and Q queries drawn from the
same mixture (not in the data); or, with --digits, the 1,797 8 x 8 digit
images scikit-learn ships (64 components), shuffled with --seed, the last
--queries of them held out as queries. The exact top-10 of every query, by
Euclidean distance and by cosine similarity, is computed here with numpy.

Every system runs in a child process of its own (this script with
--system), so that its peak resident memory (VmHWM) is its own, pinned to
one CPU with one thread: faiss.omp_set_num_threads(1), hnswlib's
set_num_threads(1). velkdb has no thread-count setting (its worker pool is
sized to the cores), so the CPU pin is what holds it to one core.

- numpy: exact brute force per query (float32 matrix-vector product).
- hnswlib: HNSW, M 16, ef_construction 200, ef swept.
- faiss-hnsw: IndexHNSWFlat, M 16, efConstruction 200, efSearch swept.
- faiss-ivf: IndexIVFFlat, nlist 4 sqrt(N), nprobe swept.
- velkdb: CREATE VECTOR INDEX (euclidean) on an empty namespace, the data
  loaded by load_parquet_nodes, flush (the index is one delta segment that
  is searched exactly: measured on --delta-queries queries), then compact
  with VELKDB_SEARCH_LSM_FORCE_BASE_COMPACTION=1 (the default policy builds
  no base for a single delta) and ef swept through
  `CALL search.vector({... ef: $ef})` and through
  `MATCH (n:Doc) RETURN ... ORDER BY euclidean_distance(n.emb, $q) ASC LIMIT 10`
  (ef passed as `__vector_ef`). The base probes max(4, ceil(ef / 64)) of
  its pages of 512 rows, so every ef up to 256 reads the same four pages;
  its sweep (--velkdb-ef) runs on to every page of 100k rows.
  `ORDER BY cosine_similarity(n.emb, $q) DESC LIMIT 10` is answered by a
  scan on purpose (nodes without a vector sort first): timed on
  --scan-queries queries against the cosine truth.
- int8: velkdb stores each vector as its per-vector int8 codes times their
  scale (the Python client writes float vectors, so the script writes the
  dequantised codes, which is exactly what an int8 vector reads as) under
  an index declared WITH {quantization: int8} (cosine), ef swept; beside
  faiss's 8-bit scalar quantiser (IndexScalarQuantizer QT_8bit, exhaustive,
  and IndexHNSWSQ, efSearch swept) on the normalised data. Both against
  the float cosine truth.

Reported: recall@10, queries per second and process CPU time per query per
setting (one query per call; the peers also through one batched call), the
queries per second at the first setting reaching recall 0.95 against
hnswlib's in the same run, by wall and by CPU time (the goal is a ratio of
at least 1), build times and peak memory. The timed loops hold the search
call alone: velkdb's rows are mapped to row numbers after the clock stops,
as hnswlib's and faiss's labels need no mapping.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
import uuid

import numpy as np

K = 10
TARGET = 0.95
ALL_SYSTEMS = ["numpy", "hnswlib", "faiss-hnsw", "faiss-ivf", "velkdb", "faiss-sq8", "velkdb-int8"]


# ---- data and truth ---------------------------------------------------------


def make_data(n, dim, clusters, queries, spread, seed):
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((clusters, dim)).astype(np.float32)

    def draw(count):
        which = rng.integers(0, clusters, size=count)
        noise = rng.standard_normal((count, dim)).astype(np.float32)
        return (centres[which] + np.float32(spread) * noise).astype(np.float32)

    return draw(n), draw(queries)


def digits_data(queries, seed):
    from sklearn.datasets import load_digits

    x = load_digits().data.astype(np.float32)
    x = x[np.random.default_rng(seed).permutation(len(x))]
    return x[:-queries], x[-queries:]


def exact_top(base, queries, k, metric):
    """Indices of the exact top k per query, best first, in float64."""
    x = base.astype(np.float64)
    if metric == "cosine":
        x /= np.linalg.norm(x, axis=1, keepdims=True)
    else:
        sq = np.einsum("ij,ij->i", x, x)
    out = np.empty((len(queries), k), dtype=np.int64)
    for start in range(0, len(queries), 100):
        q = queries[start:start + 100].astype(np.float64)
        if metric == "cosine":
            q /= np.linalg.norm(q, axis=1, keepdims=True)
            cost = -(q @ x.T)
        else:
            cost = sq[None, :] - 2.0 * (q @ x.T)  # + |q|^2, the same for a row
        part = np.argpartition(cost, k, axis=1)[:, :k]
        order = np.take_along_axis(cost, part, axis=1).argsort(axis=1)
        out[start:start + len(q)] = np.take_along_axis(part, order, axis=1)
    return out


def recall(found, truth):
    hits = 0
    for f, t in zip(found, truth):
        hits += len(set(int(i) for i in f[:K]) & set(int(i) for i in t))
    return hits / (len(truth) * K)


def quantize_int8(x):
    """Per-vector symmetric int8 codes and scales (largest magnitude -> 127),
    rounding half away from zero, and the vectors they stand for."""
    scale = (np.abs(x).max(axis=1) / np.float32(127)).astype(np.float32)
    safe = np.where(scale == 0, np.float32(1), scale)
    q = x / safe[:, None]
    codes = np.clip(np.sign(q) * np.floor(np.abs(q) + np.float32(0.5)), -127, 127).astype(np.int8)
    return codes, scale, (codes.astype(np.float32) * scale[:, None]).astype(np.float32)


# ---- child process helpers ----------------------------------------------------


def status_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def timed(fn):
    t0 = time.perf_counter()
    out = fn()
    return out, time.perf_counter() - t0


def sweep_point(name, value, found, seconds, truth, batch_seconds=None):
    wall, cpu = seconds
    point = {"setting": name if value is None else f"{name} {value}", "recall": recall(found, truth),
             "qps": len(found) / wall, "cpu_us": cpu / len(found) * 1e6}
    if batch_seconds is not None:
        point["batch_qps"] = len(found) / batch_seconds
    return point


def per_query(search, queries, answers=None):
    """The answers, and the loop's wall and process CPU seconds. A loaded
    machine swings wall time; CPU time (every thread of the child) is the
    steadier figure. `answers` turns what search returned into row numbers
    after the clock stops: that is bookkeeping for recall, not search."""
    found = []
    t0, c0 = time.perf_counter(), time.process_time()
    for q in queries:
        found.append(search(q))
    seconds = (time.perf_counter() - t0, time.process_time() - c0)
    if answers is not None:
        found = [answers(f) for f in found]
    return found, seconds


# ---- systems -----------------------------------------------------------------


def run_hnswlib(d, args):
    import hnswlib

    base, queries, truth = d["base"], d["queries"], d["truth_l2"]
    index = hnswlib.Index(space="l2", dim=base.shape[1])
    index.set_num_threads(1)

    def build():
        index.init_index(max_elements=len(base), ef_construction=200, M=16, random_seed=100)
        index.add_items(base, np.arange(len(base)), num_threads=1)

    _, build_s = timed(build)
    sweep = []
    for ef in args.ef:
        index.set_ef(max(ef, K))
        index.knn_query(queries[:50], k=K, num_threads=1)
        (labels, _), batch_s = timed(lambda: index.knn_query(queries, k=K, num_threads=1))
        found, s = per_query(lambda q: index.knn_query(q, k=K, num_threads=1)[0][0], queries)
        sweep.append(sweep_point("ef", ef, found, s, truth, batch_s))
        assert recall(labels, truth) == sweep[-1]["recall"]
    return {"build": {"index build": build_s}, "sweeps": {"hnswlib HNSW (M 16, efC 200)": sweep}}


def run_numpy(d, args):
    """Exact brute force, one query at a time, in float32: the floor any index must beat."""
    base, queries, truth = d["base"], d["queries"], d["truth_l2"]
    sq = np.einsum("ij,ij->i", base, base)

    def search(q):
        cost = sq - 2.0 * (base @ q)
        part = np.argpartition(cost, K)[:K]
        return part[np.argsort(cost[part])]

    for q in queries[:20]:
        search(q)
    found, s = per_query(search, queries)
    return {"build": {"none": 0.0}, "sweeps": {"numpy brute force (float32)": [sweep_point("exact", None, found, s, truth)]}}


def faiss_one_thread():
    import faiss

    faiss.omp_set_num_threads(1)
    return faiss


def faiss_sweep(faiss_index, set_width, widths, name, queries, truth):
    sweep = []
    for w in widths:
        set_width(w)
        faiss_index.search(queries[:50], K)
        (_, labels), batch_s = timed(lambda: faiss_index.search(queries, K))
        found, s = per_query(lambda q: faiss_index.search(q[None, :], K)[1][0], queries)
        sweep.append(sweep_point(name, w, found, s, truth, batch_s))
    return sweep


def run_faiss_hnsw(d, args):
    faiss = faiss_one_thread()
    base, queries, truth = d["base"], d["queries"], d["truth_l2"]
    index = faiss.IndexHNSWFlat(base.shape[1], 16)
    index.hnsw.efConstruction = 200
    _, build_s = timed(lambda: index.add(base))

    def set_ef(ef):
        index.hnsw.efSearch = max(ef, K)

    return {"build": {"index build": build_s},
            "sweeps": {"faiss IndexHNSWFlat (M 16, efC 200)":
                       faiss_sweep(index, set_ef, args.ef, "efSearch", queries, truth)}}


def run_faiss_ivf(d, args):
    faiss = faiss_one_thread()
    base, queries, truth = d["base"], d["queries"], d["truth_l2"]
    nlist = max(1, int(4 * np.sqrt(len(base))))
    quantizer = faiss.IndexFlatL2(base.shape[1])
    index = faiss.IndexIVFFlat(quantizer, base.shape[1], nlist)
    _, train_s = timed(lambda: index.train(base))
    _, add_s = timed(lambda: index.add(base))

    def set_nprobe(p):
        index.nprobe = p

    widths = [p for p in args.nprobe if p <= nlist]
    return {"build": {"train": train_s, "add": add_s},
            "sweeps": {f"faiss IndexIVFFlat (nlist {nlist})":
                       faiss_sweep(index, set_nprobe, widths, "nprobe", queries, truth)}}


def run_faiss_sq8(d, args):
    faiss = faiss_one_thread()
    base = d["base"] / np.linalg.norm(d["base"], axis=1, keepdims=True)
    queries = d["queries"] / np.linalg.norm(d["queries"], axis=1, keepdims=True)
    truth = d["truth_cos"]
    dim = base.shape[1]
    flat = faiss.IndexScalarQuantizer(dim, faiss.ScalarQuantizer.QT_8bit, faiss.METRIC_INNER_PRODUCT)
    _, flat_train_s = timed(lambda: flat.train(base))
    _, flat_add_s = timed(lambda: flat.add(base))
    flat_sweep = faiss_sweep(flat, lambda _: None, [None], "exhaustive", queries, truth)
    hnsw = faiss.IndexHNSWSQ(dim, faiss.ScalarQuantizer.QT_8bit, 16, faiss.METRIC_INNER_PRODUCT)
    hnsw.hnsw.efConstruction = 200
    _, hnsw_train_s = timed(lambda: hnsw.train(base))
    _, hnsw_add_s = timed(lambda: hnsw.add(base))

    def set_ef(ef):
        hnsw.hnsw.efSearch = max(ef, K)

    return {"build": {"SQ8 train + add": flat_train_s + flat_add_s, "HNSWSQ train + add": hnsw_train_s + hnsw_add_s},
            "sweeps": {"faiss IndexScalarQuantizer QT_8bit": flat_sweep,
                       "faiss IndexHNSWSQ QT_8bit (M 16, efC 200)":
                       faiss_sweep(hnsw, set_ef, args.ef, "efSearch", queries, truth)}}


def node_ids(n):
    # Version-4 UUIDs whose low 48 bits are the row number.
    return [uuid.UUID(int=(0x7e5 << 80) | i, version=4) for i in range(n)]


def velkdb_load(client, ids, vectors, work):
    import pyarrow as pa
    import pyarrow.parquet as pq

    path = os.path.join(work, "docs.parquet")
    dim = vectors.shape[1]
    table = pa.table({"node_id": pa.array([u.bytes for u in ids], pa.binary(16)),
                      "emb": pa.FixedSizeListArray.from_arrays(pa.array(vectors.reshape(-1)), dim)})
    _, write_s = timed(lambda: pq.write_table(table, path))
    del table
    times = {"parquet write (input)": write_s}
    _, times["load_parquet_nodes"] = timed(lambda: client.load_parquet_nodes("Doc", path))
    _, times["flush"] = timed(client.flush)
    os.remove(path)
    return times


def velkdb_compact(client):
    os.environ["VELKDB_SEARCH_LSM_FORCE_BASE_COMPACTION"] = "1"
    passes = []

    def run():
        while True:
            r = client.compact()
            passes.append(r)
            if not r["applied"]:
                return

    _, seconds = timed(run)
    assert len(passes) > 1, "compaction built no base"
    return seconds


def velkdb_searcher(client, query_text, n):
    """The search (returning the client's rows) and the mapping of its rows
    to row numbers, applied outside the timed loop."""
    row_of = {str(u): i for i, u in enumerate(node_ids(n))}

    def search(q, params):
        return client.cypher(query_text, dict(params, q=q.tolist())).rows()

    def answers(rows):
        return [row_of[r["id"]] for r in rows]

    return search, answers


def velkdb_sweep(searcher, widths, queries, truth, extra=lambda ef: {}, name="ef"):
    search, answers = searcher
    sweep = []
    # Every query once before timing an index: the first pass decodes the
    # pages it probes into the caches, which in-memory peers never pay per
    # query. (A scan reads everything every time.)
    if widths and name == "ef":
        for q in queries:
            search(q, extra(widths[0]))
    for ef in widths:
        for q in queries[:20]:
            search(q, extra(ef))
        found, s = per_query(lambda q: search(q, extra(ef)), queries, answers)
        sweep.append(sweep_point(name, ef, found, s, truth))
    return sweep


VECTOR_CALL = ("CALL search.vector({label: 'Doc', property: 'emb', query: $q, k: 10, ef: $ef, metric: '%s'}) "
               "YIELD node RETURN id(node) AS id")
ORDER_L2 = "MATCH (n:Doc) RETURN id(n) AS id ORDER BY euclidean_distance(n.emb, $q) ASC LIMIT 10"
ORDER_COS = "MATCH (n:Doc) RETURN id(n) AS id ORDER BY cosine_similarity(n.emb, $q) DESC LIMIT 10"


def run_velkdb(d, args):
    import velkdb

    base, queries, truth = d["base"], d["queries"], d["truth_l2"]
    n, dim = base.shape
    with tempfile.TemporaryDirectory(dir=args.work) as work:
        client = velkdb.Client(f"file://{work}/store?ns=vec")
        client.cypher(f"CREATE VECTOR INDEX docs_l2 ON :Doc(emb) METRIC euclidean DIMENSION {dim}")
        build = velkdb_load(client, node_ids(n), base, work)
        del d["base"]
        call = velkdb_searcher(client, VECTOR_CALL % "euclidean", n)
        dq = queries[:args.delta_queries]
        sweeps = {}
        if len(dq):
            sweeps["velkdb search.vector, delta only (exact scan of the delta)"] = velkdb_sweep(
                call, [64], dq, truth[:len(dq)], lambda ef: {"ef": ef})
        build["compact (base build)"] = velkdb_compact(client)
        sweeps["velkdb search.vector, compacted"] = velkdb_sweep(call, args.velkdb_ef, queries, truth,
                                                                 lambda ef: {"ef": ef})
        order = velkdb_searcher(client, ORDER_L2, n)
        sweeps["velkdb ORDER BY euclidean_distance ASC, compacted"] = velkdb_sweep(
            order, args.velkdb_ef, queries, truth, lambda ef: {"__vector_ef": ef})
        scan = velkdb_searcher(client, ORDER_COS, n)
        sq = queries[:args.scan_queries]
        if len(sq):
            sweeps["velkdb ORDER BY cosine_similarity DESC (scan)"] = velkdb_sweep(
                scan, [None], sq, d["truth_cos"][:len(sq)], name="scan")
        stored = sum(os.path.getsize(os.path.join(p, f)) for p, _, fs in os.walk(work) for f in fs)
    return {"build": build, "sweeps": sweeps, "stored_mib": stored / 2**20}


def run_velkdb_int8(d, args):
    import velkdb

    base, queries, truth = d["base"], d["queries"], d["truth_cos"]
    n, dim = base.shape
    _, _, stored = quantize_int8(base)
    del d["base"], base
    with tempfile.TemporaryDirectory(dir=args.work) as work:
        client = velkdb.Client(f"file://{work}/store?ns=vec8")
        client.cypher(f"CREATE VECTOR INDEX docs_i8 ON :Doc(emb) METRIC cosine DIMENSION {dim} "
                      "WITH {quantization: int8}")
        build = velkdb_load(client, node_ids(n), stored, work)
        del stored
        build["compact (base build)"] = velkdb_compact(client)
        call = velkdb_searcher(client, VECTOR_CALL % "cosine", n)
        sweep = velkdb_sweep(call, args.velkdb_ef, queries, truth, lambda ef: {"ef": ef})
    return {"build": build, "sweeps": {"velkdb search.vector, int8 data, int8 index (cosine), compacted": sweep}}


RUNNERS = {"numpy": run_numpy, "hnswlib": run_hnswlib, "faiss-hnsw": run_faiss_hnsw, "faiss-ivf": run_faiss_ivf,
           "faiss-sq8": run_faiss_sq8, "velkdb": run_velkdb, "velkdb-int8": run_velkdb_int8}


def child(args):
    if args.cpu is not None:
        os.sched_setaffinity(0, {args.cpu})
    d = {name: np.load(os.path.join(args.data, f"{name}.npy"))
         for name in ("base", "queries", "truth_l2", "truth_cos")}
    data_kib = status_kib("VmRSS")
    out = RUNNERS[args.system](d, args)
    out["data_rss_mib"] = data_kib / 1024
    out["peak_rss_mib"] = status_kib("VmHWM") / 1024
    print(json.dumps(out))


# ---- the parent: data, children, report ------------------------------------------------


def first_reaching(sweep):
    return next((p for p in sweep if p["recall"] >= TARGET), None)


def report(results):
    print()
    for system, out in results.items():
        build = ", ".join(f"{k} {v:.2f} s" for k, v in out["build"].items())
        extra = f", store {out['stored_mib']:.0f} MiB" if "stored_mib" in out else ""
        print(f"{system}: build {build}; peak RSS {out['peak_rss_mib']:.0f} MiB "
              f"(data and imports {out['data_rss_mib']:.0f} MiB){extra}")
        for name, sweep in out["sweeps"].items():
            print(f"  {name}")
            for p in sweep:
                batch = f"  batched {p['batch_qps']:>9.0f} q/s" if "batch_qps" in p else ""
                print(f"    {p['setting']:<18} recall@10 {p['recall']:.4f}  {p['qps']:>9.1f} q/s"
                      f"  {p['cpu_us']:>8.1f} us CPU/q{batch}")
    base = results.get("hnswlib")
    baseline = first_reaching(base["sweeps"]["hnswlib HNSW (M 16, efC 200)"]) if base else None
    print(f"\nqueries per second at the first setting reaching recall@10 {TARGET} (one query per call)")
    for system, out in results.items():
        for name, sweep in out["sweeps"].items():
            p = first_reaching(sweep)
            if p is None:
                best = max(sweep, key=lambda s: s["recall"])
                print(f"  {name:<64} never reaches it (best {best['recall']:.4f} at {best['setting']})")
                continue
            ratio = f"  baseline hnswlib: {baseline['qps']:.1f} q/s (x{p['qps'] / baseline['qps']:.3g}); " \
                f"by CPU time x{baseline['cpu_us'] / p['cpu_us']:.3g}" if baseline else ""
            print(f"  {name:<64} {p['qps']:>9.1f} q/s {p['cpu_us']:>7.1f} us CPU at {p['setting']:<14}{ratio}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--n", type=int, default=100_000)
    parser.add_argument("--dim", type=int, default=128)
    parser.add_argument("--clusters", type=int, default=1000)
    parser.add_argument("--queries", type=int, default=1000)
    parser.add_argument("--spread", type=float, default=0.5, help="standard deviation around a cluster centre")
    parser.add_argument("--seed", type=int, default=39)
    parser.add_argument("--digits", action="store_true", help="scikit-learn's digit images in place of the clusters")
    parser.add_argument("--systems", default=",".join(ALL_SYSTEMS))
    parser.add_argument("--ef", default="10,12,16,20,32,64,128,256,512,1024,2048,4096")
    parser.add_argument("--velkdb-ef", default="10,16,32,64,128,256,512,1024,2048,4096,8192,16384",
                        help="velkdb's widths: its base probes ef / 64 pages, so reaching every page takes more")
    parser.add_argument("--nprobe", default="1,2,4,8,16,32,64,128,256")
    parser.add_argument("--delta-queries", type=int, default=200, help="queries against the unmerged delta")
    parser.add_argument("--scan-queries", type=int, default=20, help="queries of the scanned ORDER BY form")
    parser.add_argument("--cpu", type=int, default=None, help="the CPU every child is pinned to (default: the last)")
    parser.add_argument("--work", default=None, help="directory of the velkdb stores (default: the temp dir)")
    parser.add_argument("--json", default=None, help="also write the figures to this file, after every system")
    parser.add_argument("--system", help=argparse.SUPPRESS)
    parser.add_argument("--data", help=argparse.SUPPRESS)
    args = parser.parse_args()
    args.ef = [int(x) for x in args.ef.split(",")]
    args.velkdb_ef = [int(x) for x in args.velkdb_ef.split(",")]
    args.nprobe = [int(x) for x in args.nprobe.split(",")]
    if args.system:
        return child(args)

    systems = [s for s in args.systems.split(",") if s]
    unknown = [s for s in systems if s not in RUNNERS]
    if unknown:
        parser.error(f"unknown systems {unknown}; choose from {ALL_SYSTEMS}")
    cpu = args.cpu if args.cpu is not None else max(os.sched_getaffinity(0))
    t0 = time.perf_counter()
    if args.digits:
        base, queries = digits_data(args.queries, args.seed)
        args.n = len(base)
        print(f"{args.n} x 64 digit images, {args.queries} queries, seed {args.seed}; "
              f"every system on CPU {cpu} with one thread")
    else:
        print(f"{args.n} x {args.dim} vectors from {args.clusters} clusters (spread {args.spread}), "
              f"{args.queries} queries, seed {args.seed}; every system on CPU {cpu} with one thread")
        base, queries = make_data(args.n, args.dim, args.clusters, args.queries, args.spread, args.seed)
    with tempfile.TemporaryDirectory() as data:
        np.save(os.path.join(data, "base.npy"), base)
        np.save(os.path.join(data, "queries.npy"), queries)
        np.save(os.path.join(data, "truth_l2.npy"), exact_top(base, queries, K, "euclidean"))
        np.save(os.path.join(data, "truth_cos.npy"), exact_top(base, queries, K, "cosine"))
        del base
        print(f"data and exact top-{K}: {time.perf_counter() - t0:.1f} s")
        results = {}
        for system in systems:
            cmd = [sys.executable, os.path.abspath(__file__), "--system", system, "--data", data,
                   "--cpu", str(cpu), "--n", str(args.n), "--ef", ",".join(map(str, args.ef)),
                   "--velkdb-ef", ",".join(map(str, args.velkdb_ef)),
                   "--nprobe", ",".join(map(str, args.nprobe)), "--delta-queries", str(args.delta_queries),
                   "--scan-queries", str(args.scan_queries)]
            if args.work:
                cmd += ["--work", args.work]
            env = dict(os.environ, OMP_NUM_THREADS="1")
            t1 = time.perf_counter()
            out = subprocess.run(cmd, capture_output=True, text=True, env=env)
            if out.returncode != 0:
                # One failed system leaves the others' figures standing.
                print(f"{system}: failed with exit status {out.returncode}\n{out.stderr}", flush=True)
                continue
            results[system] = json.loads(out.stdout.strip().splitlines()[-1])
            print(f"{system}: {time.perf_counter() - t1:.1f} s", flush=True)
            if args.json:
                with open(args.json, "w") as f:
                    json.dump(results, f)
    report(results)


if __name__ == "__main__":
    main()
