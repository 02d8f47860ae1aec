import json

import pytest

import velkdb
from conftest import new_id, stored_files

A = "00112233-4455-6677-8899-aabbccddeeff"
B = "ffeeddcc-bbaa-9988-7766-554433221100"


def test_every_staging_method_returns_none_and_commit_returns_last_lsn(client):
    calls = [
        lambda: client.upsert_node("Person", A, {"name": "a"}),
        lambda: client.upsert_node_with_labels(["B", "A", "B"], B, {}),
        lambda: client.upsert_node_with_labels([], new_id(), {}),
        lambda: client.tombstone_node("Any", new_id()),
        lambda: client.upsert_edge("KNOWS", A, B, {"since": 2020}),
        lambda: client.upsert_edge("SELF", A, A, {}),
        lambda: client.tombstone_edge("KNOWS", B, A),
    ]
    for call in calls:
        assert call() is None
    assert client.commit() == len(calls)
    assert client.commit() is None


def test_two_upserts_commit_returns_second_lsn(client):
    client.upsert_node("P", A, {"v": 1})
    client.upsert_node("P", A, {"v": 2})
    assert client.commit() == 2
    assert client.commit() is None
    client.upsert_node("P", B, {})
    assert client.commit() == 3


def test_empty_commit_writes_no_object(store_dir, file_uri):
    c = velkdb.Client(file_uri)
    before = stored_files(store_dir)
    assert c.commit() is None
    assert stored_files(store_dir) == before
    c.upsert_node("P", A, {})
    assert c.commit() == 1
    after = stored_files(store_dir)
    assert any(p.startswith("test/wal/") for p in after)
    assert c.commit() is None
    assert stored_files(store_dir) == after


def test_reopen_keeps_committed_and_loses_staged(file_uri):
    c = velkdb.Client(file_uri)
    c.upsert_node("P", A, {"v": 1})
    c.upsert_node("P", B, {"v": 2})
    assert c.commit() == 2
    c.upsert_node("P", A, {"v": 3})  # staged only
    del c
    # Recovery replays the committed batch, so LSNs continue after it; the
    # staged upsert (LSN 3) was never written and its LSN is free again.
    c = velkdb.Client(file_uri)
    assert c.commit() is None
    c.upsert_node("P", A, {"v": 4})
    assert c.commit() == 3


def test_reopen_without_commit_has_nothing(file_uri):
    c = velkdb.Client(file_uri)
    c.merge_nodes("P", [{"id": new_id()} for _ in range(5)])
    del c
    c = velkdb.Client(file_uri)
    assert c.commit() is None
    c.upsert_node("P", A, {})
    assert c.commit() == 1


def test_merges_count_rows_and_take_consecutive_lsns(client):
    assert client.merge_nodes("P", []) == 0
    assert client.merge_edges("E", []) == 0
    assert client.commit() is None
    rows = [{"src": A, "dst": B, "w": i} for i in range(3)]
    assert client.merge_edges("E", rows) == 3  # repeated triples count
    assert client.merge_nodes("P", [{"id": A, "x": 1}, {"id": A, "x": 2}, {"id": B}]) == 3
    assert client.commit() == 6


@pytest.mark.parametrize(
    "rows, exc, message",
    [
        ([{"id": A}, {"id": B}, ["not", "a", "dict"]], ValueError, "row #2 is not a dict"),
        ([{"ID": A}], ValueError, "row #0 is missing the required 'id' key (UUID string)"),
        ([{"id": A}, {"id": None}], ValueError, "row #1 'id' is not a string"),
        ([{"id": "\ud800"}], ValueError, "row #0 'id' is not a string"),
        ([{"id": "nope"}], ValueError, "invalid UUID 'nope': invalid character: found `n` at 1"),
        ([{"id": A, 1: "x"}], TypeError, "'int' object cannot be converted to 'PyString'"),
        ([{"id": A, "x": {}}], ValueError, "unsupported Python value: dict"),
    ],
)
def test_merge_nodes_row_errors_stage_nothing(client, rows, exc, message):
    with pytest.raises(exc) as e:
        client.merge_nodes("P", rows)
    assert str(e.value) == message
    assert client.commit() is None


@pytest.mark.parametrize(
    "row, exc, message",
    [
        ({}, ValueError, "row #1 is missing 'src'"),
        ({"src": 1}, ValueError, "row #1 is missing 'dst'"),
        ({"src": 1, "dst": B}, TypeError, "'int' object cannot be converted to 'PyString'"),
        ({"src": A, "dst": "x"}, ValueError, "invalid UUID 'x': invalid character: found `x` at 1"),
        ({"src": "", "dst": "y"}, ValueError, "invalid UUID '': invalid length: expected length 32 for simple format, found 0"),
    ],
)
def test_merge_edges_row_errors(client, row, exc, message):
    with pytest.raises(exc) as e:
        client.merge_edges("E", [{"src": A, "dst": B}, row])
    assert str(e.value) == message
    assert client.commit() is None


def test_merge_argument_types(client):
    # A tuple serves wherever a list does; other iterables do not.
    assert client.merge_nodes("P", ({"id": A, "x": 1}, {"id": B})) == 2
    assert client.merge_edges("E", ({"src": A, "dst": B},)) == 1
    client.commit()
    assert {n["id"] for n in client.scan_label("P")} == {A, B}
    assert len(client.scan_edge_type("E")) == 1
    with pytest.raises(TypeError, match=r"^argument 'rows': 'generator' object cannot be converted to 'PyList'$"):
        client.merge_nodes("P", (r for r in [{"id": A}]))
    with pytest.raises(TypeError, match=r"^argument 'label': "):
        client.merge_nodes(b"P", [])


def test_merge_nodes_stops_at_the_rows_present_when_it_started(client):
    rows = [{"id": A}]

    class Growing(float):
        def __float__(self):
            rows.append({"id": B})
            return 1.0

    rows[0]["v"] = [Growing(1.0)]
    assert client.merge_nodes("P", rows) == 1


def test_argument_checks(client):
    with pytest.raises(TypeError, match=r"^argument 'labels': "):
        client.upsert_node_with_labels("A", A, {})
    with pytest.raises(TypeError, match=r"^argument 'labels': 'int' object cannot be converted to 'PyString'$"):
        client.upsert_node_with_labels(["A", 1], A, {})
    with pytest.raises(TypeError, match=r"^argument 'properties': 'NoneType' object cannot be converted to 'PyDict'$"):
        client.upsert_node("P", A, None)
    with pytest.raises(TypeError, match=r"^Client.upsert_node\(\) takes 3 positional arguments but 4 were given$"):
        client.upsert_node("P", A, {}, 1)
    with pytest.raises(TypeError, match=r"^Client.tombstone_edge\(\) missing 2 required positional arguments: 'src' and 'dst'$"):
        client.tombstone_edge("E")
    with pytest.raises(TypeError):
        client.commit(1)
    with pytest.raises(UnicodeEncodeError):
        client.upsert_node("\ud800", A, {})
    # Keywords work for every parameter.
    assert client.upsert_edge(edge_type="E", src=A, dst=B, properties={}) is None
    # The id is parsed before the properties are converted.
    with pytest.raises(ValueError, match="^invalid UUID 'bad'"):
        client.upsert_node("P", "bad", {"x": object()})
    with pytest.raises(ValueError, match=r"^invalid UUID 'x': .* at 1$"):
        client.upsert_edge("E", "x", "y", {})
    assert client.commit() == 1


def test_dict_changed_during_conversion(client):
    props = {"a": None}

    class Sneaky:
        def __index__(self):
            props["zzz"] = 1
            return 5

    props["b"] = Sneaky()
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        client.upsert_node("P", A, props)
    assert client.commit() is None


def test_label_sets_are_interned_in_given_order_and_stored_sorted(store_dir, file_uri):
    # Reads arrive separately; the committed objects show what was staged.
    c = velkdb.Client(file_uri)
    c.upsert_node_with_labels(["B", "A", "B"], A, {})
    c.upsert_node("C", B, {})
    c.upsert_node_with_labels([], new_id(), {})
    assert c.commit() == 3
    manifests = sorted((store_dir / "test" / "manifest").glob("v*.json"))
    assert json.loads(manifests[-1].read_text())["label_dict"] == ["B", "A", "C"]
    wal = b"".join(p.read_bytes() for p in (store_dir / "test" / "wal").glob("*.wal"))
    for labels in (b"[0,1]", b"[2]", b"[]"):
        assert b'"labels":' + labels in wal
