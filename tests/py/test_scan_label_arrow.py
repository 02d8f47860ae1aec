import sys

import pyarrow as pa
import pytest

LOW = "10000000-0000-4000-8000-000000000001"
HIGH = "20000000-0000-4000-8000-000000000002"
TOP = "f0000000-0000-4000-8000-000000000003"

FIXED = ["id", "label", "labels", "lsn", "schema_version"]


def test_columns_order_and_missing_properties(client):
    client.upsert_node("A", HIGH, {"zeta": 1.5, "age": 7})
    client.upsert_node_with_labels(["B", "A"], LOW, {"name": "low", "Zed": b"\x01"})
    client.upsert_node("A", TOP, {})
    client.upsert_node("Other", "30000000-0000-4000-8000-000000000004", {"ignored": 1})
    client.commit()
    client.tombstone_node("A", TOP)
    client.upsert_node("A", "40000000-0000-4000-8000-000000000005", {"staged": True})
    client.commit()
    client.upsert_node("A", "50000000-0000-4000-8000-000000000006", {"uncommitted": 1})

    table = client.scan_label_arrow("A")
    # Property names in byte order: upper case sorts before lower case.
    assert table.column_names == FIXED + ["Zed", "age", "name", "staged", "zeta"]
    assert table.to_pydict() == {
        "id": [LOW, HIGH, "40000000-0000-4000-8000-000000000005"],
        "label": ["A", "A", "A"],
        "labels": [["A", "B"], ["A"], ["A"]],
        "lsn": [2, 1, 6],
        "schema_version": [0, 0, 0],
        "Zed": [b"\x01", None, None],
        "age": [None, 7, None],
        "name": ["low", None, None],
        "staged": [None, None, True],
        "zeta": [None, 1.5, None],
    }
    assert table.schema.field("lsn").type == pa.int64()
    assert table.schema.field("labels").type == pa.list_(pa.string())
    assert table.to_pylist() == [
        {k: v for k, v in node.items() if k != "properties"} | {
            name: node["properties"].get(name) for name in ["Zed", "age", "name", "staged", "zeta"]
        }
        for node in client.scan_label("A")
    ]


def test_empty_label_gives_five_null_columns(client):
    client.upsert_node("A", LOW, {"x": 1})
    client.commit()
    table = client.scan_label_arrow("B")
    assert table.num_rows == 0
    assert table.column_names == FIXED
    assert all(t == pa.null() for t in table.schema.types)


def test_property_named_like_a_fixed_column_gives_a_second_column(client):
    client.upsert_node("A", LOW, {"lsn": "mine"})
    client.commit()
    table = client.scan_label_arrow("A")
    assert table.column_names == FIXED + ["lsn"]
    assert table.column(3).to_pylist() == [1] and table.column(5).to_pylist() == ["mine"]


def test_vectors_and_incompatible_types(client):
    client.upsert_node("A", LOW, {"v": [0.5, 1.0], "mixed": 1})
    client.upsert_node("A", HIGH, {"mixed": "text"})
    client.commit()
    with pytest.raises(RuntimeError) as e:
        client.scan_label_arrow("A")
    assert str(e.value) == "column 'mixed' cannot be converted to Arrow: its values mix the kinds int, str"
    assert isinstance(e.value.__cause__, pa.ArrowException)
    client.tombstone_node("A", HIGH)
    client.commit()
    table = client.scan_label_arrow("A")
    assert table.column("v").to_pylist() == [[0.5, 1.0]]


def test_missing_pyarrow_raises_import_error_after_the_scan(client, monkeypatch):
    client.upsert_node("A", LOW, {})
    client.commit()
    monkeypatch.setitem(sys.modules, "pyarrow", None)
    with pytest.raises(ImportError) as e:
        client.scan_label_arrow("A")
    assert str(e.value) == (
        "pyarrow is required for Arrow / pandas / polars output. It is a hard dependency of `velkdb`"
        " \u2014 if you are seeing this, your environment is broken. Original error: "
        "ModuleNotFoundError: import of pyarrow halted; None in sys.modules"
    )
    assert isinstance(e.value.__cause__, ModuleNotFoundError)
    # Argument errors still come first.
    with pytest.raises(TypeError):
        client.scan_label_arrow(1)


@pytest.mark.parametrize(
    "values",
    [
        [1, None, -(2**63), 2**63 - 1],
        [0.5, 1e308, None, -0.0],
        [True, None, False, True, False, False, True, True, True],
        ["a", None, "", "n\u0301\u00e9\U0001f600", "x" * 100],
        [1, 2.5],
        [None, None],
    ],
)
def test_column_types_match_pyarrows_inference(client, values):
    ids = [f"{k + 1:08x}-0000-4000-8000-000000000000" for k in range(len(values))]
    for node_id, value in zip(ids, values):
        client.upsert_node("A", node_id, {} if value is None else {"x": value, "n": 1})
    client.commit()
    table = client.scan_label_arrow("A")
    nodes = client.scan_label("A")
    for name in FIXED + (["x"] if "x" in table.column_names else []):
        column = table.column(name).combine_chunks()
        expected = pa.array([node.get(name, node["properties"].get(name)) for node in nodes])
        assert column.type == expected.type, name
        assert column.to_pylist() == expected.to_pylist(), name


def test_a_property_that_is_a_list_on_one_node_and_a_text_on_another(client):
    # Front matter `aliases:` as a list in one note and a text in another.
    client.cypher("CREATE (:Note {id: 1, aliases: ['a', 'b']}), (:Note {id: 2, aliases: 'c'})")
    with pytest.raises(RuntimeError) as e:
        client.scan_label_arrow("Note")
    assert str(e.value).startswith("column 'aliases' cannot be converted to Arrow: its values mix the kinds ")
    # The kinds in the order met, which follows the generated node ids.
    assert set(str(e.value).split("kinds ")[1].split(", ")) == {"list", "str"}


def test_names_that_shift_from_row_to_row_read_as_the_nodes_hold_them(client):
    # Each row's names against the row before: prefixes of one another,
    # escapes and non-ASCII text in names and values, names that come and go.
    rows = [
        {"a": 1, "b": "2"},
        {"a": 3, "bb": "x"},
        {"a": 5, "b": "6.5"},
        {"a\\": 1, "b": 'q"uote'},
        {"a\"": 2, "b": "\u00e9\U0001f600"},
        {"a": None, "b": "t", "c": -0.0},
        {"ab": 2**62, "b": "tab\there"},
        {"\u00e9": 1, "b": "2"},
        {"b": "back\\slash"},
        {"a": 1, "b": "", "c": 3.0},
    ]
    ids = [f"{k + 1:08x}-0000-4000-8000-000000000000" for k in range(len(rows))]
    for node_id, props in zip(ids, rows):
        client.upsert_node("A", node_id, props)
    client.commit()
    table = client.scan_label_arrow("A")
    names = sorted({name for props in rows for name in props}, key=lambda s: s.encode())
    assert table.column_names == FIXED + names
    got = table.to_pydict()
    for k, props in enumerate(rows):
        for name in names:
            assert repr(got[name][k]) == repr(props.get(name)), (k, name)
