"""A statement's result keeps cells of one plain kind typed: rows,
to_arrow() tables and their errors equal those of the layout of values
(VELKDB_RESULT_GENERAL_CELLS=1), whatever kinds a column meets where."""

import uuid

import pytest

import velkdb
from velkdb import _lib

N = 9000  # past two chunks of rows


def cell_props(i):
    p = {"id": str(uuid.UUID(int=i + 1)), "i": i}
    p["mix"] = i if i % 2 else i + 0.5
    if i >= 5000:
        p["nulls_first"] = -float(i)
    if i < 100:
        p["nulls_last"] = i % 3 == 0
    if i % 7:
        p["text"] = ["", "a\0b", "\u00e9\U0001F642", "plain"][i % 4] + (str(i) if i % 5 else "")
    p["mid"] = i if i < 2000 else f"s{i}"
    p["boundary"] = i if i < 4096 else i + 0.25
    if i % 1000 == 17:
        p["lst"] = [i, i + 1]
    return p


QUERIES = [
    # The streamed scan's table, then rows gathered before the table.
    "MATCH (p:Cell) RETURN p.i AS i, p.mix AS mix, p.nulls_first AS nf, p.nulls_last AS nl, p.none AS none, "
    "p.text AS text, p.boundary AS boundary",
    "MATCH (p:Cell) RETURN p.i AS i, p.mix AS mix, p.nulls_first AS nf, p.text AS text, p.lst AS lst "
    "ORDER BY i DESC",
    "MATCH (p:Cell) RETURN p.i AS i, p.mid AS mid",
    "MATCH (p:Cell) WHERE p.i < 0 RETURN p.i AS i, p.text AS text",
]


def outcome(client, query):
    result = client.cypher(query)
    rows = result.rows()
    try:
        table = result.to_arrow()
    except Exception as e:  # the error is part of the outcome
        return rows, None, (type(e), str(e))
    return rows, table, None


def test_typed_result_cells_equal_the_values_layout(client, monkeypatch):
    client.merge_nodes("Cell", [cell_props(i) for i in range(N)])
    client.commit()
    for query in QUERIES:
        rows, table, error = outcome(client, query)
        with monkeypatch.context() as m:
            m.setenv("VELKDB_RESULT_GENERAL_CELLS", "1")
            plain_rows, plain_table, plain_error = outcome(client, query)
        assert rows == plain_rows, query
        assert error == plain_error, query
        if table is not None:
            assert table.schema == plain_table.schema, query
            assert table.equals(plain_table), query
    # What the columns hold, read independently of either layout.
    rows = sorted(client.cypher(QUERIES[0]).rows(), key=lambda r: r["i"])
    assert len(rows) == N
    for r in rows[:: 97] + rows[-3:]:
        p = cell_props(r["i"])
        assert r == {"i": p["i"], "mix": p["mix"], "nf": p.get("nulls_first"), "nl": p.get("nulls_last"),
                     "none": None, "text": p.get("text"), "boundary": p["boundary"]}
    table = client.cypher(QUERIES[0]).to_arrow()
    types = dict(zip(table.column_names, map(str, table.schema.types)))
    assert types["i"] == "int64" and types["nf"] == "double" and types["nl"] == "bool" and types["text"] == "string"
    assert table.column("nf").null_count == 5000 and table.column("none").null_count == N
    assert client.cypher(QUERIES[3]).to_arrow().num_rows == 0


def released():
    return _lib._profile_counts().get("py::release_after_large_result", 0)


def test_a_large_result_hands_freed_memory_back_and_reads_the_same(client, monkeypatch):
    # 30k rows of 150-byte texts: past the 4 MiB of cells that starts a release.
    client.merge_nodes("Wide", [{"id": str(uuid.UUID(int=i + 1)), "i": i, "pad": f"{i:0150d}",
                                 "v": i if i % 3 else (None if i % 2 else i + 0.5)} for i in range(30_000)])
    client.commit()
    wide = "MATCH (p:Wide) RETURN p.i AS i, p.pad AS pad, p.v AS v"
    before = released()
    small = client.cypher("MATCH (p:Wide) WHERE p.i < 10 RETURN p.i AS i, p.pad AS pad").rows()
    assert len(small) == 10 and released() == before
    result = client.cypher(wide)
    assert released() == before + 1
    rows, table = result.rows(), result.to_arrow()
    with monkeypatch.context() as m:
        m.setenv("VELKDB_RELEASE_AFTER_LARGE_RESULTS", "0")
        kept = client.cypher(wide)
        assert released() == before + 1
        assert kept.rows() == rows
        assert kept.to_arrow().equals(table)
    assert sorted(r["i"] for r in rows) == list(range(30_000))
    assert next(r for r in rows if r["i"] == 6)["v"] == 6.5 and next(r for r in rows if r["i"] == 3)["v"] is None
