"""Python benchmark: one node by an integer property under a UNIQUE constraint.

Run: .venv/bin/python bench/py_number_lookup_bench.py [--nodes N] [--calls M]

`MATCH (p:Person {pid: $id}) RETURN p.age` over N Person nodes whose `pid`
is an integer under a UNIQUE constraint, first held in the memtable, then
after flush() and compact() in node tables; and the same lookup by the
float equal to the integer (which the query's equality matches). Each is
reported against lookup_node of one id over the same data in the same run
(the point read without Cypher). The goal is within 3x of lookup_node in
both states. Every call asks for another pid.
"""

import argparse
import itertools
import uuid

import velkdb
from _timing import per_call_us, reporter


report = reporter(52, 2, gap="  ")


def load(client, n):
    client.cypher("CREATE CONSTRAINT FOR (p:Person) REQUIRE p.pid IS UNIQUE")
    ids = [str(uuid.uuid4()) for _ in range(n)]
    chunk = 50_000
    for start in range(0, n, chunk):
        client.merge_nodes("Person", [{"id": ids[k], "pid": k, "age": k % 90}
                                      for k in range(start, min(n, start + chunk))])
        client.commit()
    return ids


def measure(client, ids, state, args):
    query = "MATCH (p:Person {pid: $id}) RETURN p.age AS age"
    assert client.cypher(query, {"id": 7}).first() == {"age": 7}
    assert client.cypher(query, {"id": 7.0}).first() == {"age": 7}
    step = max(1, args.nodes // args.calls)
    hot = itertools.cycle(ids[::step])
    lookup_us = per_call_us(lambda: client.lookup_node("Person", next(hot)), args.calls)
    keys = itertools.cycle(range(0, args.nodes, step))
    int_us = per_call_us(lambda: client.cypher(query, {"id": next(keys)}), args.calls)
    report(f"MATCH by integer pid, {state} ({args.nodes} nodes)", int_us, "us", "lookup_node", lookup_us)
    floats = itertools.cycle(range(0, args.nodes, step))
    float_us = per_call_us(lambda: client.cypher(query, {"id": float(next(floats))}), args.calls)
    report(f"MATCH by float pid, {state} ({args.nodes} nodes)", float_us, "us", "lookup_node", lookup_us)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nodes", type=int, default=200_000)
    parser.add_argument("--calls", type=int, default=500)
    args = parser.parse_args()
    client = velkdb.Client(f"memory://number-lookup-{uuid.uuid4().hex}")
    ids = load(client, args.nodes)
    measure(client, ids, "memtable", args)
    client.flush()
    client.compact()
    measure(client, ids, "flushed + compacted", args)


if __name__ == "__main__":
    main()
