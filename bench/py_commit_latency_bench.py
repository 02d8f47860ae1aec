"""Commit latency against the number of commits since the last flush.

Run: .venv/bin/python bench/py_commit_latency_bench.py [--commits N] [--store file|memory]

N single-statement writes (`MERGE (p:P {k: $k}) SET p.v = $i` over 8 keys,
so the statement's own work stays the same, each committing) into a fresh
namespace. Every manifest version lists every WAL
segment since the last flush, so a commit's cost may grow with N: the
figures are the wall and process-CPU time per statement over the first and
the last 10% of the run, and their ratio (1.0 = flat).

With VELKDB_PROFILE_DUMP=1 the commit's stage timers are printed for the
first and the last 10% (mean microseconds per commit).

Baseline, measured in the same run: on file://, what a commit cannot avoid
at the least, three small create-only files written and fsynced (segment,
body, pointer) with their directory; on memory://, a no-op Python call.
"""

import argparse
import os
import statistics
import tempfile
import time

import velkdb


def stage_times():
    return {k: v for k, v in velkdb._lib._profile_times().items() if k.startswith("commit::")}


def per_statement(client, count, tenth):
    wall = []
    cpu = []
    stages = []
    for i in range(count):
        if i in (0, tenth, count - tenth):
            stages.append(stage_times())
        w0 = time.perf_counter()
        c0 = time.process_time()
        client.cypher("MERGE (p:P {k: $k}) SET p.v = $i", {"k": f"k{i % 8}", "i": i})
        cpu.append(time.process_time() - c0)
        wall.append(time.perf_counter() - w0)
    stages.append(stage_times())
    return wall, cpu, stages


def print_stages(stages, tenth):
    if not os.environ.get("VELKDB_PROFILE_DUMP") == "1":
        return
    first = {k: (v[1] - stages[0].get(k, (0, 0))[1]) / tenth / 1e3 for k, v in stages[1].items()}
    last = {k: (v[1] - stages[2].get(k, (0, 0))[1]) / tenth / 1e3 for k, v in stages[3].items()}
    for k in sorted(last, key=lambda k: -last[k]):
        print(f"  {k:<28} first {first.get(k, 0):9.1f} us   last {last[k]:9.1f} us")


def fsync_baseline(root, n=200):
    d = os.path.join(root, "baseline")
    os.makedirs(d)
    times = []
    payload = b"x" * 256
    for i in range(n):
        t0 = time.perf_counter()
        for kind in ("w", "b", "p"):
            fd = os.open(os.path.join(d, f"{kind}{i}"), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
            os.write(fd, payload)
            os.fsync(fd)
            os.close(fd)
        dfd = os.open(d, os.O_RDONLY)
        os.fsync(dfd)
        os.close(dfd)
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--commits", type=int, default=3000)
    parser.add_argument("--store", choices=["file", "memory"], default="file")
    args = parser.parse_args()

    tenth = max(1, args.commits // 10)
    with tempfile.TemporaryDirectory() as root:
        uri = f"file://{root}?ns=commits" if args.store == "file" else "memory://commits"
        client = velkdb.Client(uri)
        wall, cpu, stages = per_statement(client, args.commits, tenth)
        if args.store == "file":
            base_name, base = "3 fsynced small files", fsync_baseline(root)
        else:
            client.cypher("MATCH (p:P {k: 'k0'}) RETURN p.v")
            t0 = time.perf_counter()
            for _ in range(1000):
                client.cypher("MATCH (p:P {k: 'k0'}) RETURN p.v")
            base_name, base = "MATCH of one key (no commit)", (time.perf_counter() - t0) / 1000

    first_w, last_w = statistics.median(wall[:tenth]), statistics.median(wall[-tenth:])
    first_c, last_c = statistics.median(cpu[:tenth]), statistics.median(cpu[-tenth:])
    print(f"{args.commits} single-statement commits on {args.store}://, median per statement")
    print(f"  wall first 10%  {first_w * 1e3:8.3f} ms   last 10% {last_w * 1e3:8.3f} ms   (last/first x{last_w / first_w:.2f})")
    print(f"  cpu  first 10%  {first_c * 1e3:8.3f} ms   last 10% {last_c * 1e3:8.3f} ms   (last/first x{last_c / first_c:.2f})")
    print(f"  mean wall {statistics.mean(wall) * 1e3:.3f} ms   total cpu {sum(cpu):.3f} s")
    print_stages(stages, tenth)
    print(f"  baseline {base_name}: {base * 1e3:.3f} ms  (last 10% wall x{last_w / base:.1f})")


if __name__ == "__main__":
    main()
