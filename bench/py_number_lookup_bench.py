"""Python benchmark: one node by an integer property under a UNIQUE constraint.

Run: .venv/bin/python bench/py_number_lookup_bench.py [--nodes N] [--calls M]

`MATCH (p:Person {pid: $id}) RETURN p.age` over N Person nodes whose `pid`
is an integer under a UNIQUE constraint, first held in the memtable, then
after flush() and compact() in node tables; and the same lookup by the
float equal to the integer (which the query's equality matches). Each is
reported against lookup_node of the same nodes in the same state (the point
read without Cypher); the three take turns over several rounds of calls and
each figure is its median round. The goal is within 3x of lookup_node in
both states. Every call asks for another pid.
"""

import argparse
import itertools
import uuid

import velkdb
from _timing import alternating_per_call_us, ratio_spread, reporter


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
    # Node k holds pid k: every side reads the same nodes, taking turns.
    hot = itertools.cycle(ids[::step])
    keys = itertools.cycle(range(0, args.nodes, step))
    floats = itertools.cycle(range(0, args.nodes, step))
    timed = alternating_per_call_us({
        "lookup_node": lambda: client.lookup_node("Person", next(hot)),
        "int": lambda: client.cypher(query, {"id": next(keys)}),
        "float": lambda: client.cypher(query, {"id": float(next(floats))}),
    }, args.calls)
    lookup_us, lookup_rounds = timed["lookup_node"]
    for kind in ("int", "float"):
        value, rounds = timed[kind]
        name = "integer" if kind == "int" else "float"
        report(f"MATCH by {name} pid, {state} ({args.nodes} nodes)", value, "us", "lookup_node", lookup_us)
        print(f"{'  ' + str(len(rounds)) + ' rounds, median of each':<52} {ratio_spread(rounds, lookup_rounds)}")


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
