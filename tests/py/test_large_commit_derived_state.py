"""A large commit works out how its batch changes the cached label counts
and the memtable's equality lookups beside the log write. Nodes loaded
again under another label move between labels; every answer must be what a
client opened afresh on the same store computes from scratch. The loader
vouches for its records' one label, so the commit does not peek them;
VELKDB_COMMIT_PEEKS_EVERY_LABEL=1 peeks every record. The labels before the
batch are read in slices; VELKDB_COMMIT_READS_LABELS_WHOLE=1 reads them at
once. Every road must agree."""

import uuid

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import velkdb

ROADS = ("default", "peek_every", "whole_read")


@pytest.fixture(params=ROADS)
def road(request, monkeypatch):
    for var, on in (("VELKDB_COMMIT_PEEKS_EVERY_LABEL", request.param == "peek_every"),
                    ("VELKDB_COMMIT_READS_LABELS_WHOLE", request.param == "whole_read")):
        if on:
            monkeypatch.setenv(var, "1")
        else:
            monkeypatch.delenv(var, raising=False)
    return request.param


def nodes_file(path, first, count, modulo):
    ids = [uuid.UUID(int=i + 1).bytes for i in range(first, first + count)]
    table = pa.table({"node_id": pa.array(ids, pa.binary(16)),
                      "g": pa.array([i % modulo for i in range(first, first + count)], pa.int64()),
                      "name": pa.array([f"n{i}" for i in range(first, first + count)], pa.string())})
    pq.write_table(table, path)
    return str(path)


def answers(client):
    out = {}
    for label in ("A", "B", "C"):
        out[label] = client.cypher(f"MATCH (n:{label}) RETURN count(n) AS c").first()["c"]
        for g in (0, 3):
            out[(label, g)] = client.cypher(f"MATCH (n:{label}) WHERE n.g = {g} RETURN count(n) AS c").first()["c"]
    out["all"] = client.cypher("MATCH (n) RETURN count(n) AS c").first()["c"]
    return out


def store_of_a_nodes(tmp_path, count, commit_every):
    """A file store whose nodes 0..count-1 are loaded as A (g = i % 7) and committed."""
    root = tmp_path / "store"
    root.mkdir()
    client = velkdb.Client(f"file://{root}?ns=t")
    client.load_parquet_nodes("A", nodes_file(tmp_path / "a.parquet", 0, count, 7), commit_every=commit_every)
    client.commit()
    return root, client


def test_large_commits_move_nodes_between_labels_as_a_fresh_client_sees(tmp_path, road):
    root, client = store_of_a_nodes(tmp_path, 12000, 5000)
    # Counts and equality lookups are cached before the batches that change them.
    assert answers(client)["A"] == 12000
    # 6,000..11,999 move from A to B, 12,000..17,999 are new; commits of
    # more than 4,096 rows each.
    client.load_parquet_nodes("B", nodes_file(tmp_path / "b.parquet", 6000, 12000, 5), commit_every=4500)
    client.commit()
    seen = answers(client)
    assert seen["A"] == 6000 and seen["B"] == 12000 and seen["all"] == 18000
    assert seen[("A", 3)] == sum(1 for i in range(6000) if i % 7 == 3)
    assert seen[("B", 0)] == sum(1 for i in range(6000, 18000) if i % 5 == 0)
    fresh = velkdb.Client(f"file://{root}?ns=t")
    assert answers(fresh) == seen


def test_a_later_write_in_the_batch_outranks_the_loaded_label(tmp_path, road):
    root, client = store_of_a_nodes(tmp_path, 6000, 6000)
    # Counts over tables are carried forward by each commit's label claims.
    client.flush()
    assert answers(client)["A"] == 6000
    # 7,000 rows with one commit at 6,000: rows 9,000..9,999 stay staged,
    # then later writes in the same batch move three of them on again and
    # stage a new node, and a second load follows: 6,004 records.
    client.load_parquet_nodes("B", nodes_file(tmp_path / "b.parquet", 3000, 7000, 5), commit_every=6000)
    for i in (9000, 9500, 9999):
        client.upsert_node("C", str(uuid.UUID(int=i + 1)), {"g": 0, "name": f"n{i}"})
    client.upsert_node("C", str(uuid.UUID(int=10**6)), {"g": 0, "name": "extra"})
    client.load_parquet_nodes("B", nodes_file(tmp_path / "c.parquet", 10000, 5000, 5), commit_every=0)
    client.commit()
    seen = answers(client)
    assert seen["A"] == 3000 and seen["C"] == 4 and seen["B"] == 11997 and seen["all"] == 15001
    fresh = velkdb.Client(f"file://{root}?ns=t")
    assert answers(fresh) == seen
