"""Python benchmark: one node by a unique or indexed property value.

Run: .venv/bin/python bench/py_unique_lookup_bench.py [--nodes N] [--calls M]

`MATCH (n:Person {email: $e}) RETURN n.age` over N Person nodes held in the
memtable, with a UNIQUE constraint on email and again, in a second
database, with `CREATE INDEX` on email instead, each against lookup_node of
the same nodes in the same run (the point read without Cypher), the two
taking turns over several rounds of calls; each figure is its median round. Every call asks for
another email. The goal is within 3x of lookup_node and flat as the label
grows: run with two sizes to see the second.
"""

import argparse
import itertools
import uuid

import velkdb
from _timing import alternating_per_call_us, ratio_spread, reporter


report = reporter(44, 2, gap="  ")


def load(client, n, schema_statement):
    client.cypher(schema_statement)
    ids = [str(uuid.uuid4()) for _ in range(n)]
    chunk = 50_000
    for start in range(0, n, chunk):
        client.merge_nodes("Person", [{"id": ids[k], "email": f"p{k}@example.com", "age": k % 90}
                                      for k in range(start, min(n, start + chunk))])
        client.commit()
    return ids


def run(label, schema_statement, args):
    client = velkdb.Client(f"memory://unique-lookup-{label.lower()}")
    ids = load(client, args.nodes, schema_statement)
    query = "MATCH (n:Person {email: $e}) RETURN n.age AS age"
    assert client.cypher(query, {"e": "p7@example.com"}).first() == {"age": 7}

    keys = itertools.cycle(range(0, args.nodes, max(1, args.nodes // args.calls)))
    hot = itertools.cycle(ids[:: max(1, args.nodes // args.calls)])
    # The same nodes on both sides, taking turns over several rounds.
    timed = alternating_per_call_us({
        "cypher": lambda: client.cypher(query, {"e": f"p{next(keys)}@example.com"}),
        "lookup_node": lambda: client.lookup_node("Person", next(hot)),
    }, args.calls)
    (cypher_us, cypher_rounds), (lookup_us, lookup_rounds) = timed["cypher"], timed["lookup_node"]
    report(f"MATCH by email, {label} ({args.nodes} nodes)", cypher_us, "us", "lookup_node", lookup_us)
    print(f"{'  ' + str(len(cypher_rounds)) + ' rounds, median of each':<44} {ratio_spread(cypher_rounds, lookup_rounds)}")

def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nodes", type=int, default=200_000)
    parser.add_argument("--calls", type=int, default=2_000)
    args = parser.parse_args()
    run("UNIQUE", "CREATE CONSTRAINT FOR (n:Person) REQUIRE n.email IS UNIQUE", args)
    run("INDEX", "CREATE INDEX FOR (n:Person) ON (n.email)", args)


if __name__ == "__main__":
    main()
