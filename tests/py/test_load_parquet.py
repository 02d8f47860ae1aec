import datetime
import os
import pathlib
import subprocess
import sys
import textwrap
import uuid

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import velkdb

PREFIX = "velkdb storage error: invariant violation: "


def after(committed):
    return f"; the load committed {committed} rows before failing and dropped the rows it had staged since"


def ids(n, start=0):
    return [uuid.UUID(int=start + i + 1).bytes for i in range(n)]


def node_file(path, n, **columns):
    table = pa.table({"node_id": pa.array(ids(n), pa.binary(16)), **columns})
    pq.write_table(table, path)
    return str(path)


def committed(client, label="N"):
    return len(client.scan_label(label))


@pytest.mark.parametrize(
    "rows, commit_every, visible",
    [(2500, 1000, 2000), (20000, 10000, 16384), (10, 4, 8), (10, 0, 0), (0, 3, 0)],
)
def test_commit_cadence(client, tmp_path, rows, commit_every, visible):
    path = node_file(tmp_path / "n.parquet", rows, v=pa.array(range(rows), pa.int64()))
    assert client.load_parquet_nodes("N", path, commit_every=commit_every) == rows
    assert committed(client) == visible
    client.commit()
    assert committed(client) == rows


def test_zero_row_file_with_any_columns(client, tmp_path):
    path = tmp_path / "z.parquet"
    pq.write_table(pa.table({"x": pa.array([], pa.uint64()), "lsn": pa.array([], pa.int64())}), path)
    assert client.load_parquet_nodes("N", str(path)) == 0
    assert client.commit() is None


def test_conversions_and_reopen(file_uri, tmp_path):
    n = 3
    ts = pa.array([1_600_000_000_000_000, None, 0], pa.timestamp("us", tz="UTC"))
    columns = {
        "b": pa.array([True, False, None]),
        "i8": pa.array([-1, 2, 3], pa.int8()),
        "i16": pa.array([-300, 0, 1], pa.int16()),
        "i32": pa.array([-70000, 0, 1], pa.int32()),
        "i64": pa.array([-(2**62), 0, 1], pa.int64()),
        "u8": pa.array([255, 0, 1], pa.uint8()),
        "u16": pa.array([65535, 0, 1], pa.uint16()),
        "u32": pa.array([2**32 - 1, 0, 1], pa.uint32()),
        "f32": pa.array([0.1, 0.5, None], pa.float32()),
        "f64": pa.array([0.1, -2.5, 3.0], pa.float64()),
        "ts": ts,
        "d": pa.array([datetime.date(1970, 1, 11), None, datetime.date(1969, 12, 31)], pa.date32()),
        "bin": pa.array([b"\x00\x01", None, b""], pa.binary()),
        "lbin": pa.array([b"x", None, None], pa.large_binary()),
        "s": pa.array(["a", None, "\u00e9"], pa.string()),
        "ls": pa.array(["big", None, None], pa.large_string()),
        "vec": pa.array([[1.0, 2.0, 3.0, 4.5], None, [0, 0, 0, 0]], pa.list_(pa.float32(), 4)),
        "never": pa.array([None, None, None], pa.uint64()),
    }
    path = node_file(tmp_path / "all.parquet", n, **columns)
    c = velkdb.Client(file_uri)
    assert c.load_parquet_nodes("T", path) == 3
    c.commit()
    want = [
        {"b": True, "i8": -1, "i16": -300, "i32": -70000, "i64": -(2**62), "u8": 255, "u16": 65535,
         "u32": 2**32 - 1, "f32": 0.10000000149011612, "f64": 0.1, "ts": 1_600_000_000_000_000, "d": 10,
         "bin": b"\x00\x01", "lbin": b"x", "s": "a", "ls": "big", "vec": [1.0, 2.0, 3.0, 4.5]},
        {"b": False, "i8": 2, "i16": 0, "i32": 0, "i64": 0, "u8": 0, "u16": 0, "u32": 0, "f32": 0.5,
         "f64": -2.5},
        {"i8": 3, "i16": 1, "i32": 1, "i64": 1, "u8": 1, "u16": 1, "u32": 1, "f64": 3.0, "ts": 0, "d": -1,
         "bin": b"", "s": "\u00e9", "vec": [0.0, 0.0, 0.0, 0.0]},
    ]
    expect_ids = [str(uuid.UUID(bytes=b)) for b in ids(3)]

    def check(client):
        nodes = {r["id"]: r["properties"] for r in client.scan_label("T")}
        assert [nodes[i] for i in expect_ids] == want

    check(c)
    del c
    check(velkdb.Client(file_uri))


def test_edges_load_without_endpoints(client, tmp_path):
    path = tmp_path / "e.parquet"
    src, dst = ids(2), ids(2, 100)
    pq.write_table(pa.table({"src": pa.array(src, pa.binary(16)), "dst": pa.array(dst, pa.binary(16)),
                             "node_id": pa.array([1, 2]), "w": pa.array([0.5, None])}), path)
    assert client.load_parquet_edges("R", str(path), 1) == 2
    edges = sorted((e["src"], e["dst"], e["properties"]) for e in client.scan_edge_type("R"))
    assert edges == sorted([(str(uuid.UUID(bytes=s)), str(uuid.UUID(bytes=d)), p)
                            for s, d, p in zip(src, dst, [{"node_id": 1, "w": 0.5}, {"node_id": 2}])])


def write(path, table):
    pq.write_table(table, path)
    return str(path)


BAD_NODE_FILES = [
    ("no_id", lambda: pa.table({"x": [1]}), "parquet schema is missing required 'node_id' column"),
    ("binary_id", lambda: pa.table({"node_id": pa.array([b"x"], pa.binary())}),
     "'node_id' column must be FixedSizeBinary(16), got Binary"),
    ("width8", lambda: pa.table({"node_id": pa.array([b"12345678"], pa.binary(8))}),
     "'node_id' FixedSizeBinary width must be 16, got 8"),
    ("lsn", lambda: pa.table({"node_id": pa.array(ids(1), pa.binary(16)), "lsn": [1]}),
     "parquet column 'lsn' collides with engine-managed column"),
    ("u64", lambda: pa.table({"node_id": pa.array(ids(2), pa.binary(16)), "u": pa.array([None, 1], pa.uint64())}),
     "column 'u': unsupported Arrow type UInt64"),
    ("ms", lambda: pa.table({"node_id": pa.array(ids(1), pa.binary(16)), "t": pa.array([1], pa.timestamp("ms"))}),
     "column 't': unsupported Arrow type Timestamp(Millisecond, None)"),
    ("int_list", lambda: pa.table({"node_id": pa.array(ids(1), pa.binary(16)),
                                   "v": pa.array([[1, 2]], pa.list_(pa.int32(), 2))}),
     "column 'v' FixedSizeList element must be Float32, got Int32"),
]


@pytest.mark.parametrize("name, table, message", BAD_NODE_FILES, ids=[c[0] for c in BAD_NODE_FILES])
def test_bad_node_files(client, tmp_path, name, table, message):
    path = write(tmp_path / f"{name}.parquet", table())
    with pytest.raises(RuntimeError) as e:
        client.load_parquet_nodes("N", path, commit_every=0)
    assert str(e.value) == PREFIX + message + after(0)
    assert client.commit() is None  # nothing of the file pending


def test_bad_files_other(client, tmp_path):
    missing = str(tmp_path / "missing.parquet")
    with pytest.raises(RuntimeError) as e:
        client.load_parquet_nodes("N", missing)
    assert str(e.value) == PREFIX + f"open parquet file {missing}: No such file or directory"

    junk = tmp_path / "junk.parquet"
    junk.write_bytes(b"not parquet at all")
    with pytest.raises(RuntimeError, match="^" + PREFIX + "open parquet reader: "):
        client.load_parquet_nodes("N", str(junk))

    edges = write(tmp_path / "noends.parquet", pa.table({"x": [1]}))
    with pytest.raises(RuntimeError) as e:
        client.load_parquet_edges("R", edges)
    assert str(e.value) == PREFIX + "parquet schema is missing required 'src' column" + after(0)
    assert client.commit() is None


def test_null_id_counts_file_rows(client, tmp_path):
    values = ids(1500)
    values[1003] = None
    path = write(tmp_path / "nulls.parquet", pa.table({"node_id": pa.array(values, pa.binary(16))}))
    with pytest.raises(RuntimeError) as e:
        client.load_parquet_nodes("N", path, commit_every=1000)
    assert str(e.value) == PREFIX + "row 1003: 'node_id' is null; null ids are not allowed" + after(1000)
    assert committed(client) == 1000
    assert client.commit() is None

    ends = write(tmp_path / "nulle.parquet", pa.table({"src": pa.array([None], pa.binary(16)),
                                                       "dst": pa.array(ids(1), pa.binary(16))}))
    with pytest.raises(RuntimeError) as e:
        client.load_parquet_edges("R", ends)
    assert str(e.value) == PREFIX + "row 0: edge 'src'/'dst' endpoints must be non-null" + after(0)


def test_arguments(client, tmp_path):
    path = node_file(tmp_path / "n.parquet", 1)
    with pytest.raises(TypeError, match=r"^argument 'path': 'list' object cannot be converted to 'PyString or os.PathLike'$"):
        client.load_parquet_nodes("N", [path])
    with pytest.raises(TypeError):
        client.load_parquet_nodes("N", path, commit_every=1.0)
    with pytest.raises(OverflowError):
        client.load_parquet_nodes("N", str(tmp_path / "never-opened.parquet"), commit_every=-1)
    with pytest.raises(TypeError):
        client.load_parquet_edges(1, path)
    assert client.load_parquet_nodes(label="N", path=path, commit_every=0) == 1
    assert velkdb.Client.load_parquet_nodes.__text_signature__ == "($self, label, path, commit_every=0)"
    assert velkdb.Client.load_parquet_edges.__text_signature__ == "($self, edge_type, path, commit_every=0)"


def test_path_like_paths(client, tmp_path):
    nodes = node_file(tmp_path / "n.parquet", 2)
    edges = tmp_path / "e.parquet"
    pq.write_table(pa.table({"src": pa.array(ids(2), pa.binary(16)), "dst": pa.array(ids(2, 5), pa.binary(16))}), edges)
    assert client.load_parquet_nodes("N", pathlib.Path(nodes)) == 2
    assert client.load_parquet_edges("R", edges) == 2
    assert client.load_parquet_edges("S", os.fsencode(edges)) == 2
    client.commit()
    assert committed(client) == 2 and len(client.scan_edge_type("R")) == 2 and len(client.scan_edge_type("S")) == 2


@pytest.mark.parametrize("kind", ["fifo", "device", "nul"])
def test_refuses_what_is_no_regular_file(file_uri, tmp_path, kind):
    good = node_file(tmp_path / "n.parquet", 2)
    if kind == "fifo":
        path = shown = str(tmp_path / "f.parquet")
        os.mkfifo(path)
        cause = "a FIFO, not a regular file"
    elif kind == "device":
        path = shown = str(tmp_path / "z.parquet")
        os.symlink("/dev/zero", path)
        cause = "a character device, not a regular file"
    else:
        # The system calls would have read the file before the NUL.
        path, shown = good + "\0.other", good + "\\0.other"
        cause = "path contains a NUL byte"
    # In a child process: opening a FIFO never returned.
    r = subprocess.run([sys.executable, "-c", textwrap.dedent(f"""
        import velkdb
        c = velkdb.Client({file_uri!r})
        for load in (c.load_parquet_nodes, c.load_parquet_edges):
            try:
                print(load("N", {path!r}))
            except RuntimeError as e:
                print(e)
    """)], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [PREFIX + f"open parquet file {shown}: {cause}"] * 2


def make_pending_commit(client, how):
    if how == "commit":
        client.commit()
    elif how == "flush":
        client.flush()
    else:
        client.cypher("CREATE (:Other)")


# A NaN cannot be stored: staging fails at that row, after the rows before
# it in the same span were staged.
@pytest.mark.parametrize("how", ["commit", "flush", "statement"])
@pytest.mark.parametrize("rows, bad_row, commit_every, durable", [(5, 2, 0, 0), (10, 6, 4, 4), (10, 9, 3, 9)])
def test_failed_load_withdraws_its_uncommitted_rows(client, tmp_path, how, rows, bad_row, commit_every, durable):
    mine = str(uuid.UUID(int=10**6))
    client.upsert_node("Mine", mine, {"k": 1})  # staged by the caller before the load
    values = [float(i) for i in range(rows)]
    values[bad_row] = float("nan")
    path = node_file(tmp_path / "nan.parquet", rows, v=pa.array(values, pa.float64()))
    with pytest.raises(RuntimeError) as e:
        client.load_parquet_nodes("N", path, commit_every=commit_every)
    assert "non-finite" in str(e.value) and str(e.value).endswith(after(durable))
    make_pending_commit(client, how)
    assert committed(client) == durable
    # The caller's own row is kept: committed with the load's first commit,
    # or by the commit that followed the failure.
    assert [n["properties"] for n in client.scan_label("Mine")] == [{"k": 1}]
    assert sorted(n["properties"]["v"] for n in client.scan_label("N")) == values[:durable]


def test_failed_edge_load_withdraws_its_uncommitted_rows(client, tmp_path):
    path = tmp_path / "e.parquet"
    pq.write_table(pa.table({"src": pa.array(ids(4), pa.binary(16)), "dst": pa.array(ids(4, 100), pa.binary(16)),
                             "w": pa.array([0.5, 1.5, float("inf"), 2.5])}), path)
    with pytest.raises(RuntimeError) as e:
        client.load_parquet_edges("R", str(path), commit_every=2)
    assert str(e.value).endswith(after(2))
    client.commit()
    assert sorted(e["properties"]["w"] for e in client.scan_edge_type("R")) == [0.5, 1.5]
