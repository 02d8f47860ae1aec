"""compact() and acompact(): one leveled compaction pass and its report."""

import asyncio
import json
import random
import time
import uuid

import pytest

import velkdb

KEYS = [
    "applied", "manifest_version_before", "manifest_version_after", "l0_before", "l0_after",
    "source_ssts_removed", "new_ssts_written", "bloom_sidecars_written",
]


# The flushed pass compacts after every flush, ahead of the passes these
# tests arrange and check.
OWN_PASSES = pytest.mark.skip_flushed_pass("checks the reports of compactions it arranges itself")
PAUSED_FLUSHES = pytest.mark.skip_flushed_pass(
    "pauses compaction before its own flushes; the compact after each of them would wait at the pause forever")


def new_id():
    return str(uuid.uuid4())


@pytest.fixture
def store(tmp_path):
    return tmp_path, f"file://{tmp_path}?ns=t"


def flush_nodes(c, label, n, start=0):
    """Commits n nodes of `label` and flushes them into one level-0 table."""
    ids = [str(uuid.UUID(int=start + k + 1)) for k in range(n)]
    c.merge_nodes(label, [{"id": i, "k": start + k, "name": f"{label}{start + k}"} for k, i in enumerate(ids)])
    c.flush()
    return ids


def rng_label(n):
    return "AB"[n % 2]


def level0_files(root):
    level0 = root / "t" / "sst" / "level0"
    return sorted(level0.iterdir()) if level0.exists() else []


def test_nothing_to_compact_reads_no_object(store):
    root, uri = store
    c = velkdb.Client(uri)
    r = c.compact()
    assert list(r) == KEYS
    v = r["manifest_version_before"]
    assert r == dict.fromkeys(KEYS, 0) | {"applied": False, "manifest_version_before": v, "manifest_version_after": v}

    # One table per group gives the picker nothing to merge: the pass decides
    # so from the manifest alone, with the table's objects gone.
    flush_nodes(c, "A", 5)
    files = level0_files(root)
    assert files
    for f in files:
        f.unlink()
    r = c.compact()
    assert r["applied"] is False
    assert r["manifest_version_after"] == r["manifest_version_before"] > v
    assert (r["l0_before"], r["l0_after"]) == (1, 1)


@OWN_PASSES
def test_report_of_a_merge(store):
    _, uri = store
    c = velkdb.Client(uri)
    # Four level-0 Nodes tables, and one table in each edge group.
    c.upsert_edge("E", str(uuid.UUID(int=1)), str(uuid.UUID(int=2)), {"w": 1})
    ids = []
    for n in range(4):
        ids += flush_nodes(c, rng_label(n), 5, start=10 * n)
    before = [c.lookup_node("", i) for i in ids], c.out_edges("E", str(uuid.UUID(int=1)))

    r = c.compact()
    assert list(r) == KEYS
    assert type(r["applied"]) is bool
    assert all(type(r[k]) is int for k in KEYS[1:])
    assert r["applied"] is True
    assert r["l0_before"] == 4
    assert r["l0_after"] == 1  # each edge group keeps its one table
    assert r["source_ssts_removed"] == 4
    assert r["new_ssts_written"] == 1
    assert r["manifest_version_after"] == r["manifest_version_before"] + 1
    assert ([c.lookup_node("", i) for i in ids], c.out_edges("E", str(uuid.UUID(int=1)))) == before

    again = c.compact()
    assert again["applied"] is False and again["source_ssts_removed"] == 0
    assert again["manifest_version_before"] == again["manifest_version_after"] == r["manifest_version_after"]
    assert again["l0_before"] == again["l0_after"] == r["l0_after"]


@OWN_PASSES
def test_a_table_without_a_declared_index_is_rewritten_alone(store):
    _, uri = store
    c = velkdb.Client(uri)
    flush_nodes(c, "P", 20)
    assert c.compact()["applied"] is False
    # One table, but its sidecars predate the index: the pass rewrites it.
    c.cypher("CREATE INDEX FOR (p:P) ON (p.name)")
    r = c.compact()
    assert (r["applied"], r["source_ssts_removed"], r["new_ssts_written"], r["l0_after"]) == (True, 1, 1, 0)
    assert c.compact()["applied"] is False
    assert c.cypher("MATCH (p:P {name: 'P3'}) RETURN p.k AS k").rows() == [{"k": 3}]


def test_refused_calls_raise_at_once_and_hold_no_place(client):
    with pytest.raises(TypeError):
        client.compact(1)
    with pytest.raises(TypeError):
        client.acompact(1)
    # Outside a running loop the pass waits to be awaited, holding no place:
    # a place left in the compaction queue would block this pass forever.
    pending = client.acompact()
    assert client.compact()["applied"] is False
    assert asyncio.run(pending)["applied"] is False


@OWN_PASSES
def test_two_acompact_calls_run_one_after_the_other(store):
    _, uri = store
    c = velkdb.Client(uri)
    for n in range(3):
        flush_nodes(c, "A", 4, start=10 * n)

    async def both():
        return await asyncio.gather(c.acompact(), c.acompact())

    first, second = asyncio.run(both())
    assert list(first) == list(second) == KEYS
    assert first["applied"] is True and second["applied"] is False
    # The second pass's basis is the first pass's result.
    assert second["manifest_version_before"] == first["manifest_version_after"]
    assert len(c.scan_label("A")) == 12


@OWN_PASSES
def test_acompact_outlives_its_client(store):
    _, uri = store
    clients = [velkdb.Client(uri)]
    ids = []
    for n in range(3):
        ids += flush_nodes(clients[0], "A", 4, start=10 * n)

    async def run():
        pass_ = clients[0].acompact()
        clients.clear()  # the pass holds the session and the lock itself
        return await pass_

    assert asyncio.run(run())["applied"] is True
    reopened = velkdb.Client(uri)
    assert sorted(n["id"] for n in reopened.scan_label("A")) == sorted(ids)
    assert reopened.compact()["l0_before"] == 0


def pause(tmp_path, monkeypatch, variable):
    """A pass stops at the point `variable` names until release() runs;
    returns (reached, release)."""
    gate = tmp_path / "pause"
    gate.touch()
    monkeypatch.setenv(variable, str(gate))
    waiting = tmp_path / "pause.waiting"

    async def reached():
        deadline = time.monotonic() + 30
        while not waiting.exists():
            assert time.monotonic() < deadline, "the pass never reached the pause"
            await asyncio.sleep(0.01)

    def release():
        monkeypatch.delenv(variable)
        gate.unlink()

    return reached, release


@pytest.fixture
def paused(tmp_path, monkeypatch):
    """Pauses a pass whose prepare is done, before its install."""
    return pause(tmp_path, monkeypatch, "VELKDB_TEST_COMPACTION_PAUSE")


@PAUSED_FLUSHES
def test_schema_change_during_prepare_abandons_the_pass(store, paused):
    _, uri = store
    reached, release = paused
    c = velkdb.Client(uri)
    ids = []
    for n in range(3):
        ids += flush_nodes(c, "A", 4, start=10 * n)

    async def run():
        pass_ = asyncio.ensure_future(c.acompact())
        await reached()
        # Index commands take the writer mutex, free during the prepare.
        await c.acypher("CREATE INDEX FOR (n:A) ON (n.name)")
        release()
        with pytest.raises(RuntimeError) as e:
            await pass_
        return str(e.value)

    text = asyncio.run(run())
    assert text.startswith("velkdb storage error: precondition failed: abandoning prepared compaction (basis v")
    assert "schema changed in manifest v" in text
    assert "the prepared bodies are left for the orphan sweep" in text
    assert sorted(n["id"] for n in c.scan_label("A")) == sorted(ids)
    later = c.compact()
    assert later["applied"] is True
    assert c.cypher("MATCH (n:A {name: 'A12'}) RETURN n.k AS k").rows() == [{"k": 12}]


@PAUSED_FLUSHES
def test_cancel_before_the_install_installs_nothing(store, paused):
    _, uri = store
    reached, release = paused
    c = velkdb.Client(uri)
    for n in range(3):
        flush_nodes(c, "A", 4, start=10 * n)

    async def run():
        pass_ = asyncio.ensure_future(c.acompact())
        await reached()
        pass_.cancel()
        # The cancel reaches the pass from the future's done-callback, which
        # the loop runs at its next turn: let it run before the pass may go on.
        await asyncio.sleep(0)
        release()
        with pytest.raises(asyncio.CancelledError):
            await pass_

    asyncio.run(run())
    # The cancelled pass installed nothing: the next one starts from the
    # flushed tables and merges them.
    r = c.compact()
    assert r["applied"] is True
    assert r["l0_before"] == 3
    assert len(c.scan_label("A")) == 12


@OWN_PASSES
def test_cancel_during_the_install_still_publishes(store, tmp_path, monkeypatch):
    _, uri = store
    c = velkdb.Client(uri)
    for n in range(3):
        flush_nodes(c, "A", 4, start=10 * n)
    reached, release = pause(tmp_path, monkeypatch, "VELKDB_TEST_COMPACTION_INSTALL_PAUSE")

    async def run():
        pass_ = asyncio.ensure_future(c.acompact())
        await reached()
        pass_.cancel()
        # The future reports the cancel at once, while the install still
        # holds the writer mutex.
        with pytest.raises(asyncio.CancelledError):
            await pass_
        release()

    asyncio.run(run())
    r = c.compact()  # waits for the install to finish
    # The cancelled pass's merge is installed: nothing is left to merge.
    assert (r["applied"], r["l0_before"], r["l0_after"]) == (False, 0, 0)
    assert len(c.scan_label("A")) == 12


@OWN_PASSES
def test_reads_answer_the_same_after_compaction(store):
    _, uri = store
    c = velkdb.Client(uri)
    c.cypher("CREATE INDEX FOR (p:Person) ON (p.name)")
    people = [new_id() for _ in range(40)]
    for k, p in enumerate(people):
        c.upsert_node("Person", p, {"name": f"p{k}", "age": k, "tags": [0.5] * (k % 3), "raw": bytes([k])})
    for k in range(40):
        c.upsert_edge("KNOWS", people[k], people[(k + 1) % 40], {"w": k * 0.5})
        c.upsert_edge("KNOWS", people[k], people[(k * 7) % 40], {})
    c.flush()
    # Overwrites, deletes and new data across three more tables per group.
    for k in range(0, 40, 4):
        c.upsert_node("Person", people[k], {"name": f"q{k}", "age": -k})
    for k in range(1, 40, 9):
        c.tombstone_node("Person", people[k])
        c.tombstone_edge("KNOWS", people[k], people[(k + 1) % 40])
    c.flush()
    c.upsert_node_with_labels(["Person", "Admin"], people[2], {"name": "boss"})
    c.upsert_edge("KNOWS", people[2], people[3], {"w": 99.0})
    c.flush()
    c.upsert_node("Person", people[5], {"name": "memtable only"})
    c.commit()

    def reads(client):
        return (
            [client.lookup_node("Person", p) for p in people],
            client.lookup_node("Admin", people[2]),
            client.scan_label("Person"),
            client.scan_edge_type("KNOWS"),
            [client.out_edges("KNOWS", p) for p in people[:10]],
            [client.in_edges("KNOWS", p) for p in people[:10]],
            client.cypher("MATCH (p:Person {name: 'q8'}) RETURN p.age AS age").rows(),
            client.cypher("MATCH (p:Person) WHERE p.name = 'p13' RETURN p.age AS age").rows(),
            client.cypher(
                "MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person) RETURN count(*) AS n"
            ).rows(),
            client.cypher("MATCH (p:Person) RETURN p.name AS name, p.tags AS tags ORDER BY name").rows(),
        )

    expected = reads(c)
    r = c.compact()
    assert r["applied"] is True and r["l0_after"] == 0
    assert reads(c) == expected
    del c
    assert reads(velkdb.Client(uri)) == expected


def text_state(root):
    """The text index state of the namespace's newest manifest."""
    bodies = sorted((root / "t" / "manifest").glob("v*.json"))
    states = json.loads(bodies[-1].read_text())["search_lsm"]
    assert len(states) == 1
    return states[0]


def rows(c):
    q = "MATCH (d:Doc) RETURN id(d) AS id, d.title AS title, d.body AS body"
    return {r["id"]: (r["title"], r["body"]) for r in c.cypher(q).rows()}


def test_full_text_index_through_flushes_and_passes(store, monkeypatch):
    root, uri = store
    c = velkdb.Client(uri)
    c.cypher("CREATE FULLTEXT INDEX docs ON :Doc(title, body)")
    rng = random.Random(5)
    words = ["apple", "river", "stone", "cloud", "maple", "ember", "frost", "harbor"]
    ids = [str(uuid.UUID(int=k + 1)) for k in range(2000)]

    def docs(chosen):
        return [{"id": i, "title": rng.choice(words), "body": " ".join(rng.choices(words, k=5))} for i in chosen]

    c.merge_nodes("Doc", docs(ids))
    c.flush()
    st = text_state(root)
    assert (st["status"], len(st["segments"]), st["next_event_seq"]) == ("active", 1, 1)
    assert st["compat_barrier_sst_id"]
    # One table and one delta: nothing is due.
    assert c.compact()["applied"] is False

    c.merge_nodes("Doc", docs(ids[::5]))
    c.flush()
    assert len(text_state(root)["segments"]) == 2
    live = rows(c)
    assert len(live) == 2000

    # The newest two deltas merge, beside the Nodes tables' own merge.
    monkeypatch.setenv("VELKDB_SEARCH_LSM_COMPACT_SEGMENTS", "2")
    r = c.compact()
    assert r["applied"] is True
    st = text_state(root)
    assert [s["role"] for s in st["segments"]] == ["delta"]

    # With a single table left, only the forced base rebuild makes the pass
    # due.
    monkeypatch.setenv("VELKDB_SEARCH_LSM_FORCE_BASE_COMPACTION", "1")
    r = c.compact()
    assert r["applied"] is True
    assert [s["role"] for s in text_state(root)["segments"]] == ["base"]

    c = velkdb.Client(uri)
    assert rows(c) == live
    assert text_state(root)["status"] == "active"


def node_tables_with_dictionary(root):
    """For each node table of the newest manifest, whether its node_id has a dictionary."""
    import pyarrow.parquet as pq

    manifest = json.loads(sorted((root / "t" / "manifest").glob("v*.json"))[-1].read_text())
    out = []
    for sst in manifest["ssts"]:
        if sst["kind"] != "Nodes":
            continue
        meta = pq.ParquetFile(str(root / "t" / sst["path"])).metadata
        names = [meta.schema.column(i).path for i in range(meta.num_columns)]
        out.append(meta.row_group(0).column(names.index("node_id")).has_dictionary_page)
    return out


@OWN_PASSES
def test_tables_with_dictionaries_on_every_column_read_and_compact_with_newer_ones(store, monkeypatch):
    root, uri = store
    c = velkdb.Client(uri)
    ids = [str(uuid.UUID(int=k + 1)) for k in range(600)]

    def write(keys, round_):
        c.merge_nodes("Item", [{"id": ids[k], "serial": k * 10 + round_, "score": k / 7 + round_,
                                "name": f"item {k}.{round_}", "group": f"g{k % 4}"} for k in keys])

    def reads(client):
        return (
            [client.lookup_node("Item", i) for i in ids],
            sorted(client.scan_label("Item"), key=lambda n: n["id"]),
            client.cypher("MATCH (n:Item) RETURN n.group AS g, count(*) AS n, sum(n.serial) AS s, "
                          "max(n.score) AS top, min(n.name) AS first ORDER BY g").rows(),
            client.cypher("MATCH (n:Item {serial: 3071}) RETURN n.name AS name").rows(),
        )

    # An older table: every column starts with a dictionary.
    write(range(0, 400), 0)
    c.commit()
    expected = reads(c)
    monkeypatch.setenv("VELKDB_NODE_TABLE_DICTIONARY_ALWAYS", "1")
    c.flush()
    monkeypatch.delenv("VELKDB_NODE_TABLE_DICTIONARY_ALWAYS")
    assert node_tables_with_dictionary(root) == [True]
    assert reads(c) == expected
    # A newer one over it, overwriting a part, and a memtable over both.
    write(range(300, 500), 1)
    c.tombstone_node("Item", ids[5])
    c.commit()
    expected = reads(c)
    c.flush()
    assert sorted(node_tables_with_dictionary(root)) == [False, True]
    assert reads(c) == expected
    write(range(450, 600), 2)
    c.commit()
    expected = reads(c)
    assert expected[3] == [{"name": "item 307.1"}]
    r = c.compact()
    assert r["applied"] is True
    assert node_tables_with_dictionary(root) == [False]
    assert reads(c) == expected
    c.flush()
    assert reads(c) == expected
    del c
    assert reads(velkdb.Client(uri)) == expected
