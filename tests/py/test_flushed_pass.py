"""The flushed pass itself: what conftest's client flushes, and what it must
leave staged."""

import asyncio
import os
import uuid

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import velkdb
from conftest import stored_files

pytestmark = pytest.mark.skipif(os.environ.get("VELKDB_TEST_FLUSH") != "1", reason="the flushed pass only")


def tables(root):
    return sum(p.endswith("-nodes.parquet") for p in stored_files(root))


def node_file(path, n):
    ids = [uuid.UUID(int=i + 1).bytes for i in range(n)]
    pq.write_table(pa.table({"node_id": pa.array(ids, pa.binary(16)), "v": pa.array(range(n))}), path)
    return str(path)


def test_acypher_writes_and_complete_loads_reach_tables(file_uri, store_dir, tmp_path):
    c = velkdb.Client(file_uri)

    async def write():
        return await c.acypher("CREATE (:X {a: 1})")

    asyncio.run(write())
    assert tables(store_dir) == 1

    vault = tmp_path / "vault"
    vault.mkdir()
    (vault / "a.md").write_text("see [[b]]")
    (vault / "b.md").write_text("b")
    c.load_vault(str(vault))
    assert tables(store_dir) == 2

    # Ten rows committed five at a time: nothing is left staged.
    c.load_parquet_nodes("N", node_file(tmp_path / "ten.parquet", 10), commit_every=5)
    assert tables(store_dir) == 3


def test_an_uncommitted_load_tail_stays_staged(file_uri, store_dir, tmp_path):
    c = velkdb.Client(file_uri)
    # Four at a time leaves two rows staged: a flush would commit them.
    assert c.load_parquet_nodes("N", node_file(tmp_path / "ten.parquet", 10), commit_every=4) == 10
    assert len(c.scan_label("N")) == 8
    assert tables(store_dir) == 0
    assert c.commit() is not None
    assert len(c.scan_label("N")) == 10
    # A load that commits nothing leaves what was staged before it staged.
    c.upsert_node("M", str(uuid.uuid4()), {"k": 1})
    assert c.load_parquet_nodes("N", node_file(tmp_path / "none.parquet", 0), commit_every=3) == 0
    assert c.scan_label("M") == []
