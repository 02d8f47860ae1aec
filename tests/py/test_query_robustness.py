"""Queries that used to crash the process, wrap silently or fail for no good
reason: each now answers or raises a clear exception."""
import uuid

import pytest

import velkdb

# ---- integer arithmetic ----

I64_MIN = "(-9223372036854775807 - 1)"


@pytest.mark.parametrize(
    "expr",
    [
        "9223372036854775807 + 1",
        f"{I64_MIN} - 1",
        "3037000500 * 3037000500",
        f"{I64_MIN} * -1",
        f"{I64_MIN} / -1",
        f"-{I64_MIN}",
        f"abs({I64_MIN})",
        "$big + $big",
    ],
)
def test_integer_overflow_is_an_error(client, expr):
    with pytest.raises(RuntimeError, match="EvalError: integer overflow"):
        client.cypher(f"RETURN {expr} AS x", {"big": 2**62})


@pytest.mark.parametrize(
    "expr, want",
    [
        ("9223372036854775806 + 1", 2**63 - 1),
        (f"{I64_MIN} + 9223372036854775807", -1),
        ("3037000499 * 3037000499", 3037000499**2),
        (f"{I64_MIN} / 1", -(2**63)),
        (f"{I64_MIN} % -1", 0),
        ("-9223372036854775807", -(2**63) + 1),
        ("abs(-9223372036854775807)", 2**63 - 1),
        ("9223372036854775807 + 1.0", 2.0**63),
    ],
)
def test_integer_arithmetic_at_the_edges(client, expr, want):
    assert client.cypher(f"RETURN {expr} AS x").first()["x"] == want


def test_overflow_inside_a_write_leaves_nothing_behind(client):
    client.cypher("CREATE (:Acc {n: 9223372036854775807})")
    with pytest.raises(RuntimeError, match="integer overflow"):
        client.cypher("MATCH (a:Acc) SET a.n = a.n + 1")
    assert client.cypher("MATCH (a:Acc) RETURN a.n AS n").first()["n"] == 2**63 - 1


# ---- a declared vector index answers like the scan it replaces ----


def docs_client(with_index, metric):
    c = velkdb.Client(f"memory://v{uuid.uuid4().hex[:12]}")
    if with_index:
        c.cypher(f"CREATE VECTOR INDEX emb ON :Doc(emb) METRIC {metric} DIMENSION 3")
    for i in range(12):
        c.cypher("CREATE (:Doc {k: $k, emb: $e})", {"k": i, "e": [1.0, float(i % 5), 0.25 * i]})
    c.cypher("CREATE (:Doc {k: 99})")  # no vector: its score is null
    c.cypher("CREATE (:Other {k: 7, emb: [1.0, 1.0, 1.0]})")
    return c


FUNCTIONS = {"cosine": "cosine_similarity", "dot": "dot_product", "euclidean": "euclidean_distance"}


@pytest.mark.parametrize("metric", ["cosine", "dot", "euclidean"])
@pytest.mark.parametrize(
    "query",
    [
        "MATCH (d:Doc) RETURN d ORDER BY {fn}(d.emb, $q) {dir} LIMIT 5",
        "MATCH (d:Doc) RETURN d.k AS k, {fn}(d.emb, $q) AS score ORDER BY score {dir} LIMIT 4",
        "MATCH (d:Doc) WHERE d.k > 3 RETURN d.k AS k ORDER BY {fn}($q, d.emb) {dir} LIMIT 3",
        "MATCH (d:Doc) WITH d, {fn}(d.emb, $q) AS s ORDER BY s {dir} LIMIT $k RETURN d.k AS k, s",
    ],
)
def test_vector_index_gives_the_rows_of_the_exact_scan(metric, query):
    text = query.format(fn=FUNCTIONS[metric], dir="ASC" if metric == "euclidean" else "DESC")
    params = {"q": [1.0, 2.0, 0.5], "k": 6}
    want = docs_client(False, metric).cypher(text, params)
    got = docs_client(True, metric).cypher(text, params)
    assert got.columns == want.columns
    assert [without_ids(r) for r in got.rows()] == [without_ids(r) for r in want.rows()]
    assert len(got) > 0


def without_ids(row):
    # The two stores mint different ids for the same nodes.
    return {k: {f: x for f, x in v.items() if f != "id"} if isinstance(v, dict) else v for k, v in row.items()}
