"""Python read benchmarks: label scans and hot point reads.

Run: .venv/bin/python bench/py_reads_bench.py [--nodes N] [--lookups M] [--flushed]

With --flushed the nodes are read from level-0 tables instead of the
memtable.

Each figure is reported next to a baseline measured in the same run:
- scan_label of N committed nodes (snapshot capture, memtable merge and one
  dict per node) against building the same N node dicts in pure Python from
  a prepared list, the least any scan returning dicts must do;
- scan_label_arrow of the same nodes against pyarrow.Table.from_pylist of
  the rows scan_label returned;
- lookup_node of one hot id, repeated (argument parsing, one trip through
  the runtime and the writer mutex, a snapshot, a node dict) against a dict
  lookup plus a dict copy in Python.
"""

import argparse
import uuid

import velkdb
from _timing import best_of, per_call, reporter


report = reporter(36, 4, gap="  ")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nodes", type=int, default=100_000)
    parser.add_argument("--lookups", type=int, default=100_000)
    parser.add_argument("--flushed", action="store_true")
    args = parser.parse_args()

    client = velkdb.Client("memory://reads-bench")
    ids = [str(uuid.uuid4()) for _ in range(args.nodes)]
    rows = [{"id": i, "name": f"n{k}", "age": k, "score": k * 0.5} for k, i in enumerate(ids)]
    client.merge_nodes("Person", rows)
    client.merge_nodes("Other", [{"id": str(uuid.uuid4())} for _ in range(args.nodes // 10)])
    client.commit()
    if args.flushed:
        client.flush()

    scanned = client.scan_label("Person")
    assert len(scanned) == args.nodes

    prepared = sorted(((r["id"], r["name"], r["age"], r["score"]) for r in rows))

    def python_dicts():
        return [{"id": i, "label": "Person", "labels": ["Person"], "lsn": 0, "schema_version": 0,
                 "properties": {"age": a, "name": n, "score": s}} for i, n, a, s in prepared]

    base_ms = best_of(python_dicts)[0] * 1e3
    scan_best, scan_median = best_of(lambda: client.scan_label("Person"))
    report(f"scan_label({args.nodes} nodes)", scan_best * 1e3, "ms", "python dicts", base_ms)
    print(f"{'':<36} median {scan_median * 1e3:.1f} ms")

    try:
        import pyarrow as pa
    except ImportError:
        pa = None
    if pa is not None:
        flat = [{k: v for k, v in n.items() if k != "properties"} | n["properties"] for n in scanned]
        arrow_base = best_of(lambda: pa.Table.from_pylist(flat))[0] * 1e3
        arrow_ms = best_of(lambda: client.scan_label_arrow("Person"))[0] * 1e3
        report(f"scan_label_arrow({args.nodes} nodes)", arrow_ms, "ms", "Table.from_pylist", arrow_base)

    hot = ids[len(ids) // 2]
    model = {r["id"]: r for r in rows}
    base_ns = per_call(lambda: dict(model[hot]), args.lookups)
    assert client.lookup_node("Person", hot)["properties"]["age"] == len(ids) // 2
    lookup_ns = per_call(lambda: client.lookup_node("Person", hot), args.lookups)
    report("lookup_node() hot, per call", lookup_ns, "ns", "dict get + copy", base_ns)
    miss_ns = per_call(lambda: client.lookup_node("Other", hot), args.lookups)
    report("lookup_node() wrong label, per call", miss_ns, "ns", "dict get + copy", base_ns)


if __name__ == "__main__":
    main()
