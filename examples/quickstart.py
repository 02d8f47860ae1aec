"""velkdb quickstart: runs end to end on a local file:// store.

Writes a small graph, commits it durably, then reopens the namespace with a
second client: the reopened writer recovers the committed batch from the
write-ahead log, so its log sequence numbers continue after it, while a
batch that was staged and never committed is gone. The reopened client then
reads the graph back with point reads and a label scan, and finally loads
a small graph with Cypher and asks it a few questions.
"""

import pathlib
import sys
import tempfile
import uuid

import velkdb


def main() -> int:
    with tempfile.TemporaryDirectory(prefix="velkdb-quickstart-") as root:
        uri = f"file://{root}?ns=quickstart"
        print(f"velkdb {velkdb.__version__}")
        print(f"store: {uri}")

        alice, bob, carol = (str(uuid.uuid4()) for _ in range(3))
        client = velkdb.Client(uri)
        client.upsert_node_with_labels(["Person", "Admin"], alice, {"name": "Alice", "age": 34})
        client.upsert_node("Person", bob, {"name": "Bob", "embedding": [0.1, 0.2, 0.3]})
        staged = client.merge_nodes("Person", [{"id": carol, "name": "Carol"}])
        client.upsert_edge("KNOWS", alice, bob, {"since": 2019})
        client.merge_edges("KNOWS", [{"src": bob, "dst": carol, "since": 2021}])
        last_lsn = client.commit()
        print(f"committed 3 nodes ({staged} by merge) and 2 edges; last LSN {last_lsn}")
        print(f"an empty commit returns {client.commit()!r}")

        # Staged but never committed: dropped with the client.
        client.tombstone_node("Person", bob)
        del client

        reopened = velkdb.Client(uri)
        print(f"reopened {reopened.store_repr()} namespace {reopened.namespace_prefix()!r}")

        node = reopened.lookup_node("Admin", alice)
        print(f"lookup_node: {node['properties']['name']} has labels {node['labels']} (LSN {node['lsn']})")
        assert reopened.lookup_node("Person", bob) is not None, "the uncommitted tombstone was discarded"
        people = reopened.scan_label("Person")
        name = {p["id"]: p["properties"]["name"] for p in people}
        print(f"scan_label('Person'), in id order: {list(name.values())}")
        assert len(people) == 3
        for person in (alice, bob):
            for edge in reopened.out_edges("KNOWS", person):
                print(f"out_edges: {name[edge['src']]} -KNOWS-> {name[edge['dst']]} {edge['properties']}")

        reopened.upsert_edge("KNOWS", carol, alice, {})
        next_lsn = reopened.commit()
        print(f"next commit after reopening got LSN {next_lsn} (recovered up to {last_lsn};"
              " the uncommitted tombstone was discarded)")
        assert next_lsn == last_lsn + 1

        wal = sorted(p.name for p in pathlib.Path(root, "quickstart", "wal").iterdir())
        print(f"write-ahead log segments: {wal}")

        # Flush writes the memtable into level-0 tables; a third client reads
        # the same graph from them.
        reopened.flush()
        tables = sorted(p.name for p in pathlib.Path(root, "quickstart").rglob("*.parquet"))
        print(f"after flush: {len(tables)} node table(s)")
        third = velkdb.Client(uri)
        assert third.lookup_node("Admin", alice) is not None
        assert len(third.out_edges("KNOWS", carol)) == 1
        print(f"a third client reads {len(third.scan_label('Person'))} people from the tables")

        # A second flush adds more level-0 tables; compaction merges them
        # into one level and the graph reads the same.
        third.upsert_node("Person", str(uuid.uuid4()), {"name": "Dan"})
        third.commit()
        third.flush()
        report = third.compact()
        print(f"compact: {report}")
        assert report["applied"] and report["l0_after"] < report["l0_before"]
        assert len(velkdb.Client(uri).scan_label("Person")) == 4

        cypher_tour(velkdb.Client(f"file://{root}?ns=social"))
    return 0


def cypher_tour(client) -> None:
    """Loads a small social graph with Cypher and answers a few questions."""
    people = [
        {"name": "Ann", "age": 34, "city": "Oslo"}, {"name": "Bob", "age": 25, "city": "Rome"},
        {"name": "Cid", "age": 41, "city": "Oslo"}, {"name": "Dee", "age": 29, "city": "Lima"},
        {"name": "Eve", "age": 52, "city": "Rome"},
    ]
    knows = [("Ann", "Bob"), ("Bob", "Cid"), ("Cid", "Dee"), ("Dee", "Eve"), ("Ann", "Cid")]
    # Each write statement is committed before cypher() returns.
    client.cypher("UNWIND $people AS p CREATE (:Person {name: p.name, age: p.age, city: p.city})",
                  {"people": people})
    client.cypher("UNWIND $knows AS k MATCH (a:Person {name: k[0]}), (b:Person {name: k[1]}) "
                  "CREATE (a)-[:KNOWS]->(b)", {"knows": [list(k) for k in knows]})

    by_city = client.cypher("MATCH (p:Person) RETURN p.city AS city, count(*) AS people, avg(p.age) AS age "
                            "ORDER BY people DESC, city")
    print(f"cypher: {by_city!r}")
    for row in by_city.rows():
        print(f"  {row['city']}: {row['people']} people, average age {row['age']:.1f}")

    fof = client.cypher("MATCH (a:Person {name: $name})-[:KNOWS*2..2]->(c:Person) "
                        "RETURN DISTINCT c.name AS name ORDER BY name", {"name": "Ann"})
    print(f"  two hops from Ann: {[r['name'] for r in fof.rows()]}")

    path = client.cypher("MATCH (a:Person {name: 'Ann'}), (b:Person {name: 'Eve'}) "
                         "MATCH p = shortestPath((a)-[:KNOWS*..6]->(b)) RETURN length(p) AS hops").first()
    print(f"  shortest path Ann -> Eve: {path['hops']} hops")
    assert path["hops"] == 3

    groups = client.cypher("CALL algo.wcc({labels: ['Person'], edge_types: ['KNOWS']}) "
                           "YIELD node_id, component RETURN count(DISTINCT component) AS n").first()
    print(f"  connected groups of people (algo.wcc): {groups['n']}")
    assert groups["n"] == 1

    table = client.cypher("MATCH (p:Person) WHERE p.age > $min RETURN p.name AS name, p.age AS age "
                          "ORDER BY age", {"min": 30}).to_arrow()
    print(f"  as Arrow: {table.num_rows} rows, schema {table.schema.names} "
          f"({', '.join(str(t) for t in table.schema.types)})")
    try:
        client.cypher("MATCH (p:Person RETURN p")
    except ValueError as error:
        print(f"  a syntax error raises ValueError: {error}")


if __name__ == "__main__":
    sys.exit(main())
