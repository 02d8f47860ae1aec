import os

import pytest

import velkdb
from conftest import new_id
from velkdb import _lib

FLUSHED_PASS = os.environ.get("VELKDB_TEST_FLUSH") == "1"

# Ids whose first byte fixes their order.
LOW = "10000000-0000-4000-8000-000000000001"
HIGH = "20000000-0000-4000-8000-000000000002"
TOP = "f0000000-0000-4000-8000-000000000003"


def ids(records, key="id"):
    return [r[key] for r in records]


def test_lookup_node_sees_committed_state_only(client):
    client.upsert_node("Person", LOW, {"v": 1})
    assert client.lookup_node("Person", LOW) is None  # staged, not committed
    client.commit()
    assert client.lookup_node("Person", LOW)["properties"] == {"v": 1}

    client.upsert_node("Person", LOW, {"v": 2})
    client.tombstone_node("Person", HIGH)
    assert client.lookup_node("Person", LOW)["properties"] == {"v": 1}
    client.commit()
    assert client.lookup_node("Person", LOW)["properties"] == {"v": 2}

    client.tombstone_node("Person", LOW)
    assert client.lookup_node("Person", LOW) is not None  # staged tombstone hides nothing
    client.commit()
    assert client.lookup_node("Person", LOW) is None
    assert client.lookup_node("", LOW) is None
    assert client.lookup_node("Person", TOP) is None  # never written


def test_lookup_node_label_matching(client):
    client.upsert_node_with_labels(["Person", "Admin"], LOW, {"name": "a"})
    client.commit()
    whole = client.lookup_node("", LOW)
    assert whole == {
        "id": LOW,
        "label": "Admin",
        "labels": ["Admin", "Person"],
        "lsn": 1,
        "schema_version": 0,
        "properties": {"name": "a"},
    }
    assert client.lookup_node("Person", LOW) == whole
    assert client.lookup_node("Admin", LOW) == whole
    assert client.lookup_node("Robot", LOW) is None
    assert client.lookup_node("person", LOW) is None


def test_lookup_node_accepts_every_id_form_and_shows_the_canonical_one(client):
    canonical = "00112233-4455-6677-8899-aabbccddeeff"
    client.upsert_node("L", "{00112233-4455-6677-8899-AABBCCDDEEFF}", {})
    client.commit()
    for form in [canonical.upper(), canonical.replace("-", ""), f"urn:uuid:{canonical}"]:
        assert client.lookup_node("L", form)["id"] == canonical


def test_scan_label_order_relabel_and_any_label(client):
    for node in (TOP, HIGH, LOW):  # written against id order
        client.upsert_node("A", node, {"n": node[0]})
    other = new_id()
    client.upsert_node_with_labels(["B"], other, {})
    client.commit()
    assert ids(client.scan_label("A")) == [LOW, HIGH, TOP]

    client.upsert_node("B", HIGH, {"moved": True})  # re-upsert without A
    client.upsert_node("A", LOW, {"n": "again"})
    client.tombstone_node("A", TOP)
    assert ids(client.scan_label("A")) == [LOW, HIGH, TOP]  # nothing committed yet
    client.commit()
    scanned = client.scan_label("A")
    assert ids(scanned) == [LOW]
    assert scanned[0]["properties"] == {"n": "again"} and scanned[0]["lsn"] == 6
    everything = client.scan_label("")
    assert ids(everything) == sorted([LOW, HIGH, other])
    assert {n["id"]: n["labels"] for n in everything} == {LOW: ["A"], HIGH: ["B"], other: ["B"]}
    assert client.scan_label("Never") == []


def test_edges_by_partner_order_and_self_loops(client):
    a = "30000000-0000-4000-8000-00000000000a"
    client.upsert_edge("KNOWS", a, HIGH, {"w": 2})  # 0x20 partner first
    client.upsert_edge("KNOWS", a, LOW, {"w": 1})
    client.upsert_edge("KNOWS", a, a, {"self": True})
    client.upsert_edge("LIKES", a, TOP, {})
    client.upsert_edge("KNOWS", HIGH, a, {})
    client.commit()

    out = client.out_edges("KNOWS", a)
    assert ids(out, "dst") == [LOW, HIGH, a]
    assert all(e["src"] == a and e["edge_type"] == "KNOWS" for e in out)
    assert out[0] == {"edge_type": "KNOWS", "src": a, "dst": LOW, "lsn": 2, "properties": {"w": 1}}
    assert list(out[0]) == ["edge_type", "src", "dst", "lsn", "properties"]
    into = client.in_edges("KNOWS", a)
    assert ids(into, "src") == [HIGH, a]
    assert into[1] == out[2]  # the self-loop, once in each direction
    assert client.in_edges("KNOWS", LOW) == [out[0]]
    assert client.out_edges("KNOWS", LOW) == []
    assert client.out_edges("UNKNOWN", a) == []


def test_edges_keep_the_newest_version_and_hide_tombstones(client):
    client.upsert_edge("T", LOW, HIGH, {"v": 1})
    client.upsert_edge("T", LOW, TOP, {"v": 1})
    client.commit()
    client.upsert_edge("T", LOW, HIGH, {"v": 2})
    client.tombstone_edge("T", LOW, TOP)
    assert [e["properties"] for e in client.out_edges("T", LOW)] == [{"v": 1}, {"v": 1}]
    client.commit()
    assert [(e["dst"], e["properties"]) for e in client.out_edges("T", LOW)] == [(HIGH, {"v": 2})]
    assert client.in_edges("T", TOP) == []
    client.upsert_edge("T", LOW, TOP, {"v": 3})
    client.commit()
    assert [e["properties"] for e in client.scan_edge_type("T")] == [{"v": 2}, {"v": 3}]


def test_scan_edge_type_sorted_by_source_then_destination(client):
    pairs = [(TOP, LOW), (LOW, TOP), (HIGH, LOW), (LOW, HIGH), (LOW, LOW)]
    for src, dst in pairs:
        client.upsert_edge("R", src, dst, {})
    client.upsert_edge("OTHER", LOW, LOW, {})
    client.commit()
    scanned = client.scan_edge_type("R")
    assert [(e["src"], e["dst"]) for e in scanned] == sorted(pairs)
    assert {e["edge_type"] for e in scanned} == {"R"}
    assert client.scan_edge_type("none") == []


CALLS = [
    ("lookup_node", ("L", LOW)),
    ("out_edges", ("T", LOW)),
    ("in_edges", ("T", LOW)),
    ("scan_label", ("L",)),
    ("scan_edge_type", ("T",)),
    ("scan_label_arrow", ("L",)),
]


@pytest.mark.parametrize(
    "method, args, kwargs, argument, inner",
    [
        ("lookup_node", (1, "not a uuid"), {}, "label", "'int' object cannot be converted to 'PyString'"),
        ("lookup_node", ("L", None), {}, "id", "'NoneType' object cannot be converted to 'PyString'"),
        ("out_edges", (b"T", LOW), {}, "edge_type", "'bytes' object cannot be converted to 'PyString'"),
        ("out_edges", ("T",), {"src": 5}, "src", "'int' object cannot be converted to 'PyString'"),
        ("in_edges", ("T", [LOW]), {}, "dst", "'list' object cannot be converted to 'PyString'"),
        ("scan_label", (None,), {}, "label", "'NoneType' object cannot be converted to 'PyString'"),
        ("scan_edge_type", (1,), {}, "edge_type", "'int' object cannot be converted to 'PyString'"),
        ("scan_label_arrow", (), {"label": 2.5}, "label", "'float' object cannot be converted to 'PyString'"),
    ],
)
def test_argument_type_errors_name_the_argument(client, method, args, kwargs, argument, inner):
    with pytest.raises(TypeError) as e:
        getattr(client, method)(*args, **kwargs)
    assert str(e.value) == f"argument '{argument}': {inner}"
    assert isinstance(e.value.__cause__, TypeError) and str(e.value.__cause__) == inner


@pytest.mark.parametrize("method", ["lookup_node", "out_edges", "in_edges"])
def test_bad_uuid_is_a_value_error(client, method):
    with pytest.raises(ValueError) as e:
        getattr(client, method)("L", "xyz")
    assert str(e.value) == "invalid UUID 'xyz': invalid character: found `x` at 1"


@pytest.mark.parametrize("method, args", CALLS)
def test_binding_of_arguments(client, method, args):
    fn = getattr(client, method)
    with pytest.raises(TypeError, match="missing"):
        fn()
    with pytest.raises(TypeError, match="positional arguments but"):
        fn(*args, "extra")
    with pytest.raises(TypeError, match="unexpected keyword argument 'bogus'"):
        fn(*args, bogus=1)
    if method == "lookup_node":
        assert fn(id=LOW, label="L") is None
    with pytest.raises(TypeError) as e:
        getattr(velkdb.Client, method)(object(), *args)
    assert str(e.value) == "'object' object cannot be converted to 'Client'"


def test_lone_surrogate_text_raises_the_encoding_error(client):
    with pytest.raises(UnicodeEncodeError):
        client.scan_label("\ud800")


def test_reads_after_reopening_a_file_store(file_uri):
    c = velkdb.Client(file_uri)
    c.upsert_node_with_labels(["P", "Q"], LOW, {"x": 1.5})
    c.upsert_node("P", HIGH, {})
    c.upsert_edge("E", LOW, HIGH, {"w": b"\x00"})
    c.commit()
    c.upsert_node("P", TOP, {})  # staged only: lost with the client
    before = (c.scan_label("P"), c.scan_edge_type("E"))
    del c
    c = velkdb.Client(file_uri)
    assert (c.scan_label("P"), c.scan_edge_type("E")) == before
    assert c.lookup_node("Q", LOW)["properties"] == {"x": 1.5}
    assert c.lookup_node("", TOP) is None
    assert c.in_edges("E", HIGH)[0]["properties"] == {"w": b"\x00"}


def test_counts_after_reopening_a_file_store_match_the_scans(file_uri):
    """Counts of a reopened store whose nodes the WAL replays: nodes of one
    label, of two, deleted, relabelled, and a label no node keeps."""
    c = velkdb.Client(file_uri)
    ids = [new_id() for _ in range(40)]
    c.merge_nodes("P", [{"id": i, "k": k} for k, i in enumerate(ids[:30])])
    c.commit()
    for i in ids[30:]:
        c.upsert_node_with_labels(["P", "Q"], i, {})
    c.upsert_node("Gone", new_id(), {})
    c.commit()
    c.cypher("MATCH (n:P) WHERE n.k < 5 DETACH DELETE n")
    c.cypher("MATCH (n:Gone) DETACH DELETE n")
    c.cypher("MATCH (n:P) WHERE n.k = 7 REMOVE n:P SET n:R")
    # Deleted in one segment and back, under other labels, in the next.
    c.upsert_node_with_labels(["R", "S"], ids[2], {})
    c.commit()
    del c

    queries = {label: f"MATCH (n{':' + label if label else ''}) RETURN count(*) AS n" for label in ("", "P", "Q", "R", "S", "Gone")}
    counted = _lib._profile_counts().get("Snapshot::count_nodes.label_members", 0)
    built = _lib._profile_counts().get("MemtableLabelMembers::build", 0)
    for attempt in ("first", "kept"):
        c = velkdb.Client(file_uri) if attempt == "first" else c
        got = {label: c.cypher(q).rows()[0]["n"] for label, q in queries.items()}
        assert got == {"": 36, "P": 34, "Q": 10, "R": 2, "S": 1, "Gone": 0}, attempt
        assert {label: len(c.scan_label(label)) for label in ("P", "Q", "R", "S", "Gone")} == {k: v for k, v in got.items() if k}
    # With every node in the memtable the counts come from its label members,
    # which the open took while replaying: no statement built them.
    assert (_lib._profile_counts().get("Snapshot::count_nodes.label_members", 0) > counted) != FLUSHED_PASS
    if not FLUSHED_PASS:
        assert _lib._profile_counts().get("MemtableLabelMembers::build", 0) == built
    # A commit after the reopen carries the counts forward.
    c.upsert_node_with_labels(["Q"], new_id(), {})
    c.commit()
    assert c.cypher(queries["Q"]).rows() == [{"n": 11}]
    assert c.cypher(queries[""]).rows() == [{"n": 37}]


# Values of every kind, and nodes without the property, so that filters meet
# NULL and comparisons across kinds.
PAIR_VALUES = [1, 2.5, 2, "2", None, -1, 2.0, True, "b", 7, 0]


@pytest.fixture
def pair_graph(client):
    client.merge_nodes("P", [{"id": new_id(), "g": k % 3, **({} if v is None else {"v": v})} for k, v in enumerate(PAIR_VALUES)])
    client.merge_nodes("Q", [{"id": new_id(), "w": k, **({} if v is None else {"v": v})} for k, v in enumerate(reversed(PAIR_VALUES))])
    client.commit()
    return client


# Each product, and the same pairs made by unwinding a collected list: the
# plain road the product's pair walk must agree with.
PRODUCT_CASES = [
    ("MATCH (a:P), (b:Q) WHERE a.v < b.v RETURN count(*) AS n",
     "MATCH (b:Q) WITH collect(b) AS bs MATCH (a:P) UNWIND bs AS b WITH a, b WHERE a.v < b.v RETURN count(*) AS n"),
    ("MATCH (a:P), (b:Q) WHERE a.v <= b.v OR b.v IS NULL RETURN a.g AS g, count(*) AS n, sum(b.w) AS s, max(b.w) AS m",
     "MATCH (b:Q) WITH collect(b) AS bs MATCH (a:P) UNWIND bs AS b WITH a, b WHERE a.v <= b.v OR b.v IS NULL "
     "RETURN a.g AS g, count(*) AS n, sum(b.w) AS s, max(b.w) AS m"),
    ("MATCH (a:P), (b:Q) WHERE a.v <> b.v RETURN a.g AS g, b.w AS w",
     "MATCH (b:Q) WITH collect(b) AS bs MATCH (a:P) UNWIND bs AS b WITH a, b WHERE a.v <> b.v RETURN a.g AS g, b.w AS w"),
    ("MATCH (a:P), (b:Q), (c:P) WHERE a.v < b.v AND b.v < c.v RETURN count(*) AS n",
     "MATCH (p:P) WITH collect(p) AS ps MATCH (b:Q) UNWIND ps AS a UNWIND ps AS c WITH a, b, c "
     "WHERE a.v < b.v AND b.v < c.v RETURN count(*) AS n"),
    ("MATCH (a:P) OPTIONAL MATCH (b:Q) WHERE a.v < b.v RETURN a.g AS g, a.v AS v, count(b) AS n",
     "MATCH (b:Q) WITH collect(b) AS bs MATCH (a:P) RETURN a.g AS g, a.v AS v, size([b IN bs WHERE a.v < b.v]) AS n"),
    ("MATCH (a:P), (b:Missing) WHERE a.v < b.v RETURN count(*) AS n", "RETURN 0 AS n"),
]


@pytest.mark.parametrize("product, plain", PRODUCT_CASES)
def test_products_under_filters_answer_as_their_unwound_pairs(pair_graph, product, plain):
    key = lambda r: repr(sorted(r.items()))
    got = sorted(pair_graph.cypher(product).rows(), key=key)
    assert got == sorted(pair_graph.cypher(plain).rows(), key=key)
    assert got
