import datetime
import decimal
import math
import struct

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


@pytest.mark.parametrize(
    "value, debug",
    [
        (None, "Null"),
        (True, "Bool(true)"),
        (False, "Bool(false)"),
        (1, "I64(1)"),
        (1.0, "F64(1.0)"),
        (-1.0, "F64(-1.0)"),
        (2**63 - 1, "I64(9223372036854775807)"),
        (-(2**63), "I64(-9223372036854775808)"),
        (Indexable(), "I64(7)"),
        (Floaty(), "F64(0.5)"),
        (decimal.Decimal("2.5"), "F64(2.5)"),
        ("", 'Str("")'),
        (b"", "Bytes([])"),
        (b"\x01\xff", "Bytes([1, 255])"),
        ([1, 2.5, True], "Vec([1.0, 2.5, 1.0])"),
        ([], "Vec([])"),
        ((0.5,), "Vec([0.5])"),
        (range(2), "Vec([0.0, 1.0])"),
        (bytearray(b"ab"), "Vec([97.0, 98.0])"),
    ],
)
def test_python_to_value(value_probe, value, debug):
    assert value_probe.debug(value) == debug


def test_python_to_value_numbers_at_the_edges(value_probe):
    assert value_probe.to_py(2**63) == 9223372036854775808.0
    assert isinstance(value_probe.to_py(2**63), float)
    assert math.isnan(value_probe.to_py(float("nan")))
    assert value_probe.to_py([0.1, 1e39]) == [f32(0.1), math.inf]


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
def test_unsupported_python_values(value_probe, value, type_name):
    with pytest.raises(ValueError) as e:
        value_probe.debug(value)
    assert str(e.value) == f"unsupported Python value: {type_name}"


def test_property_maps(value_probe):
    assert value_probe.props_debug({"b": 1, "a": None}) == '{"a": Null, "b": I64(1)}'
    assert value_probe.props_debug({}) == "{}"
    with pytest.raises(TypeError, match="'int' object"):
        value_probe.props_debug({1: 1})
    with pytest.raises(UnicodeEncodeError):
        value_probe.props_debug({"\ud800": 1})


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
def test_uuid_forms(value_probe, text):
    assert value_probe.node_id(text) == BYTES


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
        ("0011é", "invalid character: found `é` at 5"),
        ("00112233-4455-6677-8899-aabbccddeef", "invalid group length in group 4: expected 12, found 11"),
    ],
)
def test_uuid_diagnostics(value_probe, text, reason):
    with pytest.raises(ValueError) as e:
        value_probe.node_id(text)
    assert str(e.value) == f"invalid UUID '{text}': {reason}"


@pytest.mark.parametrize(
    "desc, expected",
    [
        (("vec_i8", [-128, 0, 127], 0.5), [-64.0, 0.0, 63.5]),
        (("vec_i8", [3], 0.1), [0.30000001192092896]),
        ([0.1], [0.10000000149011612]),
        (("date", 0), datetime.date(1970, 1, 1)),
        (("date", -1), datetime.date(1969, 12, 31)),
        (("date", 2932896), datetime.date(9999, 12, 31)),
        (("datetime", 0), datetime.datetime(1970, 1, 1, tzinfo=UTC)),
        (("datetime", -1), datetime.datetime(1969, 12, 31, 23, 59, 59, 999999, tzinfo=UTC)),
        (("datetime", -86_400_000_001), datetime.datetime(1969, 12, 30, 23, 59, 59, 999999, tzinfo=UTC)),
        (2**63 - 1, 2**63 - 1),
        (-(2**63), -(2**63)),
        (b"\x00x", b"\x00x"),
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


def test_node_and_edge_dicts(value_probe):
    a = "00112233-4455-6677-8899-aabbccddeeff"
    node = value_probe.node_dict(a.upper(), ["Person", "Admin"], {"x": 1}, 2**64 - 1, 3)
    assert node == {"id": a, "label": "Admin", "labels": ["Admin", "Person"], "lsn": 2**64 - 1,
                    "schema_version": 3, "properties": {"x": 1}}
    assert list(node) == ["id", "label", "labels", "lsn", "schema_version", "properties"]
    bare = value_probe.node_dict(a, [], {}, 1, 0)
    assert bare["label"] == "" and bare["labels"] == [] and bare["properties"] == {}
    edges = value_probe.edge_list([("KNOWS", a, a, {}, 5), ("E", a, a, {"w": 1.5}, 6)])
    assert edges == [
        {"edge_type": "KNOWS", "src": a, "dst": a, "lsn": 5, "properties": {}},
        {"edge_type": "E", "src": a, "dst": a, "lsn": 6, "properties": {"w": 1.5}},
    ]
    assert list(edges[0]) == ["edge_type", "src", "dst", "lsn", "properties"]
