"""Label scan of a 1M-row node table against pyarrow reading the same file.

Run: .venv/bin/python bench/py_node_scan_bench.py [--rows N] [--helper PATH]

Flush does not exist yet, so the table is written by a C++ helper
(build/cpp/py_node_scan_helper_bench) into a local store, and the engine's
side (Snapshot::scan_label, every row decoded into nodes) runs in the
helper too. Each side runs in a process of its own so that its peak memory
is its own. Goal: at least 50% of pyarrow.parquet.read_table's rows per
second.
"""

import argparse
import json
import os
import resource
import subprocess
import sys
import tempfile

from _timing import best_of, reporter

report = reporter(40, 3)
HERE = os.path.dirname(os.path.abspath(__file__))


def pyarrow_side(path, repeat):
    code = (
        "import json, resource, sys, time\n"
        "import pyarrow.parquet as pq\n"
        "best = 1e30\n"
        f"for _ in range({repeat}):\n"
        "    t0 = time.perf_counter()\n"
        f"    t = pq.read_table({path!r})\n"
        "    best = min(best, time.perf_counter() - t0)\n"
        "print(json.dumps({'rows': t.num_rows, 'seconds': best,\n"
        "                  'peak_rss_kib': resource.getrusage(resource.RUSAGE_SELF).ru_maxrss}))\n"
    )
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True).stdout
    return json.loads(out)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--helper", default=os.path.join(HERE, "..", "build", "cpp", "py_node_scan_helper_bench"))
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as root:
        path = subprocess.run(
            [args.helper, "write", root, str(args.rows)], check=True, capture_output=True, text=True
        ).stdout.strip()
        engine = json.loads(
            subprocess.run(
                [args.helper, "scan", root, str(args.rows), str(args.repeat)], check=True, capture_output=True, text=True
            ).stdout
        )
        arrow = pyarrow_side(path, args.repeat)
    assert engine["rows"] == arrow["rows"] == args.rows, (engine, arrow)
    engine_rps = engine["rows"] / engine["seconds"]
    arrow_rps = arrow["rows"] / arrow["seconds"]
    report(f"scan_label {args.rows} rows", engine_rps / 1e6, "Mrows/s", "pyarrow read_table", arrow_rps / 1e6)
    report("peak memory", engine["peak_rss_kib"] / 1024, "MiB", "pyarrow read_table", arrow["peak_rss_kib"] / 1024)
    print(f"goal: at least 50% of pyarrow's rows per second: {'met' if engine_rps >= 0.5 * arrow_rps else 'NOT met'}")


if __name__ == "__main__":
    main()
