"""Python Cypher benchmarks: per-statement overhead and result conversion.

Run: .venv/bin/python bench/py_cypher_bench.py [--rows N] [--calls M]
     [--case overhead|convert|reads|grouped|arrow] [--repeat R]
(--case runs one group of figures alone, e.g. under a profiler; --repeat
sets the timed runs of the people figures.)

Each figure is reported next to a baseline measured in the same run:
- `RETURN 1` through cypher() (argument parsing, the writer mutex, parse,
  statistics, lowering, the rewrite rounds, execution, the result object)
  against commit() of an empty batch, the cheapest call that takes the same
  trip through the client's runtime and writer mutex (goal: tens of
  microseconds);
- QueryResult.rows() over N rows against building the same N dicts in pure
  Python from a prepared list;
- QueryResult.to_arrow() over the same rows against
  pyarrow.Table.from_pylist of the dicts rows() returned;
- a small parameterised read (one node by a property value, one hop out)
  per second against lookup_node of one id, the point read without Cypher;
- the same read through acypher(), awaited one at a time;
- `MATCH (p:Person) RETURN p.city, count(*), avg(p.age)` over --people
  nodes against the same grouping in plain Python over prepared tuples
  (bench/executor_bench has the same query against decoding the two fields
  of the same records in C++);
- `MATCH (p:Person) RETURN p.name, p.age` to Arrow against
  pyarrow.Table.from_pydict of the same two columns, whole and for the
  conversion of the finished result alone.
"""

import argparse
import asyncio
import uuid

import pyarrow as pa

import velkdb
from _timing import best_of, per_call_us, reporter


report = reporter(40, 6)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("--calls", type=int, default=5_000)
    parser.add_argument("--people", type=int, default=200_000)
    parser.add_argument("--case", choices=["overhead", "convert", "reads", "grouped", "arrow"])
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    cases = {args.case} if args.case else {"overhead", "convert", "reads", "grouped", "arrow"}
    if cases & {"overhead", "convert"}:
        statement_figures(args, cases)
    if "reads" in cases:
        read_figures(args)
    if cases & {"grouped", "arrow"}:
        people_figures(args, cases)


def statement_figures(args, cases):
    client = velkdb.Client(f"memory://cypher-bench-{uuid.uuid4().hex[:8]}")
    if "overhead" in cases:
        overhead_figure(client, args)
    if "convert" in cases:
        conversion_figures(client, args)


def overhead_figure(client, args):
    # Per-statement overhead.
    overhead = per_call_us(lambda: client.cypher("RETURN 1"), args.calls)
    empty_commit = per_call_us(client.commit, args.calls)
    report("cypher('RETURN 1')", overhead, "us", "empty commit()", empty_commit)


def conversion_figures(client, args):
    # Conversions of a large result.
    client.cypher("UNWIND range(0, $n - 1) AS i CREATE (:Row {i: i, name: 'n' + toString(i), score: i * 0.5})",
                  {"n": args.rows})
    result = client.cypher("MATCH (r:Row) RETURN r.i AS i, r.name AS name, r.score AS score")
    assert len(result) == args.rows
    prepared = [(k, f"n{k}", k * 0.5) for k in range(args.rows)]
    rows_s, _ = best_of(result.rows)
    python_s, _ = best_of(lambda: [{"i": i, "name": n, "score": s} for i, n, s in prepared])
    report(f"rows() of {args.rows}", rows_s * 1e3, "ms", "dicts in Python", python_s * 1e3)
    dicts = result.rows()
    arrow_s, _ = best_of(result.to_arrow)
    pylist_s, _ = best_of(lambda: pa.Table.from_pylist(dicts))
    report(f"to_arrow() of {args.rows}", arrow_s * 1e3, "ms", "Table.from_pylist", pylist_s * 1e3)


def read_figures(args):
    # Small parameterised reads, on a namespace of their own: 1000 people in
    # a ring of KNOWS edges, no property index.
    client = velkdb.Client(f"memory://cypher-bench-reads-{uuid.uuid4().hex[:8]}")
    ids = [str(uuid.uuid4()) for _ in range(1000)]
    client.merge_nodes("Person", [{"id": i, "key": k} for k, i in enumerate(ids)])
    client.merge_edges("KNOWS", [{"src": ids[k], "dst": ids[(k + 1) % len(ids)]} for k in range(len(ids))])
    client.commit()
    query = "MATCH (p:Person {key: $key})-[:KNOWS]->(f) RETURN f.key AS key"
    assert client.cypher(query, {"key": 7}).first() == {"key": 8}
    n = max(args.calls // 20, 1)
    keys = [k % len(ids) for k in range(n)]
    it = iter(keys * 5)
    read_us = per_call_us(lambda: client.cypher(query, {"key": next(it)}), n)
    lookup_us = per_call_us(lambda: client.lookup_node("Person", ids[7]), n)
    report("parameterised read (reads/s)", 1e6 / read_us, "1/s", "lookup_node", 1e6 / lookup_us)

    async def awaited():
        for k in keys:
            await client.acypher(query, {"key": k})

    async_s, _ = best_of(lambda: asyncio.run(awaited()), repeat=3)
    report("same read via acypher (reads/s)", n / async_s, "1/s", "cypher", 1e6 / read_us)


def people_figures(args, cases):
    # A label scan read for two of its properties.
    client = velkdb.Client(f"memory://cypher-bench-people-{uuid.uuid4().hex[:8]}")
    cities = ["Oslo", "Lima", "Pune", "Kyiv", "Graz", "Cork", "Nice", "Baku"]
    people = [(str(uuid.uuid4()), f"Person {k}", cities[k % 8], 18 + k % 60) for k in range(args.people)]
    client.merge_nodes("Person", [{"id": i, "name": name, "city": city, "age": age,
                                   "email": f"person{k}@example.org", "score": k % 1000 / 7}
                                  for k, (i, name, city, age) in enumerate(people)])
    client.commit()
    grouped = "MATCH (p:Person) RETURN p.city AS city, count(*) AS n, avg(p.age) AS age"
    assert len(client.cypher(grouped)) == min(8, args.people)
    if "grouped" in cases:
        grouped_figure(client, people, grouped, args.repeat)
    if "arrow" in cases:
        arrow_figures(client, people, args.repeat)


def grouped_figure(client, people, grouped, repeat):
    def python_grouping():
        groups = {}
        for _, _, city, age in people:
            g = groups.get(city)
            if g is None:
                groups[city] = [1, age]
            else:
                g[0] += 1
                g[1] += age
        return [{"city": c, "n": g[0], "age": g[1] / g[0]} for c, g in groups.items()]

    agg_s, _ = best_of(lambda: client.cypher(grouped).rows(), repeat=repeat)
    py_agg_s, _ = best_of(python_grouping, repeat=repeat)
    report(f"city, count, avg over {len(people)}", agg_s * 1e3, "ms", "grouping in Python", py_agg_s * 1e3)


def arrow_figures(client, people, repeat):
    two = "MATCH (p:Person) RETURN p.name AS name, p.age AS age"
    names = [name for _, name, _, _ in people]
    ages = [age for _, _, _, age in people]
    two_s, _ = best_of(lambda: client.cypher(two).to_arrow(), repeat=repeat)
    pydict_s, _ = best_of(lambda: pa.Table.from_pydict({"name": names, "age": ages}), repeat=repeat)
    report(f"name, age to_arrow() of {len(people)}", two_s * 1e3, "ms", "Table.from_pydict", pydict_s * 1e3)
    # The same figure split: the conversion of a result already made.
    two_result = client.cypher(two)
    conv_s, _ = best_of(two_result.to_arrow, repeat=repeat)
    report(f"  of which to_arrow() alone", conv_s * 1e3, "ms", "Table.from_pydict", pydict_s * 1e3)


if __name__ == "__main__":
    main()
