"""Compaction benchmarks: write amplification over a compressed hour of
writes, and read latency before and after merging many level-0 tables.

Run: .venv/bin/python bench/py_compaction_bench.py [--minutes M] [--nodes N]
     [--compact-every K] [--flushes F] [--read-nodes R]

1. An hour of writes, one step per simulated minute: upserts of new nodes,
   overwrites and deletes of existing ones, new and deleted edges, a commit
   and a flush per step, and a compaction pass every K steps. Reported:
   write amplification, the bytes the flushes and the passes wrote per byte
   flushed (the baseline, flushing alone, is 1.0), and the level-0 depth and
   the number of live tables over time, read from the current manifest.
2. Read latency over F level-0 flushes, before and after compacting them:
   lookup_node of one id (hot, repeated) and of ids not read before by a
   fresh client (cold), scan_label and a 2-hop Cypher count. The baseline of
   each "after" figure is its "before" figure in the same run; the goal is a
   ratio after/before of at most 1.
"""

import argparse
import json
import random
import statistics
import tempfile
import time
import uuid
from pathlib import Path

import velkdb
from _timing import best_of


def manifest(ns_dir):
    pointer = json.loads((ns_dir / "manifest" / "current.json").read_text())
    return json.loads((ns_dir.parent / pointer["manifest_path"]).read_text())


def table_stats(ns_dir):
    ssts = manifest(ns_dir)["ssts"]
    groups = {}
    for s in ssts:
        if s["level"] == 0:
            key = (s["kind"], s["scope"])
            groups[key] = groups.get(key, 0) + 1
    return max(groups.values(), default=0), len(ssts)


def stored_bytes(ns_dir):
    sst = ns_dir / "sst"
    return {p: p.stat().st_size for p in sst.rglob("*") if p.is_file()} if sst.exists() else {}


def written_since(before, ns_dir):
    """Bytes of the table objects created since `before` (objects are never
    rewritten in place, so new names are new bytes)."""
    now = stored_bytes(ns_dir)
    return sum(size for p, size in now.items() if p not in before), now


def hour_of_writes(minutes, nodes_per_minute, compact_every, seed=7):
    rng = random.Random(seed)
    with tempfile.TemporaryDirectory() as root:
        ns_dir = Path(root) / "h"
        c = velkdb.Client(f"file://{root}?ns=h")
        live = []
        flushed = compacted = 0
        seen = {}
        timeline = []
        for minute in range(1, minutes + 1):
            new = [str(uuid.uuid4()) for _ in range(nodes_per_minute)]
            c.merge_nodes("Item", [{"id": i, "v": rng.random(), "name": f"n{minute}-{k}"} for k, i in enumerate(new)])
            live += new
            for i in rng.sample(live, min(len(live), nodes_per_minute // 2)):
                c.upsert_node("Item", i, {"v": rng.random(), "name": "over"})
            for _ in range(nodes_per_minute // 10):
                c.tombstone_node("Item", live.pop(rng.randrange(len(live))))
            c.merge_edges("LINK", [{"src": rng.choice(live), "dst": rng.choice(live), "w": rng.random()}
                                   for _ in range(nodes_per_minute)])
            c.flush()
            added, seen = written_since(seen, ns_dir)
            flushed += added
            if minute % compact_every == 0:
                c.compact()
                added, seen = written_since(seen, ns_dir)
                compacted += added
            depth, tables = table_stats(ns_dir)
            timeline.append((minute, depth, tables))
        return flushed, compacted, timeline


def read_latency(flushes, nodes):
    rng = random.Random(11)
    with tempfile.TemporaryDirectory() as root:
        uri = f"file://{root}?ns=r"
        c = velkdb.Client(uri)
        ids = []
        per_flush = max(1, nodes // flushes)
        for _ in range(flushes):
            new = [str(uuid.uuid4()) for _ in range(per_flush)]
            c.merge_nodes("P", [{"id": i, "name": i[:8], "age": rng.randrange(90)} for i in new])
            ids += new
            c.merge_edges("KNOWS", [{"src": rng.choice(ids), "dst": rng.choice(ids)} for _ in range(per_flush * 2)])
            c.flush()
        del c

        def measure():
            c = velkdb.Client(uri)
            cold = []
            for i in rng.sample(ids, 20):
                fresh = velkdb.Client(uri)
                t0 = time.perf_counter()
                fresh.lookup_node("P", i)
                cold.append(time.perf_counter() - t0)
                del fresh
            hot_id = ids[len(ids) // 2]
            c.lookup_node("P", hot_id)
            hot = best_of(lambda: [c.lookup_node("P", hot_id) for _ in range(200)])[0] / 200
            scan = best_of(lambda: c.scan_label("P"), 3)[0]
            query = "MATCH (a:P)-[:KNOWS]->(b:P)-[:KNOWS]->(x:P) RETURN count(*) AS n"
            # Over many level-0 tables one run can take minutes: timed once.
            t0 = time.perf_counter()
            count = c.cypher(query).rows()
            two_hop = time.perf_counter() - t0
            answers = (len(c.scan_label("P")), count)
            return {"lookup_node hot": hot * 1e6, "lookup_node cold": statistics.median(cold) * 1e6,
                    "scan_label": scan * 1e6, "2-hop count": two_hop * 1e6}, answers

        before, answers_before = measure()
        c = velkdb.Client(uri)
        passes = []
        t0 = time.perf_counter()
        while True:
            r = c.compact()
            passes.append(r)
            if not r["applied"]:
                break
        compact_s = time.perf_counter() - t0
        del c
        after, answers_after = measure()
        assert answers_after == answers_before, "compaction changed the answers"
        return before, after, passes, compact_s


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--minutes", type=int, default=60)
    parser.add_argument("--nodes", type=int, default=1000, help="new nodes per minute")
    parser.add_argument("--compact-every", type=int, default=4)
    parser.add_argument("--flushes", type=int, default=50)
    parser.add_argument("--read-nodes", type=int, default=2000, help="nodes of the read test, over all flushes")
    args = parser.parse_args()

    flushed, compacted, timeline = hour_of_writes(args.minutes, args.nodes, args.compact_every)
    print(f"hour of writes: {args.minutes} flushes, a pass every {args.compact_every}, "
          f"{args.nodes} new nodes a minute")
    print(f"  bytes flushed {flushed}, written by compaction {compacted}")
    print(f"  write amplification {(flushed + compacted) / flushed:.2f}  baseline flush alone: 1.00")
    print("  minute  l0 depth  live tables")
    step = max(1, len(timeline) // 12)
    for minute, depth, tables in timeline[step - 1::step]:
        print(f"  {minute:>6}  {depth:>8}  {tables:>11}")

    before, after, passes, compact_s = read_latency(args.flushes, args.read_nodes)
    print(f"reads over {args.flushes} level-0 flushes, before and after {len(passes) - 1} applied pass(es) "
          f"({compact_s:.2f} s; l0 {passes[0]['l0_before']} -> {passes[-1]['l0_after']})")
    for name in before:
        print(f"  {name:<18} after {after[name]:>10.1f} us  baseline before: {before[name]:>10.1f} us  "
              f"(x{after[name] / before[name]:.2f})")


if __name__ == "__main__":
    main()
