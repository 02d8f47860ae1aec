"""The fixed cost of a search procedure call, against `RETURN 1`.

Run: .venv/bin/python bench/py_search_call_bench.py [--n 1697] [--dim 64]
     [--docs 2000] [--calls 2000] [--state flushed|compacted|both]

A small vector index (N seeded Gaussian vectors of D components) and a small
text index (DOCS short documents) are written, flushed (one delta segment
each) and, for the compacted state, compacted into one base with
VELKDB_SEARCH_LSM_FORCE_BASE_COMPACTION=1. Then each query runs CALLS times
after a warm-up, one call at a time through Client.cypher, best of three
passes: the same-run baseline `RETURN 1` (before and after the searches,
the better kept), `search.vector` (k 10, ef 16) and `search.bm25` (k 10, a
one-term query). Reported: microseconds per call, by wall and by process
CPU time, and the cost above the baseline (goal: at most 50 us). Every search repeats
the same arguments, so what it derives from the manifest is cached after the
first call.
"""

import argparse
import os
import tempfile
import time
import uuid

import numpy as np

VECTOR = ("CALL search.vector({label: 'Doc', property: 'emb', query: $q, k: 10, ef: 16, metric: 'euclidean'}) "
          "YIELD node, score RETURN id(node) AS id, score")
BM25 = ("CALL search.bm25({label: 'Text', text_property: 'body', query: $t, k: 10}) "
        "YIELD node, score RETURN id(node) AS id, score")
WORDS = [f"w{i}" for i in range(500)]


def best_us(fn, calls):
    """Wall and process CPU microseconds per call, each the best of three
    passes: on a loaded machine wall time swings, CPU time much less."""
    for _ in range(min(calls, 200)):
        fn()
    best, best_cpu = float("inf"), float("inf")
    for _ in range(3):
        t0, c0 = time.perf_counter(), time.process_time()
        for _ in range(calls):
            fn()
        best = min(best, time.perf_counter() - t0)
        best_cpu = min(best_cpu, time.process_time() - c0)
    return best / calls * 1e6, best_cpu / calls * 1e6


def build(root, args, compacted):
    import velkdb

    rng = np.random.default_rng(7)
    c = velkdb.Client(f"file://{root}?ns=calls")
    c.cypher(f"CREATE VECTOR INDEX emb ON :Doc(emb) METRIC euclidean DIMENSION {args.dim}")
    c.cypher("CREATE FULLTEXT INDEX body ON :Text(body)")
    vectors = rng.standard_normal((args.n, args.dim)).astype(np.float32)
    c.merge_nodes("Doc", [{"id": str(uuid.UUID(int=i + 1, version=4)), "emb": v.tolist()}
                          for i, v in enumerate(vectors)])
    words = np.array(WORDS, dtype=object)
    c.merge_nodes("Text", [{"id": str(uuid.UUID(int=(1 << 64) + i, version=4)),
                            "body": " ".join(rng.choice(words, rng.integers(5, 30)))} for i in range(args.docs)])
    c.commit()
    c.flush()
    if compacted:
        os.environ["VELKDB_SEARCH_LSM_FORCE_BASE_COMPACTION"] = "1"
        while c.compact()["applied"]:
            pass
        del os.environ["VELKDB_SEARCH_LSM_FORCE_BASE_COMPACTION"]
    return c, vectors


def run(args, compacted):
    with tempfile.TemporaryDirectory(prefix="callbench") as root:
        c, vectors = build(root, args, compacted)
        q = vectors[0].tolist()
        ret = lambda: c.cypher("RETURN 1 AS x").rows()
        baseline = best_us(ret, args.calls)
        vector = best_us(lambda: c.cypher(VECTOR, {"q": q}).rows(), args.calls)
        bm25 = best_us(lambda: c.cypher(BM25, {"t": WORDS[3]}).rows(), args.calls)
        # Work the writes left behind may still run at first: the baseline
        # is taken again after the searches and the better one kept.
        again = best_us(ret, args.calls)
        baseline = (min(baseline[0], again[0]), min(baseline[1], again[1]))
    state = "compacted" if compacted else "flushed"
    print(f"{state}: RETURN 1 {baseline[0]:8.1f} us/call, {baseline[1]:8.1f} us CPU")
    for name, (us, cpu) in (("search.vector", vector), ("search.bm25", bm25)):
        print(f"{state}: {name:<13} {us:8.1f} us/call, {us - baseline[0]:+8.1f} us above RETURN 1 (goal <= +50); "
              f"CPU {cpu:8.1f} us, {cpu - baseline[1]:+8.1f} us above")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--n", type=int, default=1697)
    parser.add_argument("--dim", type=int, default=64)
    parser.add_argument("--docs", type=int, default=2000)
    parser.add_argument("--calls", type=int, default=2000)
    parser.add_argument("--state", choices=("flushed", "compacted", "both"), default="both")
    args = parser.parse_args()
    if args.state in ("flushed", "both"):
        run(args, False)
    if args.state in ("compacted", "both"):
        run(args, True)


if __name__ == "__main__":
    main()
