"""The Parquet loaders write each record straight from the Arrow columns;
VELKDB_LOADER_PER_CELL=1 sends every batch through a Value per cell and a
property map per row instead. Batches are read and written ahead of the
commits; VELKDB_LOADER_SERIAL_READ=1 reads each batch only when the last is
staged. Records written ahead are framed as the log holds them;
VELKDB_LOADER_UNFRAMED=1 frames them one by one as they are staged. Large
edge batches enter the memtable together when the load ends;
VELKDB_LOADER_MERGE_EACH_COMMIT=1 merges them at each commit. Every road
must log the same bytes and fail with the same messages."""

import datetime
import os
import random
import uuid

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import velkdb

PREFIX = "velkdb storage error: invariant violation: "
# Over flushed tables the log is gone by the time it could be compared: the
# reads are compared then.
FLUSHING = os.environ.get("VELKDB_TEST_FLUSH") == "1"
ROADS = ("direct", "per_cell", "serial_read", "merge_each", "unframed")


def ids(n, start=0):
    return [uuid.UUID(int=start + i + 1).bytes for i in range(n)]


def write(path, columns, names=None):
    arrays = list(columns.values()) if names is None else columns
    table = pa.Table.from_arrays(arrays, names=names or list(columns))
    pq.write_table(table, path)
    return str(path)


def set_road(monkeypatch, road):
    for var, on in (("VELKDB_LOADER_PER_CELL", road == "per_cell"),
                    ("VELKDB_LOADER_SERIAL_READ", road == "serial_read"),
                    ("VELKDB_LOADER_MERGE_EACH_COMMIT", road == "merge_each"),
                    ("VELKDB_LOADER_UNFRAMED", road == "unframed")):
        if on:
            monkeypatch.setenv(var, "1")
        else:
            monkeypatch.delenv(var, raising=False)


def wal_bytes(root):
    return {p.name: p.read_bytes() for p in sorted(root.rglob("*")) if p.is_file() and "wal" in p.parts}


def load(tmp_path, monkeypatch, road, kind, path, commit_every=0, name="N"):
    """Loads `path` into a fresh namespace under `road`; returns (result or
    error text, the WAL segments' bytes, what the reads see)."""
    set_road(monkeypatch, road)
    root = tmp_path / f"store-{road}-{kind}"
    root.mkdir()
    client = velkdb.Client(f"file://{root}?ns=t")
    method = client.load_parquet_nodes if kind == "nodes" else client.load_parquet_edges
    try:
        outcome = method(name, path, commit_every=commit_every)
    except RuntimeError as e:
        outcome = str(e)
    client.commit()
    wal = wal_bytes(root)
    if kind == "nodes":
        seen = sorted([(sorted(n["labels"]), sorted(n["properties"].items(), key=repr))
                       for n in client.scan_label(name)], key=repr)
    else:
        seen = sorted(repr(e) for e in client.scan_edge_type(name))
    return outcome, wal, seen


def both(tmp_path, monkeypatch, kind, path, commit_every=0):
    direct, *others = (load(tmp_path, monkeypatch, road, kind, path, commit_every) for road in ROADS)
    for other in others:
        assert direct[0] == other[0]
        assert direct[1] == other[1]
        assert direct[2] == other[2]
    return direct


def mixed_columns(n):
    """Every accepted Arrow type, with nulls placed so that a column is
    all-null in some batches of 3 rows and not in others."""
    def sparse(values, typ):
        return pa.array([v if i % 4 != 1 else None for i, v in enumerate(values)], typ)

    return {
        "b": sparse([i % 2 == 0 for i in range(n)], pa.bool_()),
        "i8": sparse([(-1) ** i * (i % 128) for i in range(n)], pa.int8()),
        "i16": sparse([-(2**15) + i for i in range(n)], pa.int16()),
        "i32": sparse([2**31 - 1 - i for i in range(n)], pa.int32()),
        "i64": sparse([-(2**63) + i for i in range(n)], pa.int64()),
        "u8": sparse([255 - i for i in range(n)], pa.uint8()),
        "u16": sparse([65535 - i for i in range(n)], pa.uint16()),
        "u32": sparse([2**32 - 1 - i for i in range(n)], pa.uint32()),
        "f32": sparse([0.1, -0.0, 3.4e38, 1e-45, 2.5, -7.0, 0.3, 1.0, 9.9, 1e-7, 5.0, 6.0][:n], pa.float32()),
        "f64": sparse([1e-310, -0.0, 1.7976931348623157e308, 0.1, 1 / 3, 2.0, -1e22, 5e-324,
                       123456789.125, 0.5, 1e21, 7.0][:n], pa.float64()),
        "ts": sparse([1_600_000_000_000_000 + i for i in range(n)], pa.timestamp("us", tz="Europe/Paris")),
        "ts_naive": sparse([-i for i in range(n)], pa.timestamp("us")),
        "d": sparse([datetime.date(1969, 12, 31) + datetime.timedelta(days=i) for i in range(n)], pa.date32()),
        "bin": sparse([bytes(range(i * 20, i * 20 + 20)) for i in range(n)], pa.binary()),
        "lbin": sparse([b"\x00\xff" * i for i in range(n)], pa.large_binary()),
        "s": sparse(["", "quote\" back\\ slash", "tab\t nl\n ctl\x01\x1f", "\u00e9\u4e2d\U0001f600", "del\x7f",
                     "</script>", "a", "b", "c", "d", "e", "f"][:n], pa.string()),
        "ls": sparse(["x" * (i * 1000) for i in range(n)], pa.large_string()),
        "vec": pa.array([None if i % 3 == 0 else [i * 0.1, -0.0, 1e-40, 3.4e38] for i in range(n)],
                        pa.list_(pa.float32(), 4)),
        "never": pa.array([None] * n, pa.uint64()),
        "Zed": pa.array([f"z{i}" for i in range(n)], pa.string()),
        "\u00e9t\u00e9": pa.array(range(n), pa.int64()),
        "a\"b": pa.array(range(n), pa.int64()),
        "": pa.array([True] * n, pa.bool_()),
    }


@pytest.mark.parametrize("commit_every", [0, 3, 5])
def test_nodes_mixed_types_and_batches(tmp_path, monkeypatch, commit_every):
    n = 12
    # Ids repeat within a batch (rows 0 and 1) and across batches (row 7).
    node_ids = ids(n)
    node_ids[1] = node_ids[0]
    node_ids[7] = node_ids[2]
    path = write(tmp_path / "n.parquet", {"node_id": pa.array(node_ids, pa.binary(16)), **mixed_columns(n)})
    outcome, wal, seen = both(tmp_path, monkeypatch, "nodes", path, commit_every)
    assert outcome == n
    assert wal or FLUSHING
    assert len(seen) == n - 2
    # The later row of a repeated id is the one kept.
    assert any(dict(props).get("i64") == -(2**63) + 7 for _, props in seen)
    assert not any(dict(props).get("i64") == -(2**63) + 2 for _, props in seen)


def test_edges_mixed_types_and_batches(tmp_path, monkeypatch):
    n = 12
    src, dst = ids(n), ids(n, 100)
    dst[5] = dst[4]
    src[5] = src[4]
    columns = {"src": pa.array(src, pa.binary(16)), "dst": pa.array(dst, pa.binary(16)),
               "node_id": pa.array([f"p{i}" for i in range(n)], pa.string()), **mixed_columns(n)}
    outcome, wal, seen = both(tmp_path, monkeypatch, "edges", write(tmp_path / "e.parquet", columns), 4)
    assert outcome == n
    assert len(seen) == n - 1


def test_repeated_column_names_keep_the_last_non_null_cell(tmp_path, monkeypatch):
    arrays = [pa.array(ids(4), pa.binary(16)),
              pa.array([1, 2, None, None], pa.int64()),
              pa.array(["x", None, "y", None], pa.string()),
              pa.array([0.5, 1.5, 2.5, 3.5], pa.float64())]
    path = write(tmp_path / "dup.parquet", arrays, names=["node_id", "v", "v", "w"])
    outcome, _, seen = both(tmp_path, monkeypatch, "nodes", path)
    assert outcome == 4
    values = {dict(p)["w"]: dict(p).get("v") for _, p in seen}
    assert values == {0.5: "x", 1.5: 2, 2.5: "y", 3.5: None}


@pytest.mark.parametrize(
    "column, message, loaded",
    [
        (pa.array(["a", "b", "a", None, "c"], pa.string()).dictionary_encode(),
         "column 'c': unsupported Arrow type Dictionary(Int32, Utf8)", 0),
        (pa.array([[1], None, [2, 3], [], [4]], pa.list_(pa.int32())),
         "column 'c': unsupported Arrow type List(Int32)", 0),
        (pa.array([[[1.0]], None, [[2.0]], [[3.0]], [[4.0]]], pa.list_(pa.list_(pa.float32()))),
         "column 'c': unsupported Arrow type List(List(Float32))", 0),
        # An all-null first batch loads and commits; the second fails.
        (pa.array([None, None, 2**63, 1, 2], pa.uint64()), "column 'c': unsupported Arrow type UInt64", 2),
        (pa.array([1, 2, 3, 4, 5], pa.timestamp("ms", tz="UTC")),
         'column \'c\': unsupported Arrow type Timestamp(Millisecond, Some("UTC"))', 0),
        (pa.array([[1, 2], [3, 4], None, [5, 6], [7, 8]], pa.list_(pa.int32(), 2)),
         "column 'c' FixedSizeList element must be Float32, got Int32", 0),
    ],
)
def test_refused_types_fail_alike(tmp_path, monkeypatch, column, message, loaded):
    path = write(tmp_path / "bad.parquet", {"node_id": pa.array(ids(5), pa.binary(16)), "c": column})
    outcome, wal, seen = both(tmp_path, monkeypatch, "nodes", path, 2)
    assert outcome.startswith(PREFIX + message)
    assert len(seen) == loaded


@pytest.mark.parametrize("kind", ["nodes", "edges"])
@pytest.mark.parametrize("name", ["lsn", "tombstone"])
def test_engine_column_names_fail_alike(tmp_path, monkeypatch, kind, name):
    ends = {"node_id": pa.array(ids(3), pa.binary(16))} if kind == "nodes" else {
        "src": pa.array(ids(3), pa.binary(16)), "dst": pa.array(ids(3, 50), pa.binary(16))}
    path = write(tmp_path / "engine.parquet", {**ends, "v": pa.array([1, 2, 3], pa.int64()),
                                               name: pa.array([None, None, None], pa.int64())})
    outcome, wal, seen = both(tmp_path, monkeypatch, kind, path)
    assert outcome.startswith(PREFIX + f"parquet column '{name}' collides with engine-managed column")
    assert seen == [] and not wal


@pytest.mark.parametrize("kind", ["nodes", "edges"])
@pytest.mark.parametrize("value, message", [
    (float("nan"), "property `f` holds a non-finite number, which a record cannot store"),
    (float("inf"), "property `f` holds a non-finite number, which a record cannot store"),
])
def test_non_finite_floats_fail_alike(tmp_path, monkeypatch, kind, value, message):
    n = 7
    columns = {"f": pa.array([0.5] * 5 + [value, 1.0], pa.float64())}
    if kind == "nodes":
        columns = {"node_id": pa.array(ids(n), pa.binary(16)), **columns}
    else:
        columns = {"src": pa.array(ids(n), pa.binary(16)), "dst": pa.array(ids(n, 50), pa.binary(16)), **columns}
    # The bad row sits in the second batch; the first is committed.
    outcome, wal, seen = both(tmp_path, monkeypatch, kind, write(tmp_path / "nan.parquet", columns), 3)
    assert message in outcome
    assert len(seen) == 3


def test_non_finite_vector_fails_alike(tmp_path, monkeypatch):
    columns = {"node_id": pa.array(ids(3), pa.binary(16)),
               "v": pa.array([[1.0, 2.0], [float("nan"), 0.0], [3.0, 4.0]], pa.list_(pa.float32(), 2))}
    outcome, _, seen = both(tmp_path, monkeypatch, "nodes", write(tmp_path / "vnan.parquet", columns))
    assert "property `v` holds a non-finite vector element" in outcome
    assert seen == []


def test_failure_in_a_later_batch_withdraws_the_staged_batches(tmp_path, monkeypatch):
    node_ids = ids(9)
    path = write(tmp_path / "late.parquet", {
        "node_id": pa.array(node_ids[:7] + [None] + node_ids[8:], pa.binary(16)),
        "v": pa.array(range(9), pa.int64()),
    })
    outcome, _, seen = both(tmp_path, monkeypatch, "nodes", path, 3)
    assert outcome == PREFIX + "row 7: 'node_id' is null; null ids are not allowed" + (
        "; the load committed 6 rows before failing and dropped the rows it had staged since")
    assert len(seen) == 6


def test_reloaded_node_gives_up_its_unique_key(tmp_path):
    root = tmp_path / "store"
    root.mkdir()
    client = velkdb.Client(f"file://{root}?ns=t")
    client.cypher("CREATE CONSTRAINT FOR (n:N) REQUIRE n.k IS UNIQUE")
    first = uuid.UUID(int=1)
    client.cypher("CREATE (:N {_id: $id, k: 'old'})", {"id": str(first)})
    client.commit()
    # A question about the key fills the constraint's table.
    client.cypher("MERGE (n:N {k: 'zz'})")
    client.commit()
    path = write(tmp_path / "u.parquet", {"node_id": pa.array(ids(3), pa.binary(16)),
                                          "k": pa.array(["new", "b", "c"], pa.string())})
    assert client.load_parquet_nodes("N", path) == 3
    client.commit()
    # The reloaded node holds "new" now; "old" is free again.
    client.cypher("CREATE (:N {k: 'old'})")
    with pytest.raises(RuntimeError, match="already exists"):
        client.cypher("CREATE (:N {k: 'b'})")


def test_edge_batches_merged_when_the_load_ends_read_as_merged_at_each_commit(tmp_path, monkeypatch):
    """Batches large enough to wait for the memtable: keys repeated within
    and across batches, hub sources, endpoints that are no node, two types in
    one namespace, and a load that fails after committing some batches (what
    it committed is read, with the other type's edges and a row staged by
    the caller before it)."""
    rnd = random.Random(5)
    n = 26_000

    def edge_file(name, fail_at=None):
        src = [uuid.UUID(int=min(int(rnd.paretovariate(1.2)), 300)).bytes for _ in range(n)]
        dst = [uuid.UUID(int=rnd.randrange(3000) + 1).bytes for _ in range(n)]
        if fail_at is not None:
            src[fail_at] = None
        return write(tmp_path / f"{name}.parquet", {
            "src": pa.array(src, pa.binary(16)), "dst": pa.array(dst, pa.binary(16)),
            "w": pa.array([None if i % 7 == 0 else i for i in range(n)], pa.int64()),
            "s": pa.array([f"\u00e9{i % 13}" for i in range(n)], pa.string()),
        })

    good, bad = edge_file("good"), edge_file("bad", fail_at=23_456)
    hubs = [str(uuid.UUID(int=i)) for i in (1, 2, 3, 300)] + [str(uuid.UUID(int=i + 1)) for i in (0, 17, 2999)]
    seen = {}
    for road in ("direct", "merge_each"):
        set_road(monkeypatch, road)
        root = tmp_path / f"store-{road}"
        root.mkdir()
        client = velkdb.Client(f"file://{root}?ns=t")
        assert client.load_parquet_nodes("N", write(tmp_path / f"n-{road}.parquet", {
            "node_id": pa.array(ids(100), pa.binary(16))}), commit_every=40) == 100
        assert client.load_parquet_edges("E", good, commit_every=5000) == n
        client.upsert_edge("F", str(uuid.UUID(int=1)), str(uuid.UUID(int=2)), {"before": True})
        with pytest.raises(RuntimeError, match="the load committed 20000 rows before failing"):
            client.load_parquet_edges("F", bad, commit_every=5000)
        # Read before any further commit: what the failed load committed.
        reads = [sorted(repr(e) for e in client.scan_edge_type(t)) for t in ("E", "F")]
        reads += [sorted(repr(e) for e in client.out_edges(t, h)) for t in ("E", "F") for h in hubs]
        reads += [sorted(repr(e) for e in client.in_edges(t, h)) for t in ("E", "F") for h in hubs]
        client.commit()
        seen[road] = (reads, wal_bytes(root), len(client.scan_edge_type("F")))
    assert seen["direct"][0] == seen["merge_each"][0]
    assert seen["direct"][1] == seen["merge_each"][1]
    assert seen["direct"][2] == seen["merge_each"][2]
    e_edges, f_edges = seen["direct"][0][:2]
    assert 5000 < len(e_edges) < n
    assert 5000 < len(f_edges) <= 20_000
    assert seen["direct"][1] or FLUSHING
