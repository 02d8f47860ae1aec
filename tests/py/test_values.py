import datetime
import decimal
import math
import struct
import uuid

import pytest

UTC = datetime.timezone.utc


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


class Indexable:
    def __index__(self):
        return 7


class Floaty:
    def __float__(self):
        return 0.5


NODE = "00112233-4455-6677-8899-aabbccddeeff"


def round_trip(client, properties):
    """Writes the properties, commits, and reads them back."""
    client.upsert_node("L", NODE, properties)
    client.commit()
    return client.lookup_node("L", NODE)["properties"]


@pytest.mark.parametrize(
    "value, expected",
    [
        (None, None),
        (True, True),
        (False, False),
        (1, 1),
        (1.0, 1.0),
        (-1.0, -1.0),
        (-0.0, -0.0),
        (2**63, 9223372036854775808.0),
        (Indexable(), 7),
        (Floaty(), 0.5),
        (decimal.Decimal("2.5"), 2.5),
        ("", ""),
        ("\u00e9\U0001f600", "\u00e9\U0001f600"),
        (b"", b""),
        (b"\x00\x01\xff", b"\x00\x01\xff"),
        ([1, 2.5, True], [1.0, 2.5, 1.0]),
        ([], []),
        ((0.5,), [0.5]),
        (range(2), [0.0, 1.0]),
        (bytearray(b"ab"), [97.0, 98.0]),
        ([0.1, 3.4e38], [f32(0.1), f32(3.4e38)]),
    ],
)
def test_python_values_round_trip(client, value, expected):
    out = round_trip(client, {"v": value})["v"]
    assert out == expected and type(out) is type(expected)
    if isinstance(out, list):
        assert all(type(x) is float for x in out)
    if isinstance(out, float):
        assert math.copysign(1.0, out) == math.copysign(1.0, expected)


def test_non_finite_values(client, value_probe):
    # The conversions themselves keep them...
    assert math.isnan(value_probe.to_py(float("nan")))
    assert value_probe.to_py([0.1, 1e39, -math.inf]) == [f32(0.1), math.inf, -math.inf]
    assert value_probe.to_py(-math.inf) == -math.inf
    # ...but the stored form has no number for them: a float or a vector
    # element is refused before anything is staged.
    for props in ({"v": float("inf")}, {"w": float("nan")}, {"v": [1e39]}):
        with pytest.raises(RuntimeError, match="^velkdb storage error: .*non-finite"):
            client.upsert_node("L", NODE, props)
    assert client.commit() is None


@pytest.mark.parametrize(
    "value, type_name",
    [
        (10**400, "int"),
        (["a", "b"], "list"),
        ([[1.0]], "list"),
        ({}, "dict"),
        ({1}, "set"),
        (datetime.date(2020, 1, 1), "date"),
        (datetime.datetime(2020, 1, 1), "datetime"),
        ("\ud800", "str"),
        (object(), "object"),
    ],
)
def test_unsupported_python_values(client, value, type_name):
    with pytest.raises(ValueError) as e:
        client.upsert_node("L", NODE, {"v": value})
    assert str(e.value) == f"unsupported Python value: {type_name}"
    assert client.commit() is None  # nothing staged


def test_property_maps(client):
    props = round_trip(client, {"b": 1, "a": None, "B": 2})
    assert list(props) == ["B", "a", "b"]
    assert round_trip(client, {}) == {}
    with pytest.raises(TypeError, match="'int' object"):
        client.upsert_node("L", NODE, {1: 1})
    with pytest.raises(UnicodeEncodeError):
        client.upsert_node("L", NODE, {"\ud800": 1})


BYTES = bytes(range(0, 256, 17))


@pytest.mark.parametrize(
    "text",
    [
        "00112233-4455-6677-8899-AABBCCDDEEFF",
        "00112233445566778899aabbccddeeff",
        "{00112233-4455-6677-8899-aabbccddeeff}",
        "urn:uuid:00112233-4455-6677-8899-aabbccddeeff",
    ],
)
def test_uuid_forms(client, text):
    client.upsert_node("L", text, {})
    client.commit()
    node = client.lookup_node("L", NODE)
    assert node["id"] == NODE and uuid.UUID(node["id"]).bytes == BYTES
    assert client.lookup_node("L", text) == node


@pytest.mark.parametrize(
    "text, reason",
    [
        ("xyz", "invalid character: found `x` at 1"),
        ("0011", "invalid length: expected length 32 for simple format, found 4"),
        ("", "invalid length: expected length 32 for simple format, found 0"),
        ("0-1", "invalid group count: expected 5, found 2"),
        ("0011223-34455-6677-8899-aabbccddeeff", "invalid group length in group 0: expected 8, found 7"),
        ("00112233-4455-6677-8899-aabbccddeeff0", "invalid group length in group 4: expected 12, found 13"),
        ("{00112233-4455-6677-8899-aabbccddeefg}", "invalid character: found `g` at 37"),
        ("urn:uuid:0011", "invalid group count: expected 5, found 1"),
        ("URN:UUID:00112233-4455-6677-8899-aabbccddeeff", "invalid character: found `U` at 1"),
        ("0011\u00e9", "invalid character: found `\u00e9` at 5"),
        ("00112233-4455-6677-8899-aabbccddeef", "invalid group length in group 4: expected 12, found 11"),
    ],
)
def test_uuid_diagnostics(client, text, reason):
    with pytest.raises(ValueError) as e:
        client.lookup_node("L", text)
    assert str(e.value) == f"invalid UUID '{text}': {reason}"


# Stored variants that no public write can produce yet (quantised vectors,
# dates, nested lists and maps) are built by the probe.
@pytest.mark.parametrize(
    "desc, expected",
    [
        (("vec_i8", [-128, 0, 127], 0.5), [-64.0, 0.0, 63.5]),
        (("vec_i8", [3], 0.1), [0.30000001192092896]),
        (("date", 0), datetime.date(1970, 1, 1)),
        (("date", -1), datetime.date(1969, 12, 31)),
        (("date", 2932896), datetime.date(9999, 12, 31)),
        (("datetime", 0), datetime.datetime(1970, 1, 1, tzinfo=UTC)),
        (("datetime", -1), datetime.datetime(1969, 12, 31, 23, 59, 59, 999999, tzinfo=UTC)),
        (("datetime", -86_400_000_001), datetime.datetime(1969, 12, 30, 23, 59, 59, 999999, tzinfo=UTC)),
        (("list", [1, ("map", {"b": ("list", [("map", {"z": 1, "a": True})]), "a": None})]),
         [1, {"a": None, "b": [{"a": True, "z": 1}]}]),
    ],
)
def test_value_to_python(value_probe, desc, expected):
    out = value_probe.to_py(desc)
    assert out == expected and type(out) is type(expected)
    if isinstance(out, datetime.datetime):
        assert out.tzinfo is UTC
    if isinstance(out, dict):
        assert list(out) == sorted(out)
        assert list(out["b"][0]) == ["a", "z"]


@pytest.mark.parametrize("desc", [("date", -719163), ("date", 2932897), ("datetime", -62135596800000001)])
def test_dates_outside_years_1_to_9999(value_probe, desc):
    with pytest.raises(ValueError, match="out of range"):
        value_probe.to_py(desc)


def test_node_and_edge_dicts(client):
    other = "ffeeddcc-bbaa-9988-7766-554433221100"
    client.upsert_node_with_labels(["Person", "Admin"], NODE.upper(), {"x": 1})
    client.upsert_node_with_labels([], other, {})
    client.upsert_edge("KNOWS", NODE, other, {})
    client.upsert_edge("E", NODE, other, {"w": 1.5})
    client.commit()
    node = client.lookup_node("", NODE)
    assert node == {"id": NODE, "label": "Admin", "labels": ["Admin", "Person"], "lsn": 1,
                    "schema_version": 0, "properties": {"x": 1}}
    assert list(node) == ["id", "label", "labels", "lsn", "schema_version", "properties"]
    bare = client.lookup_node("", other)
    assert bare["label"] == "" and bare["labels"] == [] and bare["properties"] == {}
    edges = client.out_edges("KNOWS", NODE) + client.out_edges("E", NODE)
    assert edges == [
        {"edge_type": "KNOWS", "src": NODE, "dst": other, "lsn": 3, "properties": {}},
        {"edge_type": "E", "src": NODE, "dst": other, "lsn": 4, "properties": {"w": 1.5}},
    ]
    assert list(edges[0]) == ["edge_type", "src", "dst", "lsn", "properties"]


def test_largest_lsn_and_schema_version_stay_unsigned(value_probe):
    # Committed LSNs and schema versions this large are out of reach here.
    node = value_probe.node_dict(NODE, ["B", "A"], {}, 2**64 - 1, 2**64 - 1)
    assert node["lsn"] == 2**64 - 1 and node["schema_version"] == 2**64 - 1
    assert node["label"] == "A"


PLUS2 = datetime.timezone(datetime.timedelta(hours=2))
MINUS5 = datetime.timezone(datetime.timedelta(hours=-5))


def test_datetime_parameters_are_instants_in_utc(client):
    # 01:30 at UTC+2 is the evening before in UTC; 22:00 at UTC-5 the next day.
    early = datetime.datetime(2024, 1, 1, 1, 30, 15, 7, tzinfo=PLUS2)
    late = datetime.datetime(2024, 1, 1, 22, 0, tzinfo=MINUS5)
    want_early = datetime.datetime(2023, 12, 31, 23, 30, 15, 7, tzinfo=UTC)
    want_late = datetime.datetime(2024, 1, 2, 3, 0, tzinfo=UTC)
    day = datetime.date(2024, 1, 1)
    params = {"t": early, "l": [early, late], "m": {"k": {"at": late}}, "d": day}
    got = client.cypher("RETURN $t AS t, $l AS l, $m AS m, $d AS d", params).first()
    assert got == {"t": want_early, "l": [want_early, want_late], "m": {"k": {"at": want_late}}, "d": day}
    assert type(got["d"]) is datetime.date and got["t"].tzinfo is UTC
    # Stored as properties through a statement, and read back both ways.
    client.cypher("CREATE (:Moment {at: $t, many: $l, day: $d})", params)
    stored = client.scan_label("Moment")[0]["properties"]
    assert stored == {"at": want_early, "many": [want_early, want_late], "day": day}
    assert client.cypher("MATCH (w:Moment) WHERE w.at < $late RETURN w.at AS at", {"late": late}).first() == {
        "at": want_early}


@pytest.mark.parametrize(
    "params, name",
    [
        ({"when": datetime.datetime(2024, 1, 1, 12, 30)}, "when"),
        ({"xs": [1, datetime.datetime(2024, 1, 1)]}, "xs"),
        ({"ok": 1, "m": {"k": {"at": datetime.datetime(2024, 1, 1)}}}, "m"),
    ],
)
def test_naive_datetime_parameters_are_refused(client, params, name):
    with pytest.raises(TypeError) as e:
        client.cypher("CREATE (:Never {v: 1})", params)
    assert str(e.value).startswith(f"parameter `{name}`: a naive datetime (without tzinfo) is not an instant")
    assert client.cypher("MATCH (n:Never) RETURN count(n) AS c").first() == {"c": 0}
