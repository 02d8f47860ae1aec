"""Python client benchmarks: per-call overhead and bulk staging.

Run: .venv/bin/python bench/py_client_bench.py [--rows N]

Each figure is reported next to a baseline measured in the same run:
- a trivial Client method (namespace_prefix, no engine work) against a
  no-op method of a plain Python object;
- one upsert_node (argument conversion, one trip through the client's
  runtime and writer mutex) against the same baseline;
- merge_nodes of N rows (conversion of every row, one trip) against
  json.dumps of the same rows, a C-speed walk over the same values.
"""

import argparse
import json
import tempfile
import time
import uuid

import velkdb
from _timing import best_of, per_call, reporter


class Plain:
    def noop(self):
        return None


report = reporter(34, 6, gap="  ")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("--calls", type=int, default=200_000)
    args = parser.parse_args()

    client = velkdb.Client("memory://bench")
    plain = Plain()
    base_ns = per_call(plain.noop, args.calls)
    report("namespace_prefix() per call", per_call(client.namespace_prefix, args.calls), "ns",
           "python no-op method", base_ns)

    node = str(uuid.uuid4())
    props = {"name": "x", "n": 1}
    upsert_ns = per_call(lambda: client.upsert_node("P", node, props), args.calls // 10)
    report("upsert_node() per call", upsert_ns, "ns", "python no-op method", base_ns)
    client.commit()

    rows = [{"id": str(uuid.uuid4()), "name": f"n{i}", "age": i, "score": i * 0.5, "tags": [1.0, 2.0]}
            for i in range(args.rows)]
    base_ms = best_of(lambda: json.dumps(rows))[0] * 1e3
    with tempfile.TemporaryDirectory() as root:
        times = []
        for _ in range(3):
            c = velkdb.Client("memory://merge")
            t0 = time.perf_counter()
            assert c.merge_nodes("Person", rows) == args.rows
            times.append(time.perf_counter() - t0)
            del c
        report(f"merge_nodes({args.rows} rows)", min(times) * 1e3, "ms", "json.dumps(rows)", base_ms)

        c = velkdb.Client(f"file://{root}?ns=merge")
        c.merge_nodes("Person", rows)
        t0 = time.perf_counter()
        c.commit()
        report(f"commit({args.rows} rows, file://)", (time.perf_counter() - t0) * 1e3, "ms", "json.dumps(rows)",
               base_ms)


if __name__ == "__main__":
    main()
