"""Label scans give the same nodes whether they sit in the memtable, in
flushed tables, in compacted tables or in tables under newer memtable
versions: a label most nodes carry is read from the tables' rows, a rare
one through the label index, and both must agree with the memtable."""

import uuid

import pytest

import velkdb
from conftest import add_mixed_age

N = 300
# Property names a table also uses for its own columns.
COLLIDING = ["id", "lsn", "label", "labels", "node_id", "tombstone", "__overflow_json", "prop_score", "schema_version"]


def node_id(i):
    return str(uuid.UUID(int=(i * 0x9E3779B97F4A7C15) % (1 << 122) | (4 << 76) | (1 << 63)))


def props(i):
    p = {"n": i}
    # One property holding integers and floats, one missing on most nodes,
    # explicit nulls, and names the tables use themselves.
    p["score"] = i if i % 2 else i + 0.5
    if i % 7 == 0:
        p["sparse"] = f"s{i}"
    if i % 5 == 0:
        p["nothing"] = None
    if i % 11 == 0:
        for k, name in enumerate(COLLIDING):
            p[name] = f"{name}-{i}" if k % 2 else i * 10 + k
    return p


def labels(i):
    out = ["Person"]
    if i % 3 == 0:
        out.append("Employee")
    if i % 25 == 0:
        out.append("Rare")
    return out


def load(client):
    for i in range(N):
        client.upsert_node_with_labels(labels(i), node_id(i), props(i))
    client.commit()


def change(client):
    # Deleted, re-created with other labels and properties, and updated.
    for i in range(0, N, 10):
        client.tombstone_node("Person", node_id(i))
    client.commit()
    for i in range(0, N, 20):
        client.upsert_node_with_labels(["Person", "Rare"], node_id(i), {"score": 1.25, "again": True})
    for i in range(1, N, 9):
        client.upsert_node_with_labels(["Employee"], node_id(i), {"score": -i})
    client.commit()


def model_after_change():
    nodes = {i: (labels(i), props(i)) for i in range(N)}
    for i in range(0, N, 10):
        del nodes[i]
    for i in range(0, N, 20):
        nodes[i] = (["Person", "Rare"], {"score": 1.25, "again": True})
    for i in range(1, N, 9):
        nodes[i] = (["Employee"], {"score": -i})
    return nodes


def scans(client):
    out = {}
    for label in ["Person", "Employee", "Rare"]:
        rows = client.scan_label(label)
        assert [r["id"] for r in rows] == sorted(r["id"] for r in rows)
        table = client.scan_label_arrow(label)
        # By position: properties named like the fixed columns come twice.
        fixed = ["id", "label", "labels", "lsn", "schema_version"]
        for at, name in enumerate(table.column_names):
            got = table.column(at).to_pylist()
            if at < len(fixed):
                assert name == fixed[at]
                assert got == [r[name] for r in rows], name
            else:
                assert got == [r["properties"].get(name) for r in rows], name
        cypher = client.cypher(
            f"MATCH (p:{label}) RETURN p.n AS n, p.score AS score, p.sparse AS sparse, p.lsn AS lsn ORDER BY n"
        ).to_arrow()
        out[label] = (rows, table, cypher)
    return out


def as_model(rows):
    return {r["id"]: (sorted(r["labels"]), r["properties"]) for r in rows}


@pytest.mark.parametrize("flush_between", [False, True])
def test_scans_agree_over_memtable_tables_and_compaction(client, flush_between):
    load(client)
    if flush_between:
        client.flush()
    change(client)
    memtable = scans(client)

    want = model_after_change()
    for label, (rows, _, _) in memtable.items():
        expect = {node_id(i): (sorted(ls), p) for i, (ls, p) in want.items() if label in ls}
        assert as_model(rows) == expect, label
    # Values as stored: the mixed column keeps integers apart from floats.
    person = {r["id"]: r["properties"] for r in memtable["Person"][0]}
    assert person[node_id(3)]["score"] == 3 and isinstance(person[node_id(3)]["score"], int)
    assert person[node_id(4)]["score"] == 4.5

    client.flush()
    assert scans(client) == memtable
    client.compact()
    assert scans(client) == memtable

    # Newer versions in the memtable over the compacted tables.
    client.upsert_node_with_labels(["Person"], node_id(5), {"score": 2.0})
    client.tombstone_node("Person", node_id(6))
    client.commit()
    over = scans(client)
    rows = {r["id"]: r for r in over["Person"][0]}
    assert rows[node_id(5)]["properties"] == {"score": 2.0}
    assert node_id(6) not in rows
    assert len(rows) == len(memtable["Person"][0]) - 1
    client.flush()
    client.compact()
    assert scans(client) == over


# Enough nodes that a memtable scan parses on several threads.
WIDE = 3000
ESCAPED = ['quote " and \\ backslash', "line\nbreak\ttab", "é漢🙂", "\u0001ctl", ""]


def wide_props(i):
    p = {"n": i, "ratio": i / 7, "flag": i % 3 == 0, "text": ESCAPED[i % len(ESCAPED)] + str(i)}
    # Holes and stored nulls in typed columns, one column where integers
    # meet floats and a few values under names only a few nodes hold.
    if i % 4 == 0:
        del p["flag"]
    if i % 6 == 0:
        p["text"] = None
    p["mixed"] = i if i % 3 else i * 0.25
    if i % 997 == 0:
        p["rare"] = f"r{i}"
        p["id"] = i
    return p


def wide_labels(i):
    return ["Item", "Odd"] if i % 2 else ["Item"]


def read_both(client, monkeypatch, label):
    fast = client.scan_label_arrow(label), client.scan_label(label)
    with monkeypatch.context() as m:
        m.setenv("VELKDB_SIMPLE_SCAN", "1")
        m.setenv("VELKDB_ARROW_FROM_PYTHON", "1")
        simple = client.scan_label_arrow(label), client.scan_label(label)
    return fast, simple


def same_on_both_roads(client, monkeypatch, label, stage):
    (table, rows), (plain_table, plain_rows) = read_both(client, monkeypatch, label)
    assert rows == plain_rows, (stage, label)
    assert table.schema == plain_table.schema, (stage, label)
    assert table.equals(plain_table), (stage, label)
    return table


def test_buffered_and_parallel_scans_equal_the_plain_road(client, monkeypatch):
    for i in range(WIDE):
        client.upsert_node_with_labels(wide_labels(i), node_id(i), wide_props(i))
    client.commit()

    def check(stage):
        for label in ["Item", "Odd", "Nobody", ""]:
            (table, rows), (plain_table, plain_rows) = read_both(client, monkeypatch, label)
            assert rows == plain_rows, (stage, label)
            assert [r["id"] for r in rows] == sorted(r["id"] for r in rows), (stage, label)
            assert table.schema == plain_table.schema, (stage, label)
            assert table.equals(plain_table), (stage, label)
        return table.num_rows

    assert check("memtable") == WIDE
    client.flush()
    check("flushed")
    # Newer versions over the tables: deleted, re-created with another
    # kind of value, and updated past the tables' last id.
    for i in range(0, WIDE, 7):
        client.tombstone_node("Item", node_id(i))
    client.commit()
    for i in range(0, WIDE, 14):
        client.upsert_node_with_labels(["Item"], node_id(i), {"n": -i, "text": "again"})
    client.upsert_node_with_labels(["Item", "Odd"], node_id(WIDE + 1), {"n": 1, "flag": False})
    client.commit()
    over = check("memtable over tables")
    client.flush()
    check("two tables")
    client.compact()
    assert check("compacted") == over

    table = client.scan_label_arrow("Item")
    types = dict(zip(table.column_names, table.schema.types))
    # The typed columns kept pyarrow's inference of the same values.
    assert str(types["n"]) == "int64" and str(types["ratio"]) == "double" and str(types["flag"]) == "bool"
    assert str(types["text"]) == "string" and str(types["mixed"]) == "double"
    assert str(types["labels"]) == "list<item: string>"


def test_projected_reads_over_large_tables_equal_the_serial_read(client, monkeypatch):
    # Enough rows that a table's rows are read in several slices at once.
    n = 40_000
    client.merge_nodes("Big", [{"id": node_id(i), "n": i, "s": ESCAPED[i % len(ESCAPED)] + str(i),
                                "f": i / 3 if i % 4 else None, **({"odd": True} if i % 2 else {})}
                               for i in range(n)])
    client.commit()
    queries = [
        "MATCH (p:Big) RETURN p.n AS n, p.s AS s, p.f AS f, p.odd AS odd",
        "MATCH (p:Big) WHERE p.n % 7 = 3 RETURN p.n AS n, p.f AS f",
        "MATCH (p:Big) RETURN count(*) AS c, sum(p.n) AS total, max(p.s) AS top",
    ]
    memtable = [client.cypher(q).to_arrow() for q in queries]
    client.flush()
    client.compact()
    for q, before in zip(queries, memtable):
        fast = client.cypher(q).to_arrow()
        with monkeypatch.context() as m:
            m.setenv("VELKDB_SCAN_THREADS", "1")
            serial = client.cypher(q).to_arrow()
        assert fast.equals(serial), q
        # Row order is the scan's (id order) on both layouts.
        assert fast.equals(before), q


@pytest.mark.parametrize("enabled", [True, False])
def test_scans_leave_the_garbage_collector_as_they_found_it(client, enabled):
    import gc

    for i in range(40):
        # "mixed" holds ints and floats: that column is built from Python values.
        client.upsert_node_with_labels(wide_labels(i), node_id(i), wide_props(i))
    client.commit()
    was = gc.isenabled()
    try:
        gc.enable() if enabled else gc.disable()
        assert len(client.scan_label("Item")) == 40
        assert client.scan_label_arrow("Item").num_rows == 40
        assert gc.isenabled() == enabled
    finally:
        gc.enable() if was else gc.disable()


AGGREGATES = [
    "MATCH (p:Item) RETURN count(*) AS n, count(p.mixed) AS c, sum(p.mixed) AS s, avg(p.mixed) AS a, "
    "min(p.mixed) AS lo, max(p.mixed) AS hi",
    "MATCH (p:Item) RETURN p.flag AS flag, count(*) AS n, avg(p.ratio) AS a, sum(p.n) AS s, min(p.text) AS lo, "
    "max(p.text) AS hi",
    "MATCH (p:Odd) RETURN p.key AS key, count(*) AS n, avg(p.mixed) AS a, min(p.key) AS lo, max(p.rare) AS hi",
    "MATCH (p:Item) RETURN p.key AS key, p.flag AS flag, count(p.text) AS c, collect(p.rare) AS rare",
    "MATCH (p) RETURN p.key AS key, count(*) AS n, max(p.mixed) AS hi",
    "MATCH (p:Nobody) RETURN count(*) AS n, avg(p.mixed) AS a",
    "MATCH (p:Item) RETURN sum(p.key) AS s",
]


def agg_props(i):
    p = wide_props(i)
    # A group key of every kind: 1 beside 1.0, strings, booleans, nulls, none.
    p["key"] = [1, 1.0, "one", True, None, "", 2][i % 7]
    if i % 7 == 4:
        del p["key"]
    elif i % 7 == 5:
        p["key"] = None
    return p


def typed(result):
    # Values with their Python types, so 1 and 1.0 differ.
    if isinstance(result, str):
        return result
    return [sorted((k, type(v).__name__, repr(v)) for k, v in row.items()) for row in result]


def test_column_aggregates_equal_the_row_road(client, monkeypatch):
    for i in range(WIDE):
        client.upsert_node_with_labels(wide_labels(i), node_id(i), agg_props(i))
    client.commit()

    def run(q):
        try:
            return typed(client.cypher(q).rows())
        except Exception as e:  # both roads must fail alike
            return f"{type(e).__name__}: {e}"

    def check(stage):
        out = []
        for q in AGGREGATES:
            fast = run(q)
            with monkeypatch.context() as m:
                m.setenv("VELKDB_ROW_AGGREGATE", "1")
                rows = run(q)
            assert fast == rows, (stage, q)
            out.append(fast)
        return out

    memtable = check("memtable")
    assert "sum/avg requires numeric values" in memtable[-1]
    client.flush()
    assert check("flushed") == memtable
    for i in range(0, WIDE, 7):
        client.tombstone_node("Item", node_id(i))
    client.commit()
    for i in range(0, WIDE, 14):
        client.upsert_node_with_labels(["Item", "Odd"], node_id(i), {"n": -i, "mixed": 0.5, "key": "again"})
    client.upsert_node_with_labels(["Item"], node_id(WIDE + 1), {"n": 1, "key": 1})
    client.commit()
    over = check("memtable over tables")
    client.flush()
    assert check("two tables") == over
    client.compact()
    assert check("compacted") == over


def odd_props(i):
    # Integers past 2^53 and up to the int64 ends (the longest ones take the
    # JSON reader), floats at their edges, strings with escapes and
    # surrogate pairs, lists (their column goes through Python values),
    # bools with holes, and names the tables use themselves.
    big = [2**53 + 1, 2**63 - 1, -(2**63), 10**18, -(10**18) - 7, 0][i % 6]
    p = {"big": big, "edge": [1e300, -0.0, 5e-324, 0.1, -2.5e-3][i % 5],
         "text": ['\\"\u00e9\U0001F642\n', "plain", "\u2028x"][i % 3] + str(i)}
    if i % 4:
        p["flag"] = i % 3 == 0
    if i % 5 == 0:
        p["nested_list"] = [i, i + 1]
    # ("id" names the node in merge_nodes.)
    for k, name in enumerate(COLLIDING[1:]):
        if (i + k) % 3 == 0:
            p[name] = i * 10 + k if k % 2 else f"{name}-{i}"
    return p


def test_column_scan_of_unusual_values_equals_the_plain_road(client, monkeypatch):
    n = 2500
    client.merge_nodes("Odd", [{"id": node_id(i), **odd_props(i)} for i in range(n)])
    client.commit()

    def check(stage):
        (table, rows), (plain_table, plain_rows) = read_both(client, monkeypatch, "Odd")
        assert rows == plain_rows, stage
        assert table.schema == plain_table.schema, stage
        assert table.equals(plain_table), stage
        return table

    check("memtable")
    client.flush()
    table = check("flushed")
    types = dict(zip(table.column_names, table.schema.types))
    assert str(types["big"]) == "int64" and str(types["edge"]) == "double" and str(types["flag"]) == "bool"
    assert table.column(table.column_names.index("big")).to_pylist()[:6] == [odd_props(i)["big"] for i in range(6)]
    # Newer versions over the table: a kind change on one node turns its
    # column to Python values, a deletion and a re-creation.
    client.upsert_node_with_labels(["Odd"], node_id(3), {"edge": 7, "big": 1, "text": None})
    client.tombstone_node("Odd", node_id(4))
    client.commit()
    client.upsert_node_with_labels(["Odd", "More"], node_id(4), {"flag": True})
    client.commit()
    check("memtable over a table")
    client.flush()
    client.compact()
    check("compacted")


KEPT_AGGREGATES = [
    "MATCH (p:Item) RETURN count(*) AS n, sum(p.v) AS s, avg(p.v) AS a, min(p.v) AS lo, max(p.v) AS hi",
    "MATCH (p:Item) RETURN p.g AS g, count(*) AS n, sum(p.v) AS s, min(p.v) AS lo, max(p.v) AS hi",
    # Texts alone (with holes and nulls) as the key and as an argument.
    "MATCH (p:Item) RETURN p.t AS t, count(*) AS n, min(p.t) AS lo, collect(DISTINCT p.t) AS all, avg(p.v) AS a",
]


def test_repeated_aggregations_follow_every_change(client, monkeypatch):
    # What an aggregation keeps of a table between statements must never
    # answer for data changed since: each change below is followed by the
    # same statements, compared with the row road. Over 90,000 rows the
    # counts, min and max are folded in runs apart; the float values make
    # a reordered sum differ.
    n = 90_000

    def value(i):
        return [i, 0.1 * i, 1e16, -1e16, None, 2.5, "text", 1.0][i % 8] if i % 1001 else 7

    def text(i):
        return None if i % 11 == 0 else f"t{i % 5}"

    client.merge_nodes("Item", [{"id": node_id(i), "v": value(i), "g": i % 3, **({"t": text(i)} if i % 13 else {})}
                                for i in range(n)])
    client.commit()

    def run(q):
        try:
            return typed(client.cypher(q).rows())
        except Exception as e:
            return f"{type(e).__name__}: {e}"

    def check(stage):
        out = []
        for q in KEPT_AGGREGATES + [q.replace("p.v", "p.w") for q in KEPT_AGGREGATES]:
            fast = [run(q), run(q)]
            with monkeypatch.context() as m:
                m.setenv("VELKDB_ROW_AGGREGATE", "1")
                rows = run(q)
            assert fast == [rows, rows], (stage, q)
            out.append(rows)
        return out

    seen = [check("written")]
    client.flush()
    seen.append(check("flushed"))
    # Numbers only under w, so sums and averages give a value to compare.
    client.merge_nodes("Item", [{"id": node_id(i), "w": [i, 0.1 * i, 1e16, -1e16][i % 4]} for i in range(0, n, 2)])
    client.commit()
    seen.append(check("set over a table"))
    client.flush()
    seen.append(check("flushed again"))
    client.compact()
    seen.append(check("compacted"))
    for i in range(0, n, 5):
        client.tombstone_node("Item", node_id(i))
    client.commit()
    client.flush()
    client.compact()
    seen.append(check("deleted and compacted"))
    for i in range(1, n, 10):
        client.upsert_node_with_labels(["Other"], node_id(i), {"v": -1, "w": -1})
    client.commit()
    client.flush()
    client.compact()
    seen.append(check("labels changed and compacted"))
    # Flushes and compactions move no answer, every change to the data does.
    assert seen[0] == seen[1] and seen[2] == seen[3] == seen[4]
    assert seen[1] != seen[2] and seen[4] != seen[5] and seen[5] != seen[6]


def group_props(i):
    # One property of mixed kinds (integers beside floats, a string and a
    # bool on other labels' nodes), holes, stored nulls, a rare name, and
    # long, escaped and non-ASCII text.
    p = {"n": i, "mix": i if i % 3 else i / 4, "s": ESCAPED[i % len(ESCAPED)] * (1 + i % 3) + str(i)}
    if i % 5 == 0:
        p["s"] = None
    if i % 4 == 0:
        del p["mix"]
    if i % 211 == 0:
        p["rare"] = [i, i + 1]
    return p


def group_labels(i):
    # Several labels per node, in runs of equal sets and changing sets.
    out = ["G"]
    if (i // 50) % 3 == 1:
        out.append("A")
    if i % 17 == 0:
        out += ["B", "A"]
    return out


PIECES = 2000


def piece_props(i):
    # Bools in runs that start anywhere within a byte, multi-byte text,
    # stored nulls, a name only the last rows hold (a part's column ends
    # before its rows do) and one that holds only nulls.
    p = {"n": i, "flag": i % 3 == 0, "t": "\u00e9\u6f22\U0001f642"[: 1 + i % 3] + str(i), "never": None}
    if i % 5 == 0:
        p["t"] = None
    if i % 9 == 0:
        del p["flag"]
    if i >= PIECES - 40:
        p["late"] = i / 2
    return p


def test_columns_written_from_the_scans_parts_equal_the_plain_road(client, monkeypatch):
    # Small row groups: many table parts, with newer memtable versions
    # between their rows.
    monkeypatch.setenv("VELKDB_NODE_SST_ROW_GROUP_ROWS", "333")
    client.merge_nodes("P", [{"id": node_id(i), **piece_props(i)} for i in range(PIECES)])
    client.commit()
    client.flush()

    def check(stage):
        for label in ["P", "Q"]:
            table = same_on_both_roads(client, monkeypatch, label, stage)
        return table

    check("flushed")
    # Another kind under a table's name (integers meet floats), a bool
    # column's stored null, a name only the memtable holds, another label
    # set, and deletions.
    for i in range(0, PIECES, 7):
        labels = ["P", "Q"] if i % 2 else ["P"]
        client.upsert_node_with_labels(labels, node_id(i), {"n": i + 0.5, "flag": None, "mem": "\u00fc" * (i % 4)})
    for i in range(3, PIECES, 13):
        client.tombstone_node("P", node_id(i))
    client.commit()
    assert check("memtable over the table").num_rows > 0
    client.flush()
    client.compact()
    check("compacted")


def page_props(i):
    # Text long enough that a row group's overflow JSON runs over several
    # data pages; now and then a node without properties.
    if i % 97 == 0:
        return {}
    return {**group_props(i), "t": f"{i:07d} " + "x" * (40 + (i * 37) % 160)}


def test_row_groups_read_by_pages_equal_the_two_reader_serial_and_plain_roads(client, monkeypatch):
    # About 2 MB of overflow JSON per row group of 10,000 rows: each
    # group's chunk starts dictionary-encoded, then runs over plain pages
    # that several readers decompress apart, pages of more rows than one
    # parse task takes; the last group is short.
    monkeypatch.setenv("VELKDB_NODE_SST_ROW_GROUP_ROWS", "10000")
    n = 24000
    client.merge_nodes("G", [{"id": node_id(i), **page_props(i)} for i in range(n)])
    for i in range(0, n, 3):
        client.upsert_node_with_labels(list(dict.fromkeys(group_labels(i) + ["A"])), node_id(i), page_props(i))
    client.commit()

    def page_groups():
        return velkdb._lib._profile_counts().get("storage::overflow_page_groups", 0)

    def check(stage):
        served = 0
        for label in ["G", "A", ""]:
            before = page_groups()
            fast = client.scan_label_arrow(label)
            served += page_groups() - before
            others = []
            for env in [{"VELKDB_TWO_READER_SCAN": "1"}, {"VELKDB_SCAN_THREADS": "1"}]:
                with monkeypatch.context() as m:
                    for k, v in env.items():
                        m.setenv(k, v)
                    others.append(client.scan_label_arrow(label))
            (_, rows), (plain_table, plain_rows) = read_both(client, monkeypatch, label)
            assert rows == plain_rows, (stage, label)
            assert fast.schema == plain_table.schema, (stage, label)
            assert fast.equals(plain_table), (stage, label)
            assert all(fast.equals(t) for t in others), (stage, label)
        return served

    check("memtable")
    client.flush()
    assert check("flushed") > 0
    for i in list(range(9900, 10300)) + list(range(0, n, 11)):
        client.tombstone_node("G", node_id(i))
    for i in range(3, n, 23):
        client.upsert_node_with_labels(["G"], node_id(i), {"mix": i * 0.5, "t": "short"})
    client.commit()
    assert check("memtable over a table") > 0
    client.flush()
    client.compact()
    assert check("compacted") > 0


@pytest.mark.parametrize("group_rows", [333, 4096])
def test_row_groups_read_in_parallel_equal_the_plain_and_serial_roads(client, monkeypatch, group_rows):
    # Row groups of 333 rows end mid-batch and give parse chunks of one
    # batch; 4096 rows give whole chunks; both give many groups per table.
    monkeypatch.setenv("VELKDB_NODE_SST_ROW_GROUP_ROWS", str(group_rows))
    n = 5000
    client.merge_nodes("G", [{"id": node_id(i), **group_props(i)} for i in range(n)])
    for i in range(n):
        extra = [x for x in group_labels(i) if x != "G"]
        if extra:
            client.upsert_node_with_labels(group_labels(i), node_id(i), group_props(i))
    client.commit()

    def check(stage):
        for label in ["G", "A", "B", ""]:
            fast = client.scan_label_arrow(label)
            with monkeypatch.context() as m:
                m.setenv("VELKDB_SCAN_THREADS", "1")
                serial = client.scan_label_arrow(label)
            (_, rows), (plain_table, plain_rows) = read_both(client, monkeypatch, label)
            assert rows == plain_rows, (stage, label)
            assert fast.schema == plain_table.schema, (stage, label)
            assert fast.equals(plain_table), (stage, label)
            assert fast.equals(serial), (stage, label)
        return client.scan_label_arrow("G")

    check("memtable")
    client.flush()
    first = check("flushed")
    assert first.num_rows == n
    ids = first.column("id").to_pylist()
    assert ids == sorted(ids)
    # Newer versions over the tables: deletions, re-creations with other
    # labels and another kind of value, updates, in runs and scattered.
    for i in list(range(1000, 1400)) + list(range(0, n, 13)):
        client.tombstone_node("G", node_id(i))
    client.commit()
    for i in range(1000, 1200):
        client.upsert_node_with_labels(["G", "B"], node_id(i), {"n": -i, "mix": 0.5, "s": "again"})
    for i in range(5, n, 29):
        client.upsert_node_with_labels(["G"], node_id(i), {"n": i, "mix": i * 2})
    client.commit()
    check("memtable over a table")
    client.flush()
    check("two tables")
    client.compact()
    check("compacted")
    # A property holding integers and strings: pyarrow refuses it on every
    # road alike.
    client.upsert_node_with_labels(["G"], node_id(7), {"mix": "seven"})
    client.commit()
    client.flush()
    client.compact()
    errors = []
    for env in [{}, {"VELKDB_SCAN_THREADS": "1"}, {"VELKDB_SIMPLE_SCAN": "1", "VELKDB_ARROW_FROM_PYTHON": "1"}]:
        with monkeypatch.context() as m:
            for k, v in env.items():
                m.setenv(k, v)
            with pytest.raises(Exception) as e:
                client.scan_label_arrow("G")
            errors.append((type(e.value), str(e.value)))
    assert errors[0] == errors[1] == errors[2]


# Many nodes of other labels around a rare one: the rare label's scans read
# its own records, and must follow every change as a full walk does.
CROWD = 3000


def crowd_read(client, label):
    rows = client.scan_label(label)
    count = client.cypher(f"MATCH (n:{label}) RETURN count(*) AS c").rows()[0]["c"]
    keys = [r["k"] for r in client.cypher(f"MATCH (n:{label}) RETURN n.k AS k ORDER BY k").rows()]
    return rows, count, keys


def test_rare_label_scans_among_many_nodes_follow_every_change(client, monkeypatch):
    model = {}

    def put(labels, i, props, commit=True):
        client.upsert_node_with_labels(labels, node_id(i), props)
        model[node_id(i)] = (sorted(labels), props)
        if commit:
            client.commit()

    def check(stage):
        for label in ["P", "Q", "Other", "Nobody"]:
            got = crowd_read(client, label)
            with monkeypatch.context() as m:
                m.setenv("VELKDB_SIMPLE_SCAN", "1")
                plain = crowd_read(client, label)
            assert got == plain, (stage, label)
            rows, count, keys = got
            expect = {i: v for i, v in model.items() if label in v[0]}
            assert as_model(rows) == expect, (stage, label)
            assert count == len(expect), (stage, label)
            assert keys == sorted(p.get("k") for _, p in expect.values()), (stage, label)

    for i in range(CROWD):
        client.upsert_node_with_labels(["Other"], node_id(i), {"n": i, "k": -i})
        model[node_id(i)] = (["Other"], {"n": i, "k": -i})
    client.commit()
    for i in range(CROWD, CROWD + 40):
        put(["P", "Q"] if i % 4 == 0 else ["P"], i, {"k": i}, commit=False)
    client.commit()
    check("loaded")

    # A MERGE matches a P node by k or creates one; the created node is read
    # back for its id.
    for k in [CROWD + 1, CROWD + 2, 7, 8]:
        client.cypher("MERGE (p:P {k: $k}) SET p.v = $k", {"k": k})
        if k >= CROWD:
            model[node_id(k)][1]["v"] = k
        else:
            made = [r for r in client.scan_label("P") if r["properties"].get("k") == k]
            assert len(made) == 1
            model[made[0]["id"]] = (["P"], {"k": k, "v": k})
    check("merged")

    # Labels added and removed by SET and REMOVE, on nodes of both kinds.
    client.cypher("MATCH (n:Other) WHERE n.n IN [10, 11] SET n:P")
    client.cypher("MATCH (n:P) WHERE n.k = $k REMOVE n:P", {"k": CROWD + 3})
    client.cypher("MATCH (n:P) WHERE n.k = $k REMOVE n:Q SET n:Other", {"k": CROWD + 4})
    for i in [10, 11]:
        model[node_id(i)] = (["Other", "P"], model[node_id(i)][1])
    model[node_id(CROWD + 3)] = ([], model[node_id(CROWD + 3)][1])
    model[node_id(CROWD + 4)] = (["Other", "P"], model[node_id(CROWD + 4)][1])
    check("relabelled")

    # Deleted, then re-created with other labels, in both directions.
    for i in [CROWD + 5, CROWD + 6, 20]:
        client.tombstone_node("P", node_id(i))
        del model[node_id(i)]
    client.commit()
    check("deleted")
    put(["Other"], CROWD + 5, {"k": 5})
    put(["P"], 20, {"k": 20})
    put(["Q"], CROWD + 8, {"k": 8})
    check("re-created")

    # One batch relabelling, re-creating and deleting the same nodes twice.
    put(["P"], 30, {"k": 30}, commit=False)
    put(["Other"], CROWD + 9, {"k": 9}, commit=False)
    put(["P", "Q"], CROWD + 9, {"k": 9}, commit=False)
    client.tombstone_node("P", node_id(30))
    del model[node_id(30)]
    put(["Other"], 31, {"k": 31}, commit=False)
    put(["P"], 31, {"k": 31}, commit=False)
    client.tombstone_node("P", node_id(CROWD + 10))
    del model[node_id(CROWD + 10)]
    client.commit()
    check("one batch")

    client.flush()
    put(["P"], 40, {"k": 40})
    put(["Other"], CROWD + 11, {"k": 11})
    check("over tables")


def test_batches_without_overflow_text_equal_the_plain_road(client, monkeypatch):
    # Properties of one kind each, with holes: the first table carries no
    # overflow text at all; newer versions of a few nodes add values that do.
    def props(i):
        p = {"n": i, "ratio": i / 7, "flag": i % 3 == 0, "text": ESCAPED[i % len(ESCAPED)] + str(i)}
        if i % 4 == 0:
            del p["flag"]
        if i % 5 == 0:
            del p["text"]
        return p

    for i in range(WIDE):
        client.upsert_node_with_labels(wide_labels(i), node_id(i), props(i))
    client.commit()
    client.flush()
    for i in range(0, WIDE, 11):
        client.tombstone_node("Item", node_id(i))
    client.commit()
    client.flush()

    def check(stage):
        for label in ["Item", "Odd"]:
            table = same_on_both_roads(client, monkeypatch, label, stage)
            assert table.num_rows > WIDE // 3, (stage, label)

    check("flushed")
    client.compact()
    check("compacted")
    for i in range(3, WIDE, 101):
        client.upsert_node_with_labels(wide_labels(i), node_id(i), props(i) | {"extra": b"x", "n": -i})
    client.commit()
    client.flush()
    client.compact()
    check("some overflow")


def test_overflow_text_null_in_long_runs_is_read_by_pages(client, monkeypatch):
    # Typed columns, and overflow text (a list) on a few rows only: its
    # pages are NULL in long runs, with the last group's text NULL
    # throughout. The page road must serve every group, as read alike.
    monkeypatch.setenv("VELKDB_NODE_SST_ROW_GROUP_ROWS", "3000")
    n = 8000
    client.merge_nodes("P", [{"id": node_id(i), "n": i, "t": f"t{i}"} for i in range(n)])
    client.merge_nodes("P", [{"id": node_id(i), "n": i, "t": f"t{i}", "extra": [i, 1]} for i in range(5, 6000, 997)])
    client.commit()

    def page_groups():
        return velkdb._lib._profile_counts().get("storage::overflow_page_groups", 0)

    for stage in ["flushed", "compacted"]:
        client.flush() if stage == "flushed" else client.compact()
        before = page_groups()
        table = same_on_both_roads(client, monkeypatch, "P", stage)
        assert table.num_rows == n
        assert table.column("extra").null_count == n - 7
        assert page_groups() - before == 3, stage


# Undeclared properties that hold one kind get columns of their own in the
# tables flush and compaction write; tables without them read the same.
KINDS_N = 200
# Nodes in the upper half by id: the rows a table writes after its first
# chunk, where kinds change.
LATE = set(sorted(range(KINDS_N), key=node_id)[KINDS_N // 2:])


def kinds_props(i):
    p = {"pid": i, "k": i * 3, "s": f"s{i}", "f": i / 4, "b": i % 2 == 0, "m": i if i % 3 else i + 0.5}
    if i % 5 == 0:
        p["s"] = None  # a stored null beside strings
    if i % 4 == 0:
        del p["k"]
    if i % 17 == 0:
        p["rare"] = i
    if i % 13 == 0:
        p["y"] = bytes([i % 256])
    if i in LATE and i % 3 == 0:
        p["k"] = float(i) if i % 2 else str(i)
        p["f"] = i
    return p


def kinds_history(client, flush):
    client.cypher("CREATE CONSTRAINT FOR (p:K) REQUIRE p.pid IS UNIQUE")
    for i in range(KINDS_N):
        # A: nodes whose properties keep one kind each, as an Arrow scan needs.
        labels = ["K"] + ([] if i % 6 else ["J"]) + (["A"] if i % 3 == 1 and i not in LATE else [])
        client.upsert_node_with_labels(labels, node_id(i), kinds_props(i))
    client.commit()
    if flush:
        client.flush()
    # Deleted, kinds that change in a newer version, properties added by SET.
    for i in range(0, KINDS_N, 9):
        client.tombstone_node("K", node_id(i))
    for i in sorted(LATE)[::7]:
        client.upsert_node_with_labels(["K"], node_id(i), kinds_props(i) | {"s": i, "k": f"t{i}"})
    client.commit()
    late = sorted(i for i in LATE if i % 7 == 2)
    client.cypher("MATCH (p:K) WHERE p.pid IN $late SET p.added = p.pid * 2, p.b = 'yes', p.l = [p.pid, 'x']",
                 {"late": late})
    client.commit()


KIND_QUERIES = [
    "MATCH (p:K) RETURN p.pid AS pid, p.k AS k, p.s AS s, p.f AS f, p.b AS b, p.m AS m, p.l AS l, p.y AS y, p.added AS a "
    "ORDER BY pid",
    "MATCH (p:K) WHERE p.k > 100 RETURN p.pid AS pid, p.k AS k ORDER BY pid",
    "MATCH (p:K) WHERE p.s = 's7' OR p.s = 31 RETURN p.pid AS pid ORDER BY pid",
    "MATCH (p:K) WHERE p.f = 30 OR p.f = 31.5 OR p.f = 150 RETURN p.pid AS pid, p.f AS f ORDER BY pid",
    "MATCH (p:K) WHERE p.b RETURN count(*) AS n, min(p.f) AS lo, max(p.k) AS hi, avg(p.m) AS m",
    "MATCH (p:K) RETURN p.b AS b, count(*) AS n, sum(p.m) AS m ORDER BY b",
    "MATCH (p:K) WHERE p.rare IS NOT NULL RETURN p.pid AS pid, p.rare AS r ORDER BY pid",
    "MATCH (p:K) WHERE p.k IS NULL RETURN count(*) AS n",
    "MATCH (p:J) RETURN p.pid AS pid, properties(p) AS props ORDER BY pid",
    "MATCH (p:K {pid: 77}) RETURN properties(p) AS props",
    "MATCH (p:K) RETURN p.s AS s ORDER BY s LIMIT 5",
]


def kinds_reads(client):
    out = {"scan": client.scan_label("K"), "arrow": client.scan_label_arrow("A"), "j": client.scan_label("J")}
    try:
        client.scan_label_arrow("K")
    except RuntimeError as e:
        out["mixed"] = str(e)
    for at, q in enumerate(KIND_QUERIES):
        rows = client.cypher(q).rows()
        # Integers stay apart from floats that compare equal to them.
        out[at] = [{k: (type(v).__name__, v) for k, v in r.items()} for r in rows]
    out["lookups"] = [client.lookup_node("K", node_id(i)) for i in range(0, KINDS_N, 7)]
    return out


def undeclared_columns(root):
    import pyarrow.parquet as pq

    return [{c for c in pq.read_schema(p).names if c.startswith("__prop_")} for p in root.rglob("*-nodes*.parquet")]


def test_undeclared_columns_read_as_the_overflow_text(tmp_path, monkeypatch):
    # Small merge chunks: kinds change after the rows that chose the columns.
    monkeypatch.setenv("VELKDB_COMPACTION_MERGE_CHUNK_ROWS", "64")
    plain_root, typed_root = tmp_path / "plain", tmp_path / "typed"
    plain, typed = velkdb.Client(f"file://{plain_root}?ns=p"), velkdb.Client(f"file://{typed_root}?ns=t")
    memtable = velkdb.Client(f"memory://t{uuid.uuid4().hex[:12]}")
    # The plain tables are written, compacted too, with the switch on: no
    # compaction left to run later writes them otherwise.
    with monkeypatch.context() as m:
        m.setenv("VELKDB_SIMPLE_TABLE_COLUMNS", "1")
        kinds_history(plain, True)
        plain.flush()
        plain.compact()
    kinds_history(typed, True)
    typed.flush()
    kinds_history(memtable, False)
    want = kinds_reads(memtable)
    assert want[0] and want[1] and want[2] and want[3] and want[6] and want[8] and want[9] and "mixed" in want
    assert want["arrow"].num_rows > 20

    def stage(name):
        for client in (plain, typed):
            got = kinds_reads(client)
            for key in want:
                assert got[key] == want[key], (name, client is typed, key)

    assert not any(undeclared_columns(plain_root))
    stage("flushed")
    flushed = undeclared_columns(typed_root)
    # Mixed kinds, bytes and names few rows hold stay in the overflow text.
    assert any({"__prop_s", "__prop_b"} <= cols for cols in flushed)
    assert not any(cols & {"__prop_m", "__prop_y", "__prop_rare"} for cols in flushed)
    typed.compact()
    stage("compacted")
    assert any({"__prop_k", "__prop_f", "__prop_s"} <= cols for cols in undeclared_columns(typed_root))
    # Plain tables over typed ones, then merged together.
    with monkeypatch.context() as m:
        m.setenv("VELKDB_SIMPLE_TABLE_COLUMNS", "1")
        for c in (plain, typed, memtable):
            c.cypher("MATCH (p:K) WHERE p.pid % 11 = 3 AND NOT p:A SET p.k = 'late', p.m = 2.5")
            c.commit()
        plain.flush()
        plain.compact()
        typed.flush()
    assert not any(undeclared_columns(plain_root))
    want = kinds_reads(memtable)
    stage("plain over typed")
    typed.compact()
    stage("merged")


def test_scans_handed_on_in_windows_equal_the_plain_road(client, monkeypatch):
    # More nodes than one window holds, over a compacted table and under
    # newer memtable versions (deleted, relabelled, updated, new ids): the
    # scan's windows, converted as they come, give the plain road's rows.
    n = 9500
    client.merge_nodes("Item", [{"id": node_id(i), "n": i, "text": f"t{i}"} for i in range(n)])
    client.commit()
    client.flush()
    client.compact()
    for i in range(0, n, 7):
        client.tombstone_node("Item", node_id(i))
    for i in range(3, n, 11):
        client.upsert_node_with_labels(["Item", "Odd"], node_id(i), {"n": -i})
    for i in range(n, n + 300):
        client.upsert_node_with_labels(["Item"], node_id(i), {"n": i, "late": True})
    client.commit()
    for label in ["Item", "Odd", ""]:
        rows = client.scan_label(label)
        with monkeypatch.context() as m:
            m.setenv("VELKDB_SIMPLE_SCAN", "1")
            assert rows == client.scan_label(label), label
    live = n - len(range(0, n, 7)) + len(set(range(3, n, 11)) & set(range(0, n, 7))) + 300
    assert len(client.scan_label("Item")) == live


def run_props(i):
    # One kind per column in most rows, with the cases a column copied as
    # the reader gives it must still read as the plain road does: holes,
    # stored nulls, integers beside floats (both ways round), text past
    # ASCII, bytes on a few rows only.
    p = {"n": i, "r": i if i % 3 else i + 0.5, "s": ESCAPED[i % len(ESCAPED)] + str(i), "w": i / 8}
    if i % 7 == 0:
        del p["n"]
    if i % 11 == 0:
        p["s"] = None
    if i % 401 == 5:
        p["w"] = i
    if i % 509 == 3:
        p["y"] = bytes([i % 256, 0xFF])
    return p


def run_labels(i):
    return ["P", "Q"] if i % 5 else ["P"]


def test_table_runs_broken_by_memtable_versions_equal_the_plain_and_serial_roads(client, monkeypatch):
    # Several row groups, each read in several batches; then memtable
    # versions over single table rows (newer values, a kind change, labels
    # dropped or added, deletions, a re-creation) cut the tables' runs.
    monkeypatch.setenv("VELKDB_NODE_SST_ROW_GROUP_ROWS", "2500")
    n = 6000
    for i in range(n):
        client.upsert_node_with_labels(run_labels(i), node_id(i), run_props(i))
    client.commit()
    model = {node_id(i): run_props(i) for i in range(n)}

    def check(stage):
        tables = {}
        for label in ["P", "Q"]:
            table = same_on_both_roads(client, monkeypatch, label, stage)
            with monkeypatch.context() as m:
                m.setenv("VELKDB_SCAN_THREADS", "1")
                assert client.scan_label_arrow(label).equals(table), (stage, label)
            tables[label] = table
        rows = tables["P"].to_pylist()
        assert len(rows) == len(model), stage
        for row in rows:
            want = model[row["id"]]
            assert {k: row[k] for k in want if row.get(k) is not None} == {
                k: v for k, v in want.items() if v is not None}, (stage, row["id"])

    client.flush()
    check("flushed")
    client.compact()
    check("compacted")
    for i in range(4, n, 97):
        p = run_props(i) | {"n": -i, "s": f"new{i}\u00e9"}
        if i % 2:
            p["n"] = i + 0.25
        client.upsert_node_with_labels(["P"], node_id(i), p)
        model[node_id(i)] = p
    for i in range(10, n, 53):
        client.tombstone_node("P", node_id(i))
        del model[node_id(i)]
    client.commit()
    client.upsert_node_with_labels(["P", "Q"], node_id(10), {"n": 10})
    model[node_id(10)] = {"n": 10}
    client.commit()
    check("memtable over tables")
    client.flush()
    check("newer table over the compacted one")
    client.compact()
    check("compacted again")


def test_projections_over_tables_equal_the_road_that_decodes_versions(client, monkeypatch):
    # RETURN of a few properties visits the tables' live rows without
    # decoding their lsn and schema version columns; the road that decodes
    # them gives the same rows: ages mixing integers, floats, nulls and
    # none, several row groups, deleted and relabelled nodes, two tables,
    # then one compacted, then newer memtable versions over it.
    monkeypatch.setenv("VELKDB_NODE_SST_ROW_GROUP_ROWS", "700")
    n = 2000
    model = {}

    def put(i, labels, props):
        client.upsert_node_with_labels(labels, node_id(i), props)
        model[node_id(i)] = (set(labels), props)

    for i in range(n):
        put(i, ["Person", "Odd"] if i % 3 == 0 else ["Person"], add_mixed_age({"pid": i, "name": f"p{i}"}, i))
    client.commit()
    queries = {"Person": "MATCH (p:Person) RETURN p.pid AS pid, p.name AS name, p.age AS age",
               "Odd": "MATCH (p:Odd) RETURN p.age AS age, p.pid AS pid"}

    def check(stage):
        for label, query in queries.items():
            rows = client.cypher(query).rows()
            with monkeypatch.context() as m:
                m.setenv("VELKDB_VISIT_VERSION_COLUMNS", "1")
                assert client.cypher(query).rows() == rows, (stage, label)
            want = sorted(((p["pid"], p.get("age")) for labels, p in model.values() if label in labels),
                          key=lambda r: r[0])
            got = sorted(((r["pid"], r["age"]) for r in rows), key=lambda r: r[0])
            assert got == want, (stage, label)
            # Integers stay integers and floats floats.
            assert [type(a) for _, a in got] == [type(a) for _, a in want], (stage, label)

    check("memtable")
    client.flush()
    check("flushed")
    for i in range(0, n, 7):
        client.tombstone_node("Person", node_id(i))
        del model[node_id(i)]
    for i in range(1, n, 13):
        put(i, ["Person", "Odd"], {"pid": i, "age": i * 0.25})
    client.commit()
    client.flush()
    check("two tables")
    client.compact()
    check("compacted")
    for i in range(2, n, 17):
        put(i, ["Person"], add_mixed_age({"pid": i, "name": "late"}, i + 1))
    client.commit()
    check("compacted under the memtable")


def test_windows_of_cells_written_over_the_last_equal_fresh_cells(client, monkeypatch):
    # A visit through the property pages writes each window's cells over the
    # last window's; the road that makes every slice's cells afresh gives
    # the same rows. `early` is held by the rows of the first windows only
    # and `name` is missing or null here and there, so a cell left over from
    # an earlier window would show; a LIMIT stops a visit inside a window.
    monkeypatch.setenv("VELKDB_NODE_SST_ROW_GROUP_ROWS", "3000")
    n = 12_000
    model = {}

    def person(i, tag=""):
        p = add_mixed_age({"pid": i}, i)
        if i < 5000:
            p["early"] = i * 3
        if i % 5 == 1:
            p["name"] = None
        elif i % 5:
            p["name"] = f"{tag}p{i}"
        return p

    def put(rows):
        client.merge_nodes("Person", [dict(p, id=node_id(i)) for i, p in rows])
        model.update((node_id(i), p) for i, p in rows)

    put([(i, person(i)) for i in range(n)])
    client.commit()
    queries = ["MATCH (p:Person) RETURN p.pid AS pid, p.early AS early, p.name AS name, p.age AS age",
               "MATCH (p:Person) RETURN p.name AS name, p.early AS early LIMIT 9000"]

    def check(stage):
        for threads in ["2", "1", None]:
            with monkeypatch.context() as m:
                if threads:
                    m.setenv("VELKDB_SCAN_THREADS", threads)
                for query in queries:
                    rows = client.cypher(query).rows()
                    m.setenv("VELKDB_VISIT_FRESH_CELLS", "1")
                    assert client.cypher(query).rows() == rows, (stage, threads, query)
                    m.delenv("VELKDB_VISIT_FRESH_CELLS")
                    if "LIMIT" in query:
                        assert len(rows) == 9000, (stage, threads)
                        continue
                    want = sorted((p["pid"], p.get("early"), p.get("name"), p.get("age")) for p in model.values())
                    got = sorted((r["pid"], r["early"], r["name"], r["age"]) for r in rows)
                    assert got == want, (stage, threads)
                    assert [type(r[3]) for r in got] == [type(r[3]) for r in want], (stage, threads)

    check("memtable")
    client.flush()
    check("flushed")
    put([(i, person(i, "again")) for i in range(1, n, 7)])
    client.commit()
    client.flush()
    check("two tables")
    client.compact()
    check("compacted")
    put([(i, {"pid": i}) for i in range(2, n, 11)])
    client.commit()
    check("compacted under the memtable")


@pytest.mark.skip_flushed_pass("arranges its own flushes and compactions, and reopens the store")
def test_column_aggregates_equal_the_road_that_reads_engine_rows_by_row_group(file_uri, monkeypatch):
    # An aggregation over property columns keeps each table's engine rows,
    # read a batch at a time; the road that reads them a row group at a
    # time gives the same answers. Each road reads through a client of its
    # own, so neither finds the rows the other kept: ages mixing integers,
    # floats, nulls and none, several row groups, deleted and relabelled
    # nodes, one table, two, then compacted, then newer memtable versions.
    monkeypatch.setenv("VELKDB_NODE_SST_ROW_GROUP_ROWS", "700")
    n = 2000
    model = {}
    writer = [velkdb.Client(file_uri)]

    def put(i, labels, props):
        writer[0].upsert_node_with_labels(labels, node_id(i), props)
        model[node_id(i)] = (set(labels), props)

    for i in range(n):
        put(i, ["Person", "Odd"] if i % 3 == 0 else ["Person"], add_mixed_age({"pid": i, "city": f"c{i % 4}"}, i))
    writer[0].commit()
    queries = {
        "Person": "MATCH (p:Person) RETURN count(*) AS n, min(p.age) AS lo, max(p.age) AS hi, avg(p.age) AS mean",
        "Odd": "MATCH (p:Odd) RETURN p.city AS city, count(*) AS n, min(p.age) AS lo, max(p.age) AS hi",
    }

    def fresh_reads(by_group):
        with monkeypatch.context() as m:
            if by_group:
                m.setenv("VELKDB_ENGINE_ROWS_BY_GROUP", "1")
            else:
                m.delenv("VELKDB_ENGINE_ROWS_BY_GROUP", raising=False)
            reader = velkdb.Client(file_uri)
            out = {label: typed(sorted(reader.cypher(q).rows(), key=lambda r: r.get("city") or ""))
                   for label, q in queries.items()}
        writer[0] = reader
        return out

    def check(stage):
        got = fresh_reads(False)
        assert fresh_reads(True) == got, stage
        ages = [p.get("age") for labels, p in model.values() if "Person" in labels]
        ages = [a for a in ages if a is not None]
        row, = writer[0].cypher(queries["Person"]).rows()
        assert (row["n"], row["lo"], row["hi"]) == (len([1 for labels, _ in model.values() if "Person" in labels]),
                                                    min(ages), max(ages)), stage
        assert [type(row["lo"]), type(row["hi"])] == [type(min(ages)), type(max(ages))], stage
        assert row["mean"] == pytest.approx(sum(ages) / len(ages)), stage
        odd = {}
        for labels, p in model.values():
            if "Odd" in labels:
                odd.setdefault(p["city"], []).append(p.get("age"))
        assert {r["city"]: r["n"] for r in writer[0].cypher(queries["Odd"]).rows()} == \
            {c: len(a) for c, a in odd.items()}, stage

    check("memtable")
    writer[0].flush()
    check("flushed")
    for i in range(0, n, 7):
        writer[0].tombstone_node("Person", node_id(i))
        del model[node_id(i)]
    for i in range(1, n, 13):
        put(i, ["Person", "Odd"], {"pid": i, "age": i * 0.25, "city": "c9"})
    writer[0].commit()
    writer[0].flush()
    check("two tables")
    writer[0].compact()
    check("compacted")
    for i in range(2, n, 17):
        put(i, ["Person"], add_mixed_age({"pid": i, "city": "late"}, i + 1))
    writer[0].commit()
    check("compacted under the memtable")
