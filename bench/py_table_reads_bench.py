"""Reads over the memtable against the same reads over flushed and compacted tables.

Run: .venv/bin/python bench/py_table_reads_bench.py [--nodes N] [--edges M]
     [--job NAME] [--repeat R] [--fresh-processes]
     [--first-statements [--store URI_BASE --inputs FILE]]

N Person nodes (integer `pid` under a UNIQUE constraint, `name`, `age`,
`city`) and M KNOWS edges whose endpoints follow a power law are loaded and
committed. Every job runs first over the memtable, then after flush() and
compact() over tables; each line gives the tables' figure against the
memtable's from the same run (the goal is within 1.5x). The scans are also
set against pyarrow.parquet.read_table of a local Parquet file written with
pyarrow's defaults (the floor for a column-wise read): the Arrow scan
against a file of the same columns (the table the scan returns: id text,
labels, lsn and schema version besides the four properties), over tables
also with the two taking turns over several rounds, and every scan against
a file of the four properties alone, the integer
lookup against lookup_node of the same nodes in the same state (the two
take turns over several rounds of calls; the figure is the median round,
and the ratio's spread over the rounds is given) and, over tables, with the index
pages kept against decoding them at every statement
(VELKDB_UNCACHED_INDEX_PAGES=1), the Arrow scan over tables with each row
group's overflow JSON split by pages against two readers per group
(VELKDB_TWO_READER_SCAN=1), and the aggregations against an embedded
peer's figures measured earlier on this machine (fixed references: the
peer is not run). Each job's peak resident memory
above what the process held when the job began is given too (the kernel's
high-water mark, reset before every job), tables against the memtable.
Before every job, in both passes, the C heap and Arrow's pool give their
free pages back to the system: compact() does so itself, and without it the
memtable's jobs would reuse pages the load freed while the tables' jobs
fault in fresh ones, which their peaks would count against them.
With --fresh-processes each job instead runs in a process of its own that
opens a local store as a user's program would (the two stores hold the same
writes: one still in the WAL and the memtable, one flushed and compacted),
and the process's peak resident memory during the job is set against the
memtable's: there the memtable's own memory counts as the job's, as the
caches the tables' jobs build count as theirs. The job then runs again in
the same process, its peak above its start taken with what the first run
built on first use in place, as the memtable's was before its first run.
The Arrow scan's first call in each pass is set against its later calls,
in CPU time of the whole process and minor page faults: the first scans
after compact() touch memory the process has not used yet.
hub_max and hub_median run the 1-hop count from the start with the most
KNOWS edges out and from one with the median number, the first call's CPU
time given apart from the later calls' figure.
--job runs one job alone (e.g. under a profiler).
With --first-statements each of a few common statements (lookups by `_id`,
by the unique `pid` and by an unindexed property, `RETURN 1`, `count(*)`, a
1-hop, a 2-hop) runs in a process of its own, twice (with other parameters the
second time), in four states: a store reopened with its writes still in
the WAL (replayed into the memtable), the same store flushed and compacted,
in the process that has just loaded the nodes and edges and committed, and
in the process that has just loaded, committed, flushed and compacted them
(a local store): what a commit or a flush leaves to its first statement.
Each line gives the first statement's wall and CPU time and peak memory
above what the process held before it, the second statement's time and
that of the same statement run once more (state built in the background
may not be ready for the second), then the first statement with its own
parameters again and the overhead, the first run less that one (wall and
CPU): what state built on first use costs;
after a reopen also the open's wall and CPU time and peak memory above
what the process held before it.
--first-jobs and --first-states pick some of the statements and states. --store and --inputs reuse stores
made earlier (namespaces `memtable` and `tables`, ids as --fresh-processes
writes them) instead of loading new ones.
"""

import argparse
import atexit
import ctypes
import ctypes.util
import itertools
import json
import os
import random
import re
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import uuid

import pyarrow as pa
import pyarrow.parquet as pq

import velkdb
from _timing import alternating_per_call_us, best_of, per_call_us, ratio_spread, reporter

report = reporter(46, 3)

QUERIES = {
    "aggregate": "MATCH (p:Person) RETURN count(*) AS n, min(p.age) AS lo, max(p.age) AS hi, avg(p.age) AS mean",
    "group_by": "MATCH (p:Person) RETURN p.city AS city, count(*) AS n, avg(p.age) AS mean",
    "return4": "MATCH (p:Person) RETURN p.pid AS pid, p.name AS name, p.age AS age, p.city AS city",
    "hop1": "MATCH (a:Person {_id: $id})-[:KNOWS]->(b) RETURN count(b) AS n",
    "hop2": "MATCH (a:Person {_id: $id})-[:KNOWS]->()-[:KNOWS]->(c) RETURN count(c) AS n",
    "path": "MATCH (a:Person {_id: $a}), (b:Person {_id: $b}) MATCH p = shortestPath((a)-[:KNOWS*..8]->(b)) RETURN length(p) AS n",
    "lookup": "MATCH (p:Person {pid: $pid}) RETURN p.age AS age",
}
# An embedded graph database measured earlier on this machine (not
# run here): its figures in ms, fixed references for the aggregation jobs.
PEER_MS = {"aggregate": 2.4, "group_by": 20.0}
# The first statements after open or load, each with the parameters of its
# first and its second run (node k holds pid k).
FIRST = {
    "lookup_id": ("MATCH (p:Person {_id: $id}) RETURN p.age AS age", lambda ids: ({"id": ids[5]}, {"id": ids[7]})),
    "lookup_pid": ("MATCH (p:Person {pid: $pid}) RETURN p.age AS age", lambda ids: ({"pid": 5}, {"pid": 7})),
    "lookup_unindexed": ("MATCH (p:Person {name: $name}) RETURN p.age AS age",
                         lambda ids: ({"name": "person 5"}, {"name": "person 7"})),
    "return1": ("RETURN 1 AS one", lambda ids: ({}, {})),
    "count": ("MATCH (p:Person) RETURN count(*) AS n", lambda ids: ({}, {})),
    "hop1": (QUERIES["hop1"], lambda ids: ({"id": ids[5]}, {"id": ids[7]})),
    "hop2": (QUERIES["hop2"], lambda ids: ({"id": ids[100]}, {"id": ids[7]})),
}
JOBS = ["aggregate", "group_by", "scan_label_arrow", "return4", "scan_label", "hop1", "hop2", "path", "lookup",
        "hub_max", "hub_median"]
# The 1-hop count from one start: the node with the most KNOWS edges out, or
# one with the median number; per call after a first call timed apart.
HUB_JOBS = {"hub_max": 0, "hub_median": 1}


def load(client, ids, edges):
    client.cypher("CREATE CONSTRAINT FOR (p:Person) REQUIRE p.pid IS UNIQUE")
    chunk = 50_000
    for start in range(0, len(ids), chunk):
        client.merge_nodes("Person", [{"id": ids[k], "pid": k, "name": f"person {k}", "age": k % 90,
                                       "city": f"city{k % 100}"} for k in range(start, min(len(ids), start + chunk))])
    client.commit()
    for start in range(0, len(edges), 200_000):
        client.merge_edges("KNOWS", [{"src": ids[s], "dst": ids[d]} for s, d in edges[start:start + 200_000]])
    client.commit()


def power_law_edges(n, m, rng):
    # Zipf-like endpoints: a few hubs, a long tail; no self loops or repeats.
    weights = [1.0 / (k + 1) ** 0.8 for k in range(n)]
    seen = set()
    out = []
    while len(out) < m:
        srcs = rng.choices(range(n), weights=weights, k=m)
        dsts = rng.choices(range(n), k=m)
        for s, d in zip(srcs, dsts):
            if s != d and (s, d) not in seen:
                seen.add((s, d))
                out.append((s, d))
                if len(out) == m:
                    break
    return out


def parquet_floor(ids, tmp):
    n = len(ids)
    table = pa.table({"pid": pa.array(range(n), pa.int64()),
                      "name": [f"person {k}" for k in range(n)],
                      "age": pa.array([k % 90 for k in range(n)], pa.int64()),
                      "city": [f"city{k % 100}" for k in range(n)]})
    path = os.path.join(tmp, "people.parquet")
    pq.write_table(table, path)
    return path


def _status_kib(field):
    with open("/proc/self/status") as f:
        return int(re.search(rf"{field}:\s+(\d+)", f.read()).group(1))


def _libc_trim():
    try:
        return ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6").malloc_trim
    except (OSError, AttributeError):
        return None  # not glibc: nothing kept free to give back


_MALLOC_TRIM = _libc_trim()


def release_free_pages():
    """Free heap pages back to the system, so that every job starts alike."""
    if _MALLOC_TRIM is not None:
        _MALLOC_TRIM(0)
    pa.default_memory_pool().release_unused()


def reset_peak():
    """The resident set now, in KiB, after giving free pages back and
    resetting the high-water mark."""
    release_free_pages()
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    return _status_kib("VmRSS")


def peaks_since(start_kib):
    """(peak above the start, peak resident set) in MiB."""
    hwm = _status_kib("VmHWM")
    return (hwm - start_kib) / 1024.0, hwm / 1024.0


def timed_calls(fn, repeat):
    """Per call of `repeat` calls of fn: (wall s, process CPU s, minor faults)."""
    out = []
    for _ in range(repeat):
        before = resource.getrusage(resource.RUSAGE_SELF)
        t0 = time.perf_counter()
        fn()
        wall = time.perf_counter() - t0
        after = resource.getrusage(resource.RUSAGE_SELF)
        cpu = after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime
        out.append((wall, cpu, after.ru_minflt - before.ru_minflt))
    return out


def run_jobs(client, ids, args, jobs, hot, peaks, calls=None, rounds=None):
    """Per-job seconds (or microseconds per call for point jobs); each job's
    peak memory above its start, in MiB, goes to `peaks`, the per-call
    figures of timed_calls to `calls` for the Arrow scan, and the lookup's
    and lookup_node's per-round figures to `rounds`."""
    out = {}
    rng = random.Random(7)
    starts = [ids[k] for k in hot]
    for job in jobs:
        start_kib = reset_peak()
        if job in ("aggregate", "group_by"):
            out[job] = best_of(lambda: client.cypher(QUERIES[job]).rows(), args.repeat)[1]
        elif job == "return4":
            out[job] = best_of(lambda: client.cypher(QUERIES[job]).to_arrow(), args.repeat)[1]
        elif job == "scan_label_arrow":
            timed = timed_calls(lambda: client.scan_label_arrow("Person"), args.repeat)
            out[job] = statistics.median(t[0] for t in timed)
            if calls is not None:
                calls[job] = timed
        elif job == "scan_label":
            out[job] = best_of(lambda: client.scan_label("Person"), args.repeat)[1]
        elif job in ("hop1", "hop2"):
            cycle = itertools.cycle(starts)
            out[job] = per_call_us(lambda: client.cypher(QUERIES[job], {"id": next(cycle)}).rows(), args.calls)
        elif job in HUB_JOBS:
            start = ids[args.hubs[HUB_JOBS[job]]]
            one = lambda: client.cypher(QUERIES["hop1"], {"id": start}).rows()  # noqa: E731
            first = timed_calls(one, 1)
            out[job] = per_call_us(one, args.calls)
            if calls is not None:
                calls[job] = first
        elif job == "path":
            pairs = itertools.cycle([(rng.choice(starts), rng.choice(ids)) for _ in range(64)])

            def one():
                a, b = next(pairs)
                client.cypher(QUERIES["path"], {"a": a, "b": b}).rows()

            out[job] = per_call_us(one, max(1, args.calls // 10))
        elif job == "lookup":
            # Node k holds pid k: both sides read the same nodes in turn.
            step = max(1, len(ids) // args.calls)
            keys = itertools.cycle(range(0, len(ids), step))
            nodes = itertools.cycle(ids[::step])
            timed = alternating_per_call_us(
                {"lookup": lambda: client.cypher(QUERIES["lookup"], {"pid": next(keys)}).rows(),
                 "lookup_node": lambda: client.lookup_node("Person", next(nodes))}, args.calls)
            out[job] = timed["lookup"][0]
            if rounds is not None:
                rounds.update(timed)
        peaks[job] = peaks_since(start_kib)
    return out


def fresh_process_job(args):
    """One job over an existing store in this process: prints its figures as JSON."""
    with open(args.child_inputs) as f:
        inputs = json.load(f)
    ids, hot = inputs["ids"], inputs["hot"]
    args.hubs = inputs["hubs"]
    client = velkdb.Client(args.child_store)
    # Opening replays the WAL into the memtable: that belongs to the open, not the job.
    client.lookup_node("Person", ids[0])
    client.cypher("MATCH (p:Person {_id: $id}) RETURN p.age AS age", {"id": ids[0]}).rows()
    peaks, warm, calls = {}, {}, {}
    figure = run_jobs(client, ids, args, [args.job], hot, peaks, calls)[args.job]
    above, resident = peaks[args.job]
    # Again, with what the first run built on first use already in place.
    run_jobs(client, ids, args, [args.job], hot, warm)
    warm_above, _ = warm[args.job]
    first = calls[args.job][0] if args.job in HUB_JOBS else None
    print(json.dumps({"figure": figure, "above": above, "resident": resident, "warm_above": warm_above,
                      "first": first}))


def hub_starts(edges):
    """The node with the most edges out, and one with the median number."""
    out = {}
    for s, _ in edges:
        out[s] = out.get(s, 0) + 1
    ranked = sorted(out, key=lambda k: (out[k], k))
    return [ranked[-1], ranked[len(ranked) // 2]]


def fresh_processes(args, jobs, ids, edges, hot):
    """Each job in a fresh process over a store in the memtable and over the
    same store flushed and compacted; prints the peaks side by side."""
    with tempfile.TemporaryDirectory() as tmp:
        uris = {"memtable": f"file://{tmp}/store?ns=memtable", "tables": f"file://{tmp}/store?ns=tables"}
        for state, uri in uris.items():
            client = velkdb.Client(uri)
            load(client, ids, edges)
            if state == "tables":
                client.flush()
                client.compact()
            del client
        inputs = os.path.join(tmp, "inputs.json")
        with open(inputs, "w") as f:
            json.dump({"ids": ids, "hot": hot, "hubs": args.hubs}, f)
        for job in jobs:
            got = {}
            for state, uri in uris.items():
                cmd = [sys.executable, os.path.abspath(__file__), "--job", job, "--calls", str(args.calls),
                       "--repeat", str(args.repeat), "--child-store", uri, "--child-inputs", inputs]
                out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
                got[state] = json.loads(out.strip().splitlines()[-1])
            point = job in ("hop1", "hop2", "path", "lookup", *HUB_JOBS)
            unit, scale = ("us", 1.0) if point else ("ms", 1e3)
            report(f"{job}, own process, tables", got["tables"]["figure"] * scale, unit, "memtable",
                   got["memtable"]["figure"] * scale)
            report(f"{job}, own process, peak resident", got["tables"]["resident"], "MiB", "memtable",
                   got["memtable"]["resident"])
            if job in HUB_JOBS:
                report(f"{job}, own process, tables, first call CPU", got["tables"]["first"][1] * 1e3, "ms",
                       "memtable", got["memtable"]["first"][1] * 1e3)
            above, memtable_above = got["tables"]["above"], got["memtable"]["above"]
            print(f"{job + ', own process, peak MiB above start':<46} {above:>12.1f} MiB baseline memtable: "
                  f"{memtable_above:.1f} MiB  (x{(above + 1) / (memtable_above + 1):.1f})")
            above, memtable_above = got["tables"]["warm_above"], got["memtable"]["warm_above"]
            print(f"{job + ', own process, run again, above start':<46} {above:>12.1f} MiB baseline memtable: "
                  f"{memtable_above:.1f} MiB  (x{(above + 1) / (memtable_above + 1):.1f})")


opened_clients = []


def first_statement_child(args):
    """Opens (or loads) a store and runs one statement twice; prints JSON."""
    with open(args.child_inputs) as f:
        inputs = json.load(f)
    ids = inputs["ids"]
    if args.child_store in ("load", "flushed"):
        if args.child_store == "load":
            client = velkdb.Client(f"memory://first-{uuid.uuid4().hex}")
        else:
            where = tempfile.mkdtemp(prefix="first-flushed-")
            atexit.register(shutil.rmtree, where, True)
            client = velkdb.Client(f"file://{where}/store?ns=flushed")
        load(client, ids, [tuple(e) for e in inputs["edges"]])
        if args.child_store == "flushed":
            client.flush()
            client.compact()
        opened = None
    else:
        # Opening replays the WAL: that belongs to the open, not the statement,
        # and is given apart.
        open_kib = reset_peak()
        (open_wall, open_cpu, _), = timed_calls(lambda: opened_clients.append(velkdb.Client(args.child_store)), 1)
        opened = {"wall": open_wall, "cpu": open_cpu, "above": peaks_since(open_kib)[0]}
        client = opened_clients.pop()
    text, params = FIRST[args.first_job]
    first, second = params(ids)
    start_kib = reset_peak()
    (wall, cpu, _), = timed_calls(lambda: client.cypher(text, first).rows(), 1)
    above, _ = peaks_since(start_kib)
    (again, again_cpu, _), = timed_calls(lambda: client.cypher(text, second).rows(), 1)
    (third, _, _), = timed_calls(lambda: client.cypher(text, second).rows(), 1)
    # The first parameters once more: the first run less this one is what
    # the first statement paid for state built on first use.
    (repeat, repeat_cpu, _), = timed_calls(lambda: client.cypher(text, first).rows(), 1)
    print(json.dumps({"wall": wall, "cpu": cpu, "above": above, "again": again, "again_cpu": again_cpu,
                      "third": third, "repeat": repeat, "repeat_cpu": repeat_cpu, "open": opened}))


def first_statements(args, ids, edges):
    """Every statement of FIRST in a process of its own per state."""
    with tempfile.TemporaryDirectory() as tmp:
        inputs = os.path.join(tmp, "inputs.json")
        if args.store:
            base, inputs = args.store, args.inputs
            with open(inputs) as f:
                ids = json.load(f)["ids"]
        else:
            base = f"file://{tmp}/store"
            # The children read the ids from here, as from --inputs.
            with open(inputs, "w") as f:
                json.dump({"ids": ids}, f)
            for state in ("memtable", "tables"):
                client = velkdb.Client(f"{base}?ns={state}")
                load(client, ids, edges)
                if state == "tables":
                    client.flush()
                    client.compact()
                del client
        if not args.store or "edges" not in json.load(open(inputs)):
            # The load state needs the edges: written next to the ids.
            mine = os.path.join(tmp, "inputs-load.json")
            with open(mine, "w") as f:
                json.dump({"ids": ids, "edges": edges}, f)
            load_inputs = mine
        else:
            load_inputs = inputs
        states = {"reopened, memtable": (f"{base}?ns=memtable", inputs),
                  "reopened, tables": (f"{base}?ns=tables", inputs),
                  "after load + commit": ("load", load_inputs),
                  "after load + flush + compact": ("flushed", load_inputs)}
        jobs = args.first_jobs.split(",") if args.first_jobs else list(FIRST)
        if args.first_states:
            short = {"reopened, memtable": "memtable", "reopened, tables": "tables", "after load + commit": "load",
                     "after load + flush + compact": "flushed"}
            states = {k: v for k, v in states.items() if short[k] in args.first_states.split(",")}
        for job in jobs:
            for state, (uri, ins) in states.items():
                cmd = [sys.executable, os.path.abspath(__file__), "--first-job", job, "--child-store", uri,
                       "--child-inputs", ins]
                out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
                got = json.loads(out.strip().splitlines()[-1])
                opened = got.get("open")
                opened = (f"  open {opened['wall'] * 1e3:8.1f} ms (CPU {opened['cpu'] * 1e3:8.1f} ms, "
                          f"+{opened['above']:6.1f} MiB)") if opened else ""
                print(f"{job + ', ' + state:<46} first {got['wall'] * 1e3:9.2f} ms (CPU {got['cpu'] * 1e3:8.2f} ms, "
                      f"+{got['above']:6.1f} MiB)  second {got['again'] * 1e3:8.3f} ms  "
                      f"third {got['third'] * 1e3:8.3f} ms  first again {got['repeat'] * 1e3:8.3f} ms "
                      f"(overhead {(got['wall'] - got['repeat']) * 1e3:7.2f} ms, CPU "
                      f"{(got['cpu'] - got['repeat_cpu']) * 1e3:7.2f} ms){opened}", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nodes", type=int, default=200_000)
    parser.add_argument("--edges", type=int, default=1_000_000)
    parser.add_argument("--calls", type=int, default=500)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--job", choices=JOBS)
    parser.add_argument("--fresh-processes", action="store_true")
    parser.add_argument("--first-statements", action="store_true")
    parser.add_argument("--store", help="with --first-statements: a store's URI without ?ns=")
    parser.add_argument("--inputs", help="with --store: the JSON file of its ids")
    parser.add_argument("--first-jobs", help="with --first-statements: some of " + ",".join(FIRST))
    parser.add_argument("--first-states", help="with --first-statements: some of memtable,tables,load,flushed")
    parser.add_argument("--first-job", choices=list(FIRST), help=argparse.SUPPRESS)
    parser.add_argument("--child-store", help=argparse.SUPPRESS)
    parser.add_argument("--child-inputs", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.first_job:
        first_statement_child(args)
        return
    if args.child_store:
        fresh_process_job(args)
        return
    jobs = [args.job] if args.job else JOBS
    rng = random.Random(1)
    ids = [str(uuid.UUID(int=rng.getrandbits(128), version=4)) for _ in range(args.nodes)]
    edges = power_law_edges(args.nodes, args.edges, rng)
    hot = [rng.randrange(args.nodes) for _ in range(256)]
    args.hubs = hub_starts(edges)
    if args.fresh_processes:
        fresh_processes(args, jobs, ids, edges, hot)
        return
    if args.first_statements:
        first_statements(args, ids, edges)
        return
    client = velkdb.Client(f"memory://table-reads-{uuid.uuid4().hex}")
    t0 = time.perf_counter()
    load(client, ids, edges)
    print(f"load {args.nodes} nodes / {args.edges} edges + commit: {time.perf_counter() - t0:.2f} s")
    memtable_peaks, table_peaks = {}, {}
    memtable_calls, table_calls = {}, {}
    memtable_rounds, table_rounds = {}, {}
    memtable = run_jobs(client, ids, args, jobs, hot, memtable_peaks, memtable_calls, memtable_rounds)
    t0 = time.perf_counter()
    client.flush()
    client.compact()
    print(f"flush + compact: {time.perf_counter() - t0:.2f} s")
    tables = run_jobs(client, ids, args, jobs, hot, table_peaks, table_calls, table_rounds)
    kept_pages = uncached_pages = None
    if "lookup" in jobs:
        # The kept index pages against decoding them at every statement,
        # interleaved so that both see the same machine.
        keys = itertools.cycle(range(0, len(ids), max(1, len(ids) // args.calls)))

        def lookup():
            client.cypher(QUERIES["lookup"], {"pid": next(keys)}).rows()

        kept, uncached = [], []
        for _ in range(3):
            os.environ["VELKDB_UNCACHED_INDEX_PAGES"] = "1"
            uncached.append(per_call_us(lookup, args.calls))
            del os.environ["VELKDB_UNCACHED_INDEX_PAGES"]
            kept.append(per_call_us(lookup, args.calls))
        kept_pages, uncached_pages = min(kept), min(uncached)
    paged = two_readers = None
    if "scan_label_arrow" in jobs:
        # Row groups split by overflow pages against two readers per group,
        # interleaved so that both see the same machine.
        paged_runs, two_runs = [], []
        for _ in range(3):
            os.environ["VELKDB_TWO_READER_SCAN"] = "1"
            two_runs.append(best_of(lambda: client.scan_label_arrow("Person"), args.repeat)[1])
            del os.environ["VELKDB_TWO_READER_SCAN"]
            paged_runs.append(best_of(lambda: client.scan_label_arrow("Person"), args.repeat)[1])
        paged, two_readers = min(paged_runs), min(two_runs)
    with tempfile.TemporaryDirectory() as tmp:
        path = parquet_floor(ids, tmp)
        floor = best_of(lambda: pq.read_table(path), args.repeat)[1]
        if "scan_label_arrow" in jobs:
            same = os.path.join(tmp, "scanned.parquet")
            pq.write_table(client.scan_label_arrow("Person"), same)
            same_floor = best_of(lambda: pq.read_table(same), args.repeat)[1]
            # The scan and the read taking turns, one call each per round:
            # the ratio from the same moments of a loaded machine.
            turns = alternating_per_call_us({"scan": lambda: client.scan_label_arrow("Person"),
                                             "read_table": lambda: pq.read_table(same)}, 1)
    for job in jobs:
        point = job in ("hop1", "hop2", "path", "lookup", *HUB_JOBS)
        unit, scale = ("us", 1.0) if point else ("ms", 1e3)
        report(f"{job}, flushed + compacted", tables[job] * scale, unit, "memtable", memtable[job] * scale)
        if job == "scan_label_arrow":
            for name, value in (("memtable", memtable[job]), ("flushed + compacted", tables[job])):
                report(f"{job}, {name}", value * scale, unit, "pq.read_table, same columns", same_floor * scale)
            (value, values), (base, bases) = turns["scan"], turns["read_table"]
            report(f"{job}, tables, taking turns", value / 1e3, unit, "pq.read_table, same columns", base / 1e3)
            print(f"{job + ', tables, ' + str(len(values)) + ' turns':<46} {ratio_spread(values, bases)}")
        if job in ("scan_label_arrow", "scan_label", "return4"):
            report(f"{job}, memtable", memtable[job] * scale, unit, "pq.read_table, 4 properties", floor * scale)
            report(f"{job}, flushed + compacted", tables[job] * scale, unit, "pq.read_table, 4 properties",
                   floor * scale)
        if job == "scan_label_arrow":
            report("scan_label_arrow, tables, overflow pages split", paged * scale, unit,
                   "two readers per group", two_readers * scale)
            for name, timed in (("memtable", memtable_calls[job]), ("tables", table_calls[job])):
                if len(timed) < 2:
                    continue
                later = timed[1:]
                report(f"{job}, {name}, first call CPU", timed[0][1] * scale, unit, "later calls' median",
                       statistics.median(t[1] for t in later) * scale)
                print(f"{job + ', ' + name + ', minor faults':<46} {timed[0][2]:>12} first call, "
                      f"later calls' median {statistics.median(t[2] for t in later):.0f}")
        if job in HUB_JOBS:
            report(f"{job}, tables, first call CPU", table_calls[job][0][1] * 1e3, "ms", "memtable",
                   memtable_calls[job][0][1] * 1e3)
        if job in PEER_MS:
            report(f"{job}, memtable", memtable[job] * scale, unit, "embedded peer (fixed)", PEER_MS[job])
            report(f"{job}, flushed + compacted", tables[job] * scale, unit, "embedded peer (fixed)", PEER_MS[job])
        if job == "lookup":
            for name, timed in (("memtable", memtable_rounds), ("flushed + compacted", table_rounds)):
                (value, values), (base, bases) = timed["lookup"], timed["lookup_node"]
                report(f"lookup, {name}", value, unit, "lookup_node, same nodes", base)
                print(f"{'lookup, ' + name + ', ' + str(len(values)) + ' rounds':<46} {ratio_spread(values, bases)}")
            report("lookup, tables, index pages kept", kept_pages, unit, "decoded per statement", uncached_pages)
    for job in jobs:
        # +1 MiB on both sides keeps the ratio of near-zero peaks readable.
        above, memtable_above = table_peaks[job][0], memtable_peaks[job][0]
        print(f"{job + ', peak MiB above start':<46} {above:>12.1f} MiB baseline memtable: "
              f"{memtable_above:.1f} MiB  (x{(above + 1) / (memtable_above + 1):.1f})")
        report(f"{job}, peak resident", table_peaks[job][1], "MiB", "memtable", memtable_peaks[job][1])


if __name__ == "__main__":
    main()
