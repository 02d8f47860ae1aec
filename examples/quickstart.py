"""velkdb quickstart: runs end to end on a local file:// store.

Writes a small graph, commits it durably, then reopens the namespace with a
second client: the reopened writer recovers the committed batch from the
write-ahead log, so its log sequence numbers continue after it, while a
batch that was staged and never committed is gone. The reopened client then
reads the graph back with point reads and a label scan.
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
    return 0


if __name__ == "__main__":
    sys.exit(main())
