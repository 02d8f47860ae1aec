import datetime
import sys

import numpy as np
import pyarrow as pa
import pytest

import velkdb

from conftest import new_id

UTC = datetime.timezone.utc

# Every statement runs through each executor (conftest.EXECUTOR_SWITCHES).
pytestmark = pytest.mark.usefixtures("executor")

PYARROW_MISSING = (
    "pyarrow is required for Arrow / pandas / polars output. It is a hard dependency of `velkdb` \u2014 if you are"
    " seeing this, your environment is broken. Original error: ModuleNotFoundError: import of pyarrow halted; None in"
    " sys.modules"
)
POLARS_MISSING = (
    "polars is required for QueryResult.to_polars(). Install it with `pip install 'velkdb[polars]'`. Original"
    " error: ModuleNotFoundError: import of polars halted; None in sys.modules"
)


def count(client, pattern):
    return client.cypher(f"MATCH {pattern} RETURN count(*) AS c").first()["c"]


# ---- columns and the result object ----


def test_columns_follow_the_projection_not_the_row_order(client):
    r = client.cypher("RETURN 1 AS b, 2 AS a")
    assert r.columns == ["b", "a"]
    assert [list(row) for row in r.rows()] == [["b", "a"]]
    assert r.first() == {"b": 1, "a": 2}
    assert len(r) == 1 and bool(r)
    assert repr(r) == 'QueryResult(rows=1, columns=["b", "a"])'


def test_projection_without_rows_keeps_its_columns(client):
    r = client.cypher("MATCH (n:Nobody) RETURN n.name AS name, n AS node")
    assert r.columns == ["name", "node"]
    assert (r.rows(), r.first(), len(r), bool(r)) == ([], None, 0, False)
    table = r.to_arrow()
    assert table.column_names == ["name", "node"]
    assert table.num_rows == 0
    assert [f.type for f in table.schema] == [pa.null(), pa.null()]


def test_statement_without_projection_or_rows(client):
    r = client.cypher("UNWIND [] AS x CREATE (:Q)")
    assert (r.columns, r.rows(), r.first(), len(r)) == ([], [], None, 0)
    assert repr(r) == "QueryResult(rows=0, columns=[])"
    assert r.to_arrow().num_columns == 0


def test_first_and_rows_convert_afresh(client):
    r = client.cypher("UNWIND [1, 2] AS x RETURN x")
    a, b = r.first(), r.first()
    assert a == b == {"x": 1} and a is not b
    a["x"] = 99
    assert r.rows() == [{"x": 1}, {"x": 2}]


def test_columns_is_a_fresh_read_only_list(client):
    r = client.cypher("RETURN 1 AS a")
    r.columns.append("junk")
    assert r.columns == ["a"]
    with pytest.raises(AttributeError):
        r.columns = ["b"]


def test_repr_escapes_column_names(client):
    r = client.cypher('RETURN 1 AS `q"b\\s\tt\nn\u0301\u00e9`')
    assert repr(r) == 'QueryResult(rows=1, columns=["q\\"b\\\\s\\tt\\nn\\u{301}\u00e9"])'


def test_query_result_members_refuse_a_foreign_receiver():
    with pytest.raises(TypeError, match=r"^'object' object cannot be converted to 'QueryResult'$"):
        velkdb.QueryResult.rows(object())


# ---- parameters ----


@pytest.mark.parametrize(
    "value, expected",
    [
        (None, None),
        (True, True),
        (np.bool_(False), False),
        (1, 1),
        (np.int64(-7), -7),
        (-(2**63), -(2**63)),
        (2**63, 9.223372036854776e18),
        (1.0, 1.0),
        ("t\u00e9xt", "t\u00e9xt"),
        (b"\x00\xff", b"\x00\xff"),
        ([1, [2.5, "x"]], [1, [2.5, "x"]]),
        # Plain floats among a float subclass, an int and a bool.
        ([0.25, np.float64(1.5), -2.0, float("inf"), 3, True, 1e308], [0.25, 1.5, -2.0, float("inf"), 3, True, 1e308]),
        ({"k": {"n": [None]}}, {"k": {"n": [None]}}),
        (datetime.datetime(2024, 1, 1, tzinfo=UTC), datetime.datetime(2024, 1, 1, tzinfo=UTC)),
        (datetime.datetime(1969, 12, 31, 23, 59, 59, 999999, tzinfo=UTC),
         datetime.datetime(1969, 12, 31, 23, 59, 59, 999999, tzinfo=UTC)),
        # Another zone: the same instant in UTC.
        (datetime.datetime(2024, 1, 1, 1, 0, tzinfo=datetime.timezone(datetime.timedelta(hours=2))),
         datetime.datetime(2023, 12, 31, 23, 0, tzinfo=UTC)),
        (datetime.date(1, 1, 1), datetime.date(1, 1, 1)),
    ],
)
def test_parameter_round_trip(client, value, expected):
    out = client.cypher("RETURN $v AS v", {"v": value}).first()["v"]
    assert out == expected and type(out) is type(expected)


def test_parameters_reach_the_engine_typed(client):
    r = client.cypher(
        "RETURN $i + 1 AS i, $f / 2 AS f, $b AND true AS b, size($l) AS n, $m.k AS k",
        {"i": 41, "f": 3.0, "b": True, "l": [1, 2, 3], "m": {"k": "v"}},
    )
    assert r.first() == {"i": 42, "f": 1.5, "b": True, "n": 3, "k": "v"}


@pytest.mark.parametrize("params", [None, {}])
def test_absent_parameters(client, params):
    assert client.cypher("RETURN 1 AS one", params).first() == {"one": 1}
    assert client.cypher(query="RETURN 1 AS one").first() == {"one": 1}


@pytest.mark.parametrize(
    "params, exc, message",
    [
        ({"t": (1, 2)}, ValueError, "unsupported Python value for Cypher parameter: tuple"),
        ({"s": {1}}, ValueError, "unsupported Python value for Cypher parameter: set"),
        ({"b": bytearray(b"x")}, ValueError, "unsupported Python value for Cypher parameter: bytearray"),
        ({"l": [1, (2,)]}, ValueError, "unsupported Python value for Cypher parameter: tuple"),
        ({1: "x"}, TypeError, "'int' object cannot be converted to 'PyString'"),
        ({"m": {"ok": 1, 2: 3}}, TypeError, "'int' object cannot be converted to 'PyString'"),
    ],
)
def test_parameter_refusals(client, params, exc, message):
    with pytest.raises(exc) as e:
        client.cypher("RETURN 1 AS x", params)
    assert str(e.value) == message


def test_argument_types(client):
    with pytest.raises(TypeError) as e:
        client.cypher("RETURN 1", [1])
    assert str(e.value) == "argument 'params': 'list' object cannot be converted to 'PyDict'"
    with pytest.raises(TypeError, match=r"^argument 'query': "):
        client.cypher(b"RETURN 1")


def test_parameter_dict_changed_during_conversion(client):
    params = {}

    class Grows:
        def __index__(self):
            params["extra"] = 1
            return 1

    params["g"] = Grows()
    with pytest.raises(RuntimeError, match=r"^dictionary changed size during iteration$"):
        client.cypher("RETURN $g AS g", params)


# ---- values out of the engine ----


def test_nodes_relationships_and_paths(client):
    first, second = new_id(), new_id()
    client.upsert_node_with_labels(["Person", "Admin"], first, {"name": "A"})
    client.upsert_node_with_labels([], second, {})
    client.upsert_edge("KNOWS", first, second, {"since": 2020})
    client.commit()
    r = client.cypher("MATCH p = (a:Person)-[k:KNOWS]->(b) RETURN a, k, b, p").first()
    a, k, b, p = r["a"], r["k"], r["b"], r["p"]
    assert list(a) == ["_kind", "id", "label", "labels", "properties"]
    assert (a["_kind"], a["label"], a["labels"], a["properties"]) == ("node", "Admin", ["Admin", "Person"], {"name": "A"})
    assert a["id"] == first and b["id"] == second
    assert (b["label"], b["labels"], b["properties"]) == ("", [], {})
    assert list(k) == ["_kind", "edge_type", "src", "dst", "properties"]
    assert k == {"_kind": "rel", "edge_type": "KNOWS", "src": a["id"], "dst": b["id"], "properties": {"since": 2020}}
    assert p == [a, k, b]


def test_table_conversions_agree_with_rows(client):
    client.cypher(
        "UNWIND $rows AS r CREATE (:T {i: r.i, f: r.f, s: r.s, ok: r.ok, d: r.d})",
        {"rows": [
            {"i": 1, "f": 0.5, "s": "a", "ok": True, "d": datetime.date(2020, 1, 2)},
            {"i": 2, "f": -1.5, "s": "b\u00e9", "ok": False, "d": datetime.date(1999, 12, 31)},
        ]},
    )
    r = client.cypher("MATCH (t:T) RETURN t.s AS s, t.i AS i, t.f AS f, t.ok AS ok, t.d AS d ORDER BY i")
    rows = r.rows()
    assert len(rows) == 2 and rows[0]["d"] == datetime.date(2020, 1, 2)
    table = r.to_arrow()
    assert table.column_names == r.columns
    assert table.to_pylist() == rows
    assert r.to_pandas().to_dict("records") == rows
    assert r.to_polars().to_dicts() == rows


@pytest.mark.parametrize(
    "values",
    [
        [1, None, -(2**63), 2**63 - 1],
        [0.5, float("inf"), None, -0.0],
        [True, None, False, True, False, False, True, True, None],
        ["a", None, "", "n\u0301\u00e9\U0001f600", "x" * 100],
        [None, None],
        [1, 2.5],
        [],
    ],
)
def test_to_arrow_types_match_pyarrows_inference(client, values):
    r = client.cypher("UNWIND $v AS x RETURN x, 1 AS one", {"v": values})
    column = r.to_arrow().column("x").combine_chunks()
    expected = pa.array([row["x"] for row in r.rows()])
    assert column.type == expected.type
    assert column.null_count == expected.null_count
    assert column.to_pylist() == expected.to_pylist()


MIXED_COLUMNS = [
    ("list_and_str", "UNWIND [['a', 'b'], 'c'] AS x RETURN x, 1 AS one", "", "list, str"),
    ("int_and_str", "UNWIND [1, 'a', null] AS x RETURN x, 1 AS one", "", "int, str"),
    ("map_and_list", "UNWIND [{k: 1}, [1]] AS x RETURN x, 1 AS one", "", "dict, list"),
    ("inside_maps", "UNWIND [{k: [1]}, {k: 'x'}] AS x RETURN x, 1 AS one", " at k", "list, str"),
    ("inside_lists", "UNWIND [[1], [true]] AS x RETURN x, 1 AS one", " at []", "int, bool"),
    # A node whose property holds a list in one note and a text in another.
    ("node_property", "CREATE (:Note {aliases: ['a', 'b'], n: 1}), (:Note {aliases: 'c', n: 2}) "
                      "WITH 1 AS one MATCH (x:Note) RETURN x, one ORDER BY x.n",
     " at properties.aliases", "list, str"),
]


@pytest.mark.parametrize("query, where, kinds", [c[1:] for c in MIXED_COLUMNS], ids=[c[0] for c in MIXED_COLUMNS])
def test_mixed_kinds_in_one_column(client, query, where, kinds):
    r = client.cypher(query)
    rows = r.rows()
    for convert in (r.to_arrow, r.to_polars):
        with pytest.raises(RuntimeError) as e:
            convert()
        assert str(e.value) == f"column 'x' cannot be converted to Arrow: its values{where} mix the kinds {kinds}"
        assert isinstance(e.value.__cause__, pa.ArrowException)
    # pandas holds them as they are, in an object column beside the typed ones.
    frame = r.to_pandas()
    assert list(frame.columns) == ["x", "one"]
    assert frame["x"].dtype == object
    assert frame["x"].tolist() == [row["x"] for row in rows]
    assert str(frame["one"].dtype) == "int64" and frame["one"].tolist() == [1] * len(rows)


def test_pandas_frame_of_mixed_columns_only(client):
    # No typed column to take the row count from; lists stay single cells.
    r = client.cypher("UNWIND [[1, 2], 'a', [3, 4]] AS x RETURN x, x AS y")
    frame = r.to_pandas()
    assert frame.shape == (3, 2) and list(frame.columns) == ["x", "y"]
    assert frame["y"].tolist() == [[1, 2], "a", [3, 4]]


def test_ints_beside_floats_are_float64(client):
    r = client.cypher("UNWIND [1, 2.5, null] AS x RETURN x")
    assert str(r.to_arrow().column("x").type) == "double"
    assert r.to_polars()["x"].to_list() == [1.0, 2.5, None]
    assert r.to_pandas()["x"].tolist()[:2] == [1.0, 2.5]


def test_missing_pyarrow_and_polars(client, monkeypatch):
    r = client.cypher("RETURN 1 AS x")
    monkeypatch.setitem(sys.modules, "pyarrow", None)
    for method in (r.to_arrow, r.to_pandas):
        with pytest.raises(ImportError) as e:
            method()
        assert str(e.value) == PYARROW_MISSING
    monkeypatch.setitem(sys.modules, "polars", None)
    with pytest.raises(ImportError) as e:
        r.to_polars()
    assert str(e.value) == POLARS_MISSING


# ---- errors ----


@pytest.mark.parametrize(
    "query, message",
    [
        ("", "Cypher parse error [UnexpectedEof]: query is empty at [0..0)"),
        ("  // nothing\n /* here */ ", "Cypher parse error [UnexpectedEof]: query is empty at [0..0)"),
    ],
)
def test_empty_statement(client, query, message):
    with pytest.raises(ValueError) as e:
        client.cypher(query)
    assert str(e.value) == message


@pytest.mark.parametrize(
    "query, exc, prefix",
    [
        ("RETURN 'open", ValueError, "Cypher parse error [UnterminatedString]: "),
        ("MATCH (n RETURN n", ValueError, "Cypher parse error ["),
        ("RETURN nope AS x", ValueError, "Cypher lower error: BindingNotFound: "),
        ("EXPLAIN CREATE INDEX FOR (n:P) ON (n.x)", ValueError, "Cypher lower error: "),
        ("MATCH (n) SHOW INDEXES", ValueError, "Cypher lower error: "),
        ("RETURN 1 / 0 AS x", RuntimeError, "Cypher execution error: EvalError: integer division by zero at "),
    ],
)
def test_error_classes_and_prefixes(client, query, exc, prefix):
    with pytest.raises(exc) as e:
        client.cypher(query)
    assert type(e.value) is exc and str(e.value).startswith(prefix), str(e.value)


def test_explain_runs_the_statement(client):
    assert client.cypher("EXPLAIN RETURN 1 AS x").rows() == [{"x": 1}]


def test_show_takes_the_schema_shortcut(client):
    r = client.cypher("SHOW INDEXES")
    assert r.columns == ["name", "type", "entityType", "labelsOrTypes", "properties"]
    assert r.rows() == []


# ---- writes ----


def test_failed_write_discards_the_whole_pending_batch(client):
    staged = new_id()
    client.upsert_node("Person", staged, {"name": "staged"})
    with pytest.raises(RuntimeError, match=r"^Cypher execution error: "):
        client.cypher("UNWIND [1, 0] AS d CREATE (:Person {v: 1 / d})")
    assert client.commit() is None
    assert client.lookup_node("Person", staged) is None
    assert count(client, "(p:Person)") == 0
    # The session stays usable.
    client.cypher("CREATE (:Person {name: 'after'})")
    assert count(client, "(p:Person)") == 1


def test_reads_see_committed_state_only(client):
    client.upsert_node("Person", new_id(), {"name": "staged"})
    assert count(client, "(p:Person)") == 0
    client.commit()
    assert count(client, "(p:Person)") == 1


def test_write_statement_commits_pending_mutations_too(client):
    staged = new_id()
    client.upsert_node("Person", staged, {"name": "staged"})
    client.cypher("CREATE (:Person {name: 'cypher'})")
    assert client.commit() is None
    assert client.lookup_node("Person", staged)["properties"] == {"name": "staged"}


def test_create_return_is_durable_when_the_call_returns(file_uri):
    client = velkdb.Client(file_uri)
    r = client.cypher("CREATE (n:Person {name: 'Ada'}) RETURN n.name AS name, n")
    assert r.columns == ["name", "n"] and r.first()["name"] == "Ada"
    node_id = r.first()["n"]["id"]
    assert client.commit() is None
    del client
    reopened = velkdb.Client(file_uri)
    assert reopened.lookup_node("Person", node_id)["properties"] == {"name": "Ada"}
    assert reopened.cypher("MATCH (n:Person) RETURN n.name AS name").rows() == [{"name": "Ada"}]


def test_method_signatures_and_docs(client):
    import inspect

    assert velkdb.Client.cypher.__text_signature__ == "($self, query, params=None)"
    assert str(inspect.signature(client.acypher)) == "(query, params=None)"
    assert velkdb.Client.cypher.__doc__.startswith("Run a Cypher query synchronously and return a [`QueryResult`].\n\n")
    assert velkdb.Client.acypher.__doc__.startswith(
        "Async sibling of [`Client::cypher`]. Returns an awaitable that\nresolves to a [`QueryResult`]"
    )
    assert velkdb.QueryResult.first.__doc__ == "First row as `dict[str, Any]` or `None` if the result is empty."
    assert velkdb.QueryResult.columns.__doc__.startswith("Column names in the projection order of the first row.")
    assert velkdb.QueryResult.to_polars.__text_signature__ == "($self)"


def test_triangles_through_the_multiway_join_match_the_row_executor(client, monkeypatch):
    names = ["a", "b", "c", "d"]
    client.cypher("UNWIND $names AS n CREATE (:P {name: n})", {"names": names})
    for x, y in [("a", "b"), ("b", "c"), ("c", "a"), ("c", "d"), ("d", "a"), ("a", "c")]:
        client.cypher("MATCH (x:P {name: $x}), (y:P {name: $y}) CREATE (x)-[:K]->(y)", {"x": x, "y": y})
    query = "MATCH (x:P)-[:K]->(y:P)-[:K]->(z:P)-[:K]->(x) RETURN x.name AS x, y.name AS y, z.name AS z"

    def run(**switches):
        for name in ("VELKDB_FACTORIZE", "VELKDB_WCOJ"):
            monkeypatch.delenv(name, raising=False)
        for name, value in switches.items():
            monkeypatch.setenv(name, value)
        return sorted(tuple(r.values()) for r in client.cypher(query).rows())

    rows = run()
    assert rows == sorted([("a", "b", "c"), ("b", "c", "a"), ("c", "a", "b"),
                           ("a", "c", "d"), ("c", "d", "a"), ("d", "a", "c")])
    assert run(VELKDB_FACTORIZE="1", VELKDB_WCOJ="1") == rows
    # The multiway join alone is refused by the row executor: the rewrite
    # happens only with both switches on.
    assert run(VELKDB_WCOJ="1") == rows
