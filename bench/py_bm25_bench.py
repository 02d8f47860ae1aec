"""BM25 search: velkdb's full-text index against bm25s and tantivy.

Run: .venv/bin/python bench/py_bm25_bench.py [--docs N] [--queries Q]
     [--build-sizes 10000,100000,1000000] [--systems velkdb,bm25s,tantivy]
     [--state compacted|flushed|unflushed]
Peers: pip install -r bench/requirements-bench.txt (bm25s, tantivy).

One generated corpus per size, fixed seed: documents of 20 to 80 words
drawn from a Zipf vocabulary (s 1.07) of 50,000 lower-case ASCII words of 3
to 10 letters, so that the three tokenisers cut the same tokens (bm25s with
no stop words and no stemmer; tantivy's default tokenizer, which lower-cases
and neither stems nor drops stop words). Q queries of 1 to 3 distinct
terms, each drawn with weight 1/rank from the words the corpus holds, so
head, middle and tail terms all occur.

Every system runs in a process of its own (its peak RSS is its own):
- velkdb: CREATE FULLTEXT INDEX on :Doc(body), merge_nodes and commit per
  10,000 documents, a flush per 250,000, then compaction passes with the
  base rebuild forced until the index is one base (--state flushed stops
  after the flushes, --state unflushed flushes nothing); queries through
  `CALL search.bm25({..., k: 10})`, returning the ids and scores;
- bm25s 0.3.16: tokenize (no stop words) and index, method "lucene",
  k1 1.5, b 0.75 (velkdb's parameters and idf); one retrieve per query;
- tantivy 0.27.0: one text field (positions, as velkdb keeps them), the
  document number as a fast field, a writer with its default threads, commit
  and merge; one search of the parsed OR query per query (its BM25 has
  k1 1.2 and quantised document lengths, so its order may differ).

Two more systems, for builds only, name them in --systems: velkdb_noindex
(velkdb's same writes, flushes and compaction with no FULLTEXT INDEX, so that
the index's own cost, with minus without, is printed beside the whole build)
and tantivy_stored (the body also kept in tantivy's document store, as velkdb
keeps every document's text).

Reported at --docs: queries per second of each system over the same
queries (best of three passes after a warm-up pass, one query at a time),
the ratios against tantivy (goal: velkdb at least 1x); velkdb's top 10
against an exact BM25 computed here (the ids in order; a mismatch that
only swaps documents whose scores tie within 1e-12 at the 10th place is
counted apart); how often each peer's top 10 equals velkdb's, in order and
as a set, and how often it holds the exact top 10's scores place by place
(right but for the order of tied documents, which velkdb breaks by id). At each of --build-sizes: build time (velkdb's writes, flushes
and compaction apart, each with its CPU time; the peers' indexing), the
build's CPU time (all threads), the most threads the process held during it, and peak RSS, next
to the RSS of the same process holding only the corpus; velkdb's writes +
flushes (the index written and durable, before compaction) against each
peer's build; tantivy's segment count after its build (its merge runs in
some builds and not in others, and its time with it).
"""

import argparse
import json
import math
import os
import resource
import subprocess
import sys
import tempfile
import threading
import time
import uuid
from pathlib import Path

import numpy as np

VOCAB = 50_000
ZIPF_S = 1.07
SEED = 38
WRITE_CHUNK = 10_000
FLUSH_EVERY = 250_000
QUERY = ("CALL search.bm25({label: 'Doc', text_property: 'body', query: $q, k: 10}) "
         "YIELD node, score RETURN id(node) AS id, score")


def peak_rss_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def cpu_seconds():
    """User + system CPU of every thread of this process so far."""
    u = resource.getrusage(resource.RUSAGE_SELF)
    return u.ru_utime + u.ru_stime


class ThreadPeak:
    """The most threads this process held at once while the block ran, as
    sampled every 5 ms (the writers' pools start and stop within a build)."""

    def __enter__(self):
        self.peak, self._stop = 0, threading.Event()
        self._sampler = threading.Thread(target=self._sample, daemon=True)
        self._sampler.start()
        return self

    def _sample(self):
        while not self._stop.is_set():
            self.peak = max(self.peak, len(os.listdir("/proc/self/task")) - 1)  # less the sampler
            self._stop.wait(0.005)

    def __exit__(self, *exc):
        self._stop.set()
        self._sampler.join()


class Corpus:
    """Documents as token-id arrays, their texts and ids, and the queries."""

    def __init__(self, n, n_queries, seed=SEED):
        rng = np.random.default_rng(seed)
        words = set()
        letters = np.array(list("abcdefghijklmnopqrstuvwxyz"))
        while len(words) < VOCAB:
            for length in rng.integers(3, 11, VOCAB):
                words.add("".join(rng.choice(letters, length)))
        self.vocab = np.array(sorted(words)[:VOCAB], dtype=object)
        rng.shuffle(self.vocab)  # the rank of a word says nothing of its spelling
        p = 1.0 / np.arange(1, VOCAB + 1) ** ZIPF_S
        self.lengths = rng.integers(20, 81, n)
        self.offsets = np.concatenate([[0], np.cumsum(self.lengths)])
        self.tokens = rng.choice(VOCAB, size=int(self.offsets[-1]), p=p / p.sum()).astype(np.int32)
        self.texts = [" ".join(self.vocab[self.tokens[self.offsets[i]:self.offsets[i + 1]]]) for i in range(n)]
        raw = rng.bytes(16 * n)
        self.ids = [str(uuid.UUID(bytes=raw[16 * i:16 * i + 16], version=4)) for i in range(n)]

        present = np.flatnonzero(np.bincount(self.tokens, minlength=VOCAB))
        qrng = np.random.default_rng(seed + 1)
        qp = 1.0 / (present + 1.0)
        qp /= qp.sum()
        self.queries = []
        for m in qrng.integers(1, 4, n_queries):
            self.queries.append(" ".join(self.vocab[qrng.choice(present, m, replace=False, p=qp)]))


# --- one system per process --------------------------------------------------

def build_velkdb(corpus, root, state="compacted", fulltext=True):
    import velkdb

    c = velkdb.Client(f"file://{root}?ns=b")
    if fulltext:
        c.cypher("CREATE FULLTEXT INDEX docs ON :Doc(body)")
    writes = flushes = 0.0
    # Each phase's CPU over all threads: on a shared machine it is steadier
    # than its time, and the flush runs its stages side by side.
    writes_cpu = flushes_cpu = 0.0
    n = len(corpus.texts)
    for start in range(0, n, WRITE_CHUNK):
        rows = [{"id": corpus.ids[i], "body": corpus.texts[i]} for i in range(start, min(n, start + WRITE_CHUNK))]
        t0, c0 = time.perf_counter(), cpu_seconds()
        c.merge_nodes("Doc", rows)
        c.commit()
        writes += time.perf_counter() - t0
        writes_cpu += cpu_seconds() - c0
        if state != "unflushed" and ((start + WRITE_CHUNK) % FLUSH_EVERY == 0 or start + WRITE_CHUNK >= n):
            t0, c0 = time.perf_counter(), cpu_seconds()
            c.flush()
            flushes += time.perf_counter() - t0
            flushes_cpu += cpu_seconds() - c0
    os.environ["VELKDB_SEARCH_LSM_FORCE_BASE_COMPACTION"] = "1"
    t0, c0 = time.perf_counter(), cpu_seconds()
    passes = 0
    while state == "compacted" and passes < 8:
        passes += 1
        # Without the index one pass compacts the tables; there is no base to wait for.
        if not c.compact()["applied"] or not fulltext or text_roles(Path(root) / "b") == ["base"]:
            break
    compaction = time.perf_counter() - t0
    compaction_cpu = cpu_seconds() - c0
    roles = text_roles(Path(root) / "b") if state == "compacted" and fulltext else ["base"]
    if roles != ["base"]:
        raise SystemExit(f"velkdb: compaction left the text index as {roles}, not one base")
    del os.environ["VELKDB_SEARCH_LSM_FORCE_BASE_COMPACTION"]

    def search(q):
        rows = c.cypher(QUERY, {"q": q}).rows()
        return [r["id"] for r in rows], [r["score"] for r in rows]

    return {"writes": writes, "flushes": flushes, "compaction": compaction, "compaction_passes": passes,
            "writes_cpu": writes_cpu, "flushes_cpu": flushes_cpu, "compaction_cpu": compaction_cpu}, \
        (search if fulltext else None)


def build_velkdb_noindex(corpus, root, state="compacted"):
    """The same writes, flushes and compaction with no FULLTEXT INDEX: what
    storing the documents costs, so the index's own part shows as the difference."""
    return build_velkdb(corpus, root, state, fulltext=False)


def text_roles(ns_dir):
    pointer = json.loads((ns_dir / "manifest" / "current.json").read_text())
    states = json.loads((ns_dir.parent / pointer["manifest_path"]).read_text())["search_lsm"]
    return [s["role"] for s in states[0]["segments"]]


def build_bm25s(corpus, root):
    import bm25s

    t0 = time.perf_counter()
    tokenized = bm25s.tokenize(corpus.texts, stopwords=None, show_progress=False)
    retriever = bm25s.BM25(method="lucene", k1=1.5, b=0.75)
    retriever.index(tokenized, show_progress=False)
    build = time.perf_counter() - t0
    ids = corpus.ids

    def search(q):
        docs, scores = retriever.retrieve([q.split()], k=10, show_progress=False, n_threads=1)
        # Fewer than 10 matches come padded with documents scoring 0.
        kept = [(ids[d], float(s)) for d, s in zip(docs[0], scores[0]) if s > 0]
        return [i for i, _ in kept], [s for _, s in kept]

    return {"indexing": build}, search


def build_tantivy(corpus, root, stored=False):
    import tantivy

    t0 = time.perf_counter()
    sb = tantivy.SchemaBuilder()
    sb.add_text_field("body", stored=stored, tokenizer_name="default", index_option="position")
    sb.add_integer_field("n", stored=False, fast=True)
    index = tantivy.Index(sb.build(), path=str(root))
    writer = index.writer(heap_size=512 * 1024 * 1024)
    for i, text in enumerate(corpus.texts):
        writer.add_document(tantivy.Document(n=i, body=text))
    writer.commit()
    writer.wait_merging_threads()
    index.reload()
    build = time.perf_counter() - t0
    searcher = index.searcher()
    ids = corpus.ids
    # Whether its merge ran shows in the segment count: the build's time is bimodal with it.
    segments = searcher.num_segments

    def search(q):
        hits = searcher.search(index.parse_query(q, ["body"]), 10, count=False).hits
        numbers = searcher.fast_field_values("n", [a for _, a in hits])
        return [ids[k] for k in numbers], [s for s, _ in hits]

    return {"indexing": build, "segments": segments}, search


def build_tantivy_stored(corpus, root):
    """tantivy keeping each body in its document store, as velkdb keeps every paragraph."""
    return build_tantivy(corpus, root, stored=True)


BUILDERS = {"velkdb": build_velkdb, "bm25s": build_bm25s, "tantivy": build_tantivy,
            "velkdb_noindex": build_velkdb_noindex, "tantivy_stored": build_tantivy_stored}
VELKDB_SYSTEMS = ("velkdb", "velkdb_noindex")


def run_system(system, docs, n_queries, state):
    """The child: builds one system, optionally runs the queries, prints JSON."""
    corpus = Corpus(docs, n_queries)
    out = {"corpus_rss_mib": peak_rss_mib()}
    with tempfile.TemporaryDirectory(prefix="bm25bench") as root:
        cpu0 = cpu_seconds()
        with ThreadPeak() as threads:
            if system in VELKDB_SYSTEMS:
                phases, search = BUILDERS[system](corpus, root, state)
            else:
                phases, search = BUILDERS[system](corpus, root)
        out["build"] = phases
        # On a shared machine the CPU of the build is steadier than its time.
        out["build_cpu_s"] = cpu_seconds() - cpu0
        out["build_threads"] = threads.peak
        out["build_rss_mib"] = peak_rss_mib()
        if n_queries and search is not None:
            answers = [search(q) for q in corpus.queries]  # warm-up, and the answers compared
            best = math.inf
            for _ in range(3):
                t0 = time.perf_counter()
                for q in corpus.queries:
                    search(q)
                best = min(best, time.perf_counter() - t0)
            out["qps"] = len(corpus.queries) / best
            out["answers"] = answers
    print(json.dumps(out))


# --- the exact reference ---------------------------------------------------------

class ExactBm25:
    """BM25 as velkdb scores it (k1 1.5, b 0.75, idf ln((N - df + 0.5) /
    (df + 0.5) + 1), terms summed in byte order), ties by id bytes."""

    def __init__(self, corpus):
        n = len(corpus.texts)
        doc_of = np.repeat(np.arange(n, dtype=np.int64), corpus.lengths)
        keys, tf = np.unique(corpus.tokens.astype(np.int64) * n + doc_of, return_counts=True)
        self.term_of, self.doc = keys // n, keys % n
        self.tf = tf.astype(np.float64)
        self.starts = np.searchsorted(self.term_of, np.arange(VOCAB + 1))
        self.n = n
        self.avg = float(corpus.lengths.sum()) / n
        self.dl = corpus.lengths.astype(np.float64)
        self.word = {w: i for i, w in enumerate(corpus.vocab)}
        order = sorted(range(n), key=lambda i: uuid.UUID(corpus.ids[i]).bytes)
        self.id_rank = np.empty(n, dtype=np.int64)
        self.id_rank[order] = np.arange(n)
        self.ids = corpus.ids

    def scores(self, query):
        """Every document's score, by document number."""
        scores = np.zeros(self.n)
        for term in sorted(set(query.split())):
            t = self.word[term]
            lo, hi = self.starts[t], self.starts[t + 1]
            docs, tf = self.doc[lo:hi], self.tf[lo:hi]
            df = float(hi - lo)
            idf = math.log((self.n - df + 0.5) / (df + 0.5) + 1.0)
            scores[docs] += tf * 2.5 * idf / ((self.dl[docs] / max(self.avg, 1.0) * 0.75 + 0.25) * 1.5 + tf)
        return scores

    def top(self, query, k=10):
        """The best k + 1 (id, score), so that a tie at the kth place shows."""
        scores = self.scores(query)
        hit = np.flatnonzero(scores > 0)
        best = hit[np.lexsort((self.id_rank[hit], -scores[hit]))[:k + 1]]
        return [(self.ids[d], float(scores[d])) for d in best]


def check_exact(exact, corpus, answers):
    """(mismatches, of which 10th-place ties, worst relative score error)."""
    mismatches = ties = 0
    worst = 0.0
    for q, (ids, scores) in zip(corpus.queries, answers):
        want = exact.top(q)
        want_ids = [i for i, _ in want[:10]]
        if ids != want_ids:
            mismatches += 1
            # Scores equal within 1e-12 at the cut: either side is a right answer.
            if len(want) > 10 and ids[:9] == want_ids[:9] and math.isclose(want[9][1], want[10][1], rel_tol=1e-12) \
                    and ids[9] in {want[9][0], want[10][0]}:
                ties += 1
            continue
        for got, (_, w) in zip(scores, want):
            worst = max(worst, abs(got - w) / w)
    return mismatches, ties, worst


def same_up_to_ties(exact, corpus, answers):
    """How many answers rank documents whose exact scores equal, place by
    place, those of the exact top 10: right but for the order of ties."""
    number = {i: n for n, i in enumerate(corpus.ids)}
    same = 0
    for q, (ids, _) in zip(corpus.queries, answers):
        scores = exact.scores(q)
        want = [s for _, s in exact.top(q)[:10]]
        got = [scores[number[i]] for i in ids]
        same += len(got) == len(want) and all(math.isclose(a, b, rel_tol=1e-12) for a, b in zip(got, want))
    return same


# --- the parent -------------------------------------------------------------------

def child(system, docs, n_queries, state):
    cmd = [sys.executable, __file__, "--system", system, "--docs", str(docs), "--queries", str(n_queries),
           "--state", state]
    done = subprocess.run(cmd, capture_output=True, text=True)
    if done.returncode != 0:
        print(f"{system} at {docs} documents failed:\n{done.stderr[-2000:]}", file=sys.stderr)
        return None
    return json.loads(done.stdout.strip().splitlines()[-1])


def build_line(system, docs, r):
    b = r["build"]
    if system in VELKDB_SYSTEMS:
        total = b["writes"] + b["flushes"] + b["compaction"]
        parts = (f"writes {b['writes']:.2f} s (CPU {b['writes_cpu']:.2f}), flushes {b['flushes']:.2f} s "
                 f"(CPU {b['flushes_cpu']:.2f}), compaction {b['compaction']:.2f} s "
                 f"(CPU {b['compaction_cpu']:.2f}, {b['compaction_passes']} passes)")
    else:
        total = b["indexing"]
        parts = f"indexing, {b['segments']} segments" if "segments" in b else "indexing"
    print(f"  {docs:>9,} docs  {system:<14} build {total:8.2f} s  CPU {r['build_cpu_s']:6.2f} s  "
          f"peak RSS {r['build_rss_mib']:8.0f} MiB (corpus alone {r['corpus_rss_mib']:.0f} MiB)  "
          f"threads {r['build_threads']} of {len(os.sched_getaffinity(0))} cores  [{parts}]")
    return total


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--docs", type=int, default=100_000, help="corpus size of the query run")
    parser.add_argument("--queries", type=int, default=1000, help="0: build time and peak RSS only")
    parser.add_argument("--build-sizes", default="10000,100000",
                        help="comma-separated corpus sizes for build time and peak RSS (e.g. add 1000000)")
    parser.add_argument("--systems", default="velkdb,bm25s,tantivy",
                        help="also velkdb_noindex (no FULLTEXT INDEX: the index's own cost shows as the "
                             "difference) and tantivy_stored (the body kept in tantivy's document store)")
    parser.add_argument("--state", choices=("compacted", "flushed", "unflushed"), default="compacted",
                        help="velkdb's index when queried: one base, the deltas of the flushes, or no flush at all")
    parser.add_argument("--system", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.system:
        run_system(args.system, args.docs, args.queries, args.state)
        return

    systems = args.systems.split(",")
    sizes = sorted({int(s) for s in args.build_sizes.split(",") if s} | {args.docs})
    print(f"BM25 top 10, {args.queries} queries of 1-3 terms, seed {SEED}, velkdb {args.state}")
    results = {}
    for docs in sizes:
        print(f"building at {docs:,} documents")
        totals = {}
        for system in systems:
            r = child(system, docs, args.queries if docs == args.docs else 0, args.state)
            if r is None:
                continue
            results[(system, docs)] = r
            totals[system] = build_line(system, docs, r)
        if "velkdb" in totals and "velkdb_noindex" in totals:
            mine, bare = results[("velkdb", docs)], results[("velkdb_noindex", docs)]
            print(f"  velkdb's text index alone (with minus without): {totals['velkdb'] - totals['velkdb_noindex']:.2f} s, "
                  f"CPU {mine['build_cpu_s'] - bare['build_cpu_s']:.2f} s")
        if "velkdb" in totals:
            for peer in ("bm25s", "tantivy", "tantivy_stored"):
                if peer in totals:
                    mine, theirs = results[('velkdb', docs)], results[(peer, docs)]
                    print(f"  velkdb build / {peer} build: x{totals['velkdb'] / totals[peer]:.2f}, CPU "
                          f"x{mine['build_cpu_s'] / theirs['build_cpu_s']:.2f}, peak RSS "
                          f"x{mine['build_rss_mib'] / theirs['build_rss_mib']:.2f}")
                    # Load + flush alone: the index written and durable, before any compaction.
                    b = mine["build"]
                    print(f"  velkdb writes + flushes / {peer} build: x{(b['writes'] + b['flushes']) / totals[peer]:.2f}")

    if not args.queries:
        return
    print(f"queries at {args.docs:,} documents")
    runs = {s: results[(s, args.docs)] for s in systems if (s, args.docs) in results and "qps" in results[(s, args.docs)]}
    for system, r in runs.items():
        ratio = f"  (x{r['qps'] / runs['tantivy']['qps']:.2f} of tantivy)" if "tantivy" in runs else ""
        print(f"  {system:<8} {r['qps']:10.1f} queries/s{ratio}")
    if "velkdb" not in runs:
        return
    corpus = Corpus(args.docs, args.queries)
    exact = ExactBm25(corpus)
    velk = runs["velkdb"]["answers"]
    mismatches, ties, worst = check_exact(exact, corpus, velk)
    print(f"  velkdb against the exact BM25: {mismatches} of {len(velk)} top-10 lists differ "
          f"({ties} of them only by a tie at the 10th place); worst relative score error {worst:.1e}")
    for peer in ("bm25s", "tantivy", "tantivy_stored"):
        if peer not in runs:
            continue
        same = sum(p[0] == v[0] for p, v in zip(runs[peer]["answers"], velk))
        sets = sum(set(p[0]) == set(v[0]) for p, v in zip(runs[peer]["answers"], velk))
        overlap = np.mean([len(set(p[0]) & set(v[0])) / max(1, len(v[0])) for p, v in zip(runs[peer]["answers"], velk)])
        ties = same_up_to_ties(exact, corpus, runs[peer]["answers"])
        print(f"  {peer} top 10 = velkdb's: {same} in order, {sets} as sets, mean overlap {overlap:.3f}; "
              f"{ties} equal to the exact BM25 but for the order of tied scores")


if __name__ == "__main__":
    main()
